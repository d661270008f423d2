"""HTTP/1.x end to end through the library: nginx for the ordinary cases, the
scripted raw server for what a real server does not send. Every test checks
the bytes that arrived and the result code."""
import hashlib
import os
import re
import subprocess

import pytest

from servers import binary

OK = 0
UNSUPPORTED_PROTOCOL = 1
BAD_SERVER_REPLY = 8
PARTIAL_FILE = 18
HTTP_RETURNED_ERROR = 22
TOO_MANY_REDIRECTS = 47
GOT_NOTHING = 52
RECV_ERROR = 56


def sha(data):
    return hashlib.sha256(data).hexdigest()


def get(workdir, urls, *options, timeout=60):
    """Runs the driver; returns (list of per-perform dicts, body bytes, header bytes)."""
    out = os.path.join(workdir, "body.out")
    hdr = os.path.join(workdir, "headers.out")
    for p in (out, hdr):
        if os.path.exists(p):
            os.remove(p)
    if isinstance(urls, str):
        urls = [urls]
    argv = [binary("drv_http_get"), "--output", out, "--headers", hdr, "--timeout", "20000",
            *options, *urls]
    proc = subprocess.run(argv, capture_output=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    runs = []
    for line in proc.stdout.decode(errors="replace").splitlines():
        key, _, value = line.partition("=")
        if key == "result":
            runs.append({})
        runs[-1][key] = value
    for r in runs:
        r["result"] = int(r["result"])
        r["code"] = int(r.get("code", 0))
    body = open(out, "rb").read() if os.path.exists(out) else b""
    headers = open(hdr, "rb").read() if os.path.exists(hdr) else b""
    return runs, body, headers


def www(nginx, name):
    with open(os.path.join(nginx.www, name), "rb") as f:
        return f.read()


# ------------------------------------------------------------------ nginx

@pytest.mark.parametrize("name", ["hello.txt", "big.txt", "data.bin"])
def test_static_files(nginx, workdir, name):
    runs, body, headers = get(workdir, nginx.url("/" + name))
    assert runs[0]["result"] == OK, runs
    assert runs[0]["code"] == 200
    assert sha(body) == sha(www(nginx, name))
    assert int(runs[0]["size_download"]) == len(body)
    assert headers.startswith(b"HTTP/1.1 200 OK\r\n")


def test_keep_alive_reuses_one_connection(nginx, workdir):
    urls = [nginx.url("/hello.txt"), nginx.url("/data.bin"), nginx.url("/big.txt")]
    runs, body, _ = get(workdir, urls)
    assert [r["result"] for r in runs] == [OK, OK, OK]
    assert [r["num_connects"] for r in runs] == ["1", "0", "0"]
    assert sha(body) == sha(www(nginx, "hello.txt") + www(nginx, "data.bin") + www(nginx, "big.txt"))


@pytest.mark.parametrize("path,target", [("/r301", "hello.txt"), ("/r302", "data.bin"),
                                         ("/r302rel", "hello.txt")])
def test_redirects_are_followed(nginx, workdir, path, target):
    runs, body, headers = get(workdir, nginx.url(path), "--location")
    assert runs[0]["result"] == OK, runs
    assert runs[0]["code"] == 200
    assert runs[0]["effective_url"].endswith("/" + target)
    assert sha(body) == sha(www(nginx, target))
    assert headers.count(b"HTTP/1.1 30") == 1


def test_redirect_not_followed_is_recorded(nginx, workdir):
    runs, _, _ = get(workdir, nginx.url("/r301"))
    assert runs[0]["result"] == OK
    assert runs[0]["code"] == 301
    assert runs[0]["redirect_url"] == nginx.url("/hello.txt")


def test_redirect_loop_stops(nginx, workdir):
    runs, _, _ = get(workdir, nginx.url("/loop"), "--location", "--max-redirs", "3")
    assert runs[0]["result"] == TOO_MANY_REDIRECTS
    assert runs[0]["error"] == "Maximum (3) redirects followed"


def test_not_modified_since(nginx, workdir):
    mtime = int(os.stat(os.path.join(nginx.www, "hello.txt")).st_mtime)
    runs, body, _ = get(workdir, nginx.url("/hello.txt"), "--ims", str(mtime + 10))
    assert runs[0]["result"] == OK, runs
    assert runs[0]["code"] == 304
    assert runs[0]["condition_unmet"] == "1"
    assert body == b""
    runs, body, _ = get(workdir, nginx.url("/hello.txt"), "--ims", str(mtime - 1000))
    assert runs[0]["code"] == 200
    assert body == www(nginx, "hello.txt")


def test_byte_ranges(nginx, workdir):
    data = www(nginx, "data.bin")
    runs, body, _ = get(workdir, nginx.url("/data.bin"), "--range", "10-19")
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 206)
    assert body == data[10:20]
    runs, body, _ = get(workdir, nginx.url("/data.bin"), "--resume", "100")
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 206)
    assert sha(body) == sha(data[100:])


