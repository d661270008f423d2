"""Web state end to end with the vorn program: the cookie jar and its file
(read and written by Python's http.cookiejar as an independent party), the
HSTS and alt-svc stores with their files, and DNS over HTTPS, against nginx
and scripted servers. Host names map to 127.0.0.1 with --resolve."""
import http.cookiejar
import os
import re
import struct
import subprocess
import tempfile
import time

import pytest

from servers import NginxTls, binary

COULDNT_RESOLVE_HOST = 6


def vorn(*args, timeout=60, input=None):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout, input=input)


def ok_response(body=b"ok\n", headers=()):
    head = ["HTTP/1.1 200 OK", f"Content-Length: {len(body)}", "Connection: close", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def jar_lines(path):
    """The cookie lines of a saved jar, split into their seven fields."""
    with open(path) as f:
        text = f.read()
    assert text.startswith("# Netscape HTTP Cookie File\n")
    return [l.split("\t") for l in text.splitlines() if l and not l.startswith("# ")]


def cookie_header(head):
    m = re.search(rb"\r\nCookie: ([^\r]*)\r\n", head)
    return m.group(1).decode() if m else None


# ------------------------------------------------------------ cookies

def recording_server(scripted):
    """Answers every request with "ok"; the request heads land in the list."""
    heads = []

    def handler(conn, index):
        head, _ = conn.recv_request()
        heads.append(head)
        conn.send(ok_response())

    return scripted(handler), heads


def set_cookie_server(scripted, lines_by_case, tls=None):
    """Answers a request for ...?c=N with the Set-Cookie lines of case N."""
    def handler(conn, index):
        head, _ = conn.recv_request()
        case = int(re.match(rb"GET [^ ?]*\?c=(\d+) ", head).group(1))
        conn.send(ok_response(headers=[f"Set-Cookie: {l}" for l in lines_by_case[case]]))
    return scripted(handler, tls=tls)


# host, path, secure request, Set-Cookie line -> the stored line's fields
# (domain, tail match, path, secure, expiry kind, name, value) or None
SET_COOKIE_CASES = [
    ("parent domain with dot", "www.example.com", "/", False,
     "a=1; domain=.example.com; path=/x", (".example.com", "TRUE", "/x", "FALSE", "session", "a", "1")),
    ("parent domain without dot", "www.example.com", "/", False,
     "a=1; domain=example.com", (".example.com", "TRUE", "/", "FALSE", "session", "a", "1")),
    ("domain without inner dot", "www.example.com", "/", False, "a=1; domain=com", None),
    ("foreign domain", "www.example.com", "/", False, "a=1; domain=example.org", None),
    ("ipv4 host, own address", "127.0.0.1", "/", False, "a=1; domain=127.0.0.1",
     ("127.0.0.1", "FALSE", "/", "FALSE", "session", "a", "1")),
    ("ipv4 host, name as domain", "127.0.0.1", "/", False, "a=1; domain=example.com", None),
    ("default path", "h.example", "/a/b/c.html", False, "a=1",
     ("h.example", "FALSE", "/a/b/", "FALSE", "session", "a", "1")),
    ("max-age before expires", "h.example", "/", False,
     "a=1; max-age=1000; expires=Thu, 01 Jan 2037 00:00:00 GMT",
     ("h.example", "FALSE", "/", "FALSE", "in1000", "a", "1")),
    ("max-age after expires", "h.example", "/", False,
     "a=1; expires=Thu, 01 Jan 2037 00:00:00 GMT; max-age=1000",
     ("h.example", "FALSE", "/", "FALSE", "in1000", "a", "1")),
    ("max-age=0", "h.example", "/", False, "a=1; max-age=0", None),  # expired: not saved
    ("unparsable date", "h.example", "/", False, "a=1; expires=some day",
     ("h.example", "FALSE", "/", "FALSE", "session", "a", "1")),
    ("date past the parser's range", "h.example", "/", False,
     "a=1; expires=Fri, 31 Dec 9999 23:59:59 GMT",
     ("h.example", "FALSE", "/", "FALSE", "latest", "a", "1")),
    ("date before 1970", "h.example", "/", False, "a=1; expires=Fri, 01 Jan 1960 00:00:00 GMT",
     None),
    ("secure over plain http", "h.example", "/", False, "a=1; secure", None),
    ("secure over tls", "h.example", "/", True, "a=1; secure",
     ("h.example", "FALSE", "/", "TRUE", "session", "a", "1")),
    ("__Secure- without secure", "h.example", "/", True, "__Secure-a=1", None),
    ("__Host- as it must be", "h.example", "/", True, "__Host-a=1; secure; path=/",
     ("h.example", "FALSE", "/", "TRUE", "session", "__Host-a", "1")),
    ("__Host- with a domain", "www.example.com", "/", True,
     "__Host-a=1; secure; path=/; domain=example.com", None),
    ("name of 4094 bytes", "h.example", "/", False, "n" * 4094 + "=v",
     ("h.example", "FALSE", "/", "FALSE", "session", "n" * 4094, "v")),
    ("name of 4095 bytes", "h.example", "/", False, "n" * 4095 + "=v", None),
]


@pytest.mark.parametrize("host,path,secure,line,want",
                         [c[1:] for c in SET_COOKIE_CASES], ids=[c[0] for c in SET_COOKIE_CASES])
def test_set_cookie_is_stored_or_dropped(scripted, workdir, host, path, secure, line, want):
    server = set_cookie_server(scripted, {0: [line]}, tls=True if secure else None)
    jar = os.path.join(workdir, "jar.txt")
    scheme = "https" if secure else "http"
    before = int(time.time())
    out = vorn("-k", "-c", jar, "--resolve", f"{host}:{server.port}:127.0.0.1",
               f"{scheme}://{host}:{server.port}{path}?c=0")
    assert out.returncode == 0, out.stderr
    lines = jar_lines(jar)
    if want is None:
        assert lines == []
        return
    assert len(lines) == 1, lines
    domain, tail, cpath, csecure, expiry, name, value = want
    got = lines[0]
    assert got[:4] == [domain, tail, cpath, csecure]
    assert got[5:] == [name, value]
    expires = int(got[4])
    if expiry == "session":
        assert expires == 0
    elif expiry == "latest":
        assert expires == 2**63 - 1
    else:
        assert before + 1000 <= expires <= int(time.time()) + 1000


def test_fifty_cookies_from_one_response(scripted, workdir):
    server = set_cookie_server(scripted, {0: [f"c{i}=v" for i in range(51)]})
    jar = os.path.join(workdir, "jar.txt")
    out = vorn("-c", jar, server.url("/?c=0"))
    assert out.returncode == 0, out.stderr
    names = {l[5] for l in jar_lines(jar)}
    assert len(names) == 50 and "c50" not in names


def test_at_most_150_cookies_in_one_request(scripted, workdir):
    jar = os.path.join(workdir, "jar.txt")
    with open(jar, "w") as f:
        f.write("# Netscape HTTP Cookie File\n")
        for i in range(200):
            f.write(f"127.0.0.1\tFALSE\t/\tFALSE\t0\tc{i}\tv\n")
    server, heads = recording_server(scripted)
    out = vorn("-b", jar, server.url("/"))
    assert out.returncode == 0, out.stderr
    assert len(cookie_header(heads[0]).split("; ")) == 150


def test_python_cookiejar_reads_what_vorn_saves(scripted, workdir):
    lines = ["plain=1; max-age=1000", "wide=2; domain=example.com; path=/p",
             "secret=3; secure; httponly", "session=4"]
    server = set_cookie_server(scripted, {0: lines}, tls=True)
    jar = os.path.join(workdir, "jar.txt")
    out = vorn("-k", "-c", jar, "--resolve", f"www.example.com:{server.port}:127.0.0.1",
               f"https://www.example.com:{server.port}/?c=0")
    assert out.returncode == 0, out.stderr
    cj = http.cookiejar.MozillaCookieJar(jar)
    cj.load(ignore_discard=True, ignore_expires=True)
    got = {c.name: c for c in cj}
    assert {n: c.value for n, c in got.items()} == {
        "plain": "1", "wide": "2", "secret": "3", "session": "4"}
    assert got["wide"].domain == ".example.com" and got["wide"].path == "/p"
    assert got["plain"].domain == "www.example.com" and got["plain"].expires > time.time()
    assert got["secret"].secure and not got["plain"].secure
    assert got["session"].expires in (0, None)


def test_vorn_sends_what_python_cookiejar_saves(scripted, workdir):
    jar = os.path.join(workdir, "jar.txt")
    cj = http.cookiejar.MozillaCookieJar(jar)
    far = int(time.time()) + 3600

    def cookie(name, value, domain, path="/", secure=False):
        dot = domain.startswith(".")
        return http.cookiejar.Cookie(0, name, value, None, False, domain, dot, dot, path, True,
                                     secure, far, False, None, None, {})

    cj.set_cookie(cookie("wide", "w", ".example.com"))
    cj.set_cookie(cookie("deep", "d", "www.example.com", "/a"))
    cj.set_cookie(cookie("other", "o", "www.example.org"))
    cj.set_cookie(cookie("tls", "t", "www.example.com", secure=True))
    cj.save()
    server, heads = recording_server(scripted)
    out = vorn("-b", jar, "--resolve", f"www.example.com:{server.port}:127.0.0.1",
               f"http://www.example.com:{server.port}/a/b")
    assert out.returncode == 0, out.stderr
    assert cookie_header(heads[0]) == "deep=d; wide=w"  # longer path first, no secure cookie


def test_session_cookies_of_files_can_be_junked(scripted, workdir):
    jar = os.path.join(workdir, "jar.txt")
    with open(jar, "w") as f:
        f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\t1\n"
                f"127.0.0.1\tFALSE\t/\tFALSE\t{int(time.time()) + 600}\tkept\t2\n")
    server, heads = recording_server(scripted)
    assert vorn("-b", jar, server.url("/")).returncode == 0
    assert vorn("-b", jar, "-j", server.url("/")).returncode == 0
    assert cookie_header(heads[0]) == "session=1; kept=2"
    assert cookie_header(heads[1]) == "kept=2"


