"""FTPS against a third real server, pyftpdlib (its TLS handler, explicit
TLS required on control and data connections): downloads and uploads in
both data connection modes, listings, several transfers on one control
connection, and a data connection that fails before the next transfer."""
import os
import re
import subprocess
import tempfile

import pytest

from ftp_servers import Pyftpdlib
from servers import binary

DATA = os.urandom(300000)


def vorn(*args, input=None, timeout=60):
    return subprocess.run([binary("vorn"), *args], input=input, capture_output=True,
                          timeout=timeout)


def start(ca, base_dir, **kwargs):
    server = Pyftpdlib(base_dir, ca.server.cert, ca.server.key, **kwargs)
    with open(os.path.join(server.root, "data.bin"), "wb") as f:
        f.write(DATA)
    for name in ("one.txt", "two.txt"):
        with open(os.path.join(server.root, name), "wb") as f:
            f.write(name.encode())
    server.cert = ca.cert
    return server.start()


@pytest.fixture(scope="module")
def pyftpd(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-pyftpd-") as d:
        server = start(ca, d)
        yield server
        server.stop()
        assert not server.errors()


def tls(server):
    return ["--ssl-reqd", "--cacert", server.cert]


def sessions(server):
    with open(server.log_path, errors="replace") as f:
        return len(re.findall(r"FTP session opened", f.read()))


MODES = pytest.mark.parametrize("mode", [[], ["--disable-epsv"], ["-P", "-"]],
                                ids=["epsv", "pasv", "eprt"])


@MODES
def test_download_and_upload(pyftpd, mode):
    r = vorn("-sS", *tls(pyftpd), *mode, pyftpd.url("/data.bin"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == DATA
    name = "up-" + "-".join(m.strip("-") for m in mode) + ".bin"
    r = vorn("-sS", *tls(pyftpd), *mode, "-T", "-", pyftpd.url("/" + name), input=DATA)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(pyftpd.root, name), "rb") as f:
        assert f.read() == DATA


@MODES
def test_listings(pyftpd, mode):
    r = vorn("-sS", *tls(pyftpd), *mode, pyftpd.url("/"))
    assert r.returncode == 0, r.stderr
    assert re.search(rb" 300000 .* data\.bin\r\n", r.stdout), r.stdout
    r = vorn("-sS", *tls(pyftpd), *mode, "-l", pyftpd.url("/"))
    assert r.returncode == 0, r.stderr
    assert {b"data.bin", b"one.txt", b"two.txt"} <= set(r.stdout.split())


@MODES
def test_transfers_share_one_control_connection(pyftpd, mode):
    before = sessions(pyftpd)
    r = vorn("-sS", *tls(pyftpd), *mode, pyftpd.url("/one.txt"), pyftpd.url("/data.bin"),
             pyftpd.url("/two.txt"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"one.txt" + DATA + b"two.txt"
    assert sessions(pyftpd) == before + 1


def test_failed_data_connection_then_the_next_transfer(ca, tmp_path):
    """The first transfer trusts a PASV address nothing listens on; its
    failure is named, and the next one (EPSV, no address) still works."""
    server = start(ca, str(tmp_path), masquerade="127.0.0.2")
    try:
        r = vorn("-sS", *tls(server), "--disable-epsv", "--no-ftp-skip-pasv-ip",
                 server.url("/one.txt"), "--next", *tls(server), server.url("/two.txt"))
    finally:
        server.stop()
    assert r.stdout == b"two.txt", r.stderr
    assert b"(7) Failed to connect to 127.0.0.2 port " in r.stderr, r.stderr
    assert not server.errors()