def test_unsatisfiable_range(nginx, workdir):
    runs, _, _ = get(workdir, nginx.url("/data.bin"), "--range", "99999-")
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 416)
    # A resume past the end: the 416 body is dropped, and it is no failure.
    runs, body, _ = get(workdir, nginx.url("/data.bin"), "--resume", "20000", "--fail")
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 416)
    assert body == b""


def test_gzip_is_decoded(nginx, workdir):
    runs, body, headers = get(workdir, nginx.url("/big.txt"), "--compressed")
    assert runs[0]["result"] == OK, runs
    assert b"Content-Encoding: gzip" in headers
    assert sha(body) == sha(www(nginx, "big.txt"))
    assert runs[0]["content_type"] == "text/plain"


def test_chunked_response(nginx, workdir):
    runs, body, headers = get(workdir, nginx.url("/chunked"))
    assert runs[0]["result"] == OK, runs
    assert b"Transfer-Encoding: chunked" in headers
    assert body == b"chunk one,chunk two"


def test_head_has_no_body(nginx, workdir):
    runs, body, headers = get(workdir, nginx.url("/big.txt"), "--head")
    assert runs[0]["result"] == OK, runs
    assert body == b""
    assert b"Content-Length: 10400" in headers


def test_fail_on_error(nginx, workdir):
    runs, body, _ = get(workdir, nginx.url("/missing"), "--fail")
    assert runs[0]["result"] == HTTP_RETURNED_ERROR
    assert runs[0]["error"] == "The requested URL returned error: 404"
    assert body == b""


@pytest.mark.parametrize("size", [1000, 3 * 1024 * 1024])  # the larger one asks for 100-continue
def test_put_upload(nginx, workdir, size):
    data = os.urandom(size)
    src = os.path.join(workdir, "up.bin")
    with open(src, "wb") as f:
        f.write(data)
    runs, _, _ = get(workdir, nginx.url(f"/dav/put{size}.bin"), "--upload", src)
    assert runs[0]["result"] == OK, runs
    assert runs[0]["code"] in (201, 204)
    assert sha(www(nginx, f"dav/put{size}.bin")) == sha(data)


def test_put_upload_of_unknown_size_is_chunked(nginx, workdir):
    data = os.urandom(200000)
    src = os.path.join(workdir, "stream.bin")
    with open(src, "wb") as f:
        f.write(data)
    runs, _, _ = get(workdir, nginx.url("/dav/stream.bin"), "--upload-stream", src)
    assert runs[0]["result"] == OK, runs
    assert runs[0]["code"] in (201, 204)
    assert sha(www(nginx, "dav/stream.bin")) == sha(data)


@pytest.mark.parametrize("size", [100, 200000])  # with the head; through the transfer loop
def test_post_is_echoed(nginx, workdir, size):
    data = bytes((i * 7) % 251 for i in range(size))
    src = os.path.join(workdir, "post.bin")
    with open(src, "wb") as f:
        f.write(data)
    runs, body, _ = get(workdir, nginx.url("/body"), "--post-file", src)
    assert runs[0]["result"] == OK, runs
    assert sha(body) == sha(data)


