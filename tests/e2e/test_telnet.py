"""telnet:// sessions through the vorn program: against inetutils-telnetd
(under socat, with a small session script in place of a login) for the
options that reach the far side and byte-exact data both ways, and against
the scripted server for negotiation edge cases."""
import os
import select
import subprocess
import tempfile
import time

import pytest

from servers import binary
from small_servers import Telnetd

OK = 0
UNKNOWN_OPTION = 48
OPTION_SYNTAX = 49

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE = 0, 1, 3, 24

GREETING_SESSION = """#!/bin/sh
echo "VORN TELNET READY"
echo "TERM=$TERM VORNVAR=$VORNVAR DISPLAY=$DISPLAY"
n=0
while [ $n -lt 20 ] && IFS= read -r line; do
  n=$((n+1))
  echo "got: $line"
  [ "$line" = "quit" ] && exit 0
done
"""

# The terminal in raw mode, so bytes pass the session unchanged both ways.
RAW_SESSION = """#!/bin/sh
stty raw -echo
printf 'READY\\n'
head -c 256 | od -An -tx1 -v | tr -d ' \\n'
printf '\\nBLOB:'
cat BLOBFILE
"""

IDLE_SESSION = """#!/bin/sh
echo "idle start"
sleep 2
echo "idle end"
"""


def vorn_argv(*args):
    return [binary("vorn"), "-q", "-s", "-S", "-N", *args]


@pytest.fixture
def telnetd(workdir):
    servers = []

    def start(script):
        path = os.path.join(workdir, f"session{len(servers)}.sh")
        with open(path, "w") as f:
            f.write(script.replace("BLOBFILE", os.path.join(workdir, "blob.bin")))
        os.chmod(path, 0o755)
        server = Telnetd(workdir, path).start()
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.stop()


def read_until(proc, marker, timeout=10):
    """Reads the program's output until it holds marker; returns it all."""
    got = b""
    deadline = time.monotonic() + timeout
    while marker not in got and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            data = os.read(proc.stdout.fileno(), 65536)
            if not data:
                break
            got += data
    return got


def test_negotiated_options_reach_the_session(telnetd):
    server = telnetd(GREETING_SESSION)
    out = subprocess.run(vorn_argv("-t", "TTYPE=xterm-vorn", "-t", "XDISPLOC=vornhost:0",
                                   "-t", "NEW_ENV=VORNVAR,v42", server.url()),
                         input=b"hello there\nquit\n", capture_output=True, timeout=30)
    assert out.returncode == OK, out.stderr
    assert b"VORN TELNET READY" in out.stdout
    assert b"TERM=xterm-vorn VORNVAR=v42 DISPLAY=vornhost:0" in out.stdout
    assert b"got: hello there" in out.stdout and b"got: quit" in out.stdout


def test_data_both_ways_is_byte_exact(telnetd, workdir):
    every_byte = bytes(range(256))
    with open(os.path.join(workdir, "blob.bin"), "wb") as f:
        f.write(every_byte)
    server = telnetd(RAW_SESSION)
    proc = subprocess.Popen(vorn_argv(server.url()), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Input only once the session reads it raw; the session's output
        # must arrive although the program has no input yet.
        head = read_until(proc, b"READY\n")
        assert head.endswith(b"READY\n"), head
        rest, err = proc.communicate(input=every_byte, timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == OK, err
    assert rest == every_byte.hex().encode() + b"\nBLOB:" + every_byte


@pytest.mark.parametrize("program,input_open", [
    ("vorn", False), ("vorn", True),
    # The library reading standard input itself, without a read callback.
    ("driver", False), ("driver", True),
], ids=["input-ended", "input-idle", "library-input-ended", "library-input-idle"])
def test_idle_session_does_not_spin(telnetd, program, input_open):
    server = telnetd(IDLE_SESSION)
    argv = vorn_argv(server.url()) if program == "vorn" else [binary("drv_telnet_session"),
                                                                server.url()]
    proc = subprocess.Popen(argv,
                            stdin=subprocess.PIPE if input_open else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
        out = proc.stdout.read()
    finally:
        if input_open:
            proc.stdin.close()
        proc.kill()
    # The session ends when the server closes, input or not.
    assert os.waitstatus_to_exitcode(status) == OK, proc.stderr.read()
    assert b"idle start" in out and b"idle end" in out
    # Two seconds of waiting for the server: a loop that spun would use them.
    assert usage.ru_utime + usage.ru_stime < 0.5, usage


def test_negotiation_edge_cases(scripted):
    def handler(conn, index):
        conn.send(bytes([IAC, DO, 200, IAC, WILL, 201]))  # options nobody knows
        # A sub-negotiation split over several reads.
        conn.send_slowly(bytes([IAC, SB, TTYPE, 1, IAC, SE]), step=1, delay=0.02)
        conn.send(b"x\xff\xffy\r\x00z")
        got = b""
        while b"a\xff\xffb" not in got:
            data = conn.sock.recv(65536)
            if not data:
                break
            got += data
        conn.server.received[index] += got

    server = scripted(handler)
    proc = subprocess.Popen(vorn_argv("-t", "TTYPE=vt-test", f"telnet://127.0.0.1:{server.port}"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        shown = read_until(proc, b"z")
        rest, err = proc.communicate(input=b"a\xffb", timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == OK, err
    # IAC IAC is one data byte, CR NUL a bare CR.
    assert shown + rest == b"x\xffy\rz"
    sent = server.received[0]
    assert sent.startswith(bytes([IAC, WONT, 200, IAC, DONT, 201,
                                  IAC, WILL, BINARY, IAC, DO, BINARY, IAC, DO, ECHO,
                                  IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, TTYPE])), sent
    assert bytes([IAC, SB, TTYPE, 0]) + b"vt-test" + bytes([IAC, SE]) in sent
    assert sent.endswith(b"a\xff\xffb")  # the user's 255 goes out doubled


@pytest.mark.parametrize("option,code,message", [
    ("BOGUS", OPTION_SYNTAX, b"Syntax error in telnet option: BOGUS"),
    ("COLOR=1", UNKNOWN_OPTION, b"Unknown telnet option COLOR=1"),
], ids=["syntax", "unknown"])
def test_bad_telnet_option(scripted, option, code, message):
    server = scripted(lambda conn, index: conn.recv_until(b"\n"))
    out = subprocess.run(vorn_argv("-t", option, f"telnet://127.0.0.1:{server.port}"),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert out.returncode == code
    assert message in out.stderr
