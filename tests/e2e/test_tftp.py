"""tftp:// downloads and uploads through the vorn program against tftpd-hpa,
and against the scripted UDP server for lost and repeated packets, bad
option acknowledgements, error packets and datagrams from strangers."""
import os
import socket
import struct
import subprocess
import tempfile

import pytest

from servers import binary
from small_servers import Tftpd

OK = 0
TIMED_OUT = 28
ABORTED_BY_CALLBACK = 42
TFTP_NOT_FOUND = 68
TFTP_ILLEGAL = 71

SIZES = {"empty.bin": 0, "b511.bin": 511, "b512.bin": 512, "b513.bin": 513,
         "big.bin": 10 * 1024 * 1024}


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def tftpd():
    with tempfile.TemporaryDirectory(prefix="vorn-tftpd-") as d:
        server = Tftpd(d)
        for name, size in SIZES.items():
            with open(server.path(name), "wb") as f:
                f.write(os.urandom(size))
        with open(server.path("text.txt"), "wb") as f:
            f.write(b"hello tftp\nline two\n")
        with server.start():
            yield server


def content(server, name):
    with open(server.path(name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("name,blksize", [
    ("empty.bin", None), ("b511.bin", None), ("b512.bin", None), ("b513.bin", None),
    ("b513.bin", "300"), ("b513.bin", "513"), ("big.bin", None), ("big.bin", "1428"),
    ("big.bin", "65464"),
])
def test_download_is_byte_exact(tftpd, workdir, name, blksize):
    out = os.path.join(workdir, "out")
    args = ["--tftp-blksize", blksize] if blksize else []
    r = vorn(*args, "-o", out, tftpd.url(name))
    assert r.returncode == OK, r.stderr
    with open(out, "rb") as f:
        assert f.read() == content(tftpd, name)


def test_download_without_options(tftpd):
    r = vorn("--tftp-no-options", tftpd.url("b513.bin"))
    assert r.returncode == OK, r.stderr
    assert r.stdout == content(tftpd, "b513.bin")


def test_netascii_mode_from_the_url(tftpd):
    # tftpd-hpa cannot tell a netascii size, and refuses the tsize option.
    r = vorn("--tftp-no-options", tftpd.url("text.txt;mode=netascii"))
    assert r.returncode == OK, r.stderr
    assert r.stdout == b"hello tftp\r\nline two\r\n"


def test_missing_file(tftpd):
    r = vorn(tftpd.url("nosuch.bin"))
    assert r.returncode == TFTP_NOT_FOUND, r.stderr


@pytest.mark.parametrize("size,blksize", [(70001, "1024"), (1536, None), (0, None)])
def test_upload_is_byte_exact(tftpd, workdir, size, blksize):
    data = os.urandom(size)
    src = os.path.join(workdir, "src")
    with open(src, "wb") as f:
        f.write(data)
    name = f"up-{size}.bin"
    args = ["--tftp-blksize", blksize] if blksize else []
    r = vorn(*args, "-T", src, tftpd.url(name))
    assert r.returncode == OK, r.stderr
    assert content(tftpd, name) == data


def test_block_size_capped_by_the_server(workdir):
    with tempfile.TemporaryDirectory(prefix="vorn-tftpd-") as d:
        server = Tftpd(d, extra=["-B", "1024"])
        data = os.urandom(100000)
        with open(server.path("f.bin"), "wb") as f:
            f.write(data)
        with server.start():
            r = vorn("--tftp-blksize", "8192", server.url("f.bin"))
    assert r.returncode == OK, r.stderr
    assert r.stdout == data


# ---------------------------------------------------------------- scripted

def data(block, payload):
    return struct.pack("!HH", 3, block) + payload


def ack(block):
    return struct.pack("!HH", 4, block)


def error(code, text=b"oops"):
    return struct.pack("!HH", 5, code) + text + b"\0"


def oack(*pairs):
    return struct.pack("!H", 6) + b"".join(k + b"\0" + v + b"\0" for k, v in pairs)


def test_lost_request_repeated_block_and_lost_data(scripted_udp):
    """The request goes out again when nothing answers; a repeated block is
    acknowledged again but written once; a block that never comes makes
    the client acknowledge the last one again."""
    seen = []

    def handler(dgram, index):
        if index == 0:
            return  # lost
        t = server.socket()
        t.send(data(1, b"A" * 512), dgram.addr)
        seen.append(t.recv(5))
        t.send(data(1, b"A" * 512), dgram.addr)  # repeated
        seen.append(t.recv(5))
        seen.append(t.recv(10))  # block 2 "lost": the acknowledgement comes again
        t.send(data(2, b"xyz"), dgram.addr)
        seen.append(t.recv(5))

    server = scripted_udp(handler)
    r = vorn("--connect-timeout", "3", "-m", "8", server.url("/f.bin"), timeout=30)
    assert r.returncode == OK, r.stderr
    server.settle()
    assert r.stdout == b"A" * 512 + b"xyz"
    requests = [d for d, _ in server.received]
    assert len(requests) == 2 and requests[0] == requests[1]
    assert requests[0].startswith(b"\0\1f.bin\0octet\0tsize\0" b"0\0blksize\0" b"512\0timeout\0")
    assert [s[0] if s else None for s in seen] == [ack(1), ack(1), ack(1), ack(2)]


@pytest.mark.parametrize("reply,args,rc", [
    (oack((b"blksize", b"0")), [], TFTP_ILLEGAL),
    (oack((b"blksize", b"65465")), ["--tftp-blksize", "65464"], TFTP_ILLEGAL),
    (oack((b"blksize", b"7")), [], TFTP_ILLEGAL),
    (oack((b"blksize", b"1024")), [], TFTP_ILLEGAL),  # more than was asked for
    (oack((b"tsize", b"many")), [], TFTP_ILLEGAL),
    (struct.pack("!H", 6) + b"blksize\0", [], TFTP_ILLEGAL),  # pair cut short
    (error(1, b"File not found"), [], TFTP_NOT_FOUND),
    (error(9), [], ABORTED_BY_CALLBACK),
], ids=["blksize-0", "blksize-above-max", "blksize-below-min", "blksize-above-asked",
        "tsize-not-a-number", "pair-cut", "error-not-found", "error-unknown-code"])
def test_single_bad_reply(scripted_udp, reply, args, rc):
    def handler(dgram, index):
        server.socket().send(reply, dgram.addr)

    server = scripted_udp(handler)
    r = vorn(*args, "-m", "10", server.url("/f.bin"), timeout=30)
    assert r.returncode == rc, r.stderr


def test_option_ack_sets_size_and_block_size(scripted_udp):
    seen = []

    def handler(dgram, index):
        t = server.socket()
        t.send(oack((b"tsize", b"0")), dgram.addr)  # zero is an empty file
        seen.append(t.recv(5))
        t.send(data(1, b""), dgram.addr)
        seen.append(t.recv(5))

    server = scripted_udp(handler)
    r = vorn("-m", "10", server.url("/empty"), timeout=30)
    assert r.returncode == OK, r.stderr
    server.settle()
    assert r.stdout == b""
    assert [s[0] for s in seen] == [ack(0), ack(1)]


def test_datagrams_from_strangers_are_ignored(scripted_udp):
    """Only the host the request went to may answer first, and after that
    only the port it answered from."""
    def handler(dgram, index):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_host:
            other_host.bind(("127.0.0.2", 0))
            other_host.sendto(data(1, b"evil"), dgram.addr)
        t = server.socket()
        t.send(data(1, b"g" * 512), dgram.addr)
        assert t.recv(5)[0] == ack(1)
        server.socket().send(data(2, b"bad"), dgram.addr)  # same host, other port
        t.send(data(2, b"end"), dgram.addr)
        assert t.recv(5)[0] == ack(2)

    server = scripted_udp(handler)
    r = vorn("-m", "10", server.url("/f"), timeout=30)
    assert r.returncode == OK, r.stderr
    assert r.stdout == b"g" * 512 + b"end"


def test_silent_server_runs_out_of_tries(scripted_udp):
    server = scripted_udp(lambda dgram, index: None)
    r = vorn("--connect-timeout", "2", server.url("/f"), timeout=30)
    assert r.returncode == TIMED_OUT, r.stderr
    assert len(server.received) >= 1
