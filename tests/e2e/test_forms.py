"""Multipart form posts end to end: the tool's -F forms against a scripted
server that parses each body with Python's email package, nginx redirects
that keep the body (307) or drop it (303), authentication retries that send
it again, and the MIME API and the legacy form list from C."""
import base64
import email.parser
import email.policy
import os
import struct
import subprocess
import tempfile

import pytest

from servers import ECHO_MODULE, Nginx, binary, form_server, require_program

OK = 0
BINARY = bytes(range(256)) * 4


def vorn(args, stdin=None, timeout=60):
    return subprocess.run([binary("vorn"), "-sS", *args], stdin=stdin, capture_output=True,
                          timeout=timeout)


def header_values(head, name):
    out = []
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            out.append(value.strip())
    return out


def describe(part):
    """What a part says: name, file name, type, custom headers, and its
    decoded content or its sub-parts."""
    d = {
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_param("filename", header="content-disposition"),
        "type": part.get_content_type() if "Content-Type" in part else None,
        "headers": {k: str(v) for k, v in part.items()},
    }
    if part.is_multipart():
        d["parts"] = [describe(p) for p in part.iter_parts()]
    else:
        d["data"] = part.get_payload(decode=True)
    return d


def parse_form(content_type, body):
    """The parts of a multipart body; the body must end with its closing
    delimiter exactly (a wrong size would cut it or leave bytes over)."""
    boundary = content_type.split(b"boundary=")[1]
    assert body.endswith(b"\r\n--" + boundary + b"--\r\n"), body[-200:]
    assert body.startswith(b"--" + boundary + b"\r\n")
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type + b"\r\n\r\n" + body)
    assert msg.is_multipart() and not msg.defects, msg.defects
    return [describe(p) for p in msg.iter_parts()]


def matches(got, want):
    """Each expected part's keys hold the expected values (headers: a subset)."""
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        for key, value in w.items():
            if key == "parts":
                matches(g["parts"], value)
            elif key == "headers":
                for name, text in value.items():
                    assert g["headers"].get(name) == text, (name, g["headers"])
            else:
                assert g[key] == value, (key, g, w)


@pytest.fixture
def files(workdir):
    paths = {}
    for name, content in (("a.txt", b"alpha\n"), ("b.html", b"<b>beta</b>\n"),
                          ("bin.dat", BINARY), ("in.txt", b"from a file \0\xff\n")):
        paths[name] = os.path.join(workdir, name)
        with open(paths[name], "wb") as f:
            f.write(content)
    return paths


ANY = object()


def P(name, filename=ANY, type=ANY, **more):
    """An expected part; a value left out is not checked (None: absent)."""
    d = {"name": name}
    if filename is not ANY:
        d["filename"] = filename
    if type is not ANY:
        d["type"] = type
    d.update(more)
    return d


# Each row: the options (DIR is the folder of the files), what standard
# input is ("pipe:" bytes or "file:" a name), and the parts expected.
FORMS = [
    ("value", ["-F", "name=value"], None, [P("name", None, None, data=b"value")]),
    ("file", ["-F", "f=@DIR/a.txt"], None, [P("f", "a.txt", "text/plain", data=b"alpha\n")]),
    ("file_params", ["-F", "f=@DIR/bin.dat;type=application/x-thing;filename=renamed.bin"], None,
     [P("f", "renamed.bin", "application/x-thing", data=BINARY)]),
    # text/plain goes without saying for a field without a file name.
    ("content", ["-F", "c=<DIR/a.txt"], None, [P("c", None, None, data=b"alpha\n")]),
    ("several_files", ["-F", "f=@DIR/a.txt,DIR/b.html"], None,
     [P("f", None, "multipart/mixed", parts=[P(None, "a.txt", "text/plain", data=b"alpha\n"),
                                             P(None, "b.html", "text/html",
                                               data=b"<b>beta</b>\n")])]),
    ("nesting", ["-F", "outer=(;type=multipart/alternative", "-F", "t=plain",
                 "-F", "h=<DIR/b.html;type=text/html", "-F", "=)", "-F", "after=x"], None,
     [P("outer", None, "multipart/alternative",
        parts=[P("t", data=b"plain"), P("h", None, "text/html", data=b"<b>beta</b>\n")]),
      P("after", data=b"x")]),
    ("stdin_pipe", ["-F", "in=@-"], "pipe:from a pipe \0\xff", [P("in", "-", data=b"from a pipe \0\xff")]),
    ("stdin_file", ["-F", "in=<-", "-F", "z=1"], "file:in.txt",
     [P("in", data=b"from a file \0\xff\n"), P("z", data=b"1")]),
    ("literal", ["--form-string", "lit=@DIR/a.txt;type=x/y"], None,
     [P("lit", data=b"@DIR/a.txt;type=x/y")]),
    # No name can add a header line.
    ("crlf_name", ["-F", "a\r\nX-Evil: 1=v", "-F", "f=@DIR/a.txt;filename=x\r\nX-Evil: 2"], None,
     [P("a%0D%0AX-Evil: 1", None, data=b"v"), P("f", "x%0D%0AX-Evil: 2", data=b"alpha\n")]),
    ("quote_name", ["-F", 'q"uote=v'], None, [P("q%22uote", data=b"v")]),
    ("quote_escaped", ["--form-escape", "-F", 'q"uote=v'], None, [P('q"uote', data=b"v")]),
    ("encoders", ["-F", "b=@DIR/bin.dat;encoder=base64", "-F", "q=<DIR/b.html;encoder=quoted-printable"],
     None, [P("b", "bin.dat", "application/octet-stream", data=BINARY,
              headers={"Content-Transfer-Encoding": "base64"}),
            P("q", None, "text/html", data=b"<b>beta</b>\n",
              headers={"Content-Transfer-Encoding": "quoted-printable"})]),
    ("part_headers", ["-F", "h=v;headers=X-Custom: yes;headers=X-Other: 2"], None,
     [P("h", data=b"v", headers={"X-Custom": "yes", "X-Other": "2"})]),
]


