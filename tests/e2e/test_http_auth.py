"""HTTP authentication end to end with the vorn tool: nginx for Basic,
apache2 for Digest and NTLMv2 with real password checks, scripted servers
that check Digest variants and NTLM messages the real servers cannot
produce, and AWS Signature Version 4 checked against botocore's signer."""
import base64
import hashlib
import hmac
import os
import re
import struct
import subprocess
import tempfile
import threading

import pytest

from servers import Apache, binary, form_server, require_program

OK = 0
HTTP_RETURNED_ERROR = 22
USER = "alice:wonder land"


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-sS", *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def apache():
    with tempfile.TemporaryDirectory(prefix="vorn-apache-") as d:
        server = Apache(d)
        server.start(ports=[server.port])
        try:
            yield server
        finally:
            server.stop()


def header_values(head, name):
    out = []
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            out.append(value.strip())
    return out


def auth_pairs(value):
    """The key=value pairs of a Digest Authorization value."""
    return {k.lower(): v or w for k, v, w in
            re.findall(rb'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', value)}


# ------------------------------------------------------------------ Basic

@pytest.mark.parametrize("user,fail,code,exit_code,body", [
    (USER, False, b"200", OK, b"secret area\n"),
    ("alice:wrong", False, b"401", OK, None),
    ("alice:wrong", True, b"401", HTTP_RETURNED_ERROR, b""),
    (None, True, b"401", HTTP_RETURNED_ERROR, b""),
], ids=["right", "wrong", "wrong-fail", "none-fail"])
def test_basic_against_nginx(nginx, user, fail, code, exit_code, body):
    args = ["-i"]
    if user:
        args += ["-u", user]
    if fail:
        args.append("--fail")
    r = vorn(*args, nginx.url("/basic/index.html"))
    assert r.returncode == exit_code, r.stderr
    if body != b"":
        assert r.stdout.startswith(b"HTTP/1.1 " + code)
    if body:
        assert r.stdout.endswith(b"\r\n\r\n" + body)


# ------------------------------------------------------------------ apache2

@pytest.mark.parametrize("opts,path,code,exit_code", [
    (["--digest", "-u", USER], "/digest/index.txt", b"digest area\n", OK),
    (["--anyauth", "-u", USER], "/digest/index.txt", b"digest area\n", OK),
    (["--digest", "-u", "alice:wrong", "--fail"], "/digest/index.txt", b"", HTTP_RETURNED_ERROR),
    (["--ntlm", "-u", "VORN\\" + USER], "/ntlm/index.txt", b"ntlm area\n", OK),
    (["--ntlm", "-u", USER], "/ntlm/index.txt", b"ntlm area\n", OK),
    (["--anyauth", "-u", "VORN\\" + USER], "/ntlm/index.txt", b"ntlm area\n", OK),
    (["--ntlm", "-u", "VORN\\alice:wrong", "--fail"], "/ntlm/index.txt", b"", HTTP_RETURNED_ERROR),
], ids=["digest", "digest-any", "digest-wrong", "ntlm", "ntlm-no-domain", "ntlm-any",
        "ntlm-wrong"])
def test_apache(apache, opts, path, code, exit_code):
    r = vorn(*opts, apache.url(path))
    assert r.returncode == exit_code, (r.stderr, apache.error_log())
    assert r.stdout == code


def test_digest_nonce_counts_on_one_handle(apache):
    # Two URLs of one run; the server refuses a nonce count it saw before.
    r = vorn("--digest", "-u", USER, apache.url("/digest-nc/index.txt"),
             apache.url("/digest-nc/index.txt"))
    assert r.returncode == OK, (r.stderr, apache.error_log())
    assert r.stdout == b"nc area\nnc area\n"


def test_verbose_output_hides_secrets(apache):
    r = vorn("-v", "--ntlm", "-u", "VORN\\" + USER, apache.url("/ntlm/index.txt"))
    assert r.returncode == OK
    err = r.stderr.decode(errors="replace")
    assert "> Authorization: NTLM [redacted]" in err
    assert "TlRMTVNTUAAB" not in err and "TlRMTVNTUAAD" not in err
    assert "wonder land" not in err


