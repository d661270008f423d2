"""The hint after a failed certificate check names the page beside the
running program: the source tree's docs/ for the build tree's program, the
installed tree's documents folder for an installed one."""
import os
import subprocess

import pytest

from servers import BIN_DIR, SOURCE_DIR, binary


def hint_of(program, server):
    out = subprocess.run([program, "-sS", server.url("/", host="localhost")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 60, out.stderr
    lines = [l for l in out.stderr.splitlines() if l.startswith("More details here: ")]
    assert len(lines) == 1, out.stderr
    return lines[0].removeprefix("More details here: ")


@pytest.fixture
def untrusted(scripted):
    def handler(conn, index):
        conn.recv_request()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    # The test CA is not among the system's, so the check fails.
    return scripted(handler, tls=True)


def test_the_build_tree_program_points_to_the_source_tree(untrusted):
    page = os.path.join(os.path.realpath(SOURCE_DIR), "docs", "ssl-certificates.md")
    assert hint_of(binary("vorn"), untrusted) == "file://" + page
    assert os.path.exists(page)


def test_an_installed_program_points_to_its_own_tree(untrusted, tmp_path):
    prefix = tmp_path / "moved" / "prefix"
    subprocess.run(["cmake", "--install", os.path.join(BIN_DIR, ".."), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    page = os.path.join(os.path.realpath(prefix), "share", "doc", "vorn", "ssl-certificates.md")
    assert hint_of(str(prefix / "bin" / "vorn"), untrusted) == "file://" + page
    assert os.path.exists(page)
