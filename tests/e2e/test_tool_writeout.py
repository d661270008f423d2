"""The vorn program's --write-out after real transfers: every variable
against nginx, the JSON forms parsed with Python's json module, the header
and output forms, failed transfers and the TLS handshake time."""
import json
import os
import re
import subprocess
import tempfile

import pytest

from servers import Nginx, NginxTls, binary, free_port

COOKIES = """
location = /cookies {
    add_header Set-Cookie "a=1";
    add_header X-Between "m";
    add_header Set-Cookie "b=2";
    return 200 "ok";
}
"""


def vorn(*args, timeout=60, **kw):
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True,
                          timeout=timeout, **kw)


@pytest.fixture(scope="module")
def web():
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-") as d:
        server = Nginx(d, extra_locations=COOKIES)
        server.start(ports=[server.port])
        try:
            yield server
        finally:
            server.stop()


# The names of the table, in the order of the JSON object.
NAMES = (
    "certs content_type conn_id errormsg exitcode filename_effective ftp_entry_path "
    "header_json http_code http_connect http_version json local_ip local_port method "
    "num_certs num_connects num_headers num_redirects onerror proxy_ssl_verify_result "
    "redirect_url referer remote_ip remote_port response_code scheme size_download "
    "size_header size_request size_upload speed_download speed_upload ssl_verify_result "
    "stderr stdout time_appconnect time_connect time_namelookup time_pretransfer "
    "time_redirect time_starttransfer time_total url").split() + [
    f"{base}.{part}" for base in ("url", "urle") for part in (
        "scheme user password options host port path query fragment zoneid").split()] + [
    "url_effective", "urlnum", "xfer_id"]
SPECIAL = {"json", "header_json", "onerror", "stderr", "stdout"}

TIME = re.compile(r"^\d+\.\d{6}$")


def number(low, high=None):
    def check(text, ctx):
        value = int(text)
        return value >= low and (high is None or value <= high)
    return check


def exact(expected):
    return lambda text, ctx: text == expected.format(**ctx)


def time_value(text, ctx):
    return bool(TIME.match(text))


# name -> how the value after GET /hello.txt?q=1 (with -o and -e) is checked.
CHECKS = {
    "certs": exact(""),
    "content_type": exact("text/plain"),
    "conn_id": number(0),
    "errormsg": exact(""),
    "exitcode": exact("0"),
    "filename_effective": exact("{out}"),
    "ftp_entry_path": exact(""),
    "http_code": exact("200"),
    "http_connect": exact("000"),
    "http_version": exact("1.1"),
    "local_ip": exact("127.0.0.1"),
    "local_port": number(1, 65535),
    "method": exact("GET"),
    "num_certs": exact("0"),
    "num_connects": exact("1"),
    "num_headers": number(5, 20),
    "num_redirects": exact("0"),
    "proxy_ssl_verify_result": exact("0"),
    "redirect_url": exact(""),
    "referer": exact("http://ref.example/"),
    "remote_ip": exact("127.0.0.1"),
    "remote_port": exact("{port}"),
    "response_code": exact("200"),
    "scheme": lambda text, ctx: text.lower() == "http",
    "size_download": exact("13"),
    "size_header": number(100, 1000),
    "size_request": number(40, 1000),
    "size_upload": exact("0"),
    "speed_download": number(0),
    "speed_upload": exact("0"),
    "ssl_verify_result": exact("0"),
    "time_appconnect": exact("0.000000"),
    "time_connect": time_value,
    "time_namelookup": time_value,
    "time_pretransfer": time_value,
    "time_redirect": exact("0.000000"),
    "time_starttransfer": time_value,
    "time_total": time_value,
    "url": exact("{url}"),
    "url.scheme": exact("http"), "urle.scheme": exact("http"),
    "url.user": exact(""), "urle.user": exact(""),
    "url.password": exact(""), "urle.password": exact(""),
    "url.options": exact(""), "urle.options": exact(""),
    "url.host": exact("127.0.0.1"), "urle.host": exact("127.0.0.1"),
    "url.port": exact("{port}"), "urle.port": exact("{port}"),
    "url.path": exact("/hello.txt"), "urle.path": exact("/hello.txt"),
    "url.query": exact("q=1"), "urle.query": exact("q=1"),
    "url.fragment": exact(""), "urle.fragment": exact(""),
    "url.zoneid": exact(""), "urle.zoneid": exact(""),
    "url_effective": exact("{url}"),
    "urlnum": exact("0"),
    "xfer_id": number(0),
}


def test_every_variable_after_a_real_transfer(web, workdir):
    assert set(CHECKS) == set(NAMES) - SPECIAL
    url = web.url("/hello.txt?q=1")
    out = os.path.join(workdir, "out.txt")
    fmt = "".join(f"{name}=%{{{name}}}\\n" for name in CHECKS)
    r = vorn("-s", "-o", out, "-e", "http://ref.example/", "-w", fmt, url)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    values = dict(line.split("=", 1) for line in r.stdout.decode().splitlines())
    ctx = {"url": url, "out": out, "port": web.port}
    wrong = {n: values.get(n) for n, check in CHECKS.items() if not check(values.get(n, "?"), ctx)}
    assert not wrong, wrong
    times = [float(values[n]) for n in ("time_namelookup", "time_connect", "time_pretransfer",
                                        "time_starttransfer", "time_total")]
    assert times == sorted(times), times