# ------------------------------------------------------------------ Digest, scripted

def digest_server(scripted, challenges, check):
    """A server that answers the first request with the challenges, then
    checks the Digest answer with `check(head, pairs)` and says 200."""
    seen = []

    def handler(conn, index):
        while True:
            head, _ = conn.recv_request()
            if not head:
                return
            seen.append(head)
            values = header_values(head, b"authorization")
            if not values:
                lines = b"".join(b"WWW-Authenticate: " + c + b"\r\n" for c in challenges)
                conn.send(b"HTTP/1.1 401 No\r\n" + lines + b"Content-Length: 0\r\n\r\n")
                continue
            scheme, _, rest = values[0].partition(b" ")
            ok = check(head, scheme, rest)
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" if ok else
                      b"HTTP/1.1 403 Wrong\r\nContent-Length: 0\r\n\r\n")

    return scripted(handler), seen


def expected_digest(algo, user, password, realm, method, uri, p, body_hash=b""):
    h = (lambda b: hashlib.sha256(b).hexdigest().encode()) if algo.startswith(b"SHA-256") else \
        (lambda b: hashlib.md5(b).hexdigest().encode())
    ha1 = h(user + b":" + realm + b":" + password)
    if algo.lower().endswith(b"-sess"):
        ha1 = h(ha1 + b":" + p[b"nonce"] + b":" + p[b"cnonce"])
    a2 = method + b":" + uri
    if p.get(b"qop") == b"auth-int":
        a2 += b":" + h(b"")
    ha2 = h(a2)
    if b"qop" in p:
        return h(b":".join([ha1, p[b"nonce"], p[b"nc"], p[b"cnonce"], p[b"qop"], ha2]))
    return h(b":".join([ha1, p[b"nonce"], ha2]))


@pytest.mark.parametrize("algo,qop,userhash", [
    (b"SHA-256", b"auth", False),
    (b"SHA-256-sess", b"auth", False),
    (b"MD5-sess", b"auth", False),
    (b"SHA-256", b"auth", True),
    (b"MD5", b"auth-int", False),
    (b"MD5", None, False),
], ids=["sha256", "sha256-sess", "md5-sess", "userhash", "auth-int", "no-qop"])
def test_digest_variants(scripted, algo, qop, userhash):
    realm = b"scripted"
    challenge = b'Digest realm="scripted", nonce="abc123", opaque="op", algorithm=' + algo
    if qop:
        challenge += b', qop="' + qop + b'"'
    if userhash:
        challenge += b", userhash=true"

    def check(head, scheme, rest):
        p = auth_pairs(rest)
        user = b"alice"
        if userhash:
            user_hash = hashlib.sha256(b"alice:" + realm).hexdigest().encode()
            assert p[b"username"] == user_hash and p[b"userhash"] == b"true"
        else:
            assert p[b"username"] == user
        assert p[b"algorithm"] == algo and p[b"opaque"] == b"op"
        want = expected_digest(algo, user, b"wonder land", realm, b"GET", b"/d?x=1", p)
        return scheme == b"Digest" and p[b"uri"] == b"/d?x=1" and p[b"response"] == want

    srv, seen = digest_server(scripted, [challenge], check)
    r = vorn("--digest", "-u", USER, srv.url("/d?x=1"))
    assert r.returncode == OK, r.stderr
    assert r.stdout == b"ok"
    assert len(seen) == 2


