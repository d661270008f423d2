"""Proxies end to end through the vorn program: squid forwarding and
CONNECT tunnels (plain and TLS origins, every protocol), proxy Basic and
NTLM authentication, an HTTPS proxy carrying TLS inside TLS; tinyproxy's
HTTP/1.0 answers; dante and microsocks for SOCKS4 and SOCKS5 (user names,
local and remote names, in front of an HTTP proxy); haproxy reading the
PROXY line over plain HTTP and under TLS; the proxy variables of the
environment; and the scripted server for SOCKS4a and the odd SOCKS5
replies."""
import base64
import os
import re
import subprocess
import tempfile
import time

import pytest

from ftp_servers import Vsftpd
from proxy_servers import (SOCKS_PASSWORD, SOCKS_USER, Dante, Haproxy, Microsocks, Squid,
                           Tinyproxy, socks_user_exists)
from servers import NginxTls, binary, wait_log
from small_servers import Dictd

OK = 0
HTTP_ERROR = 22
RECV_ERROR = 56
PEER_FAILED = 60
PROXY_ERROR = 97

SECRET = "secret1"
SECRET_B64 = base64.b64encode(b"alice:" + SECRET.encode()).decode()


def clean_env(**extra):
    """The environment without any proxy variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


def vorn(*args, env=None, timeout=60):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout, env=env or clean_env())


def driver(*args):
    """drv_http_get: answers the key=value lines of its one perform."""
    r = subprocess.run([binary("drv_http_get"), *args], capture_output=True, timeout=60,
                       env=clean_env())
    assert r.returncode == 0, r.stderr
    return dict(line.split("=", 1) for line in r.stdout.decode().splitlines() if "=" in line)


def whole(path):
    with open(path, errors="replace") as f:
        return f.read()


def www(origin, name):
    with open(os.path.join(origin.www, name), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def origin(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-origin-") as d:
        server = NginxTls(d, {"good": (ca.server.cert, ca.server.key, "")})
        server.start()
        try:
            yield server
        finally:
            server.stop()


def started(server):
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def squid(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-squid-") as d:
        yield from started(Squid(d, tls=ca.server))


@pytest.fixture(scope="module")
def squid_basic():
    with tempfile.TemporaryDirectory(prefix="vorn-squid-basic-") as d:
        yield from started(Squid(d, auth="basic"))


@pytest.fixture(scope="module")
def squid_ntlm():
    with tempfile.TemporaryDirectory(prefix="vorn-squid-ntlm-") as d:
        yield from started(Squid(d, auth="ntlm"))


@pytest.fixture(scope="module")
def tinyproxy():
    with tempfile.TemporaryDirectory(prefix="vorn-tinyproxy-") as d:
        yield from started(Tinyproxy(d))


@pytest.fixture(scope="module")
def dante():
    if not socks_user_exists():
        msg = f"user {SOCKS_USER} is missing (scripts/test creates it)"
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail(msg)
        pytest.skip(msg)
    with tempfile.TemporaryDirectory(prefix="vorn-dante-") as d:
        yield from started(Dante(d))


@pytest.fixture(scope="module")
def microsocks():
    with tempfile.TemporaryDirectory(prefix="vorn-microsocks-") as d:
        yield from started(Microsocks(d))


@pytest.fixture(scope="module")
def haproxy(origin, ca):
    with tempfile.TemporaryDirectory(prefix="vorn-haproxy-") as d:
        yield from started(Haproxy(d, origin.port, ca.server))


@pytest.fixture(scope="module")
def dictd():
    with tempfile.TemporaryDirectory(prefix="vorn-dictd-") as d:
        yield from started(Dictd(d))


@pytest.fixture(scope="module")
def vsftpd():
    with tempfile.TemporaryDirectory(prefix="vorn-vsftpd-") as d:
        server = Vsftpd(d)
        path = os.path.join(server.pub, "file.txt")
        with open(path, "wb") as f:
            f.write(b"over FTP through a proxy\n")
        os.chmod(path, 0o644)
        yield from started(server)


@pytest.fixture
def trap(scripted):
    """A proxy that must not be used: it counts connections and says nothing."""
    return scripted(lambda conn, index: None)


# ---------------------------------------------------------------- squid

def test_forwarding_sends_the_absolute_url(squid, origin):
    url = origin.url("/hello.txt")
    out = vorn("-x", squid.url(), url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    assert f"GET {url}" in wait_log(os.path.join(squid.dir, "access.log"), url)


@pytest.mark.parametrize("tls", [True, False], ids=["https-origin", "http-with-proxytunnel"])
def test_connect_tunnel_carries_the_transfer(squid, origin, ca, tls):
    if tls:
        url, extra = origin.tls_url("good", "/data.bin"), ["--cacert", ca.cert]
        target = f"CONNECT localhost:{origin.tls_ports['good']}"
    else:
        url, extra = origin.url("/data.bin"), ["-p"]
        target = f"CONNECT 127.0.0.1:{origin.port}"
    out = vorn("-v", "-x", squid.url(), *extra, url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "data.bin")
    err = out.stderr.decode()
    assert f"> {target} HTTP/1.1" in err
    assert "< HTTP/1.1 200 Connection established" in err
    assert "TCP_TUNNEL/200" in wait_log(os.path.join(squid.dir, "access.log"), target)


def test_every_protocol_can_tunnel(squid, dictd):
    out = vorn("-p", "-x", squid.url(), dictd.url("/d:vorn"))
    assert out.returncode == OK, out.stderr
    assert b"A command-line URL transfer program used in tests." in out.stdout


# FTP's data connection goes through the proxy too, to the port the server
# names.
@pytest.mark.parametrize("proxy", ["tunnel", "socks5"])
def test_ftp_through_a_proxy(squid, microsocks, vsftpd, proxy):
    args = (["-p", "-x", squid.url()] if proxy == "tunnel"
            else ["--socks5", f"127.0.0.1:{microsocks.port}"])
    log = os.path.join(squid.dir, "access.log") if proxy == "tunnel" else microsocks.log_path
    seen = r"CONNECT 127\.0\.0\.1:(\d+)" if proxy == "tunnel" else r"connected to 127\.0\.0\.1:(\d+)"
    before = len(re.findall(seen, whole(log)))
    out = vorn(*args, vsftpd.url("/pub/file.txt"))
    assert out.returncode == OK, out.stderr
    assert out.stdout == b"over FTP through a proxy\n"
    # Both connections went through it: the control one and the data one.
    wait_log(log, f"127.0.0.1:{vsftpd.port}")
    ports = []
    for _ in range(100):
        ports = re.findall(seen, whole(log))[before:]
        if len(ports) >= 2:
            break
        time.sleep(0.05)
    assert str(vsftpd.port) in ports and len(set(ports)) == 2, ports


@pytest.mark.parametrize("suppress", [False, True])
def test_connect_answer_in_the_output_unless_suppressed(squid, origin, suppress):
    args = ["-i", "-p", "-x", squid.url(), origin.url("/hello.txt")]
    out = vorn(*(["--suppress-connect-headers"] if suppress else []), *args)
    assert out.returncode == OK, out.stderr
    first = out.stdout.split(b"\r\n", 1)[0]
    assert first == (b"HTTP/1.1 200 OK" if suppress else b"HTTP/1.1 200 Connection established")
    assert out.stdout.endswith(www(origin, "hello.txt"))


def test_refused_connect_fails_with_its_code(squid):
    url = f"http://127.0.0.1:{squid.denied_port}/"
    out = vorn("-p", "-x", squid.url(), url)
    assert out.returncode == RECV_ERROR
    assert b"CONNECT tunnel failed, response 403" in out.stderr
    info = driver("--proxy", squid.url(), "--tunnel", url)
    assert (info["result"], info["connect_code"], info["code"]) == ("56", "403", "0")


def test_tunnel_times_are_recorded(squid, origin, ca):
    info = driver("--proxy", squid.url(), "--cacert", ca.cert, origin.tls_url("good", "/hello.txt"))
    assert info["result"] == "0", info
    assert int(info["connect_us"]) > 0
    assert int(info["appconnect_us"]) >= int(info["connect_us"])
    assert info["connect_code"] == "200"


# Right, wrong and missing proxy credentials, when forwarding and through
# CONNECT; the password never shows in the verbose output.
@pytest.mark.parametrize("tunnel", [False, True], ids=["forward", "tunnel"])
@pytest.mark.parametrize("creds,code", [
    (f"alice:{SECRET}", OK),
    ("alice:wrong", None),
    (None, None),
], ids=["right", "wrong", "missing"])
def test_proxy_basic_auth(squid_basic, origin, tunnel, creds, code):
    args = ["-v", "-x", squid_basic.url()] + (["-p"] if tunnel else ["-f"])
    if creds:
        args += ["-U", creds]
    out = vorn(*args, origin.url("/hello.txt"))
    err = out.stderr.decode()
    if code == OK:
        assert out.returncode == OK, err
        assert out.stdout == www(origin, "hello.txt")
        assert "Proxy-Authorization: Basic [redacted]" in err
    elif tunnel:
        assert out.returncode == RECV_ERROR, err
        assert "CONNECT tunnel failed, response 407" in err
    else:
        assert out.returncode == HTTP_ERROR, err
    assert SECRET not in err and SECRET_B64 not in err


# Under --fail a refused tunnel still says why.
def test_refused_credentials_under_fail(squid_basic, origin):
    out = vorn("-f", "-p", "-U", "alice:wrong", "-x", squid_basic.url(), origin.url("/hello.txt"))
    assert out.returncode == HTTP_ERROR
    assert b"CONNECT tunnel failed, response 407" in out.stderr


def test_proxy_login_in_the_proxy_url_stays_hidden(squid_basic, origin):
    proxy = squid_basic.url().replace("http://", f"http://alice:{SECRET}@")
    out = vorn("-v", "-p", "-x", proxy, origin.url("/hello.txt"))
    assert out.returncode == OK, out.stderr
    err = out.stderr.decode()
    assert SECRET not in err and SECRET_B64 not in err


# Asked for any scheme, the first CONNECT goes without credentials; the 407
# body is skipped and the second CONNECT goes on the same connection.
def test_407_round_on_the_same_connection(squid_basic, origin):
    info = driver("--proxy", squid_basic.url(), "--tunnel", "--proxy-auth", str(0xef),
                  "--proxy-user", f"alice:{SECRET}", origin.url("/hello.txt"))
    assert info["result"] == "0", info
    assert info["num_connects"] == "1"
    log = wait_log(os.path.join(squid_basic.dir, "access.log"), "TCP_TUNNEL/200")
    assert "TCP_DENIED/407" in log


@pytest.mark.parametrize("tls", [True, False], ids=["https-origin", "http-forwarded"])
def test_proxy_ntlm(squid_ntlm, origin, ca, tls):
    url = origin.tls_url("good", "/hello.txt") if tls else origin.url("/hello.txt")
    out = vorn("--proxy-ntlm", "-U", "VORN\\anyone:whatever", "-x", squid_ntlm.url(),
               "--cacert", ca.cert, url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    assert "anyone" in wait_log(os.path.join(squid_ntlm.dir, "access.log"), "anyone")


# TLS to the proxy, and TLS to the origin inside it.
@pytest.mark.parametrize("tls", [True, False], ids=["tls-in-tls", "http-over-tls-proxy"])
def test_https_proxy(squid, origin, ca, tls):
    url = origin.tls_url("good", "/data.bin") if tls else origin.url("/data.bin")
    out = vorn("-x", squid.url("https"), "--proxy-cacert", ca.cert, "--cacert", ca.cert, url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "data.bin")


def test_https_proxy_certificate_is_checked(squid, origin, ca):
    url = origin.tls_url("good", "/hello.txt")
    out = vorn("-x", squid.url("https"), "--cacert", ca.cert, url)
    assert out.returncode == PEER_FAILED, out.stderr
    out = vorn("-x", squid.url("https"), "--proxy-insecure", "--cacert", ca.cert, url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")


# ------------------------------------------------------------ tinyproxy

def test_http10_proxy(tinyproxy, origin, ca):
    out = vorn("-v", "--proxy1.0", tinyproxy.url().split("//")[1], "--cacert", ca.cert,
               origin.tls_url("good", "/hello.txt"))
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    err = out.stderr.decode()
    assert f"> CONNECT localhost:{origin.tls_ports['good']} HTTP/1.0" in err
    assert "< HTTP/1.0 200 Connection established" in err


# ---------------------------------------------------------------- SOCKS

def test_socks4_through_dante(dante, origin):
    out = vorn("--socks4", f"127.0.0.1:{dante.port}", origin.url("/hello.txt"))
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")


@pytest.mark.parametrize("login,code,message", [
    (f"{SOCKS_USER}:{SOCKS_PASSWORD}", OK, ""),
    (f"{SOCKS_USER}:wrong", PROXY_ERROR, "User was rejected by the SOCKS5 server (1 1)."),
    # dante takes the offer without a login, then refuses the connect by its rules.
    (None, PROXY_ERROR, "Can't complete SOCKS5 connection to 127.0.0.1. (2)"),
], ids=["right", "wrong", "missing"])
def test_socks5_login_through_dante(dante, origin, login, code, message):
    proxy = f"socks5://{login + '@' if login else ''}127.0.0.1:{dante.port}"
    out = vorn("-v", "-x", proxy, origin.url("/hello.txt"))
    err = out.stderr.decode()
    assert out.returncode == code, err
    assert message in err
    if code == OK:
        assert out.stdout == www(origin, "hello.txt")
    assert SOCKS_PASSWORD not in err


# microsocks logs whether it got a name or an address.
@pytest.mark.parametrize("args,seen", [
    (["--socks5", "MS"], "connected to 127.0.0.1:PORT"),
    (["--socks5-hostname", "MS"], "connected to localhost:PORT"),
    (["-x", "socks5h://MS"], "connected to localhost:PORT"),
    (["-x", "socks5://MS"], "connected to 127.0.0.1:PORT"),
], ids=["socks5", "socks5-hostname", "socks5h-url", "socks5-url"])
def test_socks5_names_and_addresses(microsocks, origin, args, seen):
    ms = f"127.0.0.1:{microsocks.port}"
    out = vorn(*[a.replace("MS", ms) for a in args], f"http://localhost:{origin.port}/hello.txt")
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    wait_log(microsocks.log_path, seen.replace("PORT", str(origin.port)))


# A SOCKS proxy in front of the HTTP proxy is asked for the HTTP proxy.
@pytest.mark.parametrize("tls", [False, True], ids=["forward", "tunnel"])
def test_preproxy(microsocks, squid, origin, ca, tls):
    url = origin.tls_url("good", "/hello.txt") if tls else origin.url("/hello.txt")
    out = vorn("--preproxy", f"socks5://127.0.0.1:{microsocks.port}", "-x", squid.url(),
               "--cacert", ca.cert, url)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    wait_log(microsocks.log_path, f"connected to 127.0.0.1:{squid.port}")


def socks_then_http(reply):
    """A scripted SOCKS5 proxy (no authentication) that answers the connect
    request with `reply` and at once, in the same send, an HTTP answer."""
    def handler(conn, index):
        assert conn.recv_exact(3) == b"\x05\x01\x00"
        conn.send(b"\x05\x00")
        head = conn.recv_exact(5)
        conn.recv_exact(head[4] + 2)
        conn.send(reply + b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel")
        conn.recv_until(b"\r\n\r\n")
    return handler


@pytest.mark.parametrize("reply", [
    b"\x05\x00\x00\x03\x01x\x00\x50",  # a domain reply shorter than ten bytes
    b"\x05\x00\x00\x03\x14" + b"n" * 20 + b"\x00\x50",
    b"\x05\x00\x00\x04" + b"\x00" * 15 + b"\x01\x00\x50",  # IPv6
], ids=["short-domain", "long-domain", "ipv6"])
def test_socks5_reply_is_read_by_its_address_type(scripted, reply):
    server = scripted(socks_then_http(reply))
    out = vorn("--socks5-hostname", f"127.0.0.1:{server.port}", "http://example.invalid/")
    assert out.returncode == OK, out.stderr
    assert out.stdout == b"tunnel"


@pytest.mark.parametrize("reply,proxy_error,message", [
    (b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", "19",
     "Can't complete SOCKS5 connection to example.invalid. (5)"),
    (b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", "23",
     "Can't complete SOCKS5 connection to example.invalid. (2)"),
    (None, "3", "connection to proxy closed"),  # the proxy hangs up instead
], ids=["refused", "ruleset", "closed-mid-handshake"])
def test_socks5_refusals(scripted, reply, proxy_error, message):
    def handler(conn, index):
        conn.recv_exact(3)
        conn.send(b"\x05\x00")
        head = conn.recv_exact(5)
        conn.recv_exact(head[4] + 2)
        if reply:
            conn.send(reply)
    server = scripted(handler)
    out = vorn("--socks5-hostname", f"127.0.0.1:{server.port}", "http://example.invalid/")
    assert out.returncode == PROXY_ERROR
    assert message.encode() in out.stderr
    info = driver("--proxy", f"socks5h://127.0.0.1:{server.port}", "http://example.invalid/")
    assert (info["result"], info["proxy_error"]) == ("97", proxy_error)


# No server here speaks SOCKS4a: the scripted one checks the request.
def test_socks4a_sends_the_name(scripted):
    def handler(conn, index):
        request = conn.recv_until(b"example.invalid\x00")
        assert request == b"\x04\x01\x00\x50\x00\x00\x00\x01\x00example.invalid\x00"
        conn.send(b"\x00\x5a\x00\x00\x00\x00\x00\x00")
        conn.recv_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    server = scripted(handler)
    out = vorn("--socks4a", f"127.0.0.1:{server.port}", "http://example.invalid/")
    assert out.returncode == OK, out.stderr
    assert out.stdout == b"ok"


# -------------------------------------------------------------- haproxy

@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("client_ip", [None, "127.1.2.3"], ids=["own-address", "claimed"])
def test_haproxy_learns_the_client_address(haproxy, ca, tls, client_ip):
    port = haproxy.tls_port if tls else haproxy.port
    url = f"{'https://localhost' if tls else 'http://127.0.0.1'}:{port}/headers"
    args = ["--haproxy-clientip", client_ip] if client_ip else ["--haproxy-protocol"]
    out = vorn(*args, "--cacert", ca.cert, url)
    assert out.returncode == OK, out.stderr
    claimed = re.search(rb"(?i)X-Claimed: (\S+) (\d+) 127\.0\.0\.1 (\d+)", out.stdout)
    assert claimed, out.stdout
    assert claimed.group(1) == (client_ip or "127.0.0.1").encode()
    assert int(claimed.group(3)) == port


def test_haproxy_refuses_a_connection_without_the_line(haproxy):
    out = vorn(f"http://127.0.0.1:{haproxy.port}/headers")
    assert out.returncode != OK


# ---------------------------------------------------------- environment

@pytest.mark.parametrize("variables,uses", [
    ({"http_proxy": "SQUID"}, "squid"),
    ({"all_proxy": "socks5h://MS"}, "microsocks"),
    ({"http_proxy": "TRAP", "no_proxy": "127.0.0.1"}, None),
    ({"http_proxy": "TRAP", "NO_PROXY": "127.0.0.1"}, None),
    ({"ALL_PROXY": "TRAP", "no_proxy": "*"}, None),
    ({"HTTP_PROXY": "TRAP"}, None),  # never read in upper case
], ids=["http_proxy", "all_proxy", "no_proxy", "NO_PROXY", "no_proxy-star", "HTTP_PROXY"])
def test_proxy_variables(squid, microsocks, origin, trap, variables, uses):
    names = {"SQUID": squid.url(), "MS": f"127.0.0.1:{microsocks.port}",
             "TRAP": f"http://127.0.0.1:{trap.port}"}
    env = clean_env(**{k: re.sub(r"SQUID|MS|TRAP", lambda m: names[m.group(0)], v)
                       for k, v in variables.items()})
    out = vorn(origin.url("/hello.txt?env"), env=env)
    assert out.returncode == OK, out.stderr
    assert out.stdout == www(origin, "hello.txt")
    assert trap.connections == 0
    if uses == "squid":  # squid logs the URL without its query
        wait_log(os.path.join(squid.dir, "access.log"), f"GET {origin.url('/hello.txt')}? ")
    elif uses == "microsocks":
        wait_log(microsocks.log_path, f"connected to 127.0.0.1:{origin.port}")


def test_https_proxy_variable(squid, origin, ca, trap):
    env = clean_env(https_proxy=squid.url(), http_proxy=f"http://127.0.0.1:{trap.port}")
    port = origin.tls_ports["good"]
    out = vorn("--cacert", ca.cert, origin.tls_url("good", "/hello.txt"), env=env)
    assert out.returncode == OK, out.stderr
    assert trap.connections == 0
    wait_log(os.path.join(squid.dir, "access.log"), f"CONNECT localhost:{port}")