def test_jar_on_standard_output_and_cookies_from_standard_input(scripted):
    server = set_cookie_server(scripted, {0: ["a=1"], 1: []})
    out = vorn("-o", "/dev/null", "-c", "-", server.url("/?c=0"))
    assert out.returncode == 0, out.stderr
    saved = out.stdout.decode()
    assert saved.startswith("# Netscape HTTP Cookie File\n")
    assert "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1\n" in saved
    out = vorn("-b", "-", "-o", "/dev/null", "-c", "-", server.url("/?c=1"),
               input=saved.encode())
    assert "\ta\t1\n" in out.stdout.decode()


def path_server(scripted, answers):
    """Answers each request by its path: `answers` maps a path to (status
    line, extra header lines); the request heads land in the list, in order."""
    heads = []

    def handler(conn, index):
        head, _ = conn.recv_request()
        heads.append(head)
        target = re.match(rb"GET ([^ ]*) ", head).group(1).decode()
        status, extra = answers[target]
        lines = [status, "Content-Length: 3", "Connection: close", *extra]
        conn.send(("\r\n".join(lines) + "\r\n\r\nok\n").encode())

    return scripted(handler), heads


def test_cookie_file_is_read_once_for_the_jobs_of_a_section(scripted, workdir):
    # The server deletes the file's cookie in the first job, whose redirect
    # makes the jar drop it at once; read again for the second job, the file
    # would bring it back.
    jar = os.path.join(workdir, "jar.txt")
    with open(jar, "w") as f:
        f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tgone\t1\n"
                "127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\t2\n")
    server, heads = path_server(scripted, {
        "/first": ("HTTP/1.1 302 Found", ["Location: /landed", "Set-Cookie: gone=; max-age=0"]),
        "/landed": ("HTTP/1.1 200 OK", []),
        "/second": ("HTTP/1.1 200 OK", []),
    })
    out = vorn("-L", "-b", jar, "-o", "/dev/null", server.url("/first"),
               "-o", "/dev/null", server.url("/second"))
    assert out.returncode == 0, out.stderr
    assert [cookie_header(h) for h in heads] == ["kept=2; gone=1", "kept=2", "kept=2"]