# ------------------------------------------------------- scripted server

def reply(data, close=True, slowly=False):
    def handler(conn, index):
        conn.recv_request()
        if slowly:
            conn.send_slowly(data)
        else:
            conn.send(data)
        if not close:
            conn.recv_until(b"never")
    return handler


def test_status_line_split_into_single_bytes(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", slowly=True))
    runs, body, headers = get(workdir, srv.url("/"))
    assert runs[0]["result"] == OK, runs
    assert body == b"hello"
    assert headers == b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"


@pytest.mark.parametrize("status,error", [
    (b"HTTP/1.2 200 OK", "Unsupported HTTP/1 subversion in response"),
    (b"HTTP/2.0 500 Oops", "Unsupported HTTP version (2.0) in response"),
    (b"HTTP/2 200", "Unsupported HTTP version (2.0) in response"),
    (b"HTTP/1.1 20 OK", "Unsupported HTTP/1 subversion in response"),
    (b"XYZ 200 OK", "Received HTTP/0.9 when not allowed"),
], ids=["http12", "http20", "http2", "two_digits", "garbage"])
def test_malformed_status_lines_are_refused(scripted, workdir, status, error):
    srv = scripted(reply(status + b"\r\nContent-Length: 2\r\n\r\nok"))
    runs, body, _ = get(workdir, srv.url("/"))
    assert runs[0]["result"] == UNSUPPORTED_PROTOCOL
    assert runs[0]["error"] == error
    assert body == b""


def test_http09_when_allowed(scripted, workdir):
    srv = scripted(reply(b"plain old body\nwith lines\n"))
    runs, body, _ = get(workdir, srv.url("/"), "--http0.9")
    assert runs[0]["result"] == OK, runs
    assert body == b"plain old body\nwith lines\n"


def test_folded_header(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nContent-Length: 2\r\n\r\nok"))
    runs, body, headers = get(workdir, srv.url("/"))
    assert runs[0]["result"] == OK, runs
    assert body == b"ok"
    assert b"X-Folded: one\r\n  two\r\n" in headers


@pytest.mark.parametrize("head,result,error", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", BAD_SERVER_REPLY,
     "Invalid Content-Length: value"),
    (b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", BAD_SERVER_REPLY, "Header without colon"),
    # The count is what had arrived of the line; the limit is the header buffer's.
    (b"HTTP/1.1 200 OK\r\n" + b"X-Big: " + b"a" * 120000 + b"\r\n\r\n", RECV_ERROR,
     re.compile(r"Too large response headers: \d+ > 102399")),
], ids=["negative_length", "no_colon", "line_too_long"])
def test_malformed_headers(scripted, workdir, head, result, error):
    srv = scripted(reply(head))
    runs, _, _ = get(workdir, srv.url("/"))
    assert runs[0]["result"] == result
    if isinstance(error, str):
        assert runs[0]["error"] == error
    else:
        assert error.fullmatch(runs[0]["error"]), runs[0]["error"]


def test_trailers_reach_the_header_callback(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: done\r\n\r\n"))
    runs, body, headers = get(workdir, srv.url("/"))
    assert runs[0]["result"] == OK, runs
    assert body == b"hello world"
    assert headers.endswith(b"X-Trailer: done\r\n")


def test_early_close(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"))
    runs, body, _ = get(workdir, srv.url("/"))
    assert runs[0]["result"] == PARTIAL_FILE
    assert runs[0]["error"] == "transfer closed with 90 bytes remaining to read"
    assert body == b"0123456789"


def test_empty_reply(scripted, workdir):
    srv = scripted(lambda conn, index: conn.recv_request())
    runs, body, _ = get(workdir, srv.url("/"))
    assert runs[0]["result"] == GOT_NOTHING
    assert runs[0]["error"] == "Empty reply from server"
    assert body == b""


def test_http10_closes_after_each_response(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.0 200 OK\r\n\r\nold style body"))
    runs, body, _ = get(workdir, [srv.url("/a"), srv.url("/b")])
    assert [r["result"] for r in runs] == [OK, OK]
    assert [r["num_connects"] for r in runs] == ["1", "1"]
    assert body == b"old style body" * 2
    assert srv.connections == 2


def test_data_after_a_complete_response(scripted, workdir):
    srv = scripted(reply(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokSTRAY BYTES", close=False))
    runs, body, _ = get(workdir, [srv.url("/a"), srv.url("/b")])
    assert [r["result"] for r in runs] == [OK, OK]
    assert body == b"okok"
    assert srv.connections == 2  # the stray bytes made the first connection unusable


def test_hundred_continue(scripted, workdir):
    data = os.urandom(2 * 1024 * 1024)
    src = os.path.join(workdir, "up.bin")
    with open(src, "wb") as f:
        f.write(data)

    def handler(conn, index):
        head = conn.recv_until(b"\r\n\r\n")
        assert b"Expect: 100-continue\r\n" in head
        conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        got = conn.recv_exact(len(data))
        assert got == data
        conn.send(b"HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone")

    srv = scripted(handler)
    runs, body, headers = get(workdir, srv.url("/up"), "--upload", src)
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 201), runs
    assert body == b"done"
    assert headers.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n")


def test_expectation_failed_is_repeated_without_expect(scripted, workdir):
    data = os.urandom(2 * 1024 * 1024)
    src = os.path.join(workdir, "up.bin")
    with open(src, "wb") as f:
        f.write(data)
    heads = []

    def handler(conn, index):
        while True:
            head = conn.recv_until(b"\r\n\r\n")
            if not head:
                return
            heads.append(head)
            if b"Expect:" in head:
                conn.send(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")
                continue
            got = conn.recv_exact(len(data))
            assert got == data
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            return

    srv = scripted(handler)
    runs, body, _ = get(workdir, srv.url("/up"), "--upload", src)
    assert (runs[0]["result"], runs[0]["code"]) == (OK, 200), runs
    assert body == b"ok"
    assert len(heads) == 2
    assert b"Expect: 100-continue" in heads[0] and b"Expect" not in heads[1]


@pytest.mark.parametrize("trusted", [False, True])
def test_credentials_do_not_follow_to_a_second_host(scripted, workdir, trusted):
    second_heads = []

    def second(conn, index):
        head, _ = conn.recv_request()
        second_heads.append(head)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")

    srv2 = scripted(second)
    # The same machine under another name is another host.
    target = f"http://localhost:{srv2.port}/landing".encode()
    first_heads = []

    def first(conn, index):
        head, _ = conn.recv_request()
        first_heads.append(head)
        conn.send(b"HTTP/1.1 302 Found\r\nLocation: " + target + b"\r\nContent-Length: 0\r\n\r\n")

    srv1 = scripted(first)
    options = ["--location", "--header", "Authorization: Bearer top-secret",
               "--header", "Cookie: session=s3cr3t", "--user", "alice:wonderland"]
    if trusted:
        options.append("--trusted")
    runs, body, _ = get(workdir, srv1.url("/start"), *options)
    assert runs[0]["result"] == OK, runs
    assert body == b"second"
    assert b"Authorization: Bearer top-secret" in first_heads[0]
    assert b"Cookie: session=s3cr3t" in first_heads[0]
    assert len(second_heads) == 1
    sent = second_heads[0]
    assert (b"top-secret" in sent) == trusted
    assert (b"s3cr3t" in sent) == trusted
    # Only the user's own header could carry credentials there, and only
    # when trusted.
    assert sent.count(b"Authorization:") == (1 if trusted else 0), sent
    assert b"Basic" not in sent
    assert f"Host: localhost:{srv2.port}\r\n".encode() in sent
