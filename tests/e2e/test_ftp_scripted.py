"""FTP against a scripted server, for what real servers do not do on
demand: replies split and spread over lines, overlong lines, 421 in the
middle of a session, odd 227 and 229 replies, PRET refused, an active data
connection from the wrong address, listings with '%' in names and in the
Windows NT form, line breaks inside commands, replies pipelined behind
AUTH, and CCC back to plain text."""
import os
import socket
import subprocess
import tempfile

import pytest

from ftp_servers import FtpScript
from servers import binary

PAYLOAD = b"scripted payload\r\nwith two lines\n"


def vorn(*args, timeout=30):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


def url(server, path="/file.bin"):
    return f"ftp://127.0.0.1:{server.port}{path}"


def serve_retr(ftp, data=PAYLOAD, epsv_reply=None, answers=None):
    """Answers everything up to RETR over one EPSV data connection."""
    listener, port = ftp.passive_listener()
    reply = (epsv_reply or "229 Entering Extended Passive Mode (|||{port}|)\r\n").format(port=port)
    base = {"EPSV": reply, "TYPE": "200 binary\r\n", "SIZE": f"213 {len(data)}\r\n",
            "CWD": "250 ok\r\n"}
    base.update(answers or {})
    ftp.answer_until("RETR", base)
    ftp.reply(f"150 here it comes ({len(data)} bytes)\r\n")
    ftp.serve_passive(listener, data)
    ftp.reply("226 done\r\n")
    ftp.quit()


def test_split_and_multiline_replies_reach_the_header_callback(scripted):
    greeting = ("220-first\r\n220-second line\r\n  220 indented is not the end\r\n"
                "2200 neither is this\r\n220 ready\r\n")

    def handler(conn, index):
        ftp = FtpScript(conn)
        conn.send_slowly(greeting.encode(), step=3)
        ftp.expect("USER")
        conn.send_slowly(b"331-password\r\n331 please\r\n", step=1)
        ftp.expect("PASS")
        ftp.reply("230 in\r\n")
        ftp.expect("PWD")
        ftp.reply('257 "/"\r\n')
        serve_retr(ftp)

    server = scripted(handler)
    with tempfile.TemporaryDirectory() as d:
        dump = os.path.join(d, "headers")
        r = vorn("-sS", "-D", dump, url(server))
        assert r.returncode == 0, r.stderr
        assert r.stdout == PAYLOAD
        headers = open(dump, "rb").read()
    assert headers.startswith(greeting.encode() + b"331-password\r\n331 please\r\n")


def test_overlong_reply_line_is_cut_not_fatal(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login(greeting="220-" + "x" * 100000 + "\r\n220 ready\r\n")
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD


@pytest.mark.parametrize("method, path, walk, retr", [
    # The empty component is skipped; a leading '/' is the root.
    ("multicwd", "/a//b/c.bin", ["CWD a", "CWD b"], "RETR c.bin"),
    ("multicwd", "//abs/c.bin", ["CWD /", "CWD abs"], "RETR c.bin"),
    ("singlecwd", "/a//b/c.bin", ["CWD a//b"], "RETR c.bin"),
    ("nocwd", "/a//b/c.bin", [], "RETR a//b/c.bin"),
    ("multicwd", "/sp%20ace/c%25.bin", ["CWD sp ace"], "RETR c%.bin"),
])
def test_path_walk(scripted, method, path, walk, retr):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", "--ftp-method", method, url(server, path))
    assert r.returncode == 0, r.stderr
    commands = server.received[0].decode().split("\r\n")
    assert [c for c in commands if c.startswith("CWD")] == walk
    assert retr in commands


@pytest.mark.parametrize("flow, args, rc", [
    # PASS asks for an account: ACCT with it, masked like the password.
    ([("USER bob", "331 pw\r\n"), ("PASS sesame", "332 account?\r\n"),
      ("ACCT ledger", "230 in\r\n")], ["--ftp-account", "ledger"], 0),
    ([("USER bob", "331 pw\r\n"), ("PASS sesame", "332 account?\r\n")], [], 67),
    ([("USER bob", "331 pw\r\n"), ("PASS sesame", "332 account?\r\n"),
      ("ACCT ledger", "530 no such account\r\n")], ["--ftp-account", "ledger"], 11),
    # A refused USER tries the alternative command once.
    ([("USER bob", "530 not you\r\n"), ("SITE AUTH bob", "230 fine\r\n")],
     ["--ftp-alternative-to-user", "SITE AUTH bob"], 0),
    ([("USER bob", "530 not you\r\n")], [], 67),
], ids=["account", "account_missing", "account_rejected", "alternative", "denied"])
def test_login_flows(scripted, flow, args, rc):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.reply("220 hi\r\n")
        for expect, answer in flow:
            assert ftp.command() == expect
            ftp.reply(answer)
        if rc:
            ftp.quit()
            return
        ftp.expect("PWD")
        ftp.reply('257 "/"\r\n')
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sSv", "-u", "bob:sesame", *args, url(server))
    assert r.returncode == rc, r.stderr
    assert b"sesame" not in r.stderr and b"ledger" not in r.stderr
    if rc == 0:
        assert r.stdout == PAYLOAD


def test_os400_gets_path_names(scripted):
    """A relative entry directory and an OS/400 system: SITE NAMEFMT 1 and
    PWD again."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.reply("220 hi\r\n")
        for expect, answer in (("USER", "331 pw\r\n"), ("PASS", "230 in\r\n"),
                               ("PWD", '257 "QGPL" is current library\r\n'),
                               ("SYST", "215 OS/400 is the remote operating system\r\n"),
                               ("SITE NAMEFMT 1", "250 now names\r\n"),
                               ("PWD", '257 "/QSYS.LIB/QGPL.LIB" is current\r\n')):
            ftp.expect(expect)
            ftp.reply(answer)
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD


def test_create_dirs_tolerates_a_failed_mkd(scripted):
    """Another client may make the directory first: MKD fails, the CWD is
    tried again and works."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        for expect, answer in (("CWD new", "550 no such directory\r\n"),
                               ("MKD new", "550 it exists\r\n"),
                               ("CWD new", "250 there\r\n")):
            ftp.expect(expect)
            ftp.reply(answer)
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", "--ftp-create-dirs", url(server, "/new/file.bin"))
    assert r.returncode == 0, r.stderr