@pytest.mark.parametrize("parallel", [[], ["-Z", "--parallel-max", "3"]], ids=["serial", "parallel"])
def test_cookie_jar_is_written_once_after_the_last_job(scripted, parallel):
    server = set_cookie_server(scripted, {i: [f"c{i}={i}"] for i in range(4)})
    args = [a for i in range(4) for a in ("-o", "/dev/null", server.url(f"/?c={i}"))]
    out = vorn(*parallel, "-c", "-", *args)
    assert out.returncode == 0, out.stderr
    saved = out.stdout.decode()
    assert saved.count("# Netscape HTTP Cookie File") == 1
    assert sorted(l.split("\t")[5] for l in saved.splitlines() if "\t" in l) == \
        ["c0", "c1", "c2", "c3"]


def test_sections_read_and_write_their_own_cookie_files(scripted, workdir):
    # The first section saves its jar before the second one reads it; the
    # second section's jar file gets what both sections hold.
    first, second = os.path.join(workdir, "first.txt"), os.path.join(workdir, "second.txt")
    with open(first, "w") as f:
        f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\told\t1\n")
    server, heads = path_server(scripted, {
        "/a": ("HTTP/1.1 200 OK", ["Set-Cookie: old=; max-age=0", "Set-Cookie: a=1"]),
        "/b": ("HTTP/1.1 200 OK", ["Set-Cookie: b=2"]),
        "/c": ("HTTP/1.1 200 OK", []),
    })
    out = vorn("-b", first, "-c", first, "-o", "/dev/null", server.url("/a"),
               "--next", "-b", first, "-c", second, "-o", "/dev/null", server.url("/b"),
               "-o", "/dev/null", server.url("/c"))
    assert out.returncode == 0, out.stderr
    assert [cookie_header(h) for h in heads] == ["old=1", "a=1", "b=2; a=1"]
    assert sorted(l[5] for l in jar_lines(first)) == ["a"]
    assert sorted(l[5] for l in jar_lines(second)) == ["a", "b"]


