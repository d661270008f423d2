"""smb:// and smbs:// through the vorn program against samba's smbd (SMB1,
NTLMv1), with socat's TLS listener in front for smbs://, and against a
scripted SMB1 server for the request bytes, connection reuse and replies
that are short, oversized or count fewer bytes written than were sent."""
import os
import re
import struct
import subprocess
import tempfile

import pytest

from servers import Server, binary, free_port, require_program
from small_servers import Smbd

OK = 0
BAD_URL = 3
COULDNT_CONNECT = 7
UPLOAD_FAILED = 25
READ_ERROR = 26
TIMED_OUT = 28
RECV_ERROR = 56
LOGIN_DENIED = 67
REMOTE_FILE_NOT_FOUND = 78

LOGIN = f"{Smbd.SMB_USER}:{Smbd.SMB_PASSWORD}"


def vorn(*args, timeout=60, input=None):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout, input=input)


@pytest.fixture(scope="module")
def smbd():
    with tempfile.TemporaryDirectory(prefix="vorn-smbd-") as d:
        server = Smbd(d)
        files = {"big.bin": os.urandom(300000), "b32k.bin": os.urandom(32768),
                 "empty.bin": b"", "hello.txt": b"hello smb\n"}
        for name, data in files.items():
            with open(server.path(name), "wb") as f:
                f.write(data)
        os.makedirs(server.path("sub"))
        with open(server.path("sub/inner.txt"), "wb") as f:
            f.write(b"inner")
        with server.start():
            yield server