def test_digest_stale_nonce_is_renewed(scripted):
    heads = []

    def handler(conn, index):
        for step in range(3):
            head, _ = conn.recv_request()
            if not head:
                return
            heads.append(head)
            if step == 0:
                conn.send(b'HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm="r", nonce="old", '
                          b'qop="auth"\r\nContent-Length: 0\r\n\r\n')
            elif step == 1:
                conn.send(b'HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm="r", nonce="new", '
                          b'qop="auth", stale=true\r\nContent-Length: 0\r\n\r\n')
            else:
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    srv = scripted(handler)
    r = vorn("--digest", "-u", USER, srv.url("/"))
    assert r.returncode == OK and r.stdout == b"ok", r.stderr
    last = auth_pairs(header_values(heads[2], b"authorization")[0].partition(b" ")[2])
    assert last[b"nonce"] == b"new" and last[b"nc"] == b"00000001"


@pytest.mark.parametrize("challenges,scheme", [
    ([b'Basic realm="r"', b'Digest realm="r", nonce="n", qop="auth"'], b"Digest"),
    ([b'Basic realm="r", Digest realm="r", nonce="n", qop="auth"'], b"Digest"),
    ([b'Digest realm="r", qop="auth"', b'Basic realm="r"'], b"Basic"),
    ([b'Digest nonce="n", qop=auth, algorithm=SHA-512-256', b'Basic realm="r"'], b"Basic"),
], ids=["two-headers", "one-header", "undecodable-digest", "sha-512-256"])
def test_anyauth_picks(scripted, challenges, scheme):
    srv, seen = digest_server(scripted, challenges, lambda head, s, rest: s == scheme)
    r = vorn("--anyauth", "-u", USER, srv.url("/"))
    assert r.returncode == OK and r.stdout == b"ok", (r.stderr, seen)


# ------------------------------------------------------------------ NTLM, scripted

def md4(data):
    """RFC 1320, for checking NT hashes (this OpenSSL has no MD4)."""
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): return ((v << s) | (v >> (32 - s))) & 0xffffffff
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rol((a + f(b, c, d) + x[k]) & 0xffffffff, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rol((a + g(b, c, d) + x[k] + 0x5a827999) & 0xffffffff, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rol((a + h(b, c, d) + x[k] + 0x6ed9eba1) & 0xffffffff, s), b, c
        a, b, c, d = [(v + w) & 0xffffffff for v, w in zip((a, b, c, d), (aa, bb, cc, dd))]
    return struct.pack("<4I", a, b, c, d)


def test_md4_helper():
    assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"


CHALLENGE = bytes.fromhex("0123456789abcdef")


def type2(target_info):
    flags = 0x00000201 | 0x00080000 | (0x00800000 if target_info else 0)
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) +
            struct.pack("<I", flags) + CHALLENGE + bytes(8) +
            struct.pack("<HHI", len(target_info), len(target_info), 48) + target_info)


def secbuf(msg, at):
    length, _, offset = struct.unpack("<HHI", msg[at:at + 8])
    return msg[offset:offset + length]


def verify_type3(msg, target_info):
    assert msg[:12] == b"NTLMSSP\0\x03\0\0\0"
    unicode = struct.unpack("<I", msg[60:64])[0] & 1
    text = (lambda b: b.decode("utf-16-le")) if unicode else (lambda b: b.decode())
    domain, user = text(secbuf(msg, 28)), text(secbuf(msg, 36))
    nt_hash = md4("wonder land".encode("utf-16-le"))
    v2 = hmac.new(nt_hash, (user.upper() + domain).encode("utf-16-le"), "md5").digest()
    nt = secbuf(msg, 20)
    blob = nt[16:]
    assert blob[:4] == b"\x01\x01\0\0" and blob[28:28 + len(target_info)] == target_info
    proof = hmac.new(v2, CHALLENGE + blob, "md5").digest()
    lm = secbuf(msg, 12)
    lm_ok = hmac.new(v2, CHALLENGE + lm[16:], "md5").digest() == lm[:16]
    return (domain, user) == ("VORN", "alice") and proof == nt[:16] and lm_ok


@pytest.mark.parametrize("target_info", [b"", b"\x02\x00\x08\x00V\0O\0R\0N\0\x00\x00\x00\x00"],
                         ids=["no-target-info", "target-info"])
