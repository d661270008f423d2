"""gopher:// URLs through the vorn program against gophernicus (under
socat), and against the scripted server for the exact selector bytes."""
import os
import subprocess
import tempfile

import pytest

from servers import binary
from small_servers import Gophernicus

OK = 0
BAD_URL = 3
PEER_FAILED_VERIFICATION = 60

BLOB = bytes((i * 7 + 3) % 256 for i in range(5000))


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout)


def serve(folder, tls=None):
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(BLOB)
    with open(os.path.join(root, "sub", "inner.txt"), "wb") as f:
        f.write(b"sub file\n")
    server = Gophernicus(folder, root, tls=tls)
    with open(os.path.join(root, "gophermap"), "w") as f:
        f.write("iWelcome to the vorn test hole\tfake\t(NULL)\t0\n"
                f"9Binary blob\t/blob.bin\t127.0.0.1\t{server.port}\n"
                f"1Sub menu\t/sub\t127.0.0.1\t{server.port}\n")
    return server.start()


@pytest.fixture(scope="module")
def gopher():
    with tempfile.TemporaryDirectory(prefix="vorn-gopher-") as d:
        with serve(d) as server:
            yield server


def test_binary_item_is_byte_exact(gopher):
    out = vorn(gopher.url("/9/blob.bin"))
    assert out.returncode == OK, out.stderr
    assert out.stdout == BLOB


@pytest.mark.parametrize("path,menu", [
    ("/", b"9Binary blob\t/blob.bin\t127.0.0.1\tPORT\r\n"),
    ("/1/sub", b"0inner.txt\t/sub/inner.txt\t127.0.0.1\tPORT\r\n.\r\n"),
    # A search selector: the words follow a TAB.
    ("/7/sub%09inner", b"0inner.txt\t/sub/inner.txt\t127.0.0.1\tPORT\r\n.\r\n"),
], ids=["root-menu", "sub-menu", "search"])
def test_menus(gopher, path, menu):
    out = vorn(gopher.url(path))
    assert out.returncode == OK, out.stderr
    assert menu.replace(b"PORT", str(gopher.port).encode()) in out.stdout


def test_selector_bytes_and_header_dump(scripted, workdir):
    def handler(conn, index):
        conn.recv_until(b"\r\n")
        conn.send(b"answer\x00\xff to the end")

    server = scripted(handler)
    dump = os.path.join(workdir, "dump")
    out = vorn("-D", dump, f"gopher://127.0.0.1:{server.port}/7/find%20it%09now?more%20words")
    assert out.returncode == OK, out.stderr
    assert server.received[0] == b"/find it\tnow?more words\r\n"
    assert out.stdout == b"answer\x00\xff to the end"
    assert open(dump, "rb").read() == b"/find it\tnow?more words\r\n"


@pytest.mark.parametrize("path", ["/0/a%0d%0aSECOND", "/0/a%00b"], ids=["line-end", "nul"])
def test_selector_that_would_break_the_line_is_refused(scripted, path):
    server = scripted(lambda conn, index: conn.recv_until(b"\n"))
    out = vorn(f"gopher://127.0.0.1:{server.port}{path}")
    assert out.returncode == BAD_URL
    assert server.received.get(0, b"") == b""


def test_gophers_over_tls(workdir, ca):
    with serve(workdir, tls=ca.server) as server:
        out = vorn("--cacert", ca.cert, server.url("/9/blob.bin", host="localhost"))
        assert out.returncode == OK, out.stderr
        assert out.stdout == BLOB
        # The certificate is checked like any other.
        out = vorn(server.url("/9/blob.bin", host="localhost"))
        assert out.returncode == PEER_FAILED_VERIFICATION, out.stderr
        assert out.stdout == b""
