"""file:// URLs through the vorn program, on files in a temporary folder:
downloads whole and in part, resumes, uploads, directories, files that
cannot be opened, a FIFO, time conditions, and an HTTP redirect to a file
URL that must not be followed."""
import os
import pwd
import subprocess
import threading

import pytest

from servers import binary

OK = 0
UNSUPPORTED_PROTOCOL = 1
BAD_RESUME_OFFSET = 36
FILE_READ_FAILED = 37


def vorn(*args, timeout=60, **kw):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout, **kw)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def url(path):
    return "file://" + path


DATA = bytes(range(256)) * 4  # 1024 bytes, every byte value


def test_whole_file_is_byte_exact(workdir):
    src = put(os.path.join(workdir, "all bytes.bin"), DATA)
    out = vorn(url(src.replace(" ", "%20")))
    assert out.returncode == OK, out.stderr
    assert out.stdout == DATA


@pytest.mark.parametrize("args,want", [
    (["-r", "10-19"], DATA[10:20]),
    (["-r", "-100"], DATA[-100:]),       # the last bytes
    (["-r", "1000-"], DATA[1000:]),
    (["-C", "1000"], DATA[1000:]),
    (["-C", "1024"], b""),               # resuming at the end delivers nothing
], ids=["range", "suffix", "open-range", "resume", "resume-at-end"])
def test_parts_of_a_file(workdir, args, want):
    src = put(os.path.join(workdir, "data.bin"), DATA)
    out = vorn(*args, url(src))
    assert out.returncode == OK, out.stderr
    assert out.stdout == want


def test_resume_beyond_the_end_fails(workdir):
    src = put(os.path.join(workdir, "data.bin"), DATA)
    out = vorn("-C", "2000", url(src))
    assert out.returncode == BAD_RESUME_OFFSET
    assert b"failed to resume file:// transfer" in out.stderr
    assert out.stdout == b""


def test_head_shows_size_and_time(workdir):
    src = put(os.path.join(workdir, "data.bin"), DATA)
    os.utime(src, (1700000000, 1700000000))
    out = vorn("-I", url(src))
    assert out.returncode == OK, out.stderr
    assert out.stdout == (b"Content-Length: 1024\r\nAccept-ranges: bytes\r\n"
                          b"Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n")


@pytest.mark.parametrize("cond,delivered", [("-z", False), ("-z-", True)])
def test_time_condition(workdir, cond, delivered):
    src = put(os.path.join(workdir, "data.bin"), DATA)
    os.utime(src, (1700000000, 1700000000))
    # Modified before 2024: "-z" (newer than) excludes it, "-z-" (older) keeps it.
    out = vorn(cond, "Mon, 01 Jan 2024 00:00:00 GMT", url(src))
    assert out.returncode == OK, out.stderr
    assert out.stdout == (DATA if delivered else b"")


def test_directory_gives_no_body(workdir):
    os.mkdir(os.path.join(workdir, "sub"))
    out = vorn("-i", url(os.path.join(workdir, "sub") + "/"))
    assert out.returncode == OK, out.stderr
    assert out.stdout.startswith(b"Last-Modified: ") and out.stdout.endswith(b"GMT\r\n\r\n")


def test_missing_file(workdir):
    out = vorn(url(os.path.join(workdir, "nope.txt")))
    assert out.returncode == FILE_READ_FAILED
    assert b"Couldn't open file " in out.stderr


def test_file_without_read_permission(workdir):
    locked = put(os.path.join(workdir, "locked.txt"), b"secret\n")
    readable = put(os.path.join(workdir, "open.txt"), b"public\n")
    os.chmod(locked, 0o000)
    os.chmod(readable, 0o644)
    os.chmod(workdir, 0o755)
    run_as = {}
    if os.geteuid() == 0:
        # root reads everything: the check only means something for another user.
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("running as root and there is no user 'nobody' to drop to")
        run_as = {"user": "nobody"}
    control = vorn(url(readable), **run_as)
    if control.returncode != OK:
        pytest.skip(f"the unprivileged user cannot run vorn here: {control.stderr!r}")
    assert control.stdout == b"public\n"
    out = vorn(url(locked), **run_as)
    assert out.returncode == FILE_READ_FAILED
    assert out.stdout == b""


def test_fifo_is_read_to_its_end(workdir):
    fifo = os.path.join(workdir, "pipe")
    os.mkfifo(fifo)
    payload = b"through a pipe\n" * 5000

    def writer():
        with open(fifo, "wb") as f:
            f.write(payload)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    out = vorn("-i", url(fifo), timeout=30)
    t.join(timeout=10)
    assert out.returncode == OK, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert body == payload
    assert b"Content-Length" not in head  # a FIFO's size says nothing


def test_upload_creates_and_replaces(workdir):
    src = put(os.path.join(workdir, "src.bin"), DATA)
    dst = put(os.path.join(workdir, "dst.bin"), b"old content that is longer than nothing" * 100)
    out = vorn("-T", src, url(dst))
    assert out.returncode == OK, out.stderr
    assert open(dst, "rb").read() == DATA
    # A URL that ends in '/' gets the upload's own file name.
    os.mkdir(os.path.join(workdir, "into"))
    out = vorn("-T", src, url(os.path.join(workdir, "into") + "/"))
    assert out.returncode == OK, out.stderr
    assert open(os.path.join(workdir, "into", "src.bin"), "rb").read() == DATA


def test_upload_from_standard_input_with_file_mode(workdir):
    dst = os.path.join(workdir, "made.txt")
    out = vorn("-T", "-", "--create-file-mode", "0640", url(dst), input=b"typed in\n")
    assert out.returncode == OK, out.stderr
    assert open(dst, "rb").read() == b"typed in\n"
    assert os.stat(dst).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("resume,want", [
    # "-C -": the file's size is skipped in the upload data, the rest appended.
    ("-", DATA[:300] + DATA[300:]),
    ("5", DATA[:300] + DATA[5:]),
], ids=["from-file-size", "from-offset"])
def test_upload_resume_appends(workdir, resume, want):
    src = put(os.path.join(workdir, "src.bin"), DATA)
    dst = put(os.path.join(workdir, "dst.bin"), DATA[:300])
    out = vorn("-C", resume, "-T", src, url(dst))
    assert out.returncode == OK, out.stderr
    assert open(dst, "rb").read() == want


def test_upload_into_a_missing_folder(workdir):
    src = put(os.path.join(workdir, "src.bin"), DATA)
    target = os.path.join(workdir, "no", "such", "dst.bin")
    out = vorn("-T", src, url(target))
    assert out.returncode == 23  # write error
    assert f"Can't open {target} for writing".encode() in out.stderr


def test_http_redirect_to_a_file_url_is_not_followed(workdir, scripted):
    secret = put(os.path.join(workdir, "secret.txt"), b"must stay local\n")

    def handler(conn, index):
        conn.recv_request()
        conn.send(f"HTTP/1.1 302 Found\r\nLocation: file://{secret}\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n".encode())

    server = scripted(handler)
    out = vorn("-L", server.url("/go"))
    assert out.returncode == UNSUPPORTED_PROTOCOL
    assert b'Protocol "file" not supported or disabled' in out.stderr
    assert b"must stay local" not in out.stdout
