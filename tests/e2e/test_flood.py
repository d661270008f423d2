"""Servers that never stop talking: every reading loop must give the time
limits their turn and keep its memory flat. Each scripted server floods one
loop of one protocol (an endless reply, endless data, a flooding proxy, a
goodbye that never ends); the run must end with the code of the limit it
reaches first and a message, within a generous bound of the time limit."""
import re
import struct
import subprocess

import pytest

from mail_servers import MailScript
from servers import binary
from test_smb import Scripted as SmbScripted, reply as smb_reply, ANDX

LIMIT = 2  # seconds of -m for every case
OK = 0
COULDNT_RESOLVE_HOST = 6
BAD_SERVER_REPLY = 8
TIMED_OUT = 28
PROXY = 97

LETTERS = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
TIME_OUT = r"Operation timed out after \d+ milliseconds with \d+ (out of \d+ )?bytes received"
REPLY_CAP = r"Too large server response: \d+ > 1048576"


def endless(conn, piece):
    """Sends piece again and again until the client goes away."""
    block = piece * max(1, 65536 // len(piece))
    try:
        while True:
            conn.send(block)
    except OSError:
        pass


def silent(conn):
    """Answers nothing and holds the connection until the client closes it."""
    conn.sock.settimeout(None)
    conn.recv_until(b"never")


def flood_with(piece, first=None):
    """A handler that reads the line `first` ends with (when given), then floods."""
    def handler(conn, index):
        if first:
            conn.recv_until(first)
        endless(conn, piece)
    return handler


# A mail server's greeting and its success reply to a command (upper case)
# with its tag.
IMAP = ("* OK ready\r\n", lambda cmd, tag: ("* CAPABILITY IMAP4rev1\r\n" if "CAPABILITY" in cmd
                                             else "") + f"{tag} OK done\r\n")
POP3 = ("+OK ready\r\n", lambda cmd, tag: {"CAPA": "+OK\r\nUSER\r\n.\r\n",
                                            "LIST": "+OK\r\n1 100\r\n.\r\n"}.get(cmd[:4],
                                                                                "+OK\r\n"))


def mail_until(dialect, word, then):
    """A mail session that answers every command with success until one
    holds `word`, then runs then(conn, script)."""
    greeting, answer = dialect

    def handler(conn, index):
        s = MailScript(conn)
        s.reply(greeting)
        while (cmd := s.command()) is not None:
            if word in cmd.upper():
                then(conn, s)
                return
            s.reply(answer(cmd.upper(), cmd.partition(" ")[0]))
    return handler


def mqtt_broker(conn, index):
    def packet():
        head = conn.recv_exact(1)
        length, shift = 0, 0
        while True:
            b = conn.recv_exact(1)[0]
            length |= (b & 0x7f) << shift
            shift += 7
            if not b & 0x80:
                break
        return head, conn.recv_exact(length)

    packet()  # CONNECT
    conn.send(b"\x20\x02\x00\x00")
    _, body = packet()  # SUBSCRIBE
    conn.send(b"\x90\x03" + body[:2] + b"\x00")
    payload = LETTERS[:20]
    endless(conn, b"\x30" + bytes([3 + len(payload)]) + b"\x00\x01t" + payload)


class EndlessSmbFile(SmbScripted):
    """An SMB server whose file is as large as it gets and never runs out."""

    def handle(self, conn, index):
        try:
            super().handle(conn, index)
        except OSError:
            pass  # the client left at its time limit

    def answer(self, msg):
        if msg[8] == 0xa2:  # open: the size
            words = (ANDX + b"\0" + struct.pack("<HI", 0x4242, 1) + b"\0" * 32 +
                     struct.pack("<IQq", 0, 1 << 40, 1 << 40) + b"\0" * 5)
            return smb_reply(0xa2, words)
        if msg[8] == 0x2e:  # read: always a full piece
            data = LETTERS * (0x8000 // len(LETTERS))
            words = ANDX + b"\0" * 6 + struct.pack("<HH", len(data), 59) + b"\0" * 10
            return smb_reply(0x2e, words, data)
        return super().answer(msg)


def socks5_then(then):
    """A SOCKS5 proxy that agrees to everything, then runs then(conn) as
    the tunnel's far end."""
    def handler(conn, index):
        head = conn.recv_exact(2)
        conn.recv_exact(head[1])  # the methods
        conn.send(b"\x05\x00")
        request = conn.recv_exact(4)
        host_len = conn.recv_exact(1)[0] if request[3] == 3 else 4
        conn.recv_exact(host_len + 2)  # the host and the port
        conn.send(b"\x05\x00\x00\x01" + bytes(6))
        then(conn, index)
    return handler


def tftp_endless(server, dgram):
    """Answers a read request with block after block, each as soon as the
    one before is acknowledged, for as long as the client acknowledges."""
    t = server.socket()
    block = 1
    while True:
        t.send(struct.pack("!HH", 3, block) + LETTERS * 9 + LETTERS[:44], dgram.addr)
        if t.recv(3) is None:
            return
        block = block % 65535 + 1


HTTP_HEAD = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
DOH_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n\r\n"

FLOODS = [
    # name, server (a handler; ("tls", handler) for one behind TLS; "udp" for
    # the TFTP one), URL and options (PORT: the server's), exit code, message
    # pattern (None: no message), what the output must be (None: anything)
    ("ftp_greeting", flood_with(b"220-" + LETTERS + b"\r\n"), "ftp://127.0.0.1:PORT/f", [],
     BAD_SERVER_REPLY, REPLY_CAP, None),
    ("smtp_greeting", flood_with(b"220-" + LETTERS + b"\r\n"), "smtp://127.0.0.1:PORT/",
     ["--mail-rcpt", "to@example.test", "-T", "-"], BAD_SERVER_REPLY, REPLY_CAP, None),
    ("imap_untagged_during_fetch",
     mail_until(IMAP, "FETCH", lambda c, s: endless(c, b"* OK still working " + LETTERS +
                                                       b"\r\n")),
     "imap://u:p@127.0.0.1:PORT/INBOX/;UID=1", [], BAD_SERVER_REPLY, REPLY_CAP, None),
    # Every CAPA line is a reply of its own: only the time stops them.
    ("pop3_capa_lines",
     mail_until(POP3, "CAPA", lambda c, s: (s.reply("+OK\r\n"), endless(c, LETTERS + b"\r\n"))),
     "pop3://u:p@127.0.0.1:PORT/", [], TIMED_OUT, TIME_OUT, None),
    ("pop3_line_without_end", flood_with(LETTERS), "pop3://u:p@127.0.0.1:PORT/", [],
     BAD_SERVER_REPLY, REPLY_CAP, None),
    # The goodbye's answer never ends, or never comes: the transfer stands.
    ("pop3_goodbye_endless",
     mail_until(POP3, "QUIT", lambda c, s: endless(c, b"." + LETTERS + b"\r\n")),
     "pop3://u:p@127.0.0.1:PORT/", [], OK, None, b"1 100\r\n"),
    ("pop3_goodbye_silent", mail_until(POP3, "QUIT", lambda c, s: silent(c)),
     "pop3://u:p@127.0.0.1:PORT/", [], OK, None, b"1 100\r\n"),
    ("dict_data", flood_with(LETTERS + b"\r\n", b"\r\n"), "dict://127.0.0.1:PORT/d:word", [],
     TIMED_OUT, TIME_OUT, None),
    ("gopher_data", flood_with(LETTERS + b"\r\n", b"\r\n"), "gopher://127.0.0.1:PORT/0f", [],
     TIMED_OUT, TIME_OUT, None),
    ("telnet_data", flood_with(LETTERS + b"\r\n"), "telnet://127.0.0.1:PORT", [], TIMED_OUT,
     r"Time-out", None),
    ("http_body", flood_with(HTTP_HEAD + LETTERS, b"\r\n\r\n"), "http://127.0.0.1:PORT/", [],
     TIMED_OUT, TIME_OUT, None),
    ("mqtt_publish_packets", mqtt_broker, "mqtt://127.0.0.1:PORT/t", [], TIMED_OUT, TIME_OUT,
     None),
    ("smb_reads", EndlessSmbFile().handle, "smb://127.0.0.1:PORT/s/f", ["-u", "DOM/a:pw"],
     TIMED_OUT, TIME_OUT, None),
    ("tftp_blocks", "udp", "tftp://127.0.0.1:PORT/f", [], TIMED_OUT, TIME_OUT, None),
    ("socks5_handshake", flood_with(LETTERS), "gopher://127.0.0.1:1/0f",
     ["--socks5", "127.0.0.1:PORT"], PROXY,
     r"Received invalid version in initial SOCKS5 response\.", None),
    ("socks5_tunnel", socks5_then(flood_with(LETTERS + b"\r\n", b"\r\n")),
     "gopher://127.0.0.1:1/0f", ["--socks5", "127.0.0.1:PORT"], TIMED_OUT, TIME_OUT, None),
    ("doh_answer", ("tls", flood_with(DOH_HEAD + LETTERS, b"\r\n\r\n")),
     "http://flood.test:1/", ["--doh-url", "https://localhost:PORT/dns-query"],
     COULDNT_RESOLVE_HOST, r"Could not resolve host: flood\.test", None),
]


@pytest.mark.parametrize("server,url,options,code,message,output",
                         [c[1:] for c in FLOODS], ids=[c[0] for c in FLOODS])
def test_flood_ends_at_a_limit(scripted, scripted_udp, ca, server, url, options, code, message,
                               output):
    if server == "udp":
        srv = scripted_udp(lambda dgram, index: tftp_endless(srv, dgram))
    elif isinstance(server, tuple):
        srv = scripted(server[1], tls=True)
    else:
        srv = scripted(server)
    args = [a.replace("PORT", str(srv.port)) for a in options]
    # The guard is against a hang, not a timing check.
    r = subprocess.run([binary("vorn"), "-sS", "-m", str(LIMIT), "--cacert", ca.cert, *args,
                        url.replace("PORT", str(srv.port))],
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=LIMIT + 10)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == code, err
    if message is None:
        assert err == ""
    else:
        assert re.fullmatch(rf"vorn: \({code}\) {message}\n", err), err
    if output is not None:
        assert r.stdout == output


def test_rtsp_receive_gives_back_one_block_of_endless_packets(scripted):
    # RECEIVE reads one block of what is there: a flood cannot hold it.
    def handler(conn, index):
        head = conn.recv_until(b"\r\n\r\n")  # SETUP
        cseq = re.search(rb"CSeq: *(\d+)", head).group(1)
        conn.send(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\nSession: s1\r\n"
                  b"Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n")
        endless(conn, b"$\x00\x00\x34" + LETTERS)

    srv = scripted(handler)
    r = subprocess.run([binary("drv_rtsp_session"), f"rtsp://127.0.0.1:{srv.port}/x",
                        "--timeout", str(LIMIT * 1000), "--transport",
                        "RTP/AVP/TCP;unicast;interleaved=0-1", "SETUP", "RECEIVE"],
                       capture_output=True, timeout=LIMIT + 10)
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("SETUP result=0 "), r.stdout
    assert re.match(r"RECEIVE result=0 .* rtp=[1-9]\d* bad_rtp=0 channels=0 ", lines[1]), r.stdout