@pytest.mark.parametrize("args,stdin,want", [r[1:] for r in FORMS], ids=[r[0] for r in FORMS])
def test_form_parts(scripted, files, workdir, args, stdin, want):
    srv, got = form_server(scripted)
    args = [a.replace("DIR", workdir) for a in args]
    for part in want:
        if isinstance(part.get("data"), bytes):
            part["data"] = part["data"].replace(b"DIR", workdir.encode())
    if stdin and stdin.startswith("pipe:"):
        r = subprocess.run([binary("vorn"), "-sS", *args, srv.url("/post")],
                           input=stdin[5:].encode("latin-1"), capture_output=True, timeout=60)
    elif stdin:
        with open(files[stdin[5:]], "rb") as f:
            r = vorn([*args, srv.url("/post")], stdin=f)
    else:
        r = vorn([*args, srv.url("/post")], stdin=subprocess.DEVNULL)
    assert r.returncode == OK, r.stderr
    assert len(got) == 1
    head, body = got[0]
    assert head.startswith(b"POST /post HTTP/1.1\r\n")
    ctype = header_values(head, b"content-type")[0]
    assert ctype.startswith(b"multipart/form-data; boundary=" + b"-" * 24)
    # Quoted-printable has no size known beforehand; everything else does.
    chunked = header_values(head, b"transfer-encoding") == [b"chunked"]
    assert chunked == any("quoted-printable" in a for a in args)
    if not chunked:
        assert header_values(head, b"content-length") == [str(len(body)).encode()]
    assert b"\r\nX-Evil" not in body  # no line of its own
    matches(parse_form(ctype, body), want)


def test_each_job_has_its_own_tree(scripted, files):
    # Parallel jobs of one section post the same form, each whole.
    srv, got = form_server(scripted)
    urls = [srv.url(f"/p{i}") for i in range(6)]
    r = vorn(["-Z", "-F", f"f=@{files['bin.dat']}", "-F", "v=1", *urls])
    assert r.returncode == OK, r.stderr
    assert len(got) == 6
    for head, body in got:
        parts = parse_form(header_values(head, b"content-type")[0], body)
        matches(parts, [P("f", "bin.dat", data=BINARY), P("v", data=b"1")])


def test_user_content_type_names_the_multipart(scripted):
    srv, got = form_server(scripted)
    r = vorn(["-H", "Content-Type: multipart/related; type=x", "-F", "a=1", srv.url("/")])
    assert r.returncode == OK, r.stderr
    head, body = got[0]
    ctype = header_values(head, b"content-type")
    assert len(ctype) == 1 and ctype[0].startswith(b"multipart/related; type=x; boundary=")
    matches(parse_form(ctype[0], body), [P("a", data=b"1")])


def test_unreadable_file_fails_before_sending(scripted, files):
    srv, got = form_server(scripted)
    r = vorn(["-F", "f=@/nonexistent/file", srv.url("/")])
    assert r.returncode == 26, r.stderr
    assert r.stderr == b"vorn: Failed to open /nonexistent/file\n"
    assert got == []