def test_ntlm_type3_verified(scripted, target_info):
    results = []

    def handler(conn, index):
        head, _ = conn.recv_request()
        t1 = base64.b64decode(header_values(head, b"authorization")[0].split()[1])
        assert t1[:12] == b"NTLMSSP\0\x01\0\0\0"
        t2 = base64.b64encode(type2(target_info))
        conn.send(b"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + t2 +
                  b"\r\nContent-Length: 0\r\n\r\n")
        head, _ = conn.recv_request()
        t3 = base64.b64decode(header_values(head, b"authorization")[0].split()[1])
        results.append(verify_type3(t3, target_info))
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" if results[-1] else
                  b"HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n")

    srv = scripted(handler)
    r = vorn("--ntlm", "-u", "VORN\\" + USER, srv.url("/"))
    assert results == [True]
    assert r.returncode == OK and r.stdout == b"ok", r.stderr


# ------------------------------------------------------------------ credentials and redirects

def test_redirect_to_netrc_login_without_password(scripted, workdir):
    second_heads = []

    def second(conn, index):
        head, _ = conn.recv_request()
        second_heads.append(head)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")

    srv2 = scripted(second)

    def first(conn, index):
        conn.recv_request()
        target = f"http://localhost:{srv2.port}/landing".encode()
        conn.send(b"HTTP/1.1 302 Found\r\nLocation: " + target + b"\r\nContent-Length: 0\r\n\r\n")

    srv1 = scripted(first)
    netrc = os.path.join(workdir, "netrc")
    with open(netrc, "w") as f:
        f.write("machine localhost login bob\n")
    r = vorn("-L", "-u", "alice:top-secret", "--netrc-optional", "--netrc-file", netrc,
             srv1.url("/start"))
    assert r.returncode == OK and r.stdout == b"second", r.stderr
    assert len(second_heads) == 1
    assert b"Authorization" not in second_heads[0], second_heads[0]


# ------------------------------------------------------------------ AWS SigV4

STAMP = "20240102T030405Z"
KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"


def botocore_signature(method, url, params, body, region, service, unsigned=False):
    require_program("/usr/lib/python3/dist-packages/botocore/auth.py")
    from botocore.auth import UNSIGNED_PAYLOAD, SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    req = AWSRequest(method=method, url=url, params=params, data=body,
                     headers={"X-Amz-Date": STAMP})
    req.context["timestamp"] = STAMP
    signer = SigV4Auth(Credentials(KEY, SECRET), service, region)
    if unsigned:
        signer.payload = lambda request: UNSIGNED_PAYLOAD
    canonical = signer.canonical_request(req)
    return signer.signature(signer.string_to_sign(req, canonical), req)


@pytest.mark.parametrize("method,query,params,body", [
    ("GET", "", [], None),
    ("GET", "b=2&a=1&c", [("b", "2"), ("a", "1"), ("c", "")], None),
    ("GET", "a-b=1&a=2&a=1", [("a-b", "1"), ("a", "2"), ("a", "1")], None),
    ("GET", "x=%2fa&y=a%20b&z=~_.-&k=v=w", [("x", "/a"), ("y", "a b"), ("z", "~_.-"),
                                             ("k", "v=w")], None),
    ("POST", "", [], b"name=value&other=1"),
    ("PUT", "", [], b"uploaded body\n" * 5000),
], ids=["get", "query-order", "name-then-value", "query-escapes", "post", "put"])
def test_sigv4_matches_botocore(scripted, workdir, method, query, params, body):
    got = []

    def handler(conn, index):
        head, data = conn.recv_request()
        got.append((head, data))
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    srv = scripted(handler)
    url = srv.url("/some/path") + (("?" + query) if query else "")
    args = ["--aws-sigv4", "aws:amz:us-east-1:testsvc", "-u", f"{KEY}:{SECRET}",
            "-H", f"X-Amz-Date: {STAMP}"]
    if method == "POST":
        args += ["--data-binary", body.decode()]
    elif method == "PUT":
        path = os.path.join(workdir, "upload")
        with open(path, "wb") as f:
            f.write(body)
        args += ["-T", path]
    r = vorn(*args, url)
    assert r.returncode == OK, r.stderr
    head, data = got[0]
    assert data == (body or b"")
    auth = header_values(head, b"authorization")[0].decode()
    assert auth.startswith(f"AWS4-HMAC-SHA256 Credential={KEY}/20240102/us-east-1/testsvc/"
                           "aws4_request, SignedHeaders=host;x-amz-date, Signature=")
    want = botocore_signature(method, srv.url("/some/path"), params, body, "us-east-1",
                              "testsvc")
    assert auth.rsplit("Signature=", 1)[1] == want