def test_refused_epsv_means_pasv_for_later_requests(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        ftp.expect("EPSV")
        ftp.reply("500 no EPSV\r\n")
        for _ in range(2):
            ftp.expect("PASV")
            listener, port = ftp.passive_listener()
            ftp.reply(f"227 (127,0,0,1,{port >> 8},{port & 255})\r\n")
            ftp.answer_until("RETR", {"TYPE": "200 ok\r\n", "SIZE": f"213 {len(PAYLOAD)}\r\n"})
            ftp.reply("150 go\r\n")
            ftp.serve_passive(listener, PAYLOAD)
            ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", url(server), url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD * 2
    assert server.connections == 1


@pytest.mark.parametrize("spec, in_range", [(":{lo}-{hi}", True), (":{hi}-{lo}", False)])
def test_active_port_range(scripted, spec, in_range):
    lo = 40000 + os.getpid() % 20000
    hi = lo + 20

    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        cmd = ftp.answer_until("EPRT", {})
        port = int(cmd.split("|")[3])
        assert (lo <= port <= hi) == in_range, cmd
        ftp.reply("200 ok\r\n")
        ftp.answer_until("RETR", {"TYPE": "200 ok\r\n", "SIZE": f"213 {len(PAYLOAD)}\r\n"})
        ftp.reply("150 connecting\r\n")
        with socket.create_connection(("127.0.0.1", port)) as d:
            d.sendall(PAYLOAD)
        ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", "-P", spec.format(lo=lo, hi=hi), url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD


def test_list_answered_450_is_an_empty_listing(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        listener, port = ftp.passive_listener()
        ftp.answer_until("LIST", {"EPSV": f"229 (|||{port}|)\r\n", "CWD": "250 ok\r\n",
                                  "TYPE": "200 ok\r\n"})
        ftp.reply("450 No files found\r\n")
        listener.close()
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", url(server, "/empty/"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""


def test_421_in_the_middle_of_a_session(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        ftp.expect("CWD")
        ftp.reply("421 Service not available, closing control connection\r\n")

    server = scripted(handler)
    r = vorn("-sS", url(server, "/dir/file.bin"))
    assert r.returncode == 28, r.stderr


def test_greeting_230_logs_in_without_user(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.reply("230 already in\r\n")
        ftp.expect("PWD")
        ftp.reply('257 "/"\r\n')
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == 0, r.stderr
    assert not any(c.startswith("USER") for c in server.received[0].decode().split("\r\n"))


@pytest.mark.parametrize("reply, rc", [
    # The numbers anywhere, and the server's address ignored by default.
    ("227 Entering Passive Mode 10,9,8,7,{hi},{lo} ok\r\n", 0),
    ("227 =(127,0,0,1,{hi},{lo})\r\n", 0),
    ("227 no numbers here\r\n", 14),
    ("227 Entering Passive Mode (127,0,0,1,{hi}\r\n", 14),
])
def test_odd_227_replies(scripted, reply, rc):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        ftp.expect("EPSV")
        ftp.reply("500 EPSV not understood\r\n")
        ftp.expect("PASV")
        listener, port = ftp.passive_listener()
        ftp.reply(reply.format(hi=port >> 8, lo=port & 255))
        if rc:
            ftp.quit()
            return
        ftp.answer_until("RETR", {"TYPE": "200 ok\r\n", "SIZE": f"213 {len(PAYLOAD)}\r\n"})
        ftp.reply("150 go\r\n")
        ftp.serve_passive(listener, PAYLOAD)
        ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == rc, r.stderr
    if rc == 0:
        assert r.stdout == PAYLOAD


@pytest.mark.parametrize("reply, rc", [
    ("229 Entering Extended Passive Mode (!!!{port}!)\r\n", 0),  # any separator, used alike
    ("229 Entering Extended Passive Mode (|||{port})\r\n", 13),
    ("229 Entering Extended Passive Mode (||1|{port}|)\r\n", 13),
    ("229 Entering Extended Passive Mode (|||70000|)\r\n", 13),
])
def test_odd_229_replies(scripted, reply, rc):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        if rc:
            ftp.expect("EPSV")
            ftp.reply(reply.format(port=1))
            ftp.quit()
            return
        serve_retr(ftp, epsv_reply=reply)

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == rc, r.stderr


@pytest.mark.parametrize("size_reply", [
    "213 -5\r\n", "213 5 5 0x10\r\n", "213 0x10\r\n", "213 file size is 7\r\n",
    f"213 {len(PAYLOAD)}\r\n",
])
def test_size_reply_is_one_number_or_unknown(scripted, size_reply):
    """A SIZE reply that is not one plain number must not cut the download:
    without a size the data connection's end is the file's end."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        listener, port = ftp.passive_listener()
        ftp.answer_until("RETR", {"EPSV": f"229 (|||{port}|)\r\n", "SIZE": size_reply})
        ftp.reply("150 go\r\n")  # announces no size of its own
        ftp.serve_passive(listener, PAYLOAD)
        ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD


@pytest.mark.parametrize("size_reply", ["500 SIZE not understood\r\n", "213 -5\r\n"])
@pytest.mark.parametrize("ignore_length", [[], ["--ignore-content-length"]], ids=["size", "nosize"])
def test_resume_without_a_known_size(scripted, tmp_path, size_reply, ignore_length):
    """Without a size the resume offset still goes to the server (REST):
    the whole file after the part already here would double that part."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        listener, port = ftp.passive_listener()
        ftp.answer_until("RETR", {"EPSV": f"229 (|||{port}|)\r\n", "SIZE": size_reply,
                                  "REST": "350 restarting\r\n"})
        ftp.reply("150 go\r\n")
        ftp.serve_passive(listener, PAYLOAD[5:] if "REST 5" in ftp.commands else PAYLOAD)
        ftp.reply("226 done\r\n")
        ftp.quit()

    out = tmp_path / "part"
    out.write_bytes(PAYLOAD[:5])
    server = scripted(handler)
    r = vorn("-sS", "-C", "-", *ignore_length, "-o", str(out), url(server))
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == PAYLOAD


def test_the_last_bytes_of_a_file_of_unknown_size(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        listener, port = ftp.passive_listener()
        ftp.answer_until("SIZE", {"EPSV": f"229 (|||{port}|)\r\n"})
        ftp.reply("213 -5\r\n")
        ftp.quit()
        listener.close()

    server = scripted(handler)
    r = vorn("-sS", "-r", "-5", url(server))
    assert r.returncode == 36, r.stderr
    assert r.stdout == b""
    assert b"RETR" not in server.received[0]


@pytest.mark.parametrize("announce", [True, False])
def test_size_asked_only_while_the_server_does_not_announce_it(scripted, announce):
    """Once a 150 reply has said "(N bytes)", later downloads on the
    connection skip SIZE; the announced size still catches a cut file."""
    sent = [PAYLOAD, PAYLOAD, PAYLOAD[:10]]  # the third data connection is cut

    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        for data in sent:
            listener, port = ftp.passive_listener()
            ftp.answer_until("RETR", {"EPSV": f"229 (|||{port}|)\r\n",
                                      "SIZE": f"213 {len(PAYLOAD)}\r\n"})
            ftp.reply(f"150 go ({len(PAYLOAD)} bytes)\r\n" if announce else "150 go\r\n")
            ftp.serve_passive(listener, data)
            ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", url(server, "/a"), url(server, "/b"), url(server, "/c"))
    assert r.returncode == 18, r.stderr
    assert b"(18) transfer closed with 23 bytes remaining to read" in r.stderr, r.stderr
    assert r.stdout == PAYLOAD * 2 + PAYLOAD[:10]
    sizes = [c for c in server.received[0].decode().split("\r\n") if c.startswith("SIZE")]
    assert sizes == (["SIZE a"] if announce else ["SIZE a", "SIZE b", "SIZE c"])


def test_pret_refused(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        cmd = ftp.answer_until("PRET", {"TYPE": "200 ok\r\n", "SIZE": "213 5\r\n"})
        assert cmd == "PRET RETR file.bin"
        ftp.reply("500 PRET? never heard of it\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", "--ftp-pret", url(server))
    assert r.returncode == 84, r.stderr


def test_active_connection_from_another_address_is_refused(scripted):
    """Only the control connection's peer may open the data connection."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        cmd = ftp.answer_until("EPRT", {})
        port = int(cmd.split("|")[3])
        ftp.reply("200 EPRT ok\r\n")
        ftp.answer_until("RETR", {"TYPE": "200 ok\r\n", "SIZE": f"213 {len(PAYLOAD)}\r\n"})
        ftp.reply("150 connecting\r\n")
        intruder = socket.socket()
        intruder.bind(("127.0.0.2", 0))
        intruder.connect(("127.0.0.1", port))
        intruder.sendall(b"INTRUDER DATA")
        intruder.close()
        data = socket.create_connection(("127.0.0.1", port))
        data.sendall(PAYLOAD)
        data.close()
        ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sSv", "-P", "-", url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD
    assert b"Rejected a data connection from 127.0.0.2" in r.stderr


def listing_session(listing):
    """A session that lists the directory and then serves each RETR with
    "<name> body"."""
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        listener, port = ftp.passive_listener()
        ftp.answer_until("LIST", {"EPSV": f"229 (|||{port}|)\r\n", "CWD": "250 ok\r\n",
                                  "TYPE": "200 ok\r\n"})
        ftp.reply("150 listing\r\n")
        ftp.serve_passive(listener, listing)
        ftp.reply("226 listed\r\n")
        while True:
            cmd = ftp.command()
            if cmd is None or cmd == "QUIT":
                ftp.reply("221 bye\r\n")
                return
            if cmd == "EPSV":
                listener, port = ftp.passive_listener()
                ftp.reply(f"229 (|||{port}|)\r\n")
            elif cmd.startswith("RETR "):
                ftp.reply("150 file\r\n")
                ftp.serve_passive(listener, f"{cmd[5:]} body".encode())
                ftp.reply("226 done\r\n")
            elif cmd.startswith("SIZE "):
                ftp.reply("550 no size here\r\n")
            else:
                ftp.reply("250 ok\r\n")

    return handler


def run_wildcard(pattern_url):
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([binary("drv_wildcard"), pattern_url, out], capture_output=True,
                           timeout=30)
        files = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
    return r, files


def test_wildcard_names_with_percent_are_fetched_as_they_are(scripted):
    listing = (b"-rw-r--r--    1 ftp      ftp            20 Jan  5 12:00 report%20v2.txt\r\n"
               b"-rw-r--r--    1 ftp      ftp            13 Jan  5 12:00 100%.txt\r\n"
               b"-rw-r--r--    1 ftp      ftp            12 Jan  5 12:00 skip.bin\r\n")
    handler = listing_session(listing)
    server = scripted(handler)
    r, files = run_wildcard(url(server, "/dir/*.txt"))
    assert r.returncode == 0, r.stdout
    assert files == {"report%20v2.txt": b"report%20v2.txt body", "100%.txt": b"100%.txt body"}
    commands = server.received[0].decode().split("\r\n")
    assert "RETR report%20v2.txt" in commands and "RETR 100%.txt" in commands


def test_wildcard_over_a_windows_nt_listing(scripted):
    listing = (b"01-02-24  10:30AM       <DIR>          folder.txt\r\n"
               b"12-31-23  05:47PM                 14 notes.txt\r\n"
               b"12-31-23  05:47PM                 13 other.log\r\n")
    handler = listing_session(listing)
    server = scripted(handler)
    r, files = run_wildcard(url(server, "/*.txt"))
    assert r.returncode == 0, r.stdout
    assert files == {"notes.txt": b"notes.txt body"}
    assert b"begin folder.txt type=1" in r.stdout
    # The listing told the size: no SIZE command.
    assert b"SIZE" not in server.received[0]


def test_line_break_in_a_command_is_never_sent(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.login()
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", "-Q", "NOOP\r\nDELE secret", url(server))
    assert r.returncode == 43, r.stderr
    assert b"command line holds a CR, LF or NUL byte" in r.stderr
    assert b"DELE" not in server.received[0]


# ---- TLS on the control connection ----

def test_reply_pipelined_behind_auth_is_refused(scripted):
    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.reply("220 hi\r\n")
        ftp.expect("AUTH")
        ftp.reply("234 go ahead\r\n230 you are logged in, trust me\r\n")
        conn.sock.settimeout(5)
        try:
            conn.sock.recv(100)
        except OSError:
            pass

    server = scripted(handler)
    r = vorn("-sS", "--ssl-reqd", url(server))
    assert r.returncode == 8, r.stderr


def test_ccc_goes_back_to_plain_text(scripted, ca):

    def handler(conn, index):
        ftp = FtpScript(conn)
        ftp.reply("220 hi\r\n")
        ftp.expect("AUTH SSL")
        ftp.reply("504 not that one\r\n")
        ftp.expect("AUTH TLS")
        ftp.reply("234 go\r\n")
        conn.start_tls(ca.server_context())
        for expect, answer in (("USER", "331 pw\r\n"), ("PASS", "230 in\r\n"),
                               ("PBSZ", "200 ok\r\n"), ("PROT C", "200 clear data\r\n"),
                               ("CCC", "200 clearing\r\n")):
            ftp.expect(expect)
            ftp.reply(answer)
        conn.sock = conn.sock.unwrap()  # both close-notifies, then plain text
        ftp.expect("PWD")
        ftp.reply('257 "/"\r\n')
        serve_retr(ftp)

    server = scripted(handler)
    r = vorn("-sS", "--ftp-ssl-control", "--ftp-ssl-ccc", "--cacert", ca.cert, url(server))
    assert r.returncode == 0, r.stderr
    assert r.stdout == PAYLOAD


def test_failed_data_handshake_leaves_no_reply_unread(scripted, ca):
    """The protected data connection's handshake waits for the transfer
    command's preliminary reply; when it then fails, the message names the
    handshake, and the control connection, which still owes the final reply,
    carries no further command: the next transfer gets a new one."""
    context = ca.server_context()
    sessions = {}

    def handler(conn, index):
        ftp = sessions[index] = FtpScript(conn)
        ftp.reply("220 hi\r\n")
        ftp.expect("AUTH")
        ftp.reply("234 go\r\n")
        conn.start_tls(context)
        for expect, answer in (("USER", "331 pw\r\n"), ("PASS", "230 in\r\n"),
                               ("PBSZ", "200 ok\r\n"), ("PROT P", "200 private\r\n"),
                               ("PWD", '257 "/"\r\n')):
            ftp.expect(expect)
            ftp.reply(answer)
        listener, port = ftp.passive_listener()
        ftp.answer_until("RETR", {"EPSV": f"229 (|||{port}|)\r\n", "TYPE": "200 ok\r\n",
                                  "SIZE": f"213 {len(PAYLOAD)}\r\n"})
        ftp.reply("150 go\r\n")
        data, _ = listener.accept()
        listener.close()
        if index == 0:
            data.close()  # no handshake: the client's fails
            ftp.reply("425 no data connection\r\n")
        else:
            data = context.wrap_socket(data, server_side=True)
            data.sendall(PAYLOAD)
            data.close()
            ftp.reply("226 done\r\n")
        ftp.quit()

    server = scripted(handler)
    r = vorn("-sS", "--ssl-reqd", "--cacert", ca.cert, url(server), url(server))
    assert r.stdout == PAYLOAD, r.stderr
    assert b"(35) " in r.stderr, r.stderr
    assert b"PASV" not in r.stderr
    assert server.connections == 2
    assert sessions[0].commands[-1] == "RETR file.bin"
