"""The hint after a failed certificate check names the installed page."""
import os
import re
import subprocess

from servers import BIN_DIR, binary


def installed_page():
    """Where the build's install step puts the page, from its CMake cache."""
    values = {}
    with open(os.path.join(BIN_DIR, "..", "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"(CMAKE_INSTALL_PREFIX|CMAKE_INSTALL_DOCDIR):PATH=(.*)", line)
            if m:
                values[m.group(1)] = m.group(2).strip()
    docdir = values.get("CMAKE_INSTALL_DOCDIR") or "share/doc/vorn"
    return os.path.join(values["CMAKE_INSTALL_PREFIX"], docdir, "ssl-certificates.md")


def test_failed_verification_points_to_the_installed_page(scripted):
    def handler(conn, index):
        conn.recv_request()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    # The test CA is not among the system's, so the check fails.
    server = scripted(handler, tls=True)
    out = subprocess.run([binary("vorn"), "-sS", server.url("/", host="localhost")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 60, out.stderr
    assert f"More details here: file://{installed_page()}\n" in out.stderr
