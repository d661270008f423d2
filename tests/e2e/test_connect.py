"""Connection set-up end to end: name resolution, the filter chain over real
sockets, connect-only send and receive, refused and silent listeners, the
resolve list's fallback addresses and connection reuse."""
import os
import re
import socket
import subprocess
import time

import pytest

from servers import Server, binary, free_port, require_program

DRIVER = "drv_connect_only"


def drive(*args, timeout=60):
    """Runs the driver; returns (exit status, parsed key=value lines, stdout)."""
    proc = subprocess.run([binary(DRIVER), *args], capture_output=True, text=True,
                          timeout=timeout)
    values = {}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition("=")
        values.setdefault(key, []).append(value)
    return proc.returncode, values, proc.stdout + proc.stderr


@pytest.fixture
def echo_server(workdir):
    """socat echoing every byte back, on 127.0.0.1 only."""
    socat = require_program("socat")
    port = free_port()
    server = Server([socat, f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr", "PIPE"],
                    os.path.join(workdir, "socat.log"))
    server.start(ports=[port])
    try:
        yield port
    finally:
        server.stop()


def test_connect_only_echoes_100k_byte_exact(echo_server):
    status, out, text = drive("echo", f"http://127.0.0.1:{echo_server}/", "102400")
    assert status == 0, text
    assert out["result"] == ["0"]
    assert out["echo"] == ["ok bytes=102400"]
    assert out["remote_ip"] == ["127.0.0.1"]
    assert int(out["conn_id"][0]) >= 0


def test_localhost_is_resolved_without_the_network(echo_server):
    status, out, text = drive("echo", f"http://LocalHost:{echo_server}/", "1000")
    assert status == 0, text
    assert out["remote_ip"] == ["127.0.0.1"]


def test_refused_port_is_couldnt_connect():
    port = free_port()  # nothing listens there any more
    status, out, text = drive("connect", f"http://127.0.0.1:{port}/")
    assert status == 1, text
    assert out["result"] == ["7"], text
    assert re.match(rf"Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms",
                    out["error"][0]), text


def test_resolve_list_falls_back_to_the_address_that_listens(echo_server):
    port = echo_server
    entry = f"fallback.test:{port}:127.0.0.2,127.0.0.3,127.0.0.1"
    status, out, text = drive("--resolve", entry, "echo", f"http://fallback.test:{port}/", "4096")
    assert status == 0, text
    assert out["remote_ip"] == ["127.0.0.1"]
    assert out["echo"] == ["ok bytes=4096"]


def test_bad_resolve_entry_is_an_option_syntax_error(echo_server):
    status, out, text = drive("--resolve", "bad.test:notaport:127.0.0.1", "connect",
                              f"http://bad.test:{echo_server}/")
    assert out["result"] == ["49"], text
    assert out["error"] == ["Couldn't parse VORNOPT_RESOLVE entry 'bad.test:notaport:127.0.0.1'"]


def test_unresolvable_host():
    status, out, text = drive("connect", "http://nowhere.onion/")
    assert out["result"] == ["6"], text
    assert out["error"] == ["Not resolving .onion address (RFC 7686)"]


def test_listener_that_never_accepts_times_out_in_time():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    # Fill the accept queue so that further connection attempts get no answer.
    fillers = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.2)
    try:
        started = time.monotonic()
        status, out, text = drive("--connect-timeout", "1500", "connect",
                                  f"http://127.0.0.1:{port}/")
        elapsed = time.monotonic() - started
    finally:
        for s in fillers:
            s.close()
        listener.close()
    assert out["result"] == ["28"], text
    message = out["error"][0]
    m = re.search(r"(?:Connection timed out after (\d+) milliseconds"
                  r"|Connection timeout after (\d+) ms"
                  r"|Failed to connect to 127\.0\.0\.1 port \d+ after (\d+) ms)", message)
    assert m, message
    reported = int(next(g for g in m.groups() if g))
    assert 1400 <= reported <= 2500, message
    assert elapsed < 1.5 + 2.0, elapsed


def test_connect_only_never_reuses(echo_server):
    """A connect-only connection belongs to its transfer: a second connect-only
    perform on the same handle makes a new one."""
    status, out, text = drive("connect2", f"http://127.0.0.1:{echo_server}/")
    assert status == 0, text
    assert out["conn_id"] == ["0", "1"], text


def keep_alive_twice(conn, index):
    for _ in range(2):
        head = conn.recv_until(b"\r\n\r\n")
        if not head:
            return
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def test_same_handle_performing_twice_reuses_the_connection(scripted):
    server = scripted(keep_alive_twice)
    status, out, text = drive("get2", server.url("/a"))
    assert status == 0, text
    assert out["result"] == ["0", "0"], text
    first, second = out["conn_id"]
    assert first == second, text
    assert server.connections == 1