def test_json_holds_every_name_in_table_order(web):
    url = web.url("/hello.txt")
    r = vorn("-s", "-o", os.devnull, "-w", "%{json}", url)
    assert r.returncode == 0, r.stderr
    obj = json.loads(r.stdout)
    assert list(obj) == [n for n in NAMES if n not in SPECIAL] + ["vorn_version"]
    assert obj["http_code"] == 200 and obj["response_code"] == 200
    assert obj["errormsg"] is None and obj["exitcode"] == 0
    assert obj["url"] == url and obj["url.port"] == str(web.port)
    assert obj["size_download"] == 13 and isinstance(obj["time_total"], float)
    assert obj["vorn_version"].startswith("libvorn/8.5.0")


def test_header_json_groups_values_by_name(web):
    r = vorn("-s", "-o", os.devnull, "-w", "%{header_json}", web.url("/cookies"))
    assert r.returncode == 0, r.stderr
    obj = json.loads(r.stdout)
    names = list(obj)
    assert obj["set-cookie"] == ["a=1", "b=2"]
    assert obj["x-between"] == ["m"]
    assert names.index("set-cookie") < names.index("x-between")
    assert all(n == n.lower() for n in names)
    assert r.stdout.endswith(b"\n}")


def test_a_refused_connection(workdir):
    port = free_port()  # nothing listens there
    r = vorn("-s", "-w", "%{http_code} %{exitcode}\\n%{onerror}%{errormsg}\\n",
             f"http://127.0.0.1:{port}/")
    assert r.returncode == 7
    code, error = r.stdout.decode().split("\n")[:2]
    assert code == "000 7"
    assert error and str(port) in error


def test_json_never_shows_a_password_from_the_url():
    port = free_port()
    url = f"http://user:hunter2@127.0.0.1:{port}/x"
    r = vorn("-s", "-w", "%{json}\\n%{url.password}", url)
    assert r.returncode == 7
    text = r.stdout.decode()
    obj = json.loads(text.split("\n")[0])
    assert obj["url.password"] is None and obj["urle.password"] is None
    assert obj["url.user"] == "user"
    assert "hunter2" not in text.split("\n")[0]
    # Asked for by name, it is printed.
    assert text.split("\n")[1] == "hunter2"


def test_header_form_streams_and_unknown_names(web):
    r = vorn("-s", "-o", os.devnull, "-w",
             "[%header{content-type}][%header{X-Missing}]%{stderr}to-err%{stdout}%{nope}!",
             web.url("/hello.txt"))
    assert r.returncode == 0
    assert r.stdout == b"[text/plain][]!"
    # The unknown name is reported even with -s.
    assert r.stderr == b"to-errvorn: unknown --write-out variable: 'nope'\n"


def test_output_form_appends_every_transfer_to_one_file(web, workdir):
    log = os.path.join(workdir, "log.txt")
    with open(log, "w") as f:
        f.write("before\n")
    urls = [web.url("/hello.txt"), web.url("/data.bin")]
    r = vorn("-s", "-o", os.devnull, "-o", os.devnull,
             "-w", f"%output{{>>{log}}}%{{url}} %{{size_download}}\\n", *urls)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    with open(log) as f:
        assert f.read() == f"before\n{urls[0]} 13\n{urls[1]} 10240\n"
    # Truncating form: once per run, so both lines stay.
    fresh = os.path.join(workdir, "fresh.txt")
    r = vorn("-s", "-Z", "-o", os.devnull, "-o", os.devnull,
             "-w", f"%output{{{fresh}}}%{{urlnum}}\\n", *urls)
    assert r.returncode == 0, r.stderr
    with open(fresh) as f:
        assert sorted(f.read().split()) == ["0", "1"]


def test_output_file_that_cannot_be_opened(web, workdir):
    bad = os.path.join(workdir, "missing", "dir", "log")
    r = vorn("-o", os.devnull, "-w", f"%output{{{bad}}}still here", web.url("/hello.txt"))
    assert r.returncode == 0
    assert r.stdout == b"still here"
    assert f"Failed to open {bad}".encode() in r.stderr


def test_redirects(web):
    r = vorn("-s", "-o", os.devnull, "-w", "%{http_code} %{redirect_url}", web.url("/r301"))
    assert r.stdout.decode() == f"301 {web.url('/hello.txt')}"
    r = vorn("-s", "-L", "-o", os.devnull,
             "-w", "%{http_code} %{num_redirects} %{url_effective} %{url}", web.url("/r301"))
    assert r.stdout.decode() == f"200 1 {web.url('/hello.txt')} {web.url('/r301')}"


def test_url_port_of_https_without_a_port():
    r = vorn("-s", "--connect-timeout", "2", "-w", "%{url.port} %{urle.port}",
             "https://127.0.0.1/x")
    assert r.stdout == b"443 443"


def test_time_appconnect_over_tls(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-tls-") as d:
        server = NginxTls(d, {"good": (ca.server.cert, ca.server.key, "")})
        with server.start():
            r = vorn("-s", "--cacert", ca.cert, "-o", os.devnull, "-w",
                     "%{time_connect} %{time_appconnect} %{time_pretransfer} %{scheme} "
                     "%{ssl_verify_result}",
                     server.tls_url("good", "/hello.txt"))
    assert r.returncode == 0, r.stderr
    connect, appconnect, pretransfer, scheme, verify = r.stdout.decode().split()
    assert 0 < float(connect) < float(appconnect) <= float(pretransfer)
    assert scheme.lower() == "https" and verify == "0"
