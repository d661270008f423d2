"""FTP and FTPS end to end against vsftpd: passive and active data
connections, anonymous and local logins, uploads, appends and resumes in
both directions, listings, directory creation, quote commands, explicit
FTPS with TLS session reuse on the data connection, implicit FTPS, and
wildcard transfers through the public interface (drv_wildcard)."""
import hashlib
import os
import subprocess
import tempfile

import pytest

from ftp_servers import TEST_PASSWORD, TEST_USER, Vsftpd
from servers import binary

BIG = os.urandom(300000) + b"\r\n.\r\n" + os.urandom(1000)


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def base():
    with tempfile.TemporaryDirectory(prefix="vorn-ftp-") as d:
        os.chmod(d, 0o755)
        yield d


@pytest.fixture(scope="module")
def cert(ca):
    """The server's certificate and key files; clients trust ca.cert."""
    return ca.server.cert, ca.server.key


def populate(server):
    with open(os.path.join(server.pub, "big.bin"), "wb") as f:
        f.write(BIG)
    with open(os.path.join(server.local, "mine.bin"), "wb") as f:
        f.write(BIG[:5000])
    if server.has_user:
        os.chown(os.path.join(server.local, "mine.bin"), *owner(TEST_USER))
    wild = os.path.join(server.pub, "wild")
    os.makedirs(os.path.join(wild, "sub.txt"), exist_ok=True)  # a directory that matches
    for name in ("alpha.txt", "beta.txt", "cat.log", "delta.txt", "report%20v2.txt", "zz.bin"):
        with open(os.path.join(wild, name), "wb") as f:
            f.write(f"content of {name}\n".encode())
    for root, dirs, files in os.walk(server.anon):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o755 if n in dirs else 0o644)


def owner(name):
    import pwd
    p = pwd.getpwnam(name)
    return p.pw_uid, p.pw_gid


@pytest.fixture(scope="module")
def ftpd(base, cert):
    """Plain FTP and explicit FTPS on one port, TLS session reuse not demanded."""
    server = Vsftpd(os.path.join(base, "plain"), tls=cert)
    populate(server)
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def ftpd_reuse(base, cert):
    """Explicit FTPS that demands the control connection's TLS session on
    every data connection."""
    server = Vsftpd(os.path.join(base, "reuse"), tls=cert, reuse=True)
    populate(server)
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def ftpd_implicit(base, cert):
    server = Vsftpd(os.path.join(base, "implicit"), tls=cert, implicit=True, reuse=True)
    populate(server)
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def ftpd_no_tls(base):
    server = Vsftpd(os.path.join(base, "notls"))
    populate(server)
    server.start()
    yield server
    server.stop()


