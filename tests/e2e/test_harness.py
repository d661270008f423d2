"""Checks the fixture library itself, with Python's standard library as the client."""
import http.client
import socket

from servers import binary
import subprocess


def test_nginx_serves_files_and_stops(nginx):
    conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=5)
    conn.request("GET", "/data.bin")
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.read() == bytes(range(256)) * 40
    conn.close()
    assert "GET /data.bin" in nginx.access_log()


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