def test_failed_cookie_save_warns_and_keeps_the_old_file(scripted, workdir):
    server = set_cookie_server(scripted, {0: ["a=1"]})
    missing = os.path.join(workdir, "no", "jar.txt")
    out = subprocess.run([binary("vorn"), "-q", "-c", missing, server.url("/?c=0")],
                         capture_output=True, timeout=60)
    assert out.returncode == 0
    assert f"Warning: Failed to save cookies to {missing}" in out.stderr.decode()
    # A jar that is a directory cannot be replaced: it stays as it was.
    jar_dir = os.path.join(workdir, "jar-dir")
    os.mkdir(jar_dir)
    out = subprocess.run([binary("vorn"), "-q", "-c", jar_dir, server.url("/?c=0")],
                         capture_output=True, timeout=60)
    assert "Failed to save cookies" in out.stderr.decode()
    assert os.path.isdir(jar_dir) and os.listdir(jar_dir) == []


# -------------------------------------------- nginx: cookies, HSTS, alt-svc

WEBSTATE_LOCATIONS = r"""
        location = /setcookie {
            add_header Set-Cookie "first=1; Path=/";
            add_header Set-Cookie "second=2; Max-Age=600";
            return 200 "set\n";
        }
        location = /sts-anyway {
            add_header Strict-Transport-Security "max-age=1000; includeSubDomains" always;
            return 200 "sts\n";
        }
        location = /port { default_type text/plain; return 200 "$server_port\n"; }
        location = /echo { default_type text/plain; gzip off; echo -n $echo_client_request_headers; }
"""


@pytest.fixture(scope="module")
def web(ca):
    hsts_cert = ca.issue("hsts", "DNS:hsts.test,DNS:sub.hsts.test")
    listeners = {
        "hsts": (hsts_cert.cert, hsts_cert.key,
                 'add_header Strict-Transport-Security "max-age=1000; includeSubDomains" always;'),
        "alt_a": (ca.server.cert, ca.server.key,
                  "add_header Alt-Svc 'h1=\"localhost:ALT_B_PORT\"; ma=60' always;"),
        "alt_b": (ca.server.cert, ca.server.key, ""),
    }
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-webstate-") as d:
        server = NginxTls(d, listeners, extra_locations=WEBSTATE_LOCATIONS)
        conf = os.path.join(d, "nginx.conf")
        with open(conf) as f:
            text = f.read().replace("ALT_B_PORT", str(server.tls_ports["alt_b"]))
        with open(conf, "w") as f:
            f.write(text)
        server.start()
        try:
            yield server
        finally:
            server.stop()
            errors = [l for l in server.error_log().splitlines() if "[emerg]" in l or "[alert]" in l]
            assert not errors, errors


def test_nginx_cookies_round_trip(web, workdir):
    jar = os.path.join(workdir, "jar.txt")
    out = vorn("-c", jar, web.url("/setcookie"))
    assert out.returncode == 0 and out.stdout == b"set\n", out.stderr
    out = vorn("-b", jar, "-c", jar, web.url("/echo"))
    assert out.returncode == 0, out.stderr
    assert b"\r\nCookie: second=2; first=1\r\n" in out.stdout  # equal paths: newer first