def test_form_errors(scripted):
    srv, got = form_server(scripted)
    for args, message in [
        (["-F", "novalue"], "Illegally formatted input field"),
        (["-F", "a=b;type=bad"], "Illegally formatted content-type field"),
        (["-F", "=)"], "no multipart to terminate"),
    ]:
        r = subprocess.run([binary("vorn"), *args, srv.url("/")], capture_output=True, timeout=60)
        assert r.returncode == 2, r.stderr
        assert message.encode() in r.stderr
    assert got == []


# ------------------------------------------------------------------ redirects

# nginx echoes the method, the content type and the body of what reaches
# /form; /form307 and /form303 redirect there.
ECHO_FORM = r"""
        location = /form { client_max_body_size 0; echo_read_request_body;
                           echo $request_method; echo $http_content_type; echo_request_body; }
        location = /form307 { return 307 /form; }
        location = /form303 { return 303 /form; }
"""


@pytest.fixture(scope="module")
def echo_nginx():
    require_program(ECHO_MODULE)
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-forms-") as d:
        server = Nginx(d, extra_locations=ECHO_FORM)
        server.start(ports=[server.port])
        try:
            yield server
        finally:
            server.stop()


def echoed(out):
    method, ctype, body = out.split(b"\n", 2)
    return method, ctype, body


@pytest.mark.parametrize("stdin_kind", ["file", "pipe"])
def test_307_sends_the_body_again(echo_nginx, files, stdin_kind):
    args = ["-L", "-F", f"f=@{files['bin.dat']}", "-F", "in=<-", echo_nginx.url("/form307")]
    if stdin_kind == "pipe":
        r = subprocess.run([binary("vorn"), "-sS", *args], input=b"from a file \0\xff\n",
                           capture_output=True, timeout=60)
    else:
        with open(files["in.txt"], "rb") as f:
            r = vorn(args, stdin=f)
    assert r.returncode == OK, r.stderr
    method, ctype, body = echoed(r.stdout)
    assert method == b"POST"
    matches(parse_form(ctype, body), [P("f", "bin.dat", data=BINARY),
                                      P("in", data=b"from a file \0\xff\n")])
    log = echo_nginx.access_log(wait_for="POST /form")
    assert "POST /form307" in log


@pytest.mark.parametrize("stdin_kind", ["file", "pipe"])
def test_a_body_sent_whole_is_rewound(scripted, files, stdin_kind):
    srv, got = form_server(scripted, redirect_first=True)
    args = ["-L", "-F", f"f=@{files['bin.dat']}", "-F", "in=<-", srv.url("/first")]
    if stdin_kind == "pipe":
        r = subprocess.run([binary("vorn"), "-sS", *args], input=b"from a file \0\xff\n",
                           capture_output=True, timeout=60)
    else:
        with open(files["in.txt"], "rb") as f:
            r = vorn(args, stdin=f)
    assert r.returncode == OK and r.stdout == b"ok", r.stderr
    assert [h.split(b" ")[1] for h, _ in got] == [b"/first", b"/again"]
    for head, body in got:
        matches(parse_form(header_values(head, b"content-type")[0], body),
                [P("f", "bin.dat", data=BINARY), P("in", data=b"from a file \0\xff\n")])


def test_303_drops_the_body(echo_nginx, files):
    r = vorn(["-L", "-F", f"f=@{files['a.txt']}", echo_nginx.url("/form303")])
    assert r.returncode == OK, r.stderr
    assert r.stdout == b"GET\n\n"


# ------------------------------------------------------------------ authentication

def test_digest_retry_sends_the_body_again(scripted, files):
    bodies = []

    def handler(conn, index):
        while True:
            head, body = conn.recv_request(send_continue=True)
            if not head:
                return
            bodies.append((head, body))
            if not header_values(head, b"authorization"):
                conn.send(b'HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm="r", nonce="n1", '
                          b'qop="auth"\r\nContent-Length: 0\r\n\r\n')
            else:
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    srv = scripted(handler)
    with open(files["in.txt"], "rb") as f:
        r = vorn(["--digest", "-u", "alice:pw", "-F", f"f=@{files['bin.dat']}", "-F", "in=<-",
                  srv.url("/")], stdin=f)
    assert r.returncode == OK and r.stdout == b"ok", r.stderr
    head, body = bodies[-1]
    assert header_values(head, b"authorization")[0].startswith(b"Digest ")
    want = [P("f", "bin.dat", data=BINARY), P("in", data=b"from a file \0\xff\n")]
    matches(parse_form(header_values(head, b"content-type")[0], body), want)
    for head, body in bodies[:-1]:
        if body:  # a first request that carried the body carried all of it
            matches(parse_form(header_values(head, b"content-type")[0], body), want)


