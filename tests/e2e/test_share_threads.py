"""Threads on one share handle: drv_share_threads runs many transfers at
once from several threads against nginx, every handle on one share with
cookies, DNS, TLS sessions, connections and HSTS shared under one mutex per
kind, and every transfer must answer 200 with the file's exact bytes. Run
from a ThreadSanitizer build (scripts/build tsan) the same test shows that
the threads touch shared data only under the share's locks: a race report
makes the driver exit non-zero."""
import os
import subprocess
import tempfile

import pytest

from servers import NginxTls, binary

FILES = ["hello.txt", "data.bin", "big.txt", "c/small.txt"]

# Answers under /c/ set a cookie whose value changes with every request, so
# the shared jar is written all the time; HTTPS answers elsewhere carry an
# HSTS header, so the shared store is written too.
COOKIE_LOCATION = 'location /c/ { add_header Set-Cookie "id=$request_id; Path=/"; }'
HSTS_HEADER = 'add_header Strict-Transport-Security "max-age=600";'


@pytest.fixture(scope="module")
def server(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-threads-") as d:
        s = NginxTls(d, {"tls": (ca.server.cert, ca.server.key, HSTS_HEADER)},
                     extra_locations=COOKIE_LOCATION)
        os.makedirs(os.path.join(s.www, "c"), exist_ok=True)
        with open(os.path.join(s.www, "c", "small.txt"), "wb") as f:
            f.write(b"a cookie comes with this\n")
        s.start()
        try:
            yield s
        finally:
            s.stop()
            errors = [l for l in s.error_log().splitlines() if "[emerg]" in l or "[alert]" in l]
            assert not errors, errors


def run(server, ca, scheme, mode, threads, transfers, kinds):
    argv = [binary("drv_share_threads"), "--threads", str(threads), "--transfers",
            str(transfers), "--mode", mode, "--share", kinds, "--cacert", ca.cert]
    for name in FILES:
        url = (server.tls_url("tls", "/" + name) if scheme == "https"
               else server.url("/" + name).replace("127.0.0.1", "localhost"))
        argv += [url, os.path.join(server.www, name)]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout + r.stderr


ALL_KINDS = "cookie,dns,tls,connect,hsts"

# scheme, mode, threads, transfers per thread, kinds. A multi keeps eight
# transfers running: nginx's worker takes 128 connections at most.
CASES = [
    ("http", "easy", 16, 300, ALL_KINDS),
    ("https", "easy", 16, 300, ALL_KINDS),
    ("http", "multi", 12, 200, ALL_KINDS),
    ("https", "multi", 12, 200, ALL_KINDS),
    # Each handle's own connections: new TLS connections all the time, each
    # resuming a session from the shared table.
    ("https", "easy", 8, 100, "cookie,dns,tls,hsts"),
]


@pytest.mark.parametrize("scheme,mode,threads,transfers,kinds", CASES,
                         ids=[f"{c[0]}-{c[1]}-{'all' if c[4] == ALL_KINDS else 'own-conns'}"
                              for c in CASES])
def test_every_transfer_succeeds(server, ca, scheme, mode, threads, transfers, kinds):
    code, out = run(server, ca, scheme, mode, threads, transfers, kinds)
    total = threads * transfers
    assert code == 0, out[-6000:]
    assert f"transfers={total} ok={total} lock_errors=0" in out, out[-6000:]
