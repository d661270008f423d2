"""HTTPS end to end: certificate verification and its messages, TLS version
limits, session resumption, public-key pinning and client certificates,
against nginx and openssl s_server with the test CA's certificates."""
import os
import subprocess
import tempfile

import pytest

from servers import NginxTls, OpensslServer, binary


@pytest.fixture(scope="module")
def nginx_tls(ca):
    listeners = {
        "good": (ca.server.cert, ca.server.key, ""),
        "other": (ca.other.cert, ca.other.key, ""),
        "expired": (ca.expired.cert, ca.expired.key, ""),
        "self": (ca.self_signed.cert, ca.self_signed.key, ""),
        "client_usage": (ca.client_usage.cert, ca.client_usage.key, ""),
        "client": (ca.server.cert, ca.server.key,
                   f"ssl_client_certificate {ca.cert}; ssl_verify_client on;"),
    }
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-tls-") as d:
        server = NginxTls(d, listeners)
        server.start()
        try:
            yield server
        finally:
            server.stop()
            errors = [l for l in server.error_log().splitlines() if "[emerg]" in l or "[alert]" in l]
            assert not errors, errors


def fetch(url, *options, ca=None, trust=True):
    """Runs the driver; answers (exit code, stdout bytes, stderr text)."""
    argv = [binary("drv_tls_get")]
    if trust:
        argv += ["--cacert", ca.cert, "--capath", "none"]
    argv += [*options, url]
    r = subprocess.run(argv, capture_output=True, timeout=60)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def www(nginx, name):
    with open(os.path.join(nginx.www, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_verified_download_is_byte_exact(nginx_tls, ca, host):
    for name in ("data.bin", "big.txt"):
        code, body, err = fetch(nginx_tls.tls_url("good", "/" + name, host), ca=ca)
        assert code == 0, err
        assert body == www(nginx_tls, name)


BAD_CERTS = [
    # listener, host, message
    ("expired", "localhost", "Cert verify failed: BADCERT_EXPIRED"),
    ("other", "localhost", "Cert verify failed: BADCERT_CN_MISMATCH"),
    # An IP address is checked against the certificate's addresses too.
    ("other", "127.0.0.1", "Cert verify failed: BADCERT_CN_MISMATCH"),
    ("self", "localhost", "Cert verify failed: BADCERT_NOT_TRUSTED"),
]


@pytest.mark.parametrize("listener,host,message", BAD_CERTS)
def test_bad_certificate_is_refused(nginx_tls, ca, listener, host, message):
    code, body, err = fetch(nginx_tls.tls_url(listener, "/hello.txt", host), ca=ca)
    assert code == 60, err
    assert f"vorn: (60) {message}" in err
    assert body == b""


@pytest.mark.parametrize("listener,host,option", [
    ("expired", "localhost", "--insecure"),
    ("self", "localhost", "--insecure"),
    ("other", "localhost", "--no-verifyhost"),
    ("other", "127.0.0.1", "--no-verifyhost"),
])
def test_bad_certificate_accepted_without_the_check(nginx_tls, ca, listener, host, option):
    code, body, err = fetch(nginx_tls.tls_url(listener, "/hello.txt", host), option, ca=ca)
    assert code == 0, err
    assert body == b"Hello, vorn!\n"


@pytest.fixture(scope="module")
def ca_only_in_a_directory(ca):
    """A CA file that verifies nothing here (a leaf certificate) and a
    directory holding the test CA: the directory is read only once the file
    failed, and must then decide as if both had been read at the start."""
    with tempfile.TemporaryDirectory(prefix="vorn-capath-") as d:
        with open(ca.cert, "rb") as src, open(os.path.join(d, "ca.pem"), "wb") as dst:
            dst.write(src.read())
        yield ["--cacert", ca.other.cert, "--capath", d]


@pytest.mark.parametrize("listener,message", [
    ("good", None),
    ("expired", "Cert verify failed: BADCERT_EXPIRED"),
    ("other", "Cert verify failed: BADCERT_CN_MISMATCH"),
    ("self", "Cert verify failed: BADCERT_NOT_TRUSTED"),
    # The handshake's own check of the certificate's use, whatever the CA.
    ("client_usage", "Cert verify failed: Usage does not match the extendedKeyUsage extension"),
])
@pytest.mark.parametrize("where", ["file", "directory"])
def test_trust_through_the_ca_directory_decides_as_the_ca_file(nginx_tls, ca,
                                                               ca_only_in_a_directory, listener,
                                                               message, where):
    trust = ["--cacert", ca.cert, "--capath", "none"] if where == "file" else ca_only_in_a_directory
    code, body, err = fetch(nginx_tls.tls_url(listener, "/hello.txt"), *trust, ca=ca, trust=False)
    if message is None:
        assert code == 0, err
        assert body == b"Hello, vorn!\n"
    else:
        assert code == 60, err
        assert f"vorn: (60) {message}" in err


def test_unreadable_ca_file(nginx_tls, ca):
    code, _, err = fetch(nginx_tls.tls_url("good", "/hello.txt"), "--cacert", "/nonexistent/ca.pem",
                         "--capath", "none", ca=ca, trust=False)
    assert code == 77, err
    assert "vorn: (77) Error reading ca cert file /nonexistent/ca.pem - mbedTLS: (-0x" in err


# ---- versions (openssl s_server pinned to one version) ----

TLS1 = ["-cipher", "DEFAULT@SECLEVEL=0"]
VERSION_CASES = [
    # server flags, VORNOPT_SSLVERSION, exit code, version shown
    # TLS 1.0 and 1.1 are deprecated: refused unless asked for by name.
    (["-tls1"] + TLS1, 0, 35, None),
    (["-tls1_1"] + TLS1, 0, 35, None),
    (["-tls1_1"] + TLS1, 1, 35, None),           # "any TLS" is the default
    (["-tls1"] + TLS1, 4, 0, "TLSv1.0"),
    (["-tls1_1"] + TLS1, 5, 0, "TLSv1.1"),
    (["-tls1_2"], 0, 0, "TLSv1.2"),
    (["-tls1_1"] + TLS1, 5 | (5 << 16), 0, "TLSv1.1"),
    (["-tls1"] + TLS1, 6, 35, None),              # at least TLS 1.2
    (["-tls1_2"], 4 | (5 << 16), 35, None),       # at most TLS 1.1
    (["-tls1_2"], 7, 35, None),                   # TLS 1.3 is refused
]


@pytest.mark.parametrize("flags,version,code,shown", VERSION_CASES)
def test_version_limits(ca, workdir, flags, version, code, shown):
    server = OpensslServer(workdir, ca.server.cert, ca.server.key, flags)
    server.start()
    try:
        rc, body, err = fetch(server.url(), "--sslversion", str(version), "--show-tls", ca=ca)
    finally:
        server.stop()
    assert rc == code, err
    if shown:
        assert f"tls: {shown} " in err
        assert b"Cipher is" in body
    else:
        assert "vorn: (35) " in err


@pytest.mark.parametrize("server_flags,options,code", [
    (["-tls1"], [], 35),
    (["-tls1"], ["--tlsv1"], 35),
    (["-tls1"], ["--tlsv1.0"], 0),
    (["-tls1_1"], [], 35),
    (["-tls1_1"], ["--tlsv1.1"], 0),
    (["-tls1_1"], ["--tls-max", "1.1"], 0),     # a maximum below 1.2 asks for it too
], ids=["tls1_0_default", "tls1_0_any_tls", "tls1_0_asked", "tls1_1_default", "tls1_1_asked",
        "tls1_1_max"])
def test_the_program_refuses_old_versions_unless_asked(ca, workdir, server_flags, options, code):
    server = OpensslServer(workdir, ca.server.cert, ca.server.key, server_flags + TLS1)
    server.start()
    try:
        r = subprocess.run([binary("vorn"), "-q", "-sS", "--cacert", ca.cert, *options,
                            server.url()], capture_output=True, timeout=60)
    finally:
        server.stop()
    assert r.returncode == code, r.stderr
    if code == 0:
        assert b"Cipher is" in r.stdout
    else:
        assert r.stderr.startswith(b"vorn: (35) "), r.stderr


# ---- sessions ----

def test_second_connection_resumes_the_session(ca, workdir):
    server = OpensslServer(workdir, ca.server.cert, ca.server.key)
    server.start()
    try:
        rc, body, err = fetch(server.url(), "--count", "2", ca=ca)
        rc_off, body_off, err_off = fetch(server.url(), "--count", "2", "--no-sessionid",
                                          ca=ca)
    finally:
        server.stop()
    assert rc == 0, err
    assert body.count(b"New, ") == 1 and body.count(b"Reused, ") == 1, body[-400:]
    assert body.index(b"New, ") < body.index(b"Reused, ")
    assert rc_off == 0, err_off
    assert body_off.count(b"New, ") == 2 and b"Reused, " not in body_off


# ---- pinning ----

@pytest.mark.parametrize("pin,code", [
    ("good", 0),
    ("file", 0),
    ("either", 0),
    ("other", 90),
])
def test_pinned_public_key(nginx_tls, ca, pin, code):
    value = {"good": ca.server.pin(), "file": ca.server.public_key(),
             "either": ca.other.pin() + ";" + ca.server.pin(), "other": ca.other.pin()}[pin]
    rc, body, err = fetch(nginx_tls.tls_url("good", "/hello.txt"), "--pinnedpubkey", value,
                          ca=ca)
    assert rc == code, err
    if code == 0:
        assert body == b"Hello, vorn!\n"
    else:
        assert "vorn: (90) " in err and body == b""


# ---- client certificates ----

def test_client_certificate_that_nginx_requires(nginx_tls, ca):
    client, enc_key = ca.client, ca.client.encrypted_key("wonder")
    url = nginx_tls.tls_url("client", "/hello.txt")
    rc, body, err = fetch(url, ca=ca)
    assert rc == 0, err
    assert b"No required SSL certificate was sent" in body
    rc, body, err = fetch(url, "--cert", client.cert, "--key", client.key, ca=ca)
    assert rc == 0, err
    assert body == b"Hello, vorn!\n"
    rc, body, err = fetch(url, "--cert", client.cert, "--key", enc_key,
                          "--pass", "wonder", ca=ca)
    assert rc == 0, err
    assert body == b"Hello, vorn!\n"
    rc, body, err = fetch(url, "--cert", client.cert, "--key", enc_key,
                          "--pass", "wrong", ca=ca)
    assert rc == 58, err
    assert f"Error reading private key {enc_key} - mbedTLS: (-0x" in err