def test_sigv4_unrewindable_upload_is_unsigned(scripted):
    got = []

    def handler(conn, index):
        got.append(conn.recv_until())
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    srv = scripted(handler)
    proc = subprocess.run([binary("vorn"), "-sS", "-v", "--aws-sigv4", "aws:amz:r:svc", "-u",
                           f"{KEY}:{SECRET}", "-T", "-", srv.url("/b/k")],
                          input=b"piped body", capture_output=True, timeout=60)
    assert proc.returncode == OK, proc.stderr
    # The signature covers the payload by that name; verbose output says so.
    assert b"SignedHeaders=host;x-amz-date, Signature=" in got[0]
    assert b"signing it as UNSIGNED-PAYLOAD" in proc.stderr


# Multipart bodies: hashed in a first pass when every part can seek back,
# else signed as UNSIGNED-PAYLOAD. With `redirect` the first request is sent
# on to /again with a 307, so the body is hashed and sent a second time.
@pytest.mark.parametrize("runner,redirect,unsigned", [
    ("tool", True, False),    # -F: a file part and a text part
    ("fifo", False, True),    # -F from a named pipe, which reads once
    ("follow", True, False),  # the MIME API: a file and a callback part with a seek callback
    ("noseek", False, True),  # the callback part without one
    ("form", False, True),    # the legacy form list with a streamed field
], ids=["tool-form", "tool-pipe", "mime-seekable", "mime-noseek", "legacy-stream"])
def test_sigv4_multipart_post(scripted, workdir, runner, redirect, unsigned):
    srv, got = form_server(scripted, redirect_first=redirect)
    upload = os.path.join(workdir, "part.bin")
    content = bytes(range(256)) * 300  # more than one hashing buffer
    with open(upload, "wb") as f:
        f.write(content)
    provider = "aws:amz:us-east-1:testsvc"
    if runner == "fifo":
        os.unlink(upload)
        os.mkfifo(upload)
        writer = threading.Thread(target=lambda: open(upload, "wb").write(content), daemon=True)
        writer.start()
    if runner in ("tool", "fifo"):
        r = subprocess.run([binary("vorn"), "-sSv", "-L", "--aws-sigv4", provider, "-u",
                            f"{KEY}:{SECRET}", "-H", f"X-Amz-Date: {STAMP}",
                            "-F", f"file=@{upload}", "-F", "text=hello", srv.url("/first")],
                           capture_output=True, timeout=60)
    else:
        r = subprocess.run([binary("drv_mime_post"), runner, srv.url("/first"), upload, provider,
                            f"{KEY}:{SECRET}"], capture_output=True, timeout=60)
    assert r.returncode == OK, r.stdout + r.stderr
    assert len(got) == (2 if redirect else 1)
    assert (b"signing it as UNSIGNED-PAYLOAD" in r.stderr) == unsigned, r.stderr
    for (head, data), path in zip(got, ["/first", "/again"]):
        assert content in data  # the hashing pass left the body whole
        auth = header_values(head, b"authorization")[0].decode()
        want = botocore_signature("POST", srv.url(path), [], data, "us-east-1", "testsvc",
                                  unsigned=unsigned)
        assert auth.rsplit("Signature=", 1)[1] == want, head