def content(smbd, name):
    with open(smbd.path(name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("share,name", [
    ("share", "big.bin"), ("share", "b32k.bin"), ("share", "empty.bin"),
    ("private", "hello.txt"), ("share", "sub/inner.txt"),
])
def test_download_is_byte_exact(smbd, workdir, share, name):
    out = os.path.join(workdir, "out")
    r = vorn("-u", LOGIN, "-o", out, smbd.url(share, name))
    assert r.returncode == OK, r.stderr
    with open(out, "rb") as f:
        assert f.read() == content(smbd, name)


def test_login_with_a_domain_and_two_files_on_one_connection(smbd, workdir):
    a, b = os.path.join(workdir, "a"), os.path.join(workdir, "b")
    r = vorn("-u", "WORKGROUP/" + LOGIN, smbd.url("share", "hello.txt"), "-o", a,
             smbd.url("private", "b32k.bin"), "-o", b)
    assert r.returncode == OK, r.stderr
    assert open(a, "rb").read() == content(smbd, "hello.txt")
    assert open(b, "rb").read() == content(smbd, "b32k.bin")


@pytest.mark.parametrize("size", [100000, 0, 32767])
def test_upload_is_byte_exact(smbd, workdir, size):
    data = os.urandom(size)
    src = os.path.join(workdir, "src")
    with open(src, "wb") as f:
        f.write(data)
    name = f"up-{size}.bin"
    with open(smbd.path(name), "wb") as f:
        f.write(b"x" * 200000)  # replaced, not written over
    r = vorn("-u", LOGIN, "-T", src, smbd.url("share", name))
    assert r.returncode == OK, r.stderr
    assert content(smbd, name) == data


@pytest.mark.parametrize("args,url,rc", [
    (["-u", f"{Smbd.SMB_USER}:wrong"], ("private", "hello.txt"), LOGIN_DENIED),
    ([], ("share", "hello.txt"), LOGIN_DENIED),  # no user name: no guest log-in
    (["-u", LOGIN], ("share", "nosuch.txt"), REMOTE_FILE_NOT_FOUND),
    (["-u", LOGIN], ("noshare", "x"), REMOTE_FILE_NOT_FOUND),
], ids=["wrong-password", "no-user", "missing-file", "missing-share"])
def test_refusals(smbd, args, url, rc):
    r = vorn(*args, smbd.url(*url))
    assert r.returncode == rc, r.stderr


def test_url_without_a_file_path(smbd):
    r = vorn("-u", LOGIN, f"smb://127.0.0.1:{smbd.port}/share")
    assert r.returncode == BAD_URL
    assert b"missing share in URL path for SMB" in r.stderr


def test_upload_of_unknown_size_is_refused(smbd):
    r = vorn("-u", LOGIN, "-T", "-", smbd.url("share", "stdin.bin"), input=b"data")
    assert r.returncode == 55
    assert b"SMB upload needs to know the size up front" in r.stderr


def test_smbs_through_a_tls_front(smbd, ca, workdir):
    port = free_port()
    socat = require_program("/usr/bin/socat")
    front = Server([socat, f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,"
                           f"cert={ca.server.cert},key={ca.server.key},verify=0",
                    f"TCP:127.0.0.1:{smbd.port}"], os.path.join(workdir, "socat.log"))
    with front.start(ports=[port]):
        r = vorn("--cacert", ca.cert, "-u", LOGIN, f"smbs://localhost:{port}/share/big.bin")
        src = os.path.join(workdir, "up")
        with open(src, "wb") as f:
            f.write(b"over tls")
        up = vorn("--cacert", ca.cert, "-u", LOGIN, "-T", src,
                  f"smbs://localhost:{port}/share/tls-up.txt")
    assert r.returncode == OK, r.stderr
    assert r.stdout == content(smbd, "big.bin")
    assert up.returncode == OK, up.stderr
    assert content(smbd, "tls-up.txt") == b"over tls"


# ---------------------------------------------------------------- scripted

def frame(smb):
    return b"\0\0" + struct.pack(">H", len(smb)) + smb


def reply(cmd, words=b"", data=b"", status=0, tid=7, uid=9):
    head = (b"\xffSMB" + bytes([cmd]) + struct.pack("<IBH", status, 0x98, 0x0001) + b"\0" * 12 +
            struct.pack("<HHHH", tid, 0, uid, 0))
    return frame(head + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data)


ANDX = b"\xff\0\0\0"
CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"


class Scripted:
    """A small SMB1 server for one file: `content` for reads; writes are
    kept in `written`. `faults` changes one reply: {"read": ..., "write":
    ..., "negotiate": ...} as the test needs."""

    def __init__(self, content=b"", faults=None):
        self.content = content
        self.faults = faults or {}
        self.written = bytearray()
        self.requests = []

    def handle(self, conn, index):
        while True:
            head = conn.recv_exact(4)
            if len(head) < 4:
                return  # the client closed
            msg = head + conn.recv_exact(struct.unpack(">H", head[2:4])[0])
            self.requests.append(msg)
            out = self.answer(msg)
            if out is None:
                return
            conn.send(out)

    def answer(self, msg):
        cmd = msg[8]
        f = self.faults
        if cmd == 0x72:
            if "negotiate" in f:
                return f["negotiate"]
            words = (struct.pack("<HBHHIII", 0, 3, 1, 1, 36864, 65536, 0xdeadbeef) +
                     struct.pack("<I", 0x0080f3fd) + b"\0" * 8 + b"\0\0" + bytes([8]))
            return reply(0x72, words, CHALLENGE + b"W\0")
        if cmd == 0x73:
            return reply(0x73, ANDX + b"\0\0", status=f.get("login_status", 0))
        if cmd == 0x75:
            return reply(0x75, ANDX + b"\0\0", b"A:\0")
        if cmd == 0xa2:
            words = (ANDX + b"\0" + struct.pack("<HI", 0x4242, 1) + b"\0" * 32 +
                     struct.pack("<IQq", 0, len(self.content), len(self.content)) + b"\0" * 5)
            return reply(0xa2, words)
        if cmd == 0x2e:
            if "read" in f:
                return f["read"]
            offset = struct.unpack("<I", msg[43:47])[0] | struct.unpack("<I", msg[57:61])[0] << 32
            data = self.content[offset:offset + 0x8000]
            words = ANDX + b"\0" * 6 + struct.pack("<HH", len(data), 59) + b"\0" * 10
            return reply(0x2e, words, data)
        if cmd == 0x2f:
            n = struct.unpack("<H", msg[57:59])[0]
            self.written += msg[68:68 + n]
            count = n - f.get("write_short", 0)
            return reply(0x2f, ANDX + struct.pack("<HHHH", count, 0, 0, 0))
        return reply(cmd)  # close, tree disconnect


def run_scripted(scripted, server, *urls, args=(), timeout=30):
    s = scripted(server.handle)
    full = [u.replace("PORT", str(s.port)) for u in urls]
    return vorn("-m", "10", "-u", "DOM/alice:pw", *args, *full, timeout=timeout), s


def test_request_bytes_and_reuse_across_shares(scripted):
    server = Scripted(b"file data")
    r, s = run_scripted(scripted, server, "smb://127.0.0.1:PORT/one/a/b.txt",
                        "smb://127.0.0.1:PORT/two/c.txt")
    assert r.returncode == OK, r.stderr
    assert r.stdout == b"file data" * 2
    assert s.connections == 1
    cmds = [m[8] for m in server.requests]
    assert cmds == [0x72, 0x73] + [0x75, 0xa2, 0x2e, 0x04, 0x71] * 2
    negotiate, setup = server.requests[0], server.requests[1]
    assert negotiate[36:] == b"\0\x0c\0\x02NT LM 0.12\0"
    assert negotiate[13] == 0x18 and negotiate[14:16] == b"\x41\0"
    # The LM field carries the NT response; the session key comes back.
    assert setup[47:51] == struct.pack("<I", 0xdeadbeef)
    lm, nt = setup[65:89], setup[89:113]
    assert lm == nt and nt != b"\0" * 24
    host = re.search(rb"\(([^)]*)\)", vorn("--version").stdout).group(1)
    assert setup[113:] == b"alice\0DOM\0" + host + b"\0vorn\0"
    # Each transfer connects to its own share and opens its own file.
    trees = [m[47:] for m in server.requests if m[8] == 0x75]
    assert trees == [b"\\\\127.0.0.1\\one\0?????\0", b"\\\\127.0.0.1\\two\0?????\0"]
    opens = [m[87:] for m in server.requests if m[8] == 0xa2]
    assert opens == [b"a\\b.txt\0", b"c.txt\0"]


def test_write_counts_below_what_was_sent_fail_the_upload(scripted, workdir):
    server = Scripted(faults={"write_short": 1})
    src = os.path.join(workdir, "src")
    with open(src, "wb") as f:
        f.write(os.urandom(70000))
    r, _ = run_scripted(scripted, server, "smb://127.0.0.1:PORT/s/up.bin", args=["-T", src])
    assert r.returncode == UPLOAD_FAILED, r.stderr
    writes = [m for m in server.requests if m[8] == 0x2f]
    assert len(writes) == 1  # nothing more goes at a shifted offset


def test_upload_in_pieces_of_32767(scripted, workdir):
    data = os.urandom(100000)
    server = Scripted()
    src = os.path.join(workdir, "src")
    with open(src, "wb") as f:
        f.write(data)
    r, _ = run_scripted(scripted, server, "smb://127.0.0.1:PORT/s/up.bin", args=["-T", src])
    assert r.returncode == OK, r.stderr
    assert bytes(server.written) == data
    sizes = [struct.unpack("<H", m[57:59])[0] for m in server.requests if m[8] == 0x2f]
    assert sizes == [32767, 32767, 32767, 1699]


def read_reply(data, offset=59):
    words = ANDX + b"\0" * 6 + struct.pack("<HH", len(data), offset) + b"\0" * 10
    return reply(0x2e, words, data)


@pytest.mark.parametrize("faults,rc", [
    ({"read": frame(b"\xffSMB\x2e" + b"\0" * 27 + b"\0\0\0" + b"\0" * 11)}, RECV_ERROR),  # 50 bytes
    ({"read": read_reply(b"abc", offset=200)}, RECV_ERROR),               # data beyond the reply
    ({"read": b"\0\0\x9c\x40" + b"\xffSMB"}, RECV_ERROR),                  # 40000 bytes: never fits
    ({"read": frame(b"\xffSMB\x2e" + b"\0" * 27 + b"\x00\x09\0")}, READ_ERROR),  # byte count overrun
    ({"negotiate": reply(0x72, b"\0\0")}, COULDNT_CONNECT),               # under 81 bytes
    ({"login_status": 0xc000006d}, LOGIN_DENIED),
], ids=["read-reply-50-bytes", "read-data-outside", "reply-too-large", "byte-count-overrun",
        "short-negotiate", "login-refused"])
def test_bad_replies(scripted, faults, rc):
    server = Scripted(b"x" * 100, faults)
    r, _ = run_scripted(scripted, server, "smb://127.0.0.1:PORT/s/f")
    assert r.returncode == rc, r.stderr


def test_set_up_failing_after_the_url_was_split(workdir):
    # The name does not resolve: the request record was never made, and
    # nothing is left over (the sanitizer build checks).
    r = vorn("-u", LOGIN, "smb://nonexistent.invalid/share/f")
    assert r.returncode == 6, r.stderr
