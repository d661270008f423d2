"""dict:// URLs through the vorn program against dictd (with a dictionary
made by dictfmt), and against the scripted server for the exact request
bytes."""
import re
import subprocess
import tempfile

import pytest

from servers import binary
from small_servers import Dictd

OK = 0
BAD_URL = 3


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def dictd():
    with tempfile.TemporaryDirectory(prefix="vorn-dictd-") as d:
        server = Dictd(d).start()
        try:
            yield server
        finally:
            server.stop()


def status_lines(text):
    return [line for line in text.split(b"\r\n") if re.match(rb"^\d\d\d ", line)]


@pytest.mark.parametrize("path,codes,expect", [
    ("/d:vorn", [b"220", b"250", b"150", b"151", b"250", b"221"],
     b"A command-line URL transfer program used in tests.\r\nSecond line"),
    # The space of the word goes out escaped and still finds it.
    ("/define:hello%20world:vorn", [b"220", b"250", b"150", b"151", b"250", b"221"],
     b"A headword with a space in it."),
    ("/m:tran:vorn:prefix", [b"220", b"250", b"152", b"250", b"221"],
     b'vorn "trans"\r\nvorn "transfer"\r\n.\r\n'),
    ("/show:db", [b"220", b"250", b"110", b"250", b"221"], b'vorn "Vorn test dictionary"'),
    ("/d:nosuchword:vorn", [b"220", b"250", b"552", b"221"], b""),
], ids=["define", "define-escaped-word", "match", "database-list", "unknown-word"])
def test_against_dictd(dictd, path, codes, expect):
    out = vorn(dictd.url(path))
    assert out.returncode == OK, out.stderr
    assert [c[:3] for c in status_lines(out.stdout)] == codes, out.stdout
    assert expect in out.stdout


def test_request_bytes_and_answer_read_to_close(scripted):
    def handler(conn, index):
        conn.recv_until(b"QUIT\r\n")
        conn.send(b"220 hi\r\n250 ok\r\n" + bytes(range(256)) + b"221 bye\r\n")

    server = scripted(handler)
    out = vorn(f"dict://127.0.0.1:{server.port}/m:a%22b:db:exact?ignored=query")
    assert out.returncode == OK, out.stderr
    assert server.received[0] == b'CLIENT libvorn 8.5.0\r\nMATCH db exact a\\"b\r\nQUIT\r\n'
    assert out.stdout == b"220 hi\r\n250 ok\r\n" + bytes(range(256)) + b"221 bye\r\n"


def test_control_byte_fails_before_sending(scripted):
    server = scripted(lambda conn, index: conn.recv_until(b"\n"))
    out = vorn(f"dict://127.0.0.1:{server.port}/d:a%0d%0aQUIT")
    assert out.returncode == BAD_URL
    assert server.received.get(0, b"") == b""
