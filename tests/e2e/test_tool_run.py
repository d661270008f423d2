"""The vorn program's runs: several URLs one after another, exit codes,
retries, parallel runs and their limit, the ETag options, and messages next
to the progress meter, against nginx and the scripted server."""
import os
import pty
import re
import subprocess
import threading
import time

import pytest

from servers import binary, free_port


def vorn(*args, timeout=60, **kw):
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True,
                          timeout=timeout, **kw)


def http_response(status=200, reason="OK", body=b"", headers=()):
    head = [f"HTTP/1.1 {status} {reason}", f"Content-Length: {len(body)}",
            "Connection: close", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class Concurrency:
    """Counts requests in flight in a scripted server and the most at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = 0
        self.most = 0
        self.served = 0

    def enter(self):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)

    def leave(self):
        with self.lock:
            self.now -= 1
            self.served += 1


def slow_handler(counter, delay, body=b"slow\n"):
    def handler(conn, index):
        conn.recv_request()
        counter.enter()
        time.sleep(delay)
        counter.leave()
        conn.send(http_response(body=body))
    return handler


# ------------------------------------------------------------- serial runs

def test_several_urls_run_one_after_another(nginx):
    out = vorn("-s", nginx.url("/hello.txt"), nginx.url("/data.bin"), nginx.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"Hello, vorn!\n" + bytes(range(256)) * 40 + b"Hello, vorn!\n"


def test_fail_gives_22(nginx):
    out = vorn("-sS", "--fail", nginx.url("/no-such-file"))
    assert out.returncode == 22
    assert out.stdout == b""
    assert b"vorn: (22) " in out.stderr


def test_refused_connection_gives_7():
    port = free_port()  # nothing listens there
    out = vorn("-sS", f"http://127.0.0.1:{port}/")
    assert out.returncode == 7
    assert out.stderr.startswith(b"vorn: (7) "), out.stderr


def test_the_last_transfer_decides_and_every_failure_is_reported(nginx):
    port = free_port()
    urls = [nginx.url("/hello.txt"), f"http://127.0.0.1:{port}/", nginx.url("/hello.txt")]
    out = vorn("-sS", *urls)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"Hello, vorn!\n" * 2
    assert out.stderr.count(b"vorn: (7) ") == 1
    # Two failures in a row: each one gets its message.
    out = vorn("-sS", urls[1], urls[1])
    assert out.returncode == 7
    assert out.stderr.count(b"vorn: (7) ") == 2


def test_fail_early_stops_at_the_first_failure(nginx):
    port = free_port()
    out = vorn("-sS", "--fail-early", f"http://127.0.0.1:{port}/", nginx.url("/hello.txt"))
    assert out.returncode == 7
    assert out.stdout == b""


def test_retry_against_503_warns_and_doubles_the_wait(scripted, workdir):
    server = scripted(lambda conn, i: (conn.recv_request(),
                                       conn.send(http_response(503, "Busy", b"busy\n"))))
    target = os.path.join(workdir, "out")
    started = time.monotonic()
    out = vorn("--no-progress-meter", "--retry", "2", "-o", target, server.url("/"))
    took = time.monotonic() - started
    err = out.stderr.decode()
    # Without --fail the last 503 is the answer: a success.
    assert out.returncode == 0, err
    assert server.connections == 3
    assert "Warning: Problem : HTTP error. Will retry in 1 seconds. 2 retries left." in err
    assert "Warning: Problem : HTTP error. Will retry in 2 seconds. 1 retries left." in err
    assert err.count("Will retry") == 2
    assert took >= 2.5  # waits of one and two seconds
    # Each retry cut the file back: it holds the last answer only.
    with open(target, "rb") as f:
        assert f.read() == b"busy\n"


def test_retry_into_dev_null_goes_on(scripted):
    # Only a regular file is cut back before the next attempt; a device
    # takes the next answer as it comes.
    def handler(conn, index):
        conn.recv_request()
        if index < 2:
            conn.send(http_response(503, "Busy", b"busy\n"))
        else:
            conn.send(http_response(body=b"fine\n"))
    server = scripted(handler)
    out = vorn("--no-progress-meter", "--retry", "2", "--retry-delay", "1", "-o", "/dev/null",
               server.url("/"))
    err = out.stderr.decode()
    assert out.returncode == 0, err
    assert server.connections == 3
    assert err.count("Will retry") == 2
    assert "truncate" not in err


def test_a_retry_after_in_the_past_retries_at_once(scripted):
    def handler(conn, index):
        conn.recv_request()
        if index == 0:
            conn.send(http_response(503, "Busy", b"busy\n",
                                    ["Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"]))
        else:
            conn.send(http_response(body=b"fine\n"))
    server = scripted(handler)
    started = time.monotonic()
    out = vorn("--no-progress-meter", "--retry", "1", server.url("/"), timeout=30)
    took = time.monotonic() - started
    assert out.returncode == 0, out.stderr
    # Standard output cannot be cut back: both answers are there.
    assert out.stdout == b"busy\nfine\n"
    # At once, or after the job's own first delay; never after the date's
    # distance in the past turned around.
    assert (b"Will retry in 0 seconds" in out.stderr or
            b"Will retry in 1 seconds" in out.stderr), out.stderr
    assert took < 5


def test_retry_connrefused_only_when_asked():
    port = free_port()
    out = vorn("--no-progress-meter", "--retry", "1", "--retry-delay", "1",
               f"http://127.0.0.1:{port}/")
    assert out.returncode == 7
    assert b"Will retry" not in out.stderr
    out = vorn("--no-progress-meter", "--retry", "1", "--retry-delay", "1",
               "--retry-connrefused", f"http://127.0.0.1:{port}/")
    assert out.returncode == 7
    assert b"Problem : connection refused. Will retry in 1 seconds. 1 retries left." \
        in out.stderr, out.stderr


def test_a_body_on_the_terminal_does_not_change_the_next_jobs_file(nginx, workdir):
    # The first body goes to a terminal; the second, binary one to a file must
    # not be refused as binary output to the terminal. (Outputs pair with the
    # URLs in order.)
    target = os.path.join(workdir, "f.bin")
    master, slave = pty.openpty()
    try:
        proc = subprocess.run([binary("vorn"), "-q", "-sS", "-o", "-", nginx.url("/hello.txt"),
                               "-o", target, nginx.url("/data.bin")],
                              stdin=subprocess.DEVNULL, stdout=slave,
                              stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0, proc.stderr
    with open(target, "rb") as f:
        assert f.read() == bytes(range(256)) * 40


# ----------------------------------------------------------- parallel runs

def test_parallel_runs_slow_urls_at_once(scripted):
    counter = Concurrency()
    server = scripted(slow_handler(counter, 2.0))
    urls = [server.url(f"/{i}") for i in range(3)]
    started = time.monotonic()
    out = vorn("-s", "-Z", *urls)
    took = time.monotonic() - started
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"slow\n" * 3
    assert counter.most == 3
    assert took < 4.5  # about one delay; one after another would take six seconds


def test_parallel_max_limits_transfers_at_once(scripted):
    counter = Concurrency()
    server = scripted(slow_handler(counter, 1.0))
    urls = [server.url(f"/{i}") for i in range(3)]
    out = vorn("-s", "-Z", "--parallel-max", "2", *urls)
    assert out.returncode == 0, out.stderr
    assert counter.served == 3
    assert counter.most == 2


def test_parallel_failure_sets_the_exit_status(nginx):
    port = free_port()
    out = vorn("-sS", "-Z", nginx.url("/hello.txt"), f"http://127.0.0.1:{port}/",
               nginx.url("/hello.txt"))
    assert out.returncode == 7
    assert out.stdout == b"Hello, vorn!\n" * 2
    assert out.stderr.count(b"vorn: (7) ") == 1


def test_parallel_fail_early_aborts_the_others(scripted):
    def handler(conn, index):
        conn.recv_request()
        time.sleep(5.0)
        try:
            conn.send(http_response(body=b"late\n"))
        except OSError:
            pass  # the client gave up on this one, as it should
    server = scripted(handler)
    port = free_port()
    started = time.monotonic()
    out = vorn("-S", "--no-progress-meter", "-Z", "--fail-early", server.url("/slow"),
               f"http://127.0.0.1:{port}/")
    took = time.monotonic() - started
    err = out.stderr.decode()
    # The status is the real failure, not the abort of the other transfer.
    assert out.returncode == 7, err
    assert "vorn: (42) Transfer aborted due to critical error in another transfer" in err
    assert took < 4


# ------------------------------------------------------------------- ETags

def test_etag_compare_sends_one_if_none_match_per_job(scripted, workdir):
    tags = os.path.join(workdir, "tags")
    with open(tags, "w") as f:
        f.write('"v1"\n')
    server = scripted(lambda conn, i: (conn.recv_request(), conn.send(http_response(body=b"x"))))
    out = vorn("-s", "--etag-compare", tags, server.url("/a"), server.url("/b"),
               server.url("/c"))
    assert out.returncode == 0, out.stderr
    heads = [server.received[i] for i in sorted(server.received)]
    assert len(heads) == 3
    for head in heads:
        assert head.lower().count(b"if-none-match:") == 1, head
        assert b'If-None-Match: "v1"\r\n' in head


def test_etag_save_to_an_unopenable_file_fails(scripted, workdir):
    server = scripted(lambda conn, i: (conn.recv_request(), conn.send(http_response(body=b"x"))))
    target = os.path.join(workdir, "no", "such", "dir", "etag")
    out = vorn("--etag-save", target, server.url("/"))
    assert out.returncode != 0
    assert b"Failed creating file for saving etags" in out.stderr
    assert out.stdout == b""


def test_etag_save_keeps_the_tag(scripted, workdir):
    target = os.path.join(workdir, "etag")
    server = scripted(lambda conn, i: (conn.recv_request(), conn.send(
        http_response(body=b"x", headers=['ETag:  "abc" \t']))))
    out = vorn("-s", "--etag-save", target, server.url("/"))
    assert out.returncode == 0, out.stderr
    with open(target, "rb") as f:
        assert f.read() == b'"abc"\n'


# ---------------------------------------------------------------- messages

@pytest.mark.parametrize("where", ["stderr", "stdout"])
def test_a_message_after_an_open_meter_line_starts_a_line(scripted, where):
    body = b"m" * 300000
    server = scripted(lambda conn, i: (conn.recv_request(), conn.send(http_response(body=body))))
    extra = ["--stderr", "-"] if where == "stdout" else []
    out = vorn(*extra, "--output-dir", "/nonexistent", "-O", server.url("/f.bin"))
    assert out.returncode == 23
    text = out.stdout if where == "stdout" else out.stderr
    assert b"\r  0 " in text, text  # the meter drew a line before the message
    for message in (b"Warning: Failed to open the file /nonexistent/f.bin", b"vorn: (23) "):
        assert re.search(b"(^|\n)" + re.escape(message), text), text


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_ipv6_only_says_this_build_speaks_ipv4(scripted, host):
    server = scripted(lambda conn, i: (conn.recv_request(), conn.send(http_response())))
    out = vorn("-sS", "-6", server.url("/", host=host))
    assert out.returncode == 6, out.stderr
    assert out.stderr == (b"vorn: (6) IPv6 was asked for, but this build resolves and "
                          b"connects over IPv4 only\n")
    assert not server.received
