"""Where vorn puts what it receives: output files and their names (-o, -O,
--output-dir, --create-dirs, -J, --no-clobber), standard output, the binary
guard on a terminal, header dumps, uploads, the trace and the progress bar,
run with the real vorn against nginx and the scripted server."""
import hashlib
import os
import pty
import re
import select
import stat
import subprocess
import time
import uuid

import pytest

from servers import binary, free_port

BIG_SIZE = 64 * 1024 * 1024
DATA = bytes(range(256)) * 40
HELLO = b"Hello, vorn!\n"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VORN_HOME", "XDG_CONFIG_HOME", "COLUMNS", "VTE_VERSION")}
    env.update(extra)
    return env


def vorn(*args, timeout=120, env=None, **kw):
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True, timeout=timeout,
                          env=env or clean_env(), **kw)


def vorn_pty(*args, cwd=None, env=None, stderr_too=False, timeout=120):
    """Runs vorn with standard output on a terminal (and standard error too
    when asked). Returns (status, terminal bytes, standard error bytes)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([binary("vorn"), "-q", *args], stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave if stderr_too else subprocess.PIPE,
                            cwd=cwd, env=env or clean_env())
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other end is gone
                break
            if not chunk:
                break
            seen += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    err = proc.stderr.read() if proc.stderr else b""
    proc.wait(timeout=10)
    return proc.returncode, seen, err


def response(body=b"", status="200 OK", headers=()):
    head = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", "Connection: close",
            *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def serve(scripted, body=b"", status="200 OK", headers=()):
    def handler(conn, index):
        conn.recv_request()
        conn.send(response(body, status, headers))
    return scripted(handler)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def big(nginx):
    """A 64 MiB file on nginx and its digest."""
    path = os.path.join(nginx.www, "big64.bin")
    block = hashlib.sha256(b"vorn").digest() * 2048  # 64 KiB
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(BIG_SIZE // len(block)):
            piece = bytes([i & 0xff]) + block[1:]
            f.write(piece)
            digest.update(piece)
    return nginx.url("/big64.bin"), digest.hexdigest()


# ------------------------------------------------------------ output files

def test_output_file(nginx, workdir):
    target = os.path.join(workdir, "out.txt")
    out = vorn("-s", "-o", target, nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    assert read(target) == HELLO


def test_remote_name_and_output_dir(nginx, workdir):
    out = vorn("-s", "-O", nginx.url("/hello.txt"), cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(workdir, "hello.txt")) == HELLO

    os.mkdir(os.path.join(workdir, "d"))
    out = vorn("-s", "--output-dir", "d", "-O", nginx.url("/data.bin"), cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(workdir, "d", "data.bin")) == DATA


def test_create_dirs_makes_the_path_with_mode_0750(nginx, workdir):
    target = os.path.join(workdir, "a", "b", "c.txt")
    out = vorn("-s", "--create-dirs", "-o", target, nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    assert read(target) == HELLO
    mask = os.umask(0)
    os.umask(mask)
    for d in ("a", os.path.join("a", "b")):
        mode = stat.S_IMODE(os.stat(os.path.join(workdir, d)).st_mode)
        assert mode == 0o750 & ~mask, (d, oct(mode))

    out = vorn("-s", "--create-dirs", "--output-dir", "x/y", "-O", nginx.url("/hello.txt"),
               cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(workdir, "x", "y", "hello.txt")) == HELLO


def test_without_create_dirs_a_missing_directory_fails(nginx, workdir):
    out = vorn("-o", os.path.join(workdir, "nope", "f"), nginx.url("/hello.txt"))
    assert out.returncode == 23
    assert b"Failed to open the file" in out.stderr, out.stderr


def test_a_failed_transfer_leaves_no_empty_file(nginx, workdir):
    target = os.path.join(workdir, "never")
    out = vorn("-s", "--fail", "-o", target, nginx.url("/missing"))
    assert out.returncode == 22
    assert not os.path.exists(target)
    port = free_port()
    out = vorn("-s", "-o", target, f"http://127.0.0.1:{port}/x")
    assert out.returncode == 7
    assert not os.path.exists(target)


def test_an_empty_body_still_makes_its_file(scripted, workdir):
    server = serve(scripted, b"")
    target = os.path.join(workdir, "empty")
    out = vorn("-s", "-o", target, server.url("/e"))
    assert out.returncode == 0, out.stderr
    assert read(target) == b""


def test_no_clobber_numbers_the_name(nginx, workdir):
    target = os.path.join(workdir, "hello.txt")
    with open(target, "wb") as f:
        f.write(b"old")
    for want in ("hello.txt.1", "hello.txt.2"):
        out = vorn("-s", "--no-clobber", "-o", target, nginx.url("/hello.txt"))
        assert out.returncode == 0, out.stderr
        assert read(os.path.join(workdir, want)) == HELLO
    assert read(target) == b"old"


def test_remove_on_error_deletes_a_partial_file(scripted, workdir):
    def handler(conn, index):
        conn.recv_request()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
    server = scripted(handler)
    kept = os.path.join(workdir, "kept")
    out = vorn("-s", "-o", kept, server.url("/p"))
    assert out.returncode == 18
    assert read(kept) == b"x" * 10
    removed = os.path.join(workdir, "removed")
    out = vorn("-s", "--remove-on-error", "-o", removed, server.url("/p"))
    assert out.returncode == 18
    assert not os.path.exists(removed)


PIECES = [40000, 1, 300, 16384, 7, 100000, 15000, 15000, 15000, 2, 131072, 9]


@pytest.mark.parametrize("kind", ["chunked", "length", "cut short"])
@pytest.mark.parametrize("to", ["file", "pipe with the head"])
def test_a_large_body_of_mixed_pieces_reaches_the_file_in_order(scripted, workdir, kind, to):
    # A large body's file gets a larger output buffer, and a pipe gets each
    # piece written straight through after the head stdio holds: pieces of
    # every size must land in order, and what waits in a buffer must land
    # also when the transfer fails.
    pieces = [os.urandom(n) for n in PIECES]
    body = b"".join(pieces)
    if kind == "chunked":
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    else:
        size = len(body) + (1000 if kind == "cut short" else 0)
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size

    def handler(conn, index):
        conn.recv_request()
        conn.send(head)
        if kind == "chunked":
            wire = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"]
        else:
            wire = pieces
        for part in wire:
            conn.send(part)
            time.sleep(0.005)  # every piece its own read
    server = scripted(handler)
    status = 18 if kind == "cut short" else 0
    if to == "file":
        target = os.path.join(workdir, "out.bin")
        out = vorn("-s", "-o", target, server.url("/big"))
        assert out.returncode == status, out.stderr
        assert read(target) == body
    else:
        out = vorn("-s", "-i", server.url("/big"))
        assert out.returncode == status, out.stderr
        assert out.stdout == head + body


def test_a_retry_throws_away_a_large_first_answer(scripted, workdir):
    first, second = os.urandom(300000), os.urandom(200000)

    def handler(conn, index):
        conn.recv_request()
        if index == 0:
            conn.send(response(first, "503 Busy")[:-7])  # the small rest waits in the buffer
            time.sleep(0.05)
            conn.send(first[-7:])
        else:
            conn.send(response(second))
    server = scripted(handler)
    target = os.path.join(workdir, "out.bin")
    out = vorn("-s", "--retry", "1", "--retry-delay", "1", "-o", target, server.url("/r"))
    assert out.returncode == 0, out.stderr
    assert server.connections == 2
    assert read(target) == second


# -------------------------------------------------- Content-Disposition names

HOSTILE = ["../../x", "/etc/x", "..\\..\\x", "a/../../x", "/x", "C:\\x"]


@pytest.mark.parametrize("name", HOSTILE)
def test_remote_header_name_stays_in_the_output_directory(scripted, workdir, name):
    # The name is made unique for the absolute cases, so a fault cannot meet
    # a real file.
    tag = uuid.uuid4().hex[:8]
    name = name.replace("x", f"vorn-{tag}")
    base = f"vorn-{tag}"
    server = serve(scripted, b"payload",
                   headers=[f'Content-Disposition: attachment; filename="{name}"'])
    cwd = os.path.join(workdir, "a", "b")
    os.makedirs(os.path.join(cwd, "out"))
    out = vorn("-s", "-O", "-J", "--output-dir", "out", server.url("/dl/file"), cwd=cwd)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(cwd, "out", base)) == b"payload"
    assert sorted(os.listdir(os.path.join(cwd, "out"))) == [base]
    # Nothing anywhere else: not above the directory, not at the absolute path.
    for above in (cwd, os.path.join(workdir, "a"), workdir):
        assert base not in os.listdir(above), above
    for absolute in (f"/etc/vorn-{tag}", f"/vorn-{tag}"):
        exists = os.path.exists(absolute)
        if exists:
            os.unlink(absolute)
        assert not exists, absolute


def test_remote_header_name_without_output_dir_uses_the_base_name(scripted, workdir):
    server = serve(scripted, b"p",
                   headers=['Content-Disposition: attachment; filename="../sub/report.txt"'])
    out = vorn("-s", "-O", "-J", server.url("/x/y"), cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert os.listdir(workdir) == ["report.txt"]


def test_remote_header_name_never_overwrites(scripted, workdir):
    server = serve(scripted, b"new", headers=["Content-Disposition: attachment; filename=keep"])
    with open(os.path.join(workdir, "keep"), "wb") as f:
        f.write(b"old")
    out = vorn("-O", "-J", server.url("/x"), cwd=workdir)
    assert out.returncode == 23
    assert read(os.path.join(workdir, "keep")) == b"old"


def test_remote_header_name_falls_back_to_the_url_name(scripted, workdir):
    server = serve(scripted, b"body", headers=["Content-Disposition: attachment",
                                               "X-Other: 1"])
    out = vorn("-s", "-O", "-J", server.url("/dir/fromurl.txt"), cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(workdir, "fromurl.txt")) == b"body"

    server = serve(scripted, b"b2", headers=['Content-Disposition: attachment; filename="d/"'])
    out = vorn("-s", "-O", "-J", server.url("/dir/second.txt"), cwd=workdir)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(workdir, "second.txt")) == b"b2"


# --------------------------------------------------------- standard output

def test_standard_output_is_byte_exact_for_64_mib(big):
    url, digest = big
    proc = subprocess.Popen([binary("vorn"), "-q", "-s", url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env())
    h = hashlib.sha256()
    size = 0
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        h.update(chunk)
        size += len(chunk)
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == 0, err
    assert size == BIG_SIZE
    assert h.hexdigest() == digest


# ----------------------------------------------- terminals and per-job flags

WARNING = b"Binary output can mess up your terminal"


def test_binary_to_a_terminal_is_refused_once(nginx):
    status, seen, err = vorn_pty(nginx.url("/data.bin"))
    assert status == 23
    assert WARNING in err, err
    assert b"vorn: (23)" not in err, err  # no second message
    assert b"\x00" not in seen


def test_binary_to_a_terminal_with_output_dash_is_written(nginx):
    status, seen, err = vorn_pty("-s", "-o", "-", nginx.url("/data.bin"))
    assert status == 0, err
    # The terminal turns LF into CR LF on output; the bytes are all there.
    assert seen.replace(b"\r\n", b"\n") == DATA


def test_a_file_job_after_a_terminal_job_is_not_refused(nginx, workdir):
    # The first body goes to the terminal; the second, binary one to a file.
    target = os.path.join(workdir, "f.bin")
    status, seen, err = vorn_pty("-s", nginx.url("/hello.txt"), "-o", "-",
                                 nginx.url("/data.bin"), "-o", target)
    assert status == 0, err
    assert WARNING not in err
    assert b"Hello, vorn!" in seen
    assert read(target) == DATA


def test_url1_to_a_file_url2_to_the_terminal(nginx, workdir):
    # "vorn URL1 -o f.bin URL2": the first URL takes the output name.
    target = os.path.join(workdir, "f.bin")
    status, seen, err = vorn_pty("-s", nginx.url("/data.bin"), "-o", target,
                                 nginx.url("/hello.txt"))
    assert status == 0, err
    assert read(target) == DATA
    assert b"Hello, vorn!" in seen


def test_include_shows_a_relative_location_as_a_link(scripted):
    server = serve(scripted, b"", "302 Found", headers=["Location: /next/page"])
    status, seen, err = vorn_pty("-s", "-i", server.url("/start"))
    assert status == 0, err
    link = f"\x1b]8;;{server.url('/next/page')}\x1b\\/next/page\r\n\x1b]8;;\x1b\\".encode()
    assert b"\x1b[1mLocation\x1b[0m: " + link in seen.replace(b"\r\r\n", b"\r\n"), seen
    status, seen, err = vorn_pty("-s", "-i", server.url("/start"),
                                 env=clean_env(VTE_VERSION="3405"))
    assert status == 0, err
    assert b"\x1b[1mLocation\x1b[0m: /next/page" in seen
    assert b"\x1b]8;;" not in seen


# ------------------------------------------------- header dump and etag save

def test_dump_header_and_etag_save(scripted, workdir):
    server = serve(scripted, b"b", headers=['ETag:  "v1 x" ', "X-A: 1"])
    dump = os.path.join(workdir, "h")
    etag = os.path.join(workdir, "e")
    out = vorn("-s", "-D", dump, "--etag-save", etag, "-o", os.devnull, server.url("/"))
    assert out.returncode == 0, out.stderr
    head = read(dump)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b'ETag:  "v1 x" \r\nX-A: 1\r\n\r\n' in head
    assert read(etag) == b'"v1 x"\n'


# ---------------------------------------------------------------- uploads

def test_upload_from_a_file_and_from_stdin(nginx, workdir):
    src = os.path.join(workdir, "up.bin")
    with open(src, "wb") as f:
        f.write(DATA * 3)
    out = vorn("-s", "-T", src, nginx.url("/dav/"))
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(nginx.www, "dav", "up.bin")) == DATA * 3
    out = vorn("-s", "-T", "-", nginx.url("/dav/stdin.bin"), input=DATA)
    assert out.returncode == 0, out.stderr
    assert read(os.path.join(nginx.www, "dav", "stdin.bin")) == DATA


def test_a_read_error_in_the_upload_is_a_read_error(scripted, workdir):
    # A directory opens but cannot be read: the upload must fail, never end
    # early as if the data were complete.
    def handler(conn, index):
        conn.recv_until(b"\r\n\r\n")
        conn.sock.settimeout(3)
        try:
            while conn._more():
                pass
            conn.send(response(b"stored", "201 Created"))
        except OSError:
            pass  # the client gave up, as it should
    server = scripted(handler)
    out = vorn("-T", workdir, server.url("/up/x"))
    assert out.returncode == 26, (out.returncode, out.stderr)
    assert b"Failed reading the upload data" in out.stderr, out.stderr
    assert b"stored" not in out.stdout


# ------------------------------------------------------------------ trace

def test_trace_ascii_to_stdout_shows_the_header_rows(nginx, workdir):
    out = vorn("--trace-ascii", "-", "-o", os.path.join(workdir, "o"), nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode("latin-1")
    assert re.search(r"^=> Send header, \d+ bytes \(0x[0-9a-f]+\)$", text, re.M), text
    assert re.search(r"^<= Recv header, \d+ bytes \(0x[0-9a-f]+\)$", text, re.M), text
    assert re.search(r"^<= Recv data, 13 bytes \(0xd\)$", text, re.M), text
    assert "0000: GET /hello.txt HTTP/1.1\n" in text
    assert "0000: Hello, vorn!.\n" in text


def test_trace_hex_with_time_and_ids(nginx, workdir):
    trace = os.path.join(workdir, "t")
    out = vorn("--trace", trace, "--trace-time", "--trace-ids", "-o", os.devnull,
               nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    text = read(trace).decode("latin-1")
    stamp = r"\d\d:\d\d:\d\d\.\d{6} \[\d+-(\d+|x)\] "
    assert re.search("^" + stamp + r"<= Recv data, 13 bytes \(0xd\)$", text, re.M), text
    assert re.search(r"^0000: 48 65 6c 6c 6f 2c 20 76 6f 72 6e 21 0a {10}Hello, vorn!.$",
                     text, re.M), text
    # Library messages are Info rows with the same prefix.
    port = free_port()
    out = vorn("--trace", trace, "--trace-time", "--trace-ids", f"http://127.0.0.1:{port}/")
    assert out.returncode == 7
    text = read(trace).decode("latin-1")
    assert re.search("^" + stamp + "== Info: .*Failed to connect", text, re.M), text


def test_verbose_shows_request_and_response_lines(nginx, workdir):
    out = vorn("-v", "-o", os.path.join(workdir, "o"), nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    err = out.stderr.decode("latin-1")
    assert "> GET /hello.txt HTTP/1.1\r\n" in err
    assert re.search(r"^< HTTP/1.1 200 OK\r$", err, re.M), err
    assert "[13 bytes data]" in err


# ------------------------------------------------------------ progress bar

def test_progress_bar_on_a_terminal_ends_at_100(big, workdir):
    url, _ = big
    status, seen, _ = vorn_pty("-#", "-o", os.path.join(workdir, "big"), url, stderr_too=True,
                               env=clean_env(COLUMNS="60"))
    assert status == 0, seen
    text = seen.decode("latin-1")
    frames = [f for f in text.replace("\n", "\r").split("\r") if f.strip()]
    assert frames, text
    assert frames[-1] == "#" * 53 + " 100.0%", frames[-3:]
    assert all(re.fullmatch(r"#* +\d{1,3}\.\d%", f) for f in frames), frames


# ------------------------------------------------ names the system cannot take

@pytest.mark.parametrize("name,path", [
    ("n" * 5000, "/hello.txt"),
    ("#1", "/{" + "n" * 5000 + "}"),  # the glob's value makes it too long
    ("n" * 20000, "/hello.txt"),
], ids=["5000 bytes", "from the glob", "20000 bytes"])
def test_an_output_name_too_long_for_any_file_is_a_write_error(nginx, workdir, name, path):
    out = vorn("-sS", "-o", name, nginx.url(path), cwd=workdir)
    assert out.returncode == 23, out.stderr
    assert b"File name too long" in out.stderr, out.stderr
    assert os.listdir(workdir) == []


def test_a_long_output_path_the_system_takes_is_written(nginx, workdir):
    # Longer than a short-name file system's paths, but nothing to refuse here.
    target = os.path.join(workdir, *["directory"] * 60, "out.txt")
    out = vorn("-sS", "--create-dirs", "-o", target, nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    assert read(target) == HELLO


# ---------------------------------------- outputs that cannot take their data

FULL = "/dev/full"

# Each output the user can name, pointed at a full device: the transfer's
# own products (body, header dump, etag, write-out) fail it with 23 and an
# error naming the file; the run's records (trace, messages) and the state
# saved at the end (cookie jar) only warn.
FULL_CASES = [
    (["-o", FULL], 23, b"vorn: (23) Failed writing body"),
    (["-D", FULL], 23, b"vorn: Failed writing the header dump to /dev/full: No space left"),
    (["--etag-save", FULL], 23, b"vorn: Failed writing the etag to /dev/full: No space left"),
    (["-w", "%output{" + FULL + "}%{http_code}"], 23,
     b"vorn: Failed writing the write-out to /dev/full: No space left"),
    (["-w", "%output{>>" + FULL + "}%{json}"], 23,
     b"vorn: Failed writing the write-out to /dev/full: No space left"),
    (["--trace", FULL], 0, b"Warning: Failed writing the trace to /dev/full: No space left"),
    (["--trace-ascii", FULL], 0,
     b"Warning: Failed writing the trace to /dev/full: No space left"),
    (["--stderr", FULL, "-v"], 0, b"Warning: Failed writing messages to /dev/full"),
    (["-c", FULL], 0, b"Warning: Failed to save cookies to /dev/full"),
]


@pytest.mark.parametrize("args,status,message", FULL_CASES,
                         ids=[" ".join(c[0][:2]) for c in FULL_CASES])
def test_an_output_on_a_full_device_is_reported(scripted, workdir, args, status, message):
    server = serve(scripted, b"body", headers=['ETag: "t1"', "Set-Cookie: a=b"])
    body = [] if args[0] == "-o" else ["-o", os.path.join(workdir, "body")]
    for run in range(2):
        out = vorn(*body, *args, server.url("/x"), timeout=30)
        assert out.returncode == status, out.stderr
        assert message in out.stderr, out.stderr
        assert out.stderr.count(message) == 1, out.stderr
    if status:
        # A failure of the transfer is an error, shown with -sS too.
        out = vorn("-sS", *body, *args, server.url("/x"), timeout=30)
        assert out.returncode == status, out.stderr
        assert message in out.stderr, out.stderr


@pytest.mark.parametrize("args,message", [
    (["-w", "%{http_code}"], b"Failed writing the write-out to standard output"),
    (["-D", "-"], b"Failed writing the header dump to standard output"),
    (["--trace-ascii", "-"], b"Failed writing the trace to standard output"),
], ids=["write-out", "header dump", "trace"])
def test_standard_output_on_a_full_device_is_reported(scripted, workdir, args, message):
    server = serve(scripted, b"body")
    with open(FULL, "wb") as full:
        out = subprocess.run([binary("vorn"), "-q", "-o", os.path.join(workdir, "body"), *args,
                              server.url("/x")], stdout=full, stderr=subprocess.PIPE,
                             timeout=30, env=clean_env())
    assert out.returncode == (0 if args[0] == "--trace-ascii" else 23), out.stderr
    assert message in out.stderr.replace(b"\nvorn: ", b" ").replace(b"\nWarning: ", b" "), \
        out.stderr


# --------------------------------------- state files that never end or grow

# Each state file option with the message of a read stopped at its cap, and
# the exit status: the cookie, HSTS and alt-svc stores go on with what they
# read; credentials or options from a file read only in part are refused.
STATE_FILES = [
    ("--alt-svc", "Warning: Stopped reading the alt-svc file {} after 64 MiB", 0, 64),
    ("--hsts", "Warning: Stopped reading the HSTS file {} after 64 MiB", 0, 64),
    ("-b", "Warning: Stopped reading the cookie file {} after 64 MiB", 0, 64),
    ("--netrc-file", "vorn: (26) Stopped reading the netrc file {} after 4 MiB", 26, 4),
]


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/full"])
@pytest.mark.parametrize("option,message,status,cap", STATE_FILES,
                         ids=[c[0] for c in STATE_FILES])
def test_a_state_file_that_never_ends_is_read_up_to_its_cap(scripted, workdir, device, option,
                                                            message, status, cap):
    server = serve(scripted, b"body")
    out = vorn("-o", os.path.join(workdir, "body"), option, device, server.url("/x"), timeout=30)
    assert out.returncode == status, out.stderr
    assert message.format(device).encode() in out.stderr, out.stderr


@pytest.mark.parametrize("option,message,status,cap", STATE_FILES,
                         ids=[c[0] for c in STATE_FILES])
def test_a_state_file_grown_past_its_cap_is_read_up_to_it(scripted, workdir, option, message,
                                                          status, cap):
    server = serve(scripted, b"body")
    with open(os.path.join(workdir, "grown"), "wb") as f:
        f.truncate(cap * 1024 * 1024 + 1)  # a hole: no disk, no lines
    out = vorn("-o", "body", option, "grown", server.url("/x"), timeout=30, cwd=workdir)
    assert out.returncode == status, out.stderr
    assert message.format("grown").encode() in out.stderr, out.stderr


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/full"])
def test_a_config_file_that_never_ends_stops_the_run(workdir, device):
    out = vorn("-K", device, "http://127.0.0.1:1/", timeout=30)
    assert out.returncode == 26, out.stderr
    assert f"Warning: Stopped reading the config file {device}: line 1 is over 10 MiB".encode() \
        in out.stderr, out.stderr
    assert f"vorn: cannot read config from '{device}'".encode() in out.stderr, out.stderr


def test_a_config_file_past_its_cap_stops_the_run(workdir):
    with open(os.path.join(workdir, "big.cfg"), "wb") as f:
        line = b"#" + b"x" * 1022 + b"\n"
        f.write(line * (17 * 1024))
    out = vorn("-K", "big.cfg", "http://127.0.0.1:1/", timeout=30, cwd=workdir)
    assert out.returncode == 26, out.stderr
    assert b"Warning: Stopped reading the config file big.cfg after 16 MiB" in out.stderr


def test_a_default_config_that_never_ends_only_warns(scripted, workdir):
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    os.symlink("/dev/zero", os.path.join(home, ".vornrc"))
    server = serve(scripted, b"body")
    target = os.path.join(workdir, "body")
    out = subprocess.run([binary("vorn"), "-o", target, server.url("/x")], capture_output=True,
                         timeout=30, env=clean_env(HOME=home))
    assert out.returncode == 0, out.stderr
    assert b"Stopped reading the config file" in out.stderr, out.stderr
    assert read(target) == b"body"


def test_a_nul_byte_in_a_config_line_keeps_the_next_line(scripted, workdir):
    server = serve(scripted, b"body")
    config = os.path.join(workdir, "c.cfg")
    target = os.path.join(workdir, "body")
    with open(config, "wb") as f:
        f.write(b"silent\0 left out\noutput = " + target.encode() + b"\n")
    out = vorn("-K", config, server.url("/x"), timeout=30)
    assert out.returncode == 0, out.stderr
    assert read(target) == b"body"