def test_hsts_learned_over_tls_upgrades_http(web, ca, workdir):
    store = os.path.join(workdir, "hsts.txt")
    port = web.tls_ports["hsts"]
    resolve = ["--resolve", f"hsts.test:{port}:127.0.0.1",
               "--resolve", f"sub.hsts.test:{port}:127.0.0.1"]
    out = vorn("--cacert", ca.cert, "--hsts", store, *resolve,
               f"https://hsts.test:{port}/hello.txt")
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n", out.stderr
    with open(store) as f:
        lines = f.read().splitlines()
    assert lines[0].startswith("# Your HSTS cache. ")
    assert re.fullmatch(r'\.hsts\.test "\d{8} \d\d:\d\d:\d\d"', lines[2]), lines
    # Plain HTTP to the TLS port works only once it became HTTPS.
    for host in ("hsts.test", "sub.hsts.test"):
        out = vorn("--cacert", ca.cert, "--hsts", store, *resolve, f"http://{host}:{port}/hello.txt")
        assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n", (host, out.stderr)
    out = vorn("--cacert", ca.cert, *resolve, f"http://hsts.test:{port}/hello.txt")
    assert b"plain HTTP request was sent to HTTPS port" in out.stdout  # without the store


def test_hsts_entries_are_shared_by_the_urls_of_one_run(web, ca):
    port = web.tls_ports["hsts"]
    out = vorn("--cacert", ca.cert, "--resolve", f"hsts.test:{port}:127.0.0.1",
               "--resolve", f"sub.hsts.test:{port}:127.0.0.1",
               f"https://hsts.test:{port}/hello.txt", f"http://sub.hsts.test:{port}/hello.txt")
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n" * 2, out.stderr


def test_hsts_over_plain_http_is_ignored(web, workdir):
    store = os.path.join(workdir, "hsts.txt")
    out = vorn("--hsts", store, "--resolve", f"plain.test:{web.port}:127.0.0.1",
               f"http://plain.test:{web.port}/sts-anyway")
    assert out.returncode == 0 and out.stdout == b"sts\n", out.stderr
    with open(store) as f:
        assert [l for l in f if not l.startswith("#")] == []


def test_hsts_file_round_trips(web, workdir):
    store = os.path.join(workdir, "hsts.txt")
    kept = '.kept.test "unlimited"\nplain.test "20300101 10:20:30"\n'
    with open(store, "w") as f:
        f.write("# old comment\n" + kept)
    out = vorn("--hsts", store, web.url("/hello.txt"))
    assert out.returncode == 0, out.stderr
    with open(store) as f:
        text = f.read()
    assert text.endswith(kept) and text.count("\n") == 4


def test_alt_svc_sends_the_next_connection_elsewhere(web, ca, workdir):
    cache = os.path.join(workdir, "alt-svc.txt")
    a, b = web.tls_ports["alt_a"], web.tls_ports["alt_b"]
    out = vorn("--cacert", ca.cert, "--alt-svc", cache, web.tls_url("alt_a", "/port"))
    assert out.returncode == 0 and out.stdout == f"{a}\n".encode(), out.stderr
    with open(cache) as f:
        lines = [l.split() for l in f if not l.startswith("#")]
    assert len(lines) == 1
    assert lines[0][:6] == ["h1", "localhost", str(a), "h1", "localhost", str(b)]
    out = vorn("--cacert", ca.cert, "--alt-svc", cache, web.tls_url("alt_a", "/port"))
    assert out.returncode == 0 and out.stdout == f"{b}\n".encode(), out.stderr
    out = vorn("--cacert", ca.cert, "--alt-svc", cache, web.tls_url("alt_a", "/echo"))
    assert f"\r\nAlt-Used: localhost:{b}\r\n".encode() in out.stdout


def test_alt_svc_file_round_trips(web, workdir):
    cache = os.path.join(workdir, "alt-svc.txt")
    line = 'h1 origin.test 443 h1 alt.test 8443 "20300101 10:20:30" 1 5\n'
    with open(cache, "w") as f:
        f.write("# a comment\nh1 short.test 443 h1 alt.test 8443 \"20300101 10:20:30\" 1\n" + line)
    assert vorn("--alt-svc", cache, web.url("/hello.txt")).returncode == 0
    with open(cache) as f:
        text = f.read()
    assert text.endswith(line) and text.count("\n") == 3


