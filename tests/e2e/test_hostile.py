"""Hostile input on the main road: option texts that would add lines to a
request (through the vorn program and through the library), responses
whose framing could be read two ways or whose end is cut, bytes after a
response without body, a proxy's odd CONNECT answers, and trailers and a
proxy's answer that never end, against the scripted server."""
import gzip
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import zlib

import pytest

from servers import binary

BAD_FUNCTION_ARGUMENT = 43


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True, timeout=timeout)


def drive(*args, timeout=60):
    """Runs the library driver; answers (refusals, list of per-perform dicts)."""
    proc = subprocess.run([binary("drv_http_get"), "--timeout", "20000", *args],
                          capture_output=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    refused, runs = [], []
    for line in proc.stdout.decode(errors="replace").splitlines():
        key, _, value = line.partition("=")
        if key == "refused":
            refused.append(value)
            continue
        if key == "result":
            runs.append({})
        runs[-1][key] = value
    return refused, runs


def answer_ok(conn, index):
    conn.recv_request()
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


# ------------------------------------------------------- option texts

INJECTED = "X-Injected: 1"
TOOL_TEXTS = [
    # arguments, the option the message names
    (["-H", "X-A: 1\r\n" + INJECTED], "--header"),
    (["-H", "X-A: 1\n" + INJECTED], "--header"),
    (["--proxy-header", "X-A: 1\r\n" + INJECTED], "--proxy-header"),
    (["-A", "agent\r\n" + INJECTED], "--user-agent"),
    (["-e", "http://from.test/\r\n" + INJECTED], "--referer"),
    (["-b", "a=b\r\n" + INJECTED], "--cookie"),
    (["-X", "GET\r\n" + INJECTED], "--request"),
    (["--request-target", "/x\r\n" + INJECTED], "--request-target"),
    (["-A", "agent\r"], "--user-agent"),
]


@pytest.mark.parametrize("args,option", TOOL_TEXTS,
                         ids=["header_crlf", "header_lf", "proxy_header", "user_agent",
                              "referer", "cookie", "method", "request_target", "agent_cr"])
def test_tool_refuses_a_line_end_in_a_request_text(scripted, args, option):
    server = scripted(answer_ok)
    out = vorn(*args, server.url("/"))
    err = out.stderr.decode()
    assert out.returncode == 2, err
    assert f"vorn: {option}: CR or LF in the text would add lines to the request" in err
    assert server.connections == 0  # nothing was sent


@pytest.mark.parametrize("method", ["GET /evil", "GE T", "GET\t", "GET(x)"])
def test_tool_refuses_a_method_that_is_no_token(scripted, method):
    server = scripted(answer_ok)
    out = vorn("-X", method, server.url("/"))
    err = out.stderr.decode()
    assert out.returncode == 2, err
    assert f'vorn: --request: "{method}" is not a valid HTTP method' in err
    assert server.connections == 0


def test_tool_sends_a_token_method_and_header_files_line_by_line(scripted, workdir):
    server = scripted(answer_ok)
    headers = f"{workdir}/headers.txt"
    with open(headers, "wb") as f:
        f.write(b"X-One: 1\r\nX-Two: 2\n")
    out = vorn("-X", "M-SEARCH", "-H", "@" + headers, server.url("/"))
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"ok"
    head = server.received[0]
    assert head.startswith(b"M-SEARCH / HTTP/1.1\r\n")
    assert b"\r\nX-One: 1\r\nX-Two: 2\r\n" in head


LIBRARY_TEXTS = [
    ("--header", "X-A: 1\r\n" + INJECTED),
    ("--proxy-header", "X-A: 1\n" + INJECTED),
    ("--agent", "agent\r\n" + INJECTED),
    ("--referer", "http://from.test/\n" + INJECTED),
    ("--cookie", "a=b\r\n" + INJECTED),
    ("--request", "GET\r\n" + INJECTED),
    ("--request-target", "/x\r" + INJECTED),
]


@pytest.mark.parametrize("option,text", LIBRARY_TEXTS,
                         ids=[o.lstrip("-") for o, _ in LIBRARY_TEXTS])
def test_library_refuses_a_line_end_where_the_option_is_set(scripted, option, text):
    server = scripted(answer_ok)
    refused, runs = drive(option, text, server.url("/"))
    assert refused == [f"{option}:{BAD_FUNCTION_ARGUMENT}"]
    # The application went on without the refused text: it never reached
    # the server.
    assert runs[0]["result"] == "0", runs
    assert INJECTED.encode() not in server.received[0]


def test_library_refuses_a_method_that_is_no_token_before_sending(scripted):
    server = scripted(answer_ok)
    refused, runs = drive("--request", "GET /evil", server.url("/"))
    assert refused == []
    assert runs[0]["result"] == str(BAD_FUNCTION_ARGUMENT)
    assert runs[0]["error"] == "The request method is not a valid HTTP token"
    assert not any(server.received[i] for i in range(server.connections))


# ------------------------------------------------------ hostile responses

def head(*lines):
    return ("\r\n".join(["HTTP/1.1 200 OK", *lines]) + "\r\n\r\n").encode()


def chunked(data, size=100):
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


BAD_SERVER_REPLY = 8
BAD_CONTENT_ENCODING = 61
RECV_ERROR = 56
BAD_LENGTH = "Invalid Content-Length: value"
PLAIN = b"".join(b"line %d of a body that compresses well\n" % i for i in range(400))
GZIP = gzip.compress(PLAIN)
CUT = GZIP[:len(GZIP) // 2]
CUT_GZIP = "Error while processing content unencoding: the gzip stream ended early"
DEFLATE = zlib.compress(PLAIN)
CUT_DEFLATE = "Error while processing content unencoding: the deflate stream ended early"
HOSTILE_RESPONSES = [
    # name, TLS, response, how the server ends, options of the vorn program,
    # exit code, message (None: none; a pattern), body delivered (None: a
    # part of PLAIN)
    ("length_twice_same", False, head("Content-Length: 5", "Content-Length: 5") + b"hello",
     "close", [], 0, None, b"hello"),
    ("length_list_same", False, head("Content-Length: 5, 5") + b"hello", "close", [], 0, None,
     b"hello"),
    ("length_twice_different", False, head("Content-Length: 5", "Content-Length: 2") + b"hello",
     "close", [], BAD_SERVER_REPLY, BAD_LENGTH, b""),
    ("length_list_different", False, head("Content-Length: 2, 5") + b"hello", "close", [],
     BAD_SERVER_REPLY, BAD_LENGTH, b""),
    ("length_inner_space", False, head("Content-Length: 1 5") + b"hello", "close", [],
     BAD_SERVER_REPLY, BAD_LENGTH, b""),
    ("length_trailing_junk", False, head("Content-Length: 5x") + b"hello", "close", [],
     BAD_SERVER_REPLY, BAD_LENGTH, b""),
    ("gzip_whole", False, head("Content-Encoding: gzip", f"Content-Length: {len(GZIP)}") + GZIP,
     "close", ["--compressed"], 0, None, PLAIN),
    # The framing is complete, the coded stream is not: the length is reached...
    ("gzip_cut_at_length", False,
     head("Content-Encoding: gzip", f"Content-Length: {len(CUT)}") + CUT, "close",
     ["--compressed"], BAD_CONTENT_ENCODING, CUT_GZIP, None),
    # ...the server closes a body without a length...
    ("gzip_cut_by_close", False, head("Content-Encoding: gzip", "Connection: close") + CUT,
     "close", ["--compressed"], BAD_CONTENT_ENCODING, CUT_GZIP, None),
    # ...or the last chunk comes.
    ("gzip_cut_chunked", False, head("Content-Encoding: gzip", "Transfer-Encoding: chunked") +
     chunked(CUT), "close", ["--compressed"], BAD_CONTENT_ENCODING, CUT_GZIP, None),
    # Every byte decoded, but its checksum never came.
    ("deflate_without_checksum", False,
     head("Content-Encoding: deflate", "Connection: close") + DEFLATE[:-4], "close",
     ["--compressed"], BAD_CONTENT_ENCODING, CUT_DEFLATE, PLAIN),
    # Hop by hop, through the transfer decoders.
    ("gzip_transfer_coding_cut", False, head("Transfer-Encoding: gzip, chunked") + chunked(CUT),
     "close", ["--tr-encoding"], BAD_CONTENT_ENCODING, CUT_GZIP, None),
    # Trailer lines are the server's: a bad one is a bad reply, not a failure
    # of ours.
    ("trailer_too_long", False, head("Transfer-Encoding: chunked") +
     b"5\r\nhello\r\n0\r\nX-T: " + b"v" * 5000 + b"\r\n\r\n", "close", [], RECV_ERROR,
     "Too long trailer line in chunked-encoding", b"hello"),
    ("trailer_without_colon", False, head("Transfer-Encoding: chunked") +
     b"5\r\nhello\r\n0\r\nno colon here\r\n\r\n", "close", [], RECV_ERROR,
     "Malformed trailer line in chunked-encoding", b"hello"),
    # A folded value is read as one, its line break a space: "5 0" is no
    # length...
    ("length_folded", False, head("Content-Length: 5", "  0") + b"hello", "close", [],
     BAD_SERVER_REPLY, BAD_LENGTH, b""),
    # ...and a coding on the next line still frames the body.
    ("transfer_coding_folded", False, head("Transfer-Encoding:", "\tchunked") + chunked(b"hello"),
     "close", [], 0, None, b"hello"),
    # Over TLS the end of a body without a length is its close_notify...
    ("tls_close_notify_ends_body", True, head("Connection: close") + b"0123456789", "close", [],
     0, None, b"0123456789"),
    # ...and a transport closed without one may have cut the body.
    ("tls_cut_with_length", True, head("Content-Length: 100") + b"0123456789", "cut", [],
     RECV_ERROR,
     "TLS connection closed before the body was complete, with 90 bytes remaining to read",
     b"0123456789"),
    ("tls_cut_without_length", True, head("Connection: close") + b"0123456789", "cut", [],
     RECV_ERROR, "TLS connection closed without close_notify after 10 bytes of body",
     b"0123456789"),
    ("tls_garbage_record", True, head("Content-Length: 100") + b"0123456789", "garbage", [],
     RECV_ERROR, re.compile(r"TLS receive failed - mbedTLS: \(-0x[0-9A-F]{4}\) .+"),
     b"0123456789"),
]


def serve(response, ending):
    def handler(conn, index):
        conn.recv_request()
        conn.send(response)
        if ending == "cut":
            conn.sock.shutdown(socket.SHUT_RDWR)  # no close_notify
        elif ending == "garbage":
            # An application-data record that no key made, past the TLS layer.
            socket.socket.sendall(conn.sock, b"\x17\x03\x03\x00\x10" + b"x" * 16)
            with pytest.raises(ssl.SSLError, match="BAD_RECORD_MAC"):
                conn.recv_until(b"never")  # the client's alert says why it stopped
    return handler


@pytest.mark.parametrize("tls,response,ending,options,code,error,body",
                         [c[1:] for c in HOSTILE_RESPONSES], ids=[c[0] for c in HOSTILE_RESPONSES])
def test_hostile_response(scripted, ca, workdir, tls, response, ending, options, code, error,
                          body):
    server = scripted(serve(response, ending), tls=True if tls else None)
    out = f"{workdir}/body"
    url = server.url("/", host="localhost")
    r = vorn("-sS", "--cacert", ca.cert, "-o", out, *options, url)
    err = r.stderr.decode()
    assert r.returncode == code, err
    if error is None:
        assert err == ""
    elif isinstance(error, str):
        assert err == f"vorn: ({code}) {error}\n"
    else:
        assert error.fullmatch(err.removeprefix(f"vorn: ({code}) ").rstrip("\n")), err
    got = open(out, "rb").read() if os.path.exists(out) else b""
    if body is None:
        # What was decoded before the cut was delivered, and nothing else.
        assert got and PLAIN.startswith(got) and got != PLAIN
    else:
        assert got == body


# ------------------------------------------------- what a redirect brings

BAD_URL = 3
REDIRECT_CREDENTIALS = [
    ("line_feed_in_user", "us%0Aer:pw"),
    ("line_end_in_password", "user:p%0D%0Aw"),
]


@pytest.mark.parametrize("userinfo", [c[1] for c in REDIRECT_CREDENTIALS],
                         ids=[c[0] for c in REDIRECT_CREDENTIALS])
def test_redirect_credentials_with_a_line_break_are_the_servers_fault(scripted, userinfo):
    def handler(conn, index):
        if index:
            # Checked when the server stops: no request went out with them.
            assert conn.recv_until() == b""
            return
        conn.recv_request()
        target = f"http://{userinfo}@127.0.0.1:{server.port}/next"
        conn.send(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                  % target.encode())
    server = scripted(handler)
    r = vorn("-sS", "-L", server.url("/"))
    assert r.returncode == BAD_URL, r.stderr
    assert r.stderr == (b"vorn: (3) The redirect target URL holds credentials with a line "
                        b"break\n")


# ------------------------------------------------------------ messages

def test_time_out_during_redirects_counts_from_the_start(scripted):
    # Each answer takes a while and sends the client on: the total time runs
    # out at some redirect, long after the first request started.
    def handler(conn, index):
        while True:
            try:
                head, _ = conn.recv_request()
            except OSError:
                return  # the client gave up when its time ran out
            if not head:
                return
            time.sleep(0.25)
            try:
                conn.send(b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                return
    server = scripted(handler)
    r = vorn("-sS", "-L", "--max-time", "1", server.url("/"))
    err = r.stderr.decode()
    assert r.returncode == 28, err
    elapsed = re.match(r"vorn: \(28\) Operation timed out after (\d+) milliseconds", err)
    assert elapsed, err
    assert int(elapsed.group(1)) >= 1000


# -------------------------------------------- bytes after a bodiless answer

HEAD_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
NOT_MODIFIED = b"HTTP/1.1 304 Not Modified\r\nContent-Length: 6\r\n\r\n"
EXCESS = b"abcdef"
BODILESS = [
    # name, head of the reply, options; the server sends the head, then six
    # bytes nobody asked for
    ("head", HEAD_REPLY, ["-I"]),
    ("no_content", NO_CONTENT, []),
    ("not_modified", NOT_MODIFIED, []),
    ("no_content_to_head", NO_CONTENT, ["-I"]),
]
SPLITS = [
    # name, where the reply is cut, given its head's length (None: not at all)
    ("whole", None),
    ("in_status_line", lambda n: 3),
    ("before_last_line_end", lambda n: n - 1),
    ("at_head_end", lambda n: n),  # the excess comes after the answer is complete
    ("in_excess", lambda n: n + 3),
]


@pytest.mark.parametrize("split", [c[1] for c in SPLITS], ids=[c[0] for c in SPLITS])
@pytest.mark.parametrize("reply,options", [c[1:] for c in BODILESS], ids=[c[0] for c in BODILESS])
def test_bytes_after_a_bodiless_answer_close_the_connection(scripted, reply, options, split):
    def handler(conn, index):
        data = reply + EXCESS
        cut = len(data) if split is None else split(len(reply))
        try:
            while conn.recv_request()[0]:
                conn.send(data[:cut])
                if cut < len(data):
                    time.sleep(0.05)
                    conn.send(data[cut:])
        except OSError:
            return  # the client closed the connection, unread bytes and all
    server = scripted(handler)
    # Two requests in a row, spaced so that even excess that comes after an
    # answer is there before the second: it is never read as that answer.
    r = vorn("-sS", "--rate", "4/s", *options, server.url("/a"), server.url("/b"))
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    shown = reply if "-I" in options else b""
    assert r.stdout == shown + shown
    server.join()
    assert server.connections == 2
    for i in range(2):
        assert server.received[i].count(b"HTTP/1.1\r\n") == 1


# ------------------------------------------------- a proxy's CONNECT answer

CONNECT_ANSWERS = [
    # name, the proxy's answer, exit code, message
    # A line that reads as a status line sets the code, wherever it is.
    ("second_status_line", b"HTTP/1.1 407 X\r\nHTTP/1.1 200 OK\r\n\r\n", 0, None),
    ("status_line_twice", b"HTTP/1.1 200 OK\r\nHTTP/1.1 200 OK\r\n\r\n", 0, None),
    ("folded_header", b"HTTP/1.1 200 OK\r\nVia: a\r\n b\r\n\r\n", 0, None),
    ("header_without_colon", b"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", BAD_SERVER_REPLY,
     "Header without colon in the CONNECT response"),
    ("continuation_first", b"HTTP/1.1 200 OK\r\n folded\r\n\r\n", BAD_SERVER_REPLY,
     "Header without colon in the CONNECT response"),
    ("nul_byte", b"HTTP/1.1 200 OK\r\nVia: a\0b\r\n\r\n", BAD_SERVER_REPLY,
     "Nul byte in header of the CONNECT response"),
]


@pytest.mark.parametrize("answer,code,error", [c[1:] for c in CONNECT_ANSWERS],
                         ids=[c[0] for c in CONNECT_ANSWERS])
def test_connect_answer(scripted, answer, code, error):
    # The scripted server is the proxy and, inside the tunnel, the origin.
    def handler(conn, index):
        request = conn.recv_until(b"\r\n\r\n")
        assert request.startswith(b"CONNECT origin.test:80 HTTP/1.1\r\n")
        conn.send(answer)
        try:
            answer_ok(conn, index)
        except OSError:
            pass  # a refused answer ends the connection
    server = scripted(handler)
    r = vorn("-sS", "-p", "-x", server.url(), "http://origin.test/")
    err = r.stderr.decode()
    assert r.returncode == code, err
    if error is None:
        assert err == ""
        assert r.stdout == b"ok"
    else:
        assert err == f"vorn: ({code}) {error}\n"


# ---------------------------------------------------------- endless trailers

def run_measured(args, timeout=60):
    """Runs the vorn program to its end; answers (exit code, stderr, peak
    resident size in KiB). A run past the timeout is killed."""
    with subprocess.Popen([binary("vorn"), "-q", *args], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE) as proc:
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, err.decode(), usage.ru_maxrss


def endless_trailers(preamble):
    """A handler that answers the first request with `preamble`, then
    trailer lines until the client goes (32 MiB at most)."""
    def handler(conn, index):
        conn.recv_until(b"\r\n\r\n")
        block = (b"X-Trailer: " + b"b" * 1000 + b"\r\n") * 64
        try:
            conn.send(preamble)
            for _ in range(32 * 1024 * 1024 // len(block)):
                conn.send(block)
        except OSError:
            pass  # the client gave up, as it should
    return handler


def test_endless_trailers_end_at_the_header_limit_with_flat_memory(scripted, workdir):
    small = scripted(lambda conn, index: answer_ok(conn, index))
    code, err, base = run_measured(["-sS", "-o", f"{workdir}/small", small.url("/")])
    assert code == 0, err
    server = scripted(endless_trailers(head("Transfer-Encoding: chunked") + b"3\r\nabc\r\n0\r\n"))
    code, err, peak = run_measured(["-sS", "-o", f"{workdir}/body", server.url("/")])
    assert code == RECV_ERROR, err
    assert re.fullmatch(r"vorn: \(56\) Too large response headers: \d+ > 307200\n", err), err
    assert open(f"{workdir}/body", "rb").read() == b"abc"
    # The trailers that passed are kept, those after the limit are not read.
    assert peak < base + 16 * 1024, (peak, base)


def test_endless_407_body_meets_the_time_limit(scripted):
    # The body of a 407 is skipped through the chunked decoder a byte at a
    # time; a proxy sending it faster than that for ever must not hold the
    # connect phase past its time limit.
    def handler(conn, index):
        conn.recv_until(b"\r\n\r\n")
        block = (b"1000\r\n" + b"x" * 4096 + b"\r\n") * 16
        deadline = time.monotonic() + 30  # the script's own bound
        try:
            conn.send(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            while time.monotonic() < deadline:
                conn.send(block)
        except OSError:
            pass  # the client gave up, as it should
    server = scripted(handler)
    r = vorn("-sS", "-m", "2", "-p", "-x", server.url(), "-U", "u:p", "--proxy-anyauth",
             "http://origin.test/", timeout=20)
    err = r.stderr.decode()
    assert r.returncode == 28, err
    assert re.fullmatch(r"vorn: \(28\) (Connection timed out after \d+ milliseconds|"
                        r"Proxy CONNECT aborted due to timeout)\n", err), err