MODES = {
    "epsv": [],
    "pasv": ["--disable-epsv"],
    "eprt": ["-P", "-"],
    "port": ["-P", "-", "--disable-eprt"],
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("login", ["anonymous", "local"])
def test_download_is_byte_exact(ftpd, mode, login):
    if login == "local":
        if not ftpd.has_user:
            pytest.skip("the local test user cannot be made here")
        url, want = ftpd.url("/mine.bin", user=f"{TEST_USER}:{TEST_PASSWORD}"), BIG[:5000]
    else:
        url, want = ftpd.url("/pub/big.bin"), BIG
    r = vorn("-s", "-S", *MODES[mode], url)
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(want)


@pytest.mark.parametrize("mode", ["epsv", "port"])
def test_upload_append_and_resume(ftpd, base, mode):
    src = os.path.join(base, f"up-{mode}.bin")
    with open(src, "wb") as f:
        f.write(BIG)
    target = ftpd.url(f"/incoming/up-{mode}.bin")
    stored = os.path.join(ftpd.incoming, f"up-{mode}.bin")
    r = vorn("-sS", *MODES[mode], "-T", src, target)
    assert r.returncode == 0, r.stderr
    assert sha(open(stored, "rb").read()) == sha(BIG)

    r = vorn("-sS", *MODES[mode], "-a", "-T", src, target)
    assert r.returncode == 0, r.stderr
    assert sha(open(stored, "rb").read()) == sha(BIG + BIG)

    # A resumed upload sends only what the server lacks.
    with open(stored, "wb") as f:
        f.write(BIG[:123457])
    r = vorn("-sS", *MODES[mode], "-C", "-", "-T", src, target)
    assert r.returncode == 0, r.stderr
    assert sha(open(stored, "rb").read()) == sha(BIG)


def test_resumed_upload_of_a_complete_file_sends_nothing(ftpd, base):
    src = os.path.join(base, "complete.bin")
    with open(src, "wb") as f:
        f.write(BIG[:4000])
    target = ftpd.url("/incoming/complete.bin")
    assert vorn("-sS", "-T", src, target).returncode == 0
    r = vorn("-sSv", "-C", "-", "-T", src, target)
    assert r.returncode == 0, r.stderr
    assert b"> STOR" not in r.stderr and b"> APPE" not in r.stderr


def test_resumed_upload_without_seeking_skips_by_reading(ftpd):
    """Standard input cannot seek: the bytes already sent are read past,
    never sent again from the start."""
    stored = os.path.join(ftpd.incoming, "stdin.bin")
    with open(stored, "wb") as f:
        f.write(BIG[:70000])
    os.chown(stored, *owner("ftp"))
    r = subprocess.run([binary("vorn"), "-sS", "-C", "70000", "-T", "-",
                        ftpd.url("/incoming/stdin.bin")], input=BIG, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert sha(open(stored, "rb").read()) == sha(BIG)


@pytest.mark.parametrize("mode", ["epsv", "eprt"])
def test_resumed_download(ftpd, base, mode):
    out = os.path.join(base, f"part-{mode}.bin")
    with open(out, "wb") as f:
        f.write(BIG[:99999])
    r = vorn("-sS", *MODES[mode], "-C", "-", "-o", out, ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert sha(open(out, "rb").read()) == sha(BIG)


def test_range_download(ftpd):
    # The server would send to the end: the rest is stopped with ABOR.
    r = vorn("-sSv", "-r", "1000-1999", ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == BIG[1000:2000]
    assert b"> REST 1000" in r.stderr and b"> ABOR" in r.stderr
    r = vorn("-sSv", "-r", "-100", ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == BIG[-100:]
    assert f"> REST {len(BIG) - 100}".encode() in r.stderr
    r = vorn("-sS", "-r", "-100", ftpd.url("/pub/wild/alpha.txt"))  # 21 bytes
    assert r.returncode == 36, r.stderr


def test_listings(ftpd):
    r = vorn("-sS", ftpd.url("/pub/"))
    assert r.returncode == 0, r.stderr
    assert b"-rw-r--r--" in r.stdout and b" big.bin\r\n" in r.stdout
    r = vorn("-sS", "-l", ftpd.url("/pub/wild/"))
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.split()) == sorted(
        [b"alpha.txt", b"beta.txt", b"cat.log", b"delta.txt", b"report%20v2.txt", b"sub.txt",
         b"zz.bin"])


def test_head_gives_size_and_time(ftpd):
    r = vorn("-sS", "-I", ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert f"Content-Length: {len(BIG)}\r\n".encode() in r.stdout
    assert b"Last-Modified: " in r.stdout and b"Accept-ranges: bytes\r\n" in r.stdout


def test_ascii_mode(ftpd, base):
    src = os.path.join(base, "lines.txt")
    with open(src, "wb") as f:
        f.write(b"one\ntwo\n")
    r = vorn("-sSv", "-B", "-T", src, ftpd.url("/incoming/lines.txt"))
    assert r.returncode == 0, r.stderr
    assert b"> TYPE A" in r.stderr
    # vsftpd stores ASCII uploads as they come: the line ends were converted here.
    assert open(os.path.join(ftpd.incoming, "lines.txt"), "rb").read() == b"one\r\ntwo\r\n"
    r = vorn("-sSv", ftpd.url("/incoming/lines.txt;type=a"))
    assert r.returncode == 0, r.stderr
    assert b"> TYPE A" in r.stderr and b"> SIZE" not in r.stderr


def test_create_dirs(ftpd, base):
    src = os.path.join(base, "small.txt")
    with open(src, "wb") as f:
        f.write(b"small\n")
    r = vorn("-sS", "-T", src, ftpd.url("/incoming/n1/n2/small.txt"))
    assert r.returncode == 9, r.stderr  # the directory is not there
    r = vorn("-sS", "--ftp-create-dirs", "-T", src, ftpd.url("/incoming/n1/n2/small.txt"))
    assert r.returncode == 0, r.stderr
    assert open(os.path.join(ftpd.incoming, "n1", "n2", "small.txt"), "rb").read() == b"small\n"


def test_quote_commands(ftpd):
    r = vorn("-sS", "-Q", "MKD /incoming/quoted", "-Q", "*DELE /incoming/not-there",
             "-Q", "-RNFR /incoming/quoted", "-Q", "-RNTO /incoming/renamed",
             ftpd.url("/pub/wild/alpha.txt"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"content of alpha.txt\n"
    assert os.path.isdir(os.path.join(ftpd.incoming, "renamed"))
    # "+" runs just before the transfer command, after TYPE.
    r = vorn("-sSv", "-Q", "+NOOP", ftpd.url("/pub/wild/alpha.txt"))
    assert r.returncode == 0, r.stderr
    sent = [l for l in r.stderr.decode().splitlines() if l.startswith("> ")]
    assert sent.index("> NOOP") == sent.index("> TYPE I") + 1
    assert sent.index("> NOOP") < sent.index("> RETR alpha.txt")
    # Without the '*' a refused command ends the transfer.
    r = vorn("-sS", "-Q", "DELE /incoming/not-there", ftpd.url("/pub/wild/alpha.txt"))
    assert r.returncode == 21, r.stderr
    assert b"QUOT command failed with 550" in r.stderr


def test_connection_is_reused_and_the_walk_skipped(ftpd):
    r = vorn("-sSv", ftpd.url("/pub/wild/alpha.txt"), ftpd.url("/pub/wild/beta.txt"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"content of alpha.txt\ncontent of beta.txt\n"
    assert r.stderr.count(b"> USER ") == 1
    assert r.stderr.count(b"> CWD ") == 2  # pub and wild, once


def test_url_glob_fetches_each_file_over_one_control_connection(ftpd, workdir):
    folder = os.path.join(ftpd.pub, "glob")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    want = {"one": os.urandom(70000) + b"\r\n", "two": b"two\r\n\0\xff" * 100}
    for name, data in want.items():
        with open(os.path.join(folder, name + ".txt"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(folder, name + ".txt"), 0o644)
    log_start = os.path.getsize(ftpd.protocol_log)
    r = subprocess.run([binary("vorn"), "-sS", ftpd.url("/pub/glob/{one,two}.txt"), "-o",
                        "out_#1.txt"], capture_output=True, timeout=60, cwd=workdir)
    assert r.returncode == 0, r.stderr
    for name, data in want.items():
        with open(os.path.join(workdir, f"out_{name}.txt"), "rb") as f:
            assert f.read() == data, name
    with open(ftpd.protocol_log, "rb") as f:
        f.seek(log_start)
        log = f.read()
    # One login: the second file came over the same control connection
    # (connections are not counted, as the fixture's readiness probe may
    # log its own late).
    assert log.count(b'", "USER ') == 1, log
    assert log.count(b"OK DOWNLOAD") == 2, log


def test_missing_file_and_bad_login(ftpd):
    assert vorn("-sS", ftpd.url("/pub/none.bin")).returncode == 78
    if ftpd.has_user:
        r = vorn("-sS", ftpd.url("/mine.bin", user=f"{TEST_USER}:wrong"))
        assert r.returncode == 67, r.stderr


def test_password_is_masked_in_the_trace(ftpd):
    if not ftpd.has_user:
        pytest.skip("the local test user cannot be made here")
    r = vorn("-sSv", ftpd.url("/mine.bin", user=f"{TEST_USER}:{TEST_PASSWORD}"))
    assert r.returncode == 0, r.stderr
    assert TEST_PASSWORD.encode() not in r.stderr
    assert b"> PASS " in r.stderr


@pytest.mark.parametrize("since, fetched", [("1 Jan 2099 00:00:00 GMT", False),
                                            ("1 Jan 2000 00:00:00 GMT", True)])
def test_time_condition(ftpd, since, fetched):
    r = vorn("-sS", "-z", since, ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (BIG if fetched else b"")


@pytest.mark.parametrize("mode", ["epsv", "eprt"])
def test_explicit_ftps_reuses_the_tls_session(ftpd_reuse, ca, base, mode):
    """The server refuses a data connection that does not resume the
    control connection's TLS session."""
    r = vorn("-sS", "--ssl-reqd", "--cacert", ca.cert, *MODES[mode], ftpd_reuse.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(BIG)
    src = os.path.join(base, f"tls-up-{mode}.bin")
    with open(src, "wb") as f:
        f.write(BIG)
    r = vorn("-sS", "--ssl-reqd", "--cacert", ca.cert, *MODES[mode], "-T", src,
             ftpd_reuse.url(f"/incoming/tls-{mode}.bin"))
    assert r.returncode == 0, r.stderr
    assert sha(open(os.path.join(ftpd_reuse.incoming, f"tls-{mode}.bin"), "rb").read()) == sha(BIG)


def test_tls_for_the_control_connection_only(ftpd, ca):
    r = vorn("-sSv", "--ftp-ssl-control", "--cacert", ca.cert, ftpd.url("/pub/big.bin"))
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(BIG)
    assert b"> PROT C" in r.stderr


def test_explicit_ftps_checks_the_certificate(ftpd):
    r = vorn("-sS", "--ssl-reqd", ftpd.url("/pub/big.bin"))
    assert r.returncode == 60, r.stderr


@pytest.mark.parametrize("mode", ["epsv", "port"])
def test_implicit_ftps(ftpd_implicit, ca, mode):
    r = vorn("-sS", "--cacert", ca.cert, *MODES[mode], ftpd_implicit.url("/pub/big.bin", "ftps"))
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(BIG)


def test_ssl_reqd_against_a_server_without_tls(ftpd_no_tls):
    r = vorn("-sS", "--ssl-reqd", ftpd_no_tls.url("/pub/big.bin"))
    assert r.returncode == 64, r.stderr
    # Asked for, not required: it goes on in the clear.
    r = vorn("-sS", "--ssl", ftpd_no_tls.url("/pub/wild/alpha.txt"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"content of alpha.txt\n"


# ---- Wildcards through the public interface ----

def wildcard(url, outdir, *extra):
    r = subprocess.run([binary("drv_wildcard"), *extra, url, outdir], capture_output=True,
                       timeout=60)
    return r.returncode, r.stdout.decode(errors="replace")


@pytest.mark.parametrize("pattern, fetched", [
    ("*.txt", ["alpha.txt", "beta.txt", "delta.txt", "report%20v2.txt"]),
    ("[a-c]*", ["alpha.txt", "beta.txt", "cat.log"]),
    # '%' in a listed name is its own byte, not an escape.
    ("report*", ["report%20v2.txt"]),
])
def test_wildcard_fetches_the_matching_files(ftpd, pattern, fetched):
    with tempfile.TemporaryDirectory() as out:
        rc, text = wildcard(ftpd.url("/pub/wild/" + pattern), out)
        assert rc == 0, text
        assert sorted(os.listdir(out)) == fetched
        for name in fetched:
            assert open(os.path.join(out, name), "rb").read() == f"content of {name}\n".encode()
        if pattern == "*.txt":
            # The matching directory is offered to chunk-begin and passed over.
            assert "begin sub.txt type=1" in text


def test_wildcard_again_on_the_same_handle(ftpd):
    """A second perform of a finished chain lists and fetches anew."""
    with tempfile.TemporaryDirectory() as out:
        rc, text = wildcard(ftpd.url("/pub/wild/[ab]*"), out, "--again")
        assert rc == 0, text
        assert text.count("result=0") == 2
        assert text.count("begin alpha.txt") == 2 and text.count("begin beta.txt") == 2


def test_wildcard_skip_and_no_match(ftpd):
    with tempfile.TemporaryDirectory() as out:
        rc, text = wildcard(ftpd.url("/pub/wild/*.txt"), out, "--skip", "beta.txt")
        assert rc == 0, text
        assert "beta.txt" not in os.listdir(out)
        assert text.count("begin ") == text.count("end\n")  # chunk-end follows every begin
        rc, text = wildcard(ftpd.url("/pub/wild/*.none"), out)
        assert "result=78" in text