def test_ntlm_negotiates_without_the_body(scripted, files):
    seen = []
    type2 = base64.b64encode(b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) +
                             struct.pack("<I", 0x00080201) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" +
                             bytes(8) + struct.pack("<HHI", 0, 0, 48))

    def handler(conn, index):
        while True:
            head, body = conn.recv_request(send_continue=True)
            if not head:
                return
            seen.append((head, body))
            value = header_values(head, b"authorization")
            token = base64.b64decode(value[0].split()[1]) if value else b""
            if token[:12] == b"NTLMSSP\0\x01\0\0\0":
                conn.send(b"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + type2 +
                          b"\r\nContent-Length: 0\r\n\r\n")
            elif token[:12] == b"NTLMSSP\0\x03\0\0\0":
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            else:
                conn.send(b"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")

    srv = scripted(handler)
    r = vorn(["--ntlm", "-u", "VORN\\alice:pw", "-F", f"f=@{files['a.txt']}", srv.url("/")])
    assert r.returncode == OK and r.stdout == b"ok", r.stderr
    negotiate = [(h, b) for h, b in seen if b"TlRMTVNTUAAB" in h]
    assert negotiate and all(header_values(h, b"content-length") == [b"0"] and b == b""
                             for h, b in negotiate)
    head, body = seen[-1]
    matches(parse_form(header_values(head, b"content-type")[0], body),
            [P("f", "a.txt", "text/plain", data=b"alpha\n")])


# ------------------------------------------------------------------ from C

def drive(mode, url, file):
    """Runs the driver: the body it got back, then its report lines."""
    r = subprocess.run([binary("drv_mime_post"), mode, url, file], capture_output=True,
                       timeout=60)
    body, _, report = r.stdout.rpartition(b"result=")
    return r.returncode, body, "result=" + report.decode(errors="replace") + r.stderr.decode()


def test_mime_api_post(scripted, files):
    srv, got = form_server(scripted)
    status, _, report = drive("mime", srv.url("/"), files["a.txt"])
    assert status == 0, report
    assert "paused=1" in report
    head, body = got[0]
    assert header_values(head, b"transfer-encoding") == [b"chunked"]  # a part of unknown size
    matches(parse_form(header_values(head, b"content-type")[0], body), [
        P("text", data=b"hello"),
        P("file", "a.txt", "text/plain", data=b"alpha\n"),
        P("cb", data=b"callback data in pieces"),
        P("b64", data=b"\x00\x01\x02\xfe\xff binary",
          headers={"Content-Transfer-Encoding": "base64"}),
        P("nested", None, "multipart/mixed",
          parts=[P(None, "one.txt", "text/plain", data=b"inner one"),
                 P(None, None, "text/html", data=b"<i>two</i>")]),
    ])


def test_legacy_form_post(scripted, files):
    srv, got = form_server(scripted)
    status, _, report = drive("form", srv.url("/"), files["a.txt"])
    assert status == 0, report
    head, body = got[0]
    matches(parse_form(header_values(head, b"content-type")[0], body), [
        P("value", data=b"abc"),
        P("files", None, "multipart/mixed",
          parts=[P(None, "a.txt", "text/plain", data=b"alpha\n"),
                 P(None, "second.txt", "text/x-second", data=b"alpha\n")]),
        P("buffer", "buffer.bin", "application/octet-stream", data=b"bin\0ary"),
        P("stream", data=b"streamed field"),
    ])


def test_duplicate_handle_posts_its_own_copy(scripted, files):
    srv, got = form_server(scripted)
    status, _, report = drive("dup", srv.url("/"), files["bin.dat"])
    assert status == 0, report
    head, body = got[0]
    matches(parse_form(header_values(head, b"content-type")[0], body), [
        P("copied", data=b"value"),
        P("file", "bin.dat", data=BINARY, headers={"X-Part": "kept"}),
    ])


def test_redirect_rewinds_callback_parts(echo_nginx, scripted, files):
    status, body, report = drive("follow", echo_nginx.url("/form307"), files["a.txt"])
    assert status == 0, report
    method, ctype, body = echoed(body)
    assert method == b"POST"
    matches(parse_form(ctype, body), [P("file", "a.txt", data=b"alpha\n"),
                                      P("cb", data=b"callback part, sent twice")])
    # A part that was read and cannot seek cannot be sent twice.
    srv, got = form_server(scripted, redirect_first=True)
    status, _, report = drive("noseek", srv.url("/first"), files["a.txt"])
    assert "result=65" in report and "Cannot rewind mime/post data" in report, report
    assert len(got) == 1
