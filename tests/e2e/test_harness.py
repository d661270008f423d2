"""Checks the fixture library itself, with Python's standard library (or
vorn, where the fixture exists to talk to it) as the client."""
import http.client
import os
import pwd
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

from servers import (NginxTls, ScriptedServer, Server, binary, open_for_others,
                     write_config)


def test_nginx_serves_files_and_stops(nginx):
    conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=5)
    conn.request("GET", "/data.bin")
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.read() == bytes(range(256)) * 40
    conn.close()
    assert "GET /data.bin" in nginx.access_log(wait_for="GET /data.bin")


def test_scripted_server_records_and_replies(scripted):
    def handler(conn, index):
        head, _ = conn.recv_request()
        assert head.startswith(b"GET /x ")
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    server = scripted(handler)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\n\r\n")
        data = b""
        while not data.endswith(b"ok"):
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
    assert data.endswith(b"\r\n\r\nok")
    assert server.received[0].startswith(b"GET /x HTTP/1.1")


def test_vorn_binary_runs():
    out = subprocess.run([binary("vorn"), "--help"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert "Usage: vorn [options...] <url>" in out.stdout


def vorn(*args, input=None):
    return subprocess.run([binary("vorn"), "-s", "-S", *args], input=input, capture_output=True,
                          timeout=60)


def answer_ok(seen):
    def handler(conn, index):
        seen.append(conn)
        conn.recv_request()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    return handler


# ---- TLS mode with the shared CA ----

TLS_CASES = [
    # name, server context arguments, vorn's own TLS options, vorn sends a
    # client certificate, exit code, version the server saw
    ("plain", {}, [], False, 0, "TLSv1.2"),
    ("client certificate sent", {"client_certs": "required"}, [], True, 0, "TLSv1.2"),
    ("client certificate missing", {"client_certs": "required"}, [], False, 35, None),
    # TLS 1.1 only when vorn asks for it.
    ("capped below vorn's floor", {"maximum": ssl.TLSVersion.TLSv1_1}, [], False, 35, None),
    ("capped, asked for", {"maximum": ssl.TLSVersion.TLSv1_1}, ["--tlsv1.1"], False, 0,
     "TLSv1.1"),
    ("above what vorn offers", {"minimum": ssl.TLSVersion.TLSv1_3}, [], False, 35, None),
]


@pytest.mark.parametrize("kwargs,tls_options,send_cert,code,version",
                         [c[1:] for c in TLS_CASES], ids=[c[0] for c in TLS_CASES])
def test_tls_scripted_server_talks_to_vorn(scripted, ca, kwargs, tls_options, send_cert, code,
                                           version):
    seen = []
    server = scripted(answer_ok(seen), tls=ca.server_context(**kwargs))
    options = list(tls_options)
    if send_cert:
        options += ["--cert", ca.client.cert, "--key", ca.client.key]
    for host in ("localhost", "127.0.0.1"):
        out = vorn("--cacert", ca.cert, *options, server.url("/x", host=host))
        assert out.returncode == code, out.stderr
        if code == 0:
            assert out.stdout == b"ok\n"
            assert seen[-1].tls_version == version
            assert server.received[len(seen) - 1].startswith(b"GET /x HTTP/1.1\r\n")
        else:
            server.join()
            assert len(server.tls_failures) == 1 and not seen, server.tls_failures
            server.tls_failures.clear()
    if send_cert:
        subject = dict(field[0] for field in seen[-1].peer_cert["subject"])
        assert subject["commonName"] == "vorn client"


def test_untrusted_ca_is_refused_by_vorn(scripted, ca):
    # Without the CA the server's certificate cannot be trusted: proves the
    # server really presents the CA's certificate, not any self-made one.
    server = scripted(answer_ok([]), tls=True)
    out = vorn("--cacert", ca.self_signed.cert, server.url("/x", host="localhost"))
    assert out.returncode == 60, out.stderr
    assert server.connections == 1 and not server.errors


def test_issued_certificate_names_its_own_host(scripted, ca):
    cert = ca.issue("alt", "DNS:alt.test")
    server = scripted(answer_ok([]), tls=ca.server_context(cert=cert))
    resolve = f"alt.test:{server.port}:127.0.0.1"
    out = vorn("--cacert", ca.cert, "--resolve", resolve, f"https://alt.test:{server.port}/")
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"ok\n"
    out = vorn("--cacert", ca.cert, server.url("/", host="localhost"))
    assert out.returncode == 60, out.stderr


# ---- UDP ----

def test_udp_server_replies_from_the_same_and_from_another_port(scripted_udp):
    def handler(dgram, index):
        if index == 0:
            dgram.reply(b"same:" + dgram.data)
            return
        side = server.socket()
        side.send(b"side:" + dgram.data, dgram.addr)
        got = side.recv()
        assert got is not None, "the client answered on the side port"
        side.send(b"again:" + got[0], got[1])

    server = scripted_udp(handler)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        c.settimeout(10)
        c.sendto(b"one", ("127.0.0.1", server.port))
        data, addr = c.recvfrom(100)
        assert (data, addr) == (b"same:one", ("127.0.0.1", server.port))
        c.sendto(b"two", ("127.0.0.1", server.port))
        data, side = c.recvfrom(100)
        assert data == b"side:two" and side[1] != server.port
        c.sendto(b"three", side)
        assert c.recvfrom(100) == (b"again:three", side)
    assert [d for d, _ in server.received] == [b"one", b"two"]


# ---- request bodies ----

def chunked_request(body_wire, coding=b"chunked"):
    return (b"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + coding + b"\r\n\r\n"
            + body_wire)


BODY_CASES = [
    # name, request bytes, body, trailers, error text
    ("two chunks", chunked_request(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
     b"hello world", [], None),
    ("extensions, upper-case hex, trailers",
     chunked_request(b"A;name=x\r\n0123456789\r\n0\r\nX-Sum: 45\r\nX-Done:yes\r\n\r\n"),
     b"0123456789", [(b"X-Sum", b"45"), (b"X-Done", b"yes")], None),
    ("chunked after another coding", chunked_request(b"2\r\nab\r\n0\r\n\r\n", b"gzip, Chunked"),
     b"ab", [], None),
    ("content length", b"POST /up HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", b"body", [], None),
    ("bad size", chunked_request(b"zz\r\nab\r\n0\r\n\r\n"), None, None, "bad chunk size"),
    ("chunk longer than its size", chunked_request(b"2\r\nabc\r\n0\r\n\r\n"), None, None,
     "not ended by CR LF"),
]


@pytest.mark.parametrize("request_bytes,body,trailers,error",
                         [c[1:] for c in BODY_CASES], ids=[c[0] for c in BODY_CASES])
def test_request_body_is_decoded(request_bytes, body, trailers, error):
    got = []

    def handler(conn, index):
        got.append(conn.recv_request())
        got.append(conn.trailers)
        conn.send(b"HTTP/1.1 204 No Content\r\n\r\n")

    server = ScriptedServer(handler)
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(request_bytes)
            s.shutdown(socket.SHUT_WR)
            s.recv(100)
    finally:
        errors = server.stop()
    if error:
        assert len(errors) == 1 and error in errors[0], errors
    else:
        assert not errors, errors
        assert got[0][1] == body
        assert got[1] == trailers


def test_chunked_upload_from_vorn_is_decoded(scripted):
    data = bytes(range(256)) * 400
    got = []

    def handler(conn, index):
        head, body = conn.recv_request(send_continue=True)
        got.append((head, body))
        conn.send(b"HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nok\n")

    server = scripted(handler)
    out = vorn("-T", "-", server.url("/up"), input=data)
    assert out.returncode == 0, out.stderr
    head, body = got[0]
    assert b"Transfer-Encoding: chunked\r\n" in head
    assert body == data
    assert out.stdout == b"ok\n"


# ---- nginx locations ----

def test_nginx_extra_locations_reach_plain_and_tls_servers(ca):
    extra = 'location = /extra { default_type text/plain; return 200 "port PORT\\n"; }'
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-x-") as d:
        server = NginxTls(d, {"good": (ca.server.cert, ca.server.key, "")},
                          extra_locations=extra)
        server.start()
        try:
            plain = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
            tls = http.client.HTTPSConnection("localhost", server.tls_ports["good"], timeout=5,
                                              context=ca.client_context())
            for conn in (plain, tls):
                conn.request("GET", "/extra")
                resp = conn.getresponse()
                assert (resp.status, resp.read()) == (200, f"port {server.port}\n".encode())
                conn.close()
        finally:
            server.stop()


# ---- generic server process ----

SCRIPT = """
sleep 300 &
echo $! > DIR/child.pid
echo "up on PORT, DIRECTORY stays"
wait
"""


def test_server_waits_for_its_log_line_and_stops_its_whole_group(workdir):
    script = write_config(workdir, "run.sh", SCRIPT, {"DIR": workdir, "PORT": 4242})
    with open(script) as f:
        assert "DIRECTORY stays" in f.read()
    server = Server(["/bin/sh", script], os.path.join(workdir, "log"))
    with server.start(log_line="up on 4242"):
        with open(os.path.join(workdir, "child.pid")) as f:
            child = int(f.read())
        assert alive(child)
    # The shell's own child went too; it may take a moment to be reaped.
    deadline = time.monotonic() + 10
    while alive(child) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not alive(child)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def test_open_for_others_lets_a_dropped_user_in(workdir):
    inner = os.path.join(workdir, "locked", "srv")
    os.makedirs(inner)
    os.chmod(os.path.join(workdir, "locked"), 0o700)
    with open(os.path.join(inner, "conf"), "w") as f:
        f.write("readable\n")

    def read_as_nobody():
        return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "cat", os.path.join(inner, "conf")], capture_output=True)

    assert read_as_nobody().returncode != 0
    open_for_others(inner, owner="nobody")
    out = read_as_nobody()
    assert (out.returncode, out.stdout) == (0, b"readable\n"), out.stderr
    assert os.stat(os.path.join(inner, "conf")).st_uid == pwd.getpwnam("nobody").pw_uid
