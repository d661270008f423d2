"""HTTPS end to end: certificate verification and its messages, TLS version
limits, session resumption, public-key pinning and client certificates,
against nginx and openssl s_server with certificates made here at run time."""
import base64
import hashlib
import os
import subprocess
import tempfile

import pytest

from servers import NginxTls, OpensslServer, binary


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


SERVER_EXT = ("subjectAltName={san}\nbasicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage={usage}\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")


def signed(d, name, cn, san, days="3650", usage="serverAuth"):
    """A key and a certificate for `cn` signed by the test CA."""
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={cn}", cwd=d)
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(SERVER_EXT.format(san=san, usage=usage))
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", days, "-sha256",
            "-extfile", f"{name}.ext", cwd=d)


@pytest.fixture(scope="module")
def certs():
    """The test CA and what it signs; no key is kept beyond the test run."""
    with tempfile.TemporaryDirectory(prefix="vorn-tls-certs-") as d:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.crt", "-days", "3650", "-subj", "/CN=vorn test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        signed(d, "localhost", "localhost", "DNS:localhost,IP:127.0.0.1")
        signed(d, "other", "other.example", "DNS:other.example")
        # Valid until one day before it was issued: expired from the start.
        signed(d, "expired", "localhost", "DNS:localhost,IP:127.0.0.1", days="-1")
        signed(d, "client", "vorn client", "DNS:client.example", usage="clientAuth")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out",
                "self.crt", "-days", "3650", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=d)
        # The client key again, encrypted (traditional PEM, AES-128).
        openssl("rsa", "-in", "client.key", "-aes128", "-traditional", "-passout", "pass:wonder",
                "-out", "client-enc.key", cwd=d)
        # The localhost certificate's public key: PEM file and sha256 pin.
        pub = subprocess.run(["openssl", "x509", "-in", "localhost.crt", "-pubkey", "-noout"],
                             cwd=d, check=True, capture_output=True).stdout
        with open(os.path.join(d, "localhost.pub"), "wb") as f:
            f.write(pub)
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                             check=True, capture_output=True).stdout
        pins = {"localhost": "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()}
        other_der = subprocess.run(
            "openssl x509 -in other.crt -pubkey -noout | openssl pkey -pubin -outform der",
            shell=True, cwd=d, check=True, capture_output=True).stdout
        pins["other"] = "sha256//" + base64.b64encode(hashlib.sha256(other_der).digest()).decode()
        yield {"dir": d, "path": lambda n: os.path.join(d, n), "pins": pins}


@pytest.fixture(scope="module")
def nginx_tls(certs):
    p = certs["path"]
    listeners = {
        "good": (p("localhost.crt"), p("localhost.key"), ""),
        "other": (p("other.crt"), p("other.key"), ""),
        "expired": (p("expired.crt"), p("expired.key"), ""),
        "self": (p("self.crt"), p("self.key"), ""),
        "client": (p("localhost.crt"), p("localhost.key"),
                   f"ssl_client_certificate {p('ca.crt')}; ssl_verify_client on;"),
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


def fetch(url, *options, certs=None, trust=True):
    """Runs the driver; answers (exit code, stdout bytes, stderr text)."""
    argv = [binary("drv_tls_get")]
    if trust:
        argv += ["--cacert", certs["path"]("ca.crt"), "--capath", "none"]
    argv += [*options, url]
    r = subprocess.run(argv, capture_output=True, timeout=60)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def www(nginx, name):
    with open(os.path.join(nginx.www, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_verified_download_is_byte_exact(nginx_tls, certs, host):
    for name in ("data.bin", "big.txt"):
        code, body, err = fetch(nginx_tls.tls_url("good", "/" + name, host), certs=certs)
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
def test_bad_certificate_is_refused(nginx_tls, certs, listener, host, message):
    code, body, err = fetch(nginx_tls.tls_url(listener, "/hello.txt", host), certs=certs)
    assert code == 60, err
    assert f"vorn: (60) {message}" in err
    assert body == b""


@pytest.mark.parametrize("listener,host,option", [
    ("expired", "localhost", "--insecure"),
    ("self", "localhost", "--insecure"),
    ("other", "localhost", "--no-verifyhost"),
    ("other", "127.0.0.1", "--no-verifyhost"),
])
def test_bad_certificate_accepted_without_the_check(nginx_tls, certs, listener, host, option):
    code, body, err = fetch(nginx_tls.tls_url(listener, "/hello.txt", host), option, certs=certs)
    assert code == 0, err
    assert body == b"Hello, vorn!\n"


def test_unreadable_ca_file(nginx_tls, certs):
    code, _, err = fetch(nginx_tls.tls_url("good", "/hello.txt"), "--cacert", "/nonexistent/ca.pem",
                         "--capath", "none", certs=certs, trust=False)
    assert code == 77, err
    assert "vorn: (77) Error reading ca cert file /nonexistent/ca.pem - mbedTLS: (-0x" in err


# ---- versions (openssl s_server pinned to one version) ----

TLS1 = ["-cipher", "DEFAULT@SECLEVEL=0"]
VERSION_CASES = [
    # server flags, VORNOPT_SSLVERSION, exit code, version shown
    (["-tls1"] + TLS1, 0, 0, "TLSv1.0"),
    (["-tls1_1"] + TLS1, 0, 0, "TLSv1.1"),
    (["-tls1_2"], 0, 0, "TLSv1.2"),
    (["-tls1_1"] + TLS1, 5 | (5 << 16), 0, "TLSv1.1"),
    (["-tls1"] + TLS1, 6, 35, None),              # at least TLS 1.2
    (["-tls1_2"], 4 | (5 << 16), 35, None),       # at most TLS 1.1
    (["-tls1_2"], 7, 35, None),                   # TLS 1.3 is refused
]


@pytest.mark.parametrize("flags,version,code,shown", VERSION_CASES)
def test_version_limits(certs, workdir, flags, version, code, shown):
    server = OpensslServer(workdir, certs["path"]("localhost.crt"), certs["path"]("localhost.key"),
                           flags)
    server.start()
    try:
        rc, body, err = fetch(server.url(), "--sslversion", str(version), "--show-tls", certs=certs)
    finally:
        server.stop()
    assert rc == code, err
    if shown:
        assert f"tls: {shown} " in err
        assert b"Cipher is" in body
    else:
        assert "vorn: (35) " in err


# ---- sessions ----

def test_second_connection_resumes_the_session(certs, workdir):
    server = OpensslServer(workdir, certs["path"]("localhost.crt"), certs["path"]("localhost.key"))
    server.start()
    try:
        rc, body, err = fetch(server.url(), "--count", "2", certs=certs)
        rc_off, body_off, err_off = fetch(server.url(), "--count", "2", "--no-sessionid",
                                          certs=certs)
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
def test_pinned_public_key(nginx_tls, certs, pin, code):
    pins = certs["pins"]
    value = {"good": pins["localhost"], "file": certs["path"]("localhost.pub"),
             "either": pins["other"] + ";" + pins["localhost"], "other": pins["other"]}[pin]
    rc, body, err = fetch(nginx_tls.tls_url("good", "/hello.txt"), "--pinnedpubkey", value,
                          certs=certs)
    assert rc == code, err
    if code == 0:
        assert body == b"Hello, vorn!\n"
    else:
        assert "vorn: (90) " in err and body == b""


# ---- client certificates ----

def test_client_certificate_that_nginx_requires(nginx_tls, certs):
    p = certs["path"]
    url = nginx_tls.tls_url("client", "/hello.txt")
    rc, body, err = fetch(url, certs=certs)
    assert rc == 0, err
    assert b"No required SSL certificate was sent" in body
    rc, body, err = fetch(url, "--cert", p("client.crt"), "--key", p("client.key"), certs=certs)
    assert rc == 0, err
    assert body == b"Hello, vorn!\n"
    rc, body, err = fetch(url, "--cert", p("client.crt"), "--key", p("client-enc.key"),
                          "--pass", "wonder", certs=certs)
    assert rc == 0, err
    assert body == b"Hello, vorn!\n"
    rc, body, err = fetch(url, "--cert", p("client.crt"), "--key", p("client-enc.key"),
                          "--pass", "wrong", certs=certs)
    assert rc == 58, err
    assert f"Error reading private key {p('client-enc.key')} - mbedTLS: (-0x" in err
