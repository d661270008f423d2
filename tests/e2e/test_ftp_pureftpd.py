"""FTP against a second real server, pure-ftpd (run from its unpacked
package): a virtual user's downloads and uploads in both data connection
modes, its listings (also through a wildcard transfer), PRET, and explicit
FTPS."""
import hashlib
import os
import subprocess
import tempfile

import pytest

from ftp_servers import PureFtpd
from servers import binary

DATA = os.urandom(200000)


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def pure(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-pure-") as d:
        server = PureFtpd(d, ca.server.cert, ca.server.key)
        with open(os.path.join(server.home, "data.bin"), "wb") as f:
            f.write(DATA)
        for name in ("one.txt", "two.txt", "three.log"):
            with open(os.path.join(server.home, name), "wb") as f:
                f.write(name.encode())
        for name in os.listdir(server.home):
            os.chown(os.path.join(server.home, name), *owner("ftp"))
        server.start()
        server.cert = ca.cert
        yield server
        server.stop()


def owner(name):
    import pwd
    p = pwd.getpwnam(name)
    return p.pw_uid, p.pw_gid


@pytest.mark.parametrize("mode", [[], ["--disable-epsv"], ["-P", "-"], ["--ftp-pret"]],
                         ids=["epsv", "pasv", "eprt", "pret"])
def test_download_and_upload(pure, mode):
    r = vorn("-sS", *mode, pure.url("/data.bin"))
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(DATA).digest()
    name = "up-" + "-".join(m.strip("-") for m in mode) + ".bin"
    r = subprocess.run([binary("vorn"), "-sS", *mode, "-T", "-", pure.url("/" + name)],
                       input=DATA, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert open(os.path.join(pure.home, name), "rb").read() == DATA


def test_listing_and_names(pure):
    r = vorn("-sS", pure.url("/"))
    assert r.returncode == 0, r.stderr
    assert b" data.bin\r\n" in r.stdout
    r = vorn("-sS", "-l", pure.url("/"))
    assert r.returncode == 0, r.stderr
    assert {b"one.txt", b"two.txt", b"three.log"} <= set(r.stdout.split())


def test_wildcard_over_its_listing(pure):
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([binary("drv_wildcard"), pure.url("/*.txt"), out], capture_output=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert sorted(os.listdir(out)) == ["one.txt", "two.txt"]
        assert open(os.path.join(out, "two.txt"), "rb").read() == b"two.txt"


@pytest.mark.parametrize("mode", [[], ["-P", "-"]], ids=["passive", "active"])
def test_explicit_ftps(pure, mode):
    r = vorn("-sS", "--ssl-reqd", "--cacert", pure.cert, *mode, pure.url("/data.bin"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == DATA