# ---------------------------------------------------------- DNS over HTTPS

def dns_name(data, pos):
    labels = []
    while data[pos]:
        labels.append(data[pos + 1:pos + 1 + data[pos]].decode())
        pos += 1 + data[pos]
    return ".".join(labels), pos + 1


def rr(rtype, rdata, name=b"\xc0\x0c"):
    return name + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata


A_LOCAL = bytes([127, 0, 0, 1])


def answer_for(name, question):
    """The DNS message the scripted server sends for a query of name."""
    def message(records, count=None, rcode=0):
        return (struct.pack(">HHHHHH", 0, 0x8180 | rcode, 1,
                            len(records) if count is None else count, 0, 0)
                + question + b"".join(records))
    if name == "good.test":
        return message([rr(1, A_LOCAL)])
    if name == "cname.test":
        return message([rr(5, b"\x03www\xc0\x0c"), rr(1, bytes([127, 0, 0, 9])), rr(1, A_LOCAL)])
    if name == "loop.test":
        data_at = 12 + len(question) + 12  # the CNAME data points at itself
        return message([rr(5, struct.pack(">H", 0xc000 | data_at))])
    if name == "count.test":
        return message([rr(1, A_LOCAL)], count=3)
    if name == "aaaa.test":
        return message([rr(1, A_LOCAL), rr(28, bytes(16))])
    if name == "truncated.test":
        return message([rr(1, A_LOCAL)])[:-2]
    if name == "big.test":
        return message([rr(1, A_LOCAL)] * 200)
    return message([], rcode=3)  # not a name we know


@pytest.fixture
def doh(scripted):
    """A DoH server (POST, DNS wire format, test CA); .queries collects
    (head, body) of each request."""
    queries = []

    def handler(conn, index):
        head, body = conn.recv_request()
        if not head:
            return  # the client refused the certificate
        queries.append((head, body))
        name, end = dns_name(body, 12)
        msg = answer_for(name, body[12:end + 4])
        conn.send(ok_response(msg, headers=["Content-Type: application/dns-message"]))

    server = scripted(handler, tls=True)
    server.queries = queries
    return server


def test_doh_answer_takes_the_transfer_to_nginx(doh, web, ca):
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"), "--cacert", ca.cert,
               f"http://good.test:{web.port}/hello.txt")
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n", out.stderr
    head, body = doh.queries[0]
    assert head.startswith(b"POST /dns-query HTTP/1.1\r\n")
    assert b"\r\nContent-Type: application/dns-message\r\n" in head
    assert body == (bytes([0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4]) + b"good" + b"\x04test\x00"
                    + bytes([0, 1, 0, 1]))


def test_doh_answer_becomes_a_dns_cache_entry(doh, web, ca):
    # The server closes after each answer, so the second URL needs a new
    # connection and a resolution: the cache answers it.
    url = f"http://good.test:{web.port}/hello.txt"
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"), "--cacert", ca.cert,
               "-H", "Connection: close", url, url)
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n" * 2, out.stderr
    assert len(doh.queries) == 1


def test_doh_cname_answer_uses_its_addresses_in_order(doh, web, ca):
    # 127.0.0.9 answers first; nothing listens there, so the second address is used.
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"), "--cacert", ca.cert,
               f"http://cname.test:{web.port}/hello.txt")
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n", out.stderr


@pytest.mark.parametrize("name", ["loop.test", "count.test", "aaaa.test", "truncated.test",
                                  "big.test", "unknown.test"])
def test_doh_bad_answers_resolve_nothing(doh, web, ca, name):
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"), "--cacert", ca.cert,
               f"http://{name}:{web.port}/hello.txt")
    assert out.returncode == COULDNT_RESOLVE_HOST, out.stderr
    assert f"Could not resolve host: {name}".encode() in out.stderr


def test_doh_server_must_pass_verification(doh, web):
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"),
               f"http://good.test:{web.port}/hello.txt")
    assert out.returncode == COULDNT_RESOLVE_HOST, out.stderr
    out = vorn("--doh-url", doh.url("/dns-query", host="localhost"), "--doh-insecure",
               f"http://good.test:{web.port}/hello.txt")
    assert out.returncode == 0 and out.stdout == b"Hello, vorn!\n", out.stderr
