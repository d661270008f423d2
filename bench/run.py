#!/usr/bin/env python3
"""Benchmarks vorn side by side with its peers on a loopback nginx.

  /usr/bin/python3 bench/run.py [--rounds N] [--bin DIR] [--base DIR] [--no-pin] [--json FILE]
                                [SUITE ...]

Suites (all when none is named):
  plain  the library driver (bench_vorn_get) vs the raw reader vs wget2:
         1 GiB, 10 MiB, and 1,000 files of 1 KiB over one kept-alive connection
  tool   the vorn program vs the raw reader, wget2 and wget: 1 GiB to /dev/null
         and to a file (against the raw reader writing its reads), and the 1,000 small files in one invocation, serial
         and with -Z
  glob   the vorn program asking for 10,000 files of 1 KiB with one URL
         pattern, serial and with -Z, vs wget2 -i and aria2c -i -j 16 over
         a list of the same URLs; peak memory at 1,000 and 10,000 files
  https  nginx with TLS: what each client negotiated; 1 GiB against the floor
         of mbed TLS's own cipher speed (bench_cipher_speed) plus the plain
         download and against wget2 (also held to ChaCha20-Poly1305); one
         request, process start to end; 200 small files over one connection and over 200 new ones
         with and without session reuse, against the server as configured and
         limited to TLS 1.2; a large CA bundle against the test CA alone
  proxy  1 GiB over HTTPS through squid's CONNECT tunnel, vorn and wget
         each direct and through the proxy; and 1 GiB of plain HTTP, vorn
         (-p) and the raw reader each direct and through the tunnel
  cookies  the cookie jar (bench_vorn_cookie_jar): 1,000, 10,000 and 100,000
         cookies loaded, matched for 1,000 requests and saved; the vorn
         program making 1,000 requests with and without a jar of 1,000
         cookies, and 1 and 100 requests with jars of 10,000 and 100,000,
         against wget2
  ftp    vsftpd in passive mode: 1 GiB with the vorn program against the raw
         FTP reader (bench_raw_ftp), wget and lftp; 1,000 files of 1 KiB in
         one invocation over one control connection against lftp's mget and
         wget -r (one control connection too; wget -i opens one per file)
  forms  uploads of a 512 MiB file: vorn -F f=@file (a multipart form) and
         vorn --data-binary @file against wget2 --post-file, with peak memory
  mail   dovecot: 1,000 messages of 10 KiB fetched over IMAP in one
         invocation (one connection), and one message of 100 MiB over POP3,
         against Python's imaplib and poplib doing the same

Every command runs once to warm up, then N rounds, the commands of one table
taking turns within each round. With --base DIR (the programs of another
build, say the commit a change started from), every vorn and libvorn row also
runs from there, in the same rounds, as a row marked "(base)". The tables show medians of wall time, CPU
time (user + system) and peak memory (max RSS), with ratios and the targets.
nginx runs on CPU 1 and the clients on CPUs 2 and up, unless --no-pin.
"""
import argparse
import copy
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from proxy_servers import Squid  # noqa: E402
from servers import ECHO_MODULE, NGINX_TLS_SERVER, Nginx, fill, free_port  # noqa: E402

GIB = 1 << 30
GLOB_FILES = 10000
MIB = 1 << 20
SMALL = 1000
TLS_SMALL = 200
TOOL_BUFFER = 102400  # the receive buffer the vorn tool sets
FLOOR_READ = 1 << 20  # the raw reader's read size
PARALLEL_MAX = 50  # the vorn tool's default number of transfers at once
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
W2_CHACHA = "NORMAL:-CIPHER-ALL:+CHACHA20-POLY1305"  # wget2's GnuTLS priority for ChaCha20

CLIENT_CPUS = None  # set of CPUs for the clients, None: no pinning
MEASURE = None  # bench_measure: runs one command and reports its figures
BIN = None  # the programs measured
BASE = None  # the programs of the build compared against, or None
RESULTS = {"tables": [], "targets": []}


# ---------------------------------------------------------------- running

class Cmd:
    """One measured command. `fresh_dir`: the command runs in a new empty
    directory each time (for peers that write files). `expect`: the text
    its standard output must hold (a byte count), or a function that says
    whether the output is right, checked every run."""

    def __init__(self, name, argv, fresh_dir=False, expect=None, base=True):
        self.name = name
        self.argv = argv
        self.fresh_dir = fresh_dir
        self.expect = expect
        self.base = base  # with --base, also run from the base build
        self.walls, self.cpus, self.rss = [], [], []

    def run(self, scratch):
        cwd = None
        if self.fresh_dir:
            cwd = tempfile.mkdtemp(prefix="run-", dir=scratch)
        fd, figures = tempfile.mkstemp(prefix="measure-", dir=scratch)
        os.close(fd)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            rc = subprocess.call([MEASURE, figures] + self.argv, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, cwd=cwd)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
        with open(figures) as f:
            text = f.read().split()
        os.unlink(figures)
        if cwd:
            shutil.rmtree(cwd, ignore_errors=True)
        if rc != 0 or len(text) != 4:
            raise RuntimeError(f"{self.name}: exit {rc}: {stderr[-800:]}")
        if callable(self.expect):
            if not self.expect(stdout.strip()):
                raise RuntimeError(f"{self.name}: printed {stdout.strip()[:100]!r}")
        elif self.expect is not None and stdout.strip() != str(self.expect):
            raise RuntimeError(f"{self.name}: printed {stdout.strip()[:100]!r}, want {self.expect}")
        self.stdout = stdout
        wall, user, system, rss = float(text[0]), float(text[1]), float(text[2]), int(text[3])
        return wall, user + system, rss, stderr

    def record(self, scratch):
        wall, cpu, rss, _ = self.run(scratch)
        self.walls.append(wall)
        self.cpus.append(cpu)
        self.rss.append(rss)

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def cpu(self):
        return statistics.median(self.cpus)

    @property
    def rss_kib(self):
        return int(statistics.median(self.rss))


def with_base(cmds):
    """The commands, each of our own programs followed by its twin from the
    base build (when one is given and has the program)."""
    out = []
    for c in cmds:
        out.append(c)
        prog = c.argv[0]
        if BASE and c.base and os.path.dirname(prog) == BIN:
            twin = os.path.join(BASE, os.path.basename(prog))
            if os.path.exists(twin):
                base = copy.copy(c)  # of the same kind, with lists of its own
                base.name, base.argv = c.name + " (base)", [twin] + c.argv[1:]
                base.walls, base.cpus, base.rss = [], [], []
                if hasattr(c, "figures"):
                    base.figures = []
                out.append(base)
    return out


def measure(cmds, rounds, scratch):
    """Warms every command up once, then runs `rounds` rounds in turn."""
    cmds = with_base(cmds)
    for c in cmds:
        c.run(scratch)
    for _ in range(rounds):
        for c in cmds:
            c.record(scratch)
    return {c.name: c for c in cmds}


# ---------------------------------------------------------------- reporting

def table(title, cmds, ref=None, cpu_ref=None, extra=None):
    """Prints one Markdown table. `ref`: the row wall and CPU ratios are
    taken to; `cpu_ref`: a second row for a CPU ratio; `extra`: name ->
    (column title, function of the Cmd)."""
    cols = ["command", "wall s", "wall min-max", "CPU s", "peak RSS MiB"]
    if ref:
        cols += [f"wall / {ref}", f"CPU / {ref}"]
    if cpu_ref:
        cols += [f"CPU / {cpu_ref}"]
    extra = dict(extra or {})
    cols += [title_ for title_, _ in extra.values()]
    if any(name.endswith(" (base)") for name in cmds):
        cols += ["wall / base"]
    print(f"\n### {title}\n")
    print("| " + " | ".join(cols) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(cols))) + "|")
    rows = []
    for c in cmds.values():
        cells = [c.name, f"{c.wall:.3f}", f"{min(c.walls):.3f}-{max(c.walls):.3f}", f"{c.cpu:.3f}",
                 f"{c.rss_kib / 1024:.1f}"]
        if ref:
            r = cmds[ref]
            cells += [f"{c.wall / r.wall:.2f}", f"{c.cpu / r.cpu:.2f}" if r.cpu else "-"]
        if cpu_ref:
            r = cmds[cpu_ref]
            cells += [f"{c.cpu / r.cpu:.2f}" if r.cpu else "-"]
        for _, fn in extra.values():
            cells.append(fn(c))
        if "wall / base" in cols:
            base = cmds.get(c.name + " (base)")
            cells.append(f"{c.wall / base.wall:.2f}" if base else "")
        print("| " + " | ".join(cells) + " |")
        rows.append({"name": c.name, "wall": c.wall, "walls": c.walls, "cpu": c.cpu,
                     "cpus": c.cpus, "rss_kib": c.rss_kib})
    RESULTS["tables"].append({"title": title, "rows": rows})


def target(what, value, limit, met, unit=""):
    """Prints and records one target check."""
    verdict = "met" if met else "MISSED"
    line = f"- {what}: {value}{unit} (target {limit}{unit}): **{verdict}**"
    print(line)
    RESULTS["targets"].append({"what": what, "value": value, "limit": limit, "met": met})


def urls_file(scratch, name, urls):
    path = os.path.join(scratch, name)
    with open(path, "w") as f:
        f.write("".join(u + "\n" for u in urls))
    return path


# ---------------------------------------------------------------- files, servers

def make_files(www):
    block = os.urandom(MIB)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        for _ in range(GIB // MIB):
            f.write(block)
    with open(os.path.join(www, "mid.bin"), "wb") as f:
        f.write(os.urandom(10 * MIB))
    os.makedirs(os.path.join(www, "s"), exist_ok=True)
    for i in range(SMALL):
        with open(os.path.join(www, "s", str(i)), "wb") as f:
            f.write(os.urandom(1024))


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certs(d):
    """A test CA and a certificate for localhost and 127.0.0.1 it signs; the
    CA again appended to the system bundle. Made per run, kept nowhere."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=vorn bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "30", "-sha256",
            "-extfile", "server.ext", cwd=d)
    bundle = os.path.join(d, "bundle.crt")
    with open(bundle, "wb") as out:
        if os.path.exists(SYSTEM_CA):
            with open(SYSTEM_CA, "rb") as f:
                out.write(f.read())
        with open(os.path.join(d, "ca.crt"), "rb") as f:
            out.write(f.read())
    return {"ca": os.path.join(d, "ca.crt"), "bundle": bundle,
            "cert": os.path.join(d, "server.crt"), "key": os.path.join(d, "server.key")}


class Bench:
    """The one nginx of a run (plain port, and a TLS port when asked) with
    the files, the programs and the scratch directory."""

    def __init__(self, d, bindir, rounds, tls):
        self.bindir = bindir
        self.rounds = rounds
        self.scratch = os.path.join(d, "scratch")
        os.makedirs(self.scratch)
        extra = ""
        self.certs = None
        self.tls_ports = {}
        if tls:
            certdir = os.path.join(d, "certs")
            os.makedirs(certdir)
            self.certs = make_certs(certdir)
            # "keep" keeps connections alive; "close" closes each after one
            # response, so that every peer has to connect anew (the same
            # for all, whatever their own options do). The "12" pair speaks
            # TLS 1.2 only, which every peer then negotiates. Each listener
            # logs what its clients negotiated.
            extra += "log_format benchtls '$request_uri $ssl_protocol $ssl_cipher $ssl_curve';\n"
            for name, lines in (("keep", ""), ("close", "keepalive_timeout 0;"),
                                ("keep12", ""), ("close12", "keepalive_timeout 0;")):
                self.tls_ports[name] = free_port()
                template = NGINX_TLS_SERVER
                if name.endswith("12"):
                    template = template.replace("ssl_protocols TLSv1.2 TLSv1.3;",
                                                "ssl_protocols TLSv1.2;")
                log = os.path.join(d, f"tls-{name}.log")
                extra += fill(template, {"LISTEN": self.tls_ports[name],
                                         "TLSNAME": "tls_" + name,
                                         "CERT": self.certs["cert"],
                                         "KEY": self.certs["key"],
                                         "EXTRA": f"access_log {log} benchtls; {lines}"})
            self.tls_logs = {name: os.path.join(d, f"tls-{name}.log") for name in self.tls_ports}
        self.srv = Nginx(d, keepalive_requests=100000, extra_servers=extra,
                         extra_locations=UPLOAD_SINK if os.path.exists(ECHO_MODULE) else "")
        make_files(self.srv.www)
        if CLIENT_CPUS:
            self.srv.argv = ["taskset", "-c", "1"] + self.srv.argv
        ports = [self.srv.port] + list(self.tls_ports.values())
        self.srv.start(ports=ports)
        if CLIENT_CPUS:
            os.sched_setaffinity(0, CLIENT_CPUS)  # the clients inherit it

    def stop(self):
        self.srv.stop()
        errors = [line for line in self.srv.error_log().splitlines()
                  if "[error]" in line or "[crit]" in line or "[emerg]" in line]
        if errors:
            print("\nnginx reported errors:\n" + "\n".join(errors[-10:]))

    def bin(self, name):
        return os.path.join(self.bindir, name)

    def url(self, path):
        return self.srv.url(path)

    def tls_url(self, path, listener="keep"):
        return f"https://localhost:{self.tls_ports[listener]}{path}"

    def measure(self, cmds):
        return measure(cmds, self.rounds, self.scratch)


def raw_cmd(b, path, count=None, buffer=None, via=None):
    argv = [b.bin("bench_raw_get")]
    if via:
        argv += ["--via", str(via)]
    if buffer:
        argv += ["--buffer", str(buffer)]
    argv += ["127.0.0.1", str(b.srv.port), path]
    if count is not None:
        argv.append(str(count))
    return argv


# ---------------------------------------------------------------- suites

def suite_plain(b):
    print("\n## plain: the library on plain HTTP")
    big, mid = b.url("/big.bin"), b.url("/mid.bin")
    # The driver with the library's default receive buffer (16 KiB) and with
    # the one the vorn tool asks for (100 KiB).
    drv_big = f"libvorn driver, buffer {TOOL_BUFFER // 1024} KiB"
    # The floor reads 1 MiB at a time; the raw reader with the tool's and the
    # library's default buffer sizes shows what the read size alone costs.
    raw100 = f"raw reader, {TOOL_BUFFER // 1024} KiB reads"
    rows = b.measure([
        Cmd("raw reader", raw_cmd(b, "/big.bin")),
        Cmd(raw100, raw_cmd(b, "/big.bin", buffer=TOOL_BUFFER)),
        Cmd("raw reader, 256 KiB reads", raw_cmd(b, "/big.bin", buffer=256 * 1024)),
        Cmd("raw reader, 16 KiB reads", raw_cmd(b, "/big.bin", buffer=16384)),
        Cmd("libvorn driver", [b.bin("bench_vorn_get"), big], expect=GIB),
        Cmd(drv_big, [b.bin("bench_vorn_get"), "--buffer", str(TOOL_BUFFER), big], expect=GIB),
        Cmd("wget2", ["wget2", "--no-config", "-q", "-O", "/dev/null", big]),
    ])
    table("1 GiB download", rows, ref="raw reader", cpu_ref="wget2")
    raw, w2 = rows["raw reader"], rows["wget2"]
    for name in ("libvorn driver", drv_big):
        d = rows[name]
        target(f"1 GiB wall, {name} / raw reader", f"{d.wall / raw.wall:.2f}", "<= 1.15",
               d.wall <= 1.15 * raw.wall, "x")
        target(f"1 GiB peak RSS, {name}", f"{d.rss_kib / 1024:.1f}", "< 10",
               d.rss_kib < 10 * 1024, " MiB")
        print(f"- {name} / wget2: {d.wall / w2.wall:.2f}x wall, {d.cpu / w2.cpu:.2f}x CPU")
    print(f"- reads of {TOOL_BUFFER // 1024} KiB / reads of 1 MiB, raw reader: "
          f"{rows[raw100].wall / raw.wall:.2f}x wall")

    rows = b.measure([
        Cmd("raw reader", raw_cmd(b, "/mid.bin")),
        Cmd("libvorn driver", [b.bin("bench_vorn_get"), mid], expect=10 * MIB),
        Cmd("wget2", ["wget2", "--no-config", "-q", "-O", "/dev/null", mid]),
    ])
    table("10 MiB download", rows, ref="raw reader", cpu_ref="wget2")
    d = rows["libvorn driver"]
    target("10 MiB peak RSS, driver", f"{d.rss_kib / 1024:.1f}", "< 10", d.rss_kib < 10 * 1024,
           " MiB")

    small = urls_file(b.scratch, "small.txt", [b.url(f"/s/{i}") for i in range(SMALL)])
    rows = b.measure([
        Cmd("raw reader", raw_cmd(b, "/s/", SMALL), expect=SMALL * 1024),
        Cmd("libvorn driver", [b.bin("bench_vorn_get"), "--many", str(SMALL), b.url("/s/")],
            expect=SMALL * 1024),
        Cmd("wget2 (one thread)", ["wget2", "--no-config", "-q", "--max-threads=1", "-O",
                                   "/dev/null", "-i", small]),
    ])
    rate = {"rate": ("requests/s", lambda c: f"{SMALL / c.wall:.0f}")}
    table(f"{SMALL} files of 1 KiB over one kept-alive connection", rows, ref="raw reader",
          extra=rate)
    d, w1 = rows["libvorn driver"], rows["wget2 (one thread)"]
    target(f"{SMALL} small files, driver", f"{SMALL / d.wall:.0f}", ">= 10000",
           SMALL / d.wall >= 10000, " requests/s")
    target(f"{SMALL} small files, driver / wget2 (one thread)", f"{d.wall / w1.wall:.2f}",
           "< 1.00", d.wall < w1.wall, "x")


def suite_tool(b):
    print("\n## tool: the vorn program")
    vorn = b.bin("vorn")
    big = b.url("/big.bin")
    raw100 = f"raw reader, {TOOL_BUFFER // 1024} KiB reads"
    rows = b.measure([
        Cmd("raw reader", raw_cmd(b, "/big.bin")),
        Cmd(raw100, raw_cmd(b, "/big.bin", buffer=TOOL_BUFFER)),
        Cmd("vorn -s -o /dev/null", [vorn, "-s", "-o", "/dev/null", big]),
        Cmd("wget2", ["wget2", "--no-config", "-q", "-O", "/dev/null", big]),
        Cmd("wget", ["wget", "--no-config", "-q", "-O", "/dev/null", big]),
    ])
    table("1 GiB download", rows, ref="raw reader", cpu_ref="wget2")
    v, raw, w2 = rows["vorn -s -o /dev/null"], rows["raw reader"], rows["wget2"]
    target("1 GiB wall, vorn / raw reader", f"{v.wall / raw.wall:.2f}", "<= 1.15",
           v.wall <= 1.15 * raw.wall, "x")
    target("1 GiB wall, vorn / wget2", f"{v.wall / w2.wall:.2f}", "< 1.00", v.wall < w2.wall, "x")
    target("1 GiB peak RSS, vorn", f"{v.rss_kib / 1024:.1f}", "< 10", v.rss_kib < 10 * 1024,
           " MiB")
    print(f"- 1 GiB CPU, vorn / wget2: {v.cpu / w2.cpu:.2f}x")

    # The same file written to disk, each run in a fresh directory (the file
    # goes with it).
    # The floor is the raw reader writing each of its reads (up to 1 MiB) in
    # one call.
    floor = "raw reader, 1 MiB writes to a file"
    rows = b.measure([
        Cmd(floor, [b.bin("bench_raw_get"), "--out", "big.bin", "127.0.0.1", str(b.srv.port),
                    "/big.bin"], fresh_dir=True, base=False),
        Cmd("vorn -s -o file", [vorn, "-s", "-o", "big.bin", big], fresh_dir=True),
        Cmd("wget2 -O file", ["wget2", "--no-config", "-q", "-O", "big.bin", big], fresh_dir=True),
    ])
    table("1 GiB download to a file", rows, ref=floor, cpu_ref="wget2 -O file")
    v, w2, fl = rows["vorn -s -o file"], rows["wget2 -O file"], rows[floor]
    target("1 GiB to a file, vorn / floor", f"{v.wall / fl.wall:.2f}", "<= 1.25",
           v.wall <= 1.25 * fl.wall, "x")
    target("1 GiB to a file, vorn / wget2", f"{v.wall / w2.wall:.2f}", "< 1.00", v.wall < w2.wall,
           "x")
    target("1 GiB to a file, peak RSS, vorn", f"{v.rss_kib / 1024:.1f}", "< 10",
           v.rss_kib < 10 * 1024, " MiB")

    # The 1,000 files thrown away, then saved under their names, every peer
    # in a fresh directory of its own.
    urls = [b.url(f"/s/{i}") for i in range(SMALL)]
    small = urls_file(b.scratch, "small.txt", urls)
    null_args = [a for u in urls for a in ("-o", "/dev/null", u)]
    rate = {"rate": ("files/s", lambda c: f"{SMALL / c.wall:.0f}")}
    for kind, vorn_args, wget_args in (
            ("to /dev/null", null_args, ["-O", "/dev/null"]),
            ("saved under their names", ["--remote-name-all"] + urls, [])):
        rows = b.measure([
            Cmd("vorn -s (serial)", [vorn, "-s"] + vorn_args, fresh_dir=True),
            Cmd("vorn -s -Z", [vorn, "-s", "-Z"] + vorn_args, fresh_dir=True),
            Cmd("wget -i", ["wget", "--no-config", "-q"] + wget_args + ["-i", small],
                fresh_dir=True),
            Cmd("wget2 -i", ["wget2", "--no-config", "-q"] + wget_args + ["-i", small],
                fresh_dir=True),
            Cmd("wget2 -i (one thread)", ["wget2", "--no-config", "-q", "--max-threads=1"]
                + wget_args + ["-i", small], fresh_dir=True),
        ])
        table(f"{SMALL} files of 1 KiB in one invocation, {kind}", rows, ref="wget -i",
              cpu_ref="wget2 -i", extra=rate)
        s, z, w, w2 = (rows["vorn -s (serial)"], rows["vorn -s -Z"], rows["wget -i"],
                       rows["wget2 -i"])
        w1 = rows["wget2 -i (one thread)"]
        target(f"{SMALL} small files {kind}, serial, vorn / wget -i", f"{s.wall / w.wall:.2f}",
               "< 1.00", s.wall < w.wall, "x")
        target(f"{SMALL} small files {kind}, serial, vorn / wget2 (one thread)",
               f"{s.wall / w1.wall:.2f}", "< 1.00", s.wall < w1.wall, "x")
        target(f"{SMALL} small files {kind}, vorn -Z / wget2", f"{z.wall / w2.wall:.2f}",
               "<= 1.00", z.wall <= w2.wall, "x")


def suite_glob(b):
    print("\n## glob: many files from one URL pattern")
    folder = os.path.join(b.srv.www, "g")
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(1024)
    for i in range(1, GLOB_FILES + 1):
        with open(os.path.join(folder, f"f{i}.bin"), "wb") as f:
            f.write(block)
    vorn = b.bin("vorn")

    def pattern(n):
        return b.url(f"/g/f[1-{n}].bin")

    listed = urls_file(b.scratch, "glob.txt", [b.url(f"/g/f{i}.bin")
                                              for i in range(1, GLOB_FILES + 1)])
    # wget2 and vorn throw the bodies away; aria2c cannot, so vorn also
    # saves them once for the like-for-like row.
    rows = b.measure([
        Cmd("vorn -s (serial)", [vorn, "-s", "-o", "/dev/null", pattern(GLOB_FILES)]),
        Cmd("vorn -s -Z", [vorn, "-s", "-Z", "-o", "/dev/null", pattern(GLOB_FILES)]),
        Cmd("vorn -s -Z, saved", [vorn, "-s", "-Z", "-o", "f#1.bin", pattern(GLOB_FILES)],
            fresh_dir=True),
        Cmd("wget2 -i", ["wget2", "--no-config", "-q", "-O", "/dev/null", "-i", listed]),
        Cmd("wget2 -i (one thread)", ["wget2", "--no-config", "-q", "--max-threads=1", "-O",
                                      "/dev/null", "-i", listed]),
        Cmd("aria2c -i -j 16, saved", ["aria2c", "--no-conf", "-q", "-j", "16", "-i", listed,
                                        "--file-allocation=none", "--allow-overwrite=true",
                                        "--auto-file-renaming=false", "-d", "."],
            fresh_dir=True),
    ])
    per = {"rate": ("requests/s", lambda c: f"{GLOB_FILES / c.wall:.0f}"),
           "cpu": ("CPU us/request", lambda c: f"{c.cpu * 1e6 / GLOB_FILES:.0f}")}
    table(f"{GLOB_FILES} files of 1 KiB, one pattern against a list", rows, ref="wget2 -i",
          extra=per)
    z, w2 = rows["vorn -s -Z"], rows["wget2 -i"]
    serial, w1 = rows["vorn -s (serial)"], rows["wget2 -i (one thread)"]
    target(f"{GLOB_FILES} files, serial, vorn / wget2 -i (one thread)",
           f"{serial.wall / w1.wall:.2f}", "< 1.00", serial.wall < w1.wall, "x")
    target(f"{GLOB_FILES} files, vorn -Z / wget2 -i", f"{z.wall / w2.wall:.2f}", "<= 1.00",
           z.wall <= w2.wall, "x")
    target(f"{GLOB_FILES} files, CPU per request, vorn -Z / wget2 -i", f"{z.cpu / w2.cpu:.2f}",
           "<= 1.00", z.cpu <= w2.cpu, "x")

    # Memory stays flat: the pattern is never laid out, jobs are made as
    # they are needed and freed when done.
    rows = b.measure([
        Cmd(f"{kind}, {n} files", [vorn, "-s"] + flags + ["-o", "/dev/null", pattern(n)])
        for kind, flags in (("serial", []), ("-Z", ["-Z"])) for n in (1000, GLOB_FILES)])
    table("peak memory against the number of files", rows)
    # Ten times the files may not cost much more: what is left is the
    # allocator's high-water mark of the jobs and connections in flight.
    for kind in ("serial", "-Z"):
        few, many = rows[f"{kind}, 1000 files"], rows[f"{kind}, {GLOB_FILES} files"]
        ratio = many.rss_kib / few.rss_kib
        target(f"peak RSS, {GLOB_FILES} files / 1000 files, {kind}", f"{ratio:.2f}", "<= 1.25",
               ratio <= 1.25, "x")
    # What the transfers in flight cost: -Z over the serial run, per transfer
    # the parallel run keeps going at once.
    per = {n: (rows[f"-Z, {n} files"].rss_kib - rows[f"serial, {n} files"].rss_kib) / PARALLEL_MAX
           for n in (1000, GLOB_FILES)}
    print(f"- memory per parallel transfer ({PARALLEL_MAX} at once): {per[1000]:.0f} KiB at 1000 "
          f"files, {per[GLOB_FILES]:.0f} KiB at {GLOB_FILES}")
    target(f"memory per parallel transfer, {GLOB_FILES} / 1000 files",
           f"{per[GLOB_FILES] / per[1000]:.2f}" if per[1000] > 0 else "-", "<= 1.25",
           per[1000] > 0 and per[GLOB_FILES] <= 1.25 * per[1000], "x")


def negotiated_suite(b):
    """The version and suite the driver negotiates with nginx."""
    cmd = Cmd("probe", [b.bin("bench_vorn_get"), "--cacert", b.certs["ca"], "--show-tls",
                        b.tls_url("/s/0")])
    _, _, _, err = cmd.run(b.scratch)
    for line in err.splitlines():
        if line.startswith("tls: "):
            version, suite = line[5:].split(" ", 1)
            return version, suite
    raise RuntimeError(f"no TLS suite shown: {err[-300:]}")


def negotiated_by_clients(b, listener):
    """What each client negotiates with one listener, from the server's log:
    client name -> "protocol cipher group"."""
    ca = b.certs["ca"]
    clients = {
        "libvorn": [b.bin("bench_vorn_get"), "--cacert", ca],
        "vorn": [b.bin("vorn"), "-s", "--cacert", ca, "-o", "/dev/null"],
        "wget2": ["wget2", "--no-config", "-q", "--no-hsts", "--no-ocsp", "--ca-certificate", ca,
                  "-O", "/dev/null"],
    }
    clients["wget2-chacha20"] = clients["wget2"] + [f"--gnutls-options={W2_CHACHA}"]
    for name, argv in clients.items():
        subprocess.run(argv + [b.tls_url(f"/s/0?client={name}", listener)], check=True,
                       capture_output=True)
    found = {}
    log = b.tls_logs[listener]
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4 and "?client=" in parts[0]:
                found[parts[0].split("?client=")[1]] = " ".join(parts[1:4])
    return found


def cipher_floor(b, suite):
    out = subprocess.run([b.bin("bench_cipher_speed"), suite, str(GIB)], check=True,
                         capture_output=True, text=True).stdout
    values = dict(kv.split("=", 1) for line in out.splitlines() for kv in line.split())
    return values["cipher"], float(values["open_seconds"]), float(values["open_mbps"])


def suite_https(b):
    print("\n## https: nginx with TLS")
    ca, bundle = b.certs["ca"], b.certs["bundle"]
    drv = [b.bin("bench_vorn_get"), "--cacert", ca]
    w2 = ["wget2", "--no-config", "-q", "--no-hsts", "--no-ocsp", "--ca-certificate", ca]
    version, suite = negotiated_suite(b)
    found = negotiated_by_clients(b, "keep")
    print(f"\nNegotiated by the library: {version} {suite}")
    print("\nNegotiated (protocol, cipher, group; from the server's log): " +
          "; ".join(f"{k} {v}" for k, v in sorted(found.items())) + ".")

    # Bulk: the cipher's own time for the bytes plus the plain download is
    # the floor; the cipher is measured in the same round order as the rest.
    big = b.tls_url("/big.bin")
    ciphers = []
    cmds = with_base([
        Cmd("raw reader, plain HTTP", raw_cmd(b, "/big.bin")),
        Cmd("libvorn driver", drv + [big], expect=GIB),
        Cmd("vorn -s -o /dev/null", [b.bin("vorn"), "-s", "--cacert", ca, "-o", "/dev/null", big]),
        Cmd("wget2", w2 + ["-O", "/dev/null", big]),
        Cmd("wget2, TLS 1.2 only", w2 + ["-O", "/dev/null", b.tls_url("/big.bin", "keep12")]),
        Cmd("wget2, ChaCha20-Poly1305", w2 + [f"--gnutls-options={W2_CHACHA}", "-O", "/dev/null",
                                             big]),
    ])
    for c in cmds:
        c.run(b.scratch)
    for _ in range(b.rounds):
        ciphers.append(cipher_floor(b, suite))
        for c in cmds:
            c.record(b.scratch)
    rows = {c.name: c for c in cmds}
    cipher_name = ciphers[0][0]
    cipher_s = statistics.median(x[1] for x in ciphers)
    cipher_mbps = statistics.median(x[2] for x in ciphers)
    plain_s = rows["raw reader, plain HTTP"].wall
    floor_s = cipher_s + plain_s
    print(f"\nmbed TLS {cipher_name} opens 1 GiB of 16 KiB records in {cipher_s:.3f} s "
          f"({cipher_mbps:.0f} MB/s); with the plain download ({plain_s:.3f} s) the floor is "
          f"{floor_s:.3f} s.")
    table("1 GiB over HTTPS", rows, cpu_ref="wget2",
          extra={"floor": ("wall / floor", lambda c: f"{c.wall / floor_s:.2f}"),
                 "w2": ("wall / wget2", lambda c: f"{c.wall / rows['wget2'].wall:.2f}")})
    d, t = rows["libvorn driver"], rows["vorn -s -o /dev/null"]
    target("1 GiB HTTPS wall, driver / floor", f"{d.wall / floor_s:.2f}", "<= 1.10",
           d.wall <= 1.10 * floor_s, "x")
    target("1 GiB HTTPS wall, vorn / floor", f"{t.wall / floor_s:.2f}", "<= 1.10",
           t.wall <= 1.10 * floor_s, "x")
    w2_bulk = rows["wget2"].wall
    target("1 GiB HTTPS, server's default ciphers, vorn / wget2", f"{t.wall / w2_bulk:.2f}",
           "<= 2.5", t.wall <= 2.5 * w2_bulk, "x")
    print(f"- with ChaCha20-Poly1305 on both sides, vorn / wget2: "
          f"{t.wall / rows['wget2, ChaCha20-Poly1305'].wall:.2f}x wall")

    # One request, the whole process: the trust store is read for it.
    one = b.tls_url("/s/0")
    rows = b.measure([
        Cmd("vorn --cacert test CA", [b.bin("vorn"), "-s", "--cacert", ca, "-o", "/dev/null", one]),
        Cmd("vorn --cacert system bundle and test CA",
            [b.bin("vorn"), "-s", "--cacert", bundle, "-o", "/dev/null", one]),
        Cmd("wget2 --ca-certificate test CA", w2 + ["-O", "/dev/null", one]),
    ])
    table("One HTTPS request, process start to end (default CA directory)", rows,
          ref="wget2 --ca-certificate test CA")
    v1, w1 = rows["vorn --cacert test CA"], rows["wget2 --ca-certificate test CA"]
    target("one HTTPS request, vorn / wget2", f"{v1.wall / w1.wall:.2f}", "<= 0.8",
           v1.wall <= 0.8 * w1.wall, "x")
    RESULTS["tls"] = {"version": version, "suite": suite, "cipher": cipher_name,
                      "cipher_seconds": cipher_s, "cipher_mbps": cipher_mbps, "floor": floor_s}

    # Small files: one connection, then a new connection for every file
    # (the server closes each after its response), resuming the session or
    # with full handshakes; against the server as it is and limited to TLS 1.2.
    for keep_name, close_name, label in (("keep", "close", "as configured"),
                                         ("keep12", "close12", "TLS 1.2 only")):
        https_small_files(b, keep_name, close_name, label, drv, w2)
    keep, close = b.tls_url("/s/"), b.tls_url("/s/", "close")
    n = str(TLS_SMALL)

    # The CA bundle: the test CA alone against the test CA behind the
    # system's whole bundle (no CA directory in either), for one connection
    # and for 200 new ones, resumed (the CA set is loaded for every
    # connection) and full (the chain is verified against it).
    def ca(path):
        return [b.bin("bench_vorn_get"), "--cacert", path, "--capath", "none"]
    cases = [("1 connection", [close + "0"], 1024),
             (f"{n} resumed", ["--many", n, close], TLS_SMALL * 1024),
             (f"{n} full", ["--no-sessionid", "--many", n, close], TLS_SMALL * 1024)]
    rows = b.measure([Cmd(f"{who}, {what}", ca(path) + args, expect=size)
                      for what, args, size in cases
                      for who, path in (("test CA", b.certs["ca"]), ("bundle", bundle))])
    table(f"CA bundle ({count_certs(bundle)} certificates) against the test CA alone, "
          f"libvorn driver, no CA directory", rows)
    once = rows["bundle, 1 connection"].wall - rows["test CA, 1 connection"].wall
    print(f"\nLoading the bundle costs {once * 1000:.1f} ms once (one connection).")
    for kind in ("resumed", "full"):
        t, bb = rows[f"test CA, {n} {kind}"], rows[f"bundle, {n} {kind}"]
        per_hs = (bb.wall - t.wall - once) / (TLS_SMALL - 1)
        hs = t.wall / TLS_SMALL
        print(f"- {kind}: the bundle adds {(bb.wall - t.wall) * 1000:.1f} ms over {n} connections, "
              f"{per_hs * 1000:.3f} ms per further connection: {per_hs / hs * 100:.1f}% of one "
              f"({hs * 1000:.2f} ms)")
        target(f"bundle cost per further {kind} handshake / that handshake",
               f"{per_hs / hs * 100:.1f}", "< 10 (no growth)", per_hs < 0.10 * hs, "%")


def https_small_files(b, keep_name, close_name, label, drv, w2):
    keep, close = b.tls_url("/s/", keep_name), b.tls_url("/s/", close_name)
    n = str(TLS_SMALL)
    lists = {name: urls_file(b.scratch, f"tls-{name}.txt",
                             [prefix + str(i) for i in range(TLS_SMALL)])
             for name, prefix in (("keep", keep), ("close", close))}
    w2_list = w2 + ["--max-threads=1", "-O", "/dev/null", "-i"]
    vorn = [b.bin("vorn"), "-s", "--cacert", b.certs["ca"], "-o", "/dev/null"]
    glob = f"[0-{TLS_SMALL - 1}]"
    rows = b.measure([
        Cmd("libvorn driver, one connection", drv + ["--many", n, keep], expect=TLS_SMALL * 1024),
        Cmd("libvorn driver, new connections, resumed", drv + ["--many", n, close],
            expect=TLS_SMALL * 1024),
        Cmd("libvorn driver, new connections, full", drv + ["--no-sessionid", "--many", n, close],
            expect=TLS_SMALL * 1024),
        Cmd("vorn, one connection", vorn + [keep + glob]),
        Cmd("vorn, new connections, resumed", vorn + [close + glob]),
        Cmd("vorn, new connections, full", vorn + ["--no-sessionid", close + glob]),
        Cmd("wget2, one connection", w2_list + [lists["keep"]]),
        Cmd("wget2, new connections, resumed", w2_list + [lists["close"], "--tls-resume"]),
        Cmd("wget2, new connections, full", w2_list + [lists["close"], "--no-tls-resume"]),
    ])
    per = {"per": ("ms per file", lambda c: f"{c.wall * 1000 / TLS_SMALL:.2f}")}
    table(f"{TLS_SMALL} files of 1 KiB over HTTPS, one after the other, server {label}", rows,
          extra=per)
    found = negotiated_by_clients(b, close_name)
    print("\nNegotiated (protocol, cipher, group; from the server's log): " +
          "; ".join(f"{k} {v}" for k, v in sorted(found.items())) + ".")
    resumed = wget2_resumed(b, w2_list + [lists["close"], "--tls-resume"])
    print(f"wget2 resumed {resumed[1]} of {resumed[2]} connections with --tls-resume "
          f"(its --stats-tls).")
    w2_full = rows["wget2, new connections, full"].wall
    for who in ("libvorn driver", "vorn"):
        one = rows[f"{who}, one connection"]
        res = rows[f"{who}, new connections, resumed"]
        full = rows[f"{who}, new connections, full"]
        # The handshake's own cost: a new connection's time less a request's
        # time on a kept-alive one.
        hs_res = (res.wall - one.wall) / TLS_SMALL
        hs_full = (full.wall - one.wall) / TLS_SMALL
        print(f"\n{who}: per handshake (new-connection time less the kept-alive time, per "
              f"file): resumed {hs_res * 1000:.2f} ms, full {hs_full * 1000:.2f} ms.")
        target(f"{label}, {who}, full handshake / resumed", f"{hs_full / hs_res:.2f}", ">= 5",
               hs_full >= 5 * hs_res, "x")
        target(f"{label}, {who} / wget2, new connections with full handshakes",
               f"{full.wall / w2_full:.2f}", "<= 1.50", full.wall <= 1.5 * w2_full, "x")
        for kind in ("one connection", "new connections, resumed"):
            print(f"- {who} / wget2, {kind}: "
                  f"{rows[who + ', ' + kind].wall / rows['wget2, ' + kind].wall:.2f}x wall")


class FiguresCmd(Cmd):
    """A command that prints its own "key=value" figures; each round's are
    kept in `figures`."""

    def __init__(self, name, argv):
        super().__init__(name, argv)
        self.figures = []

    def record(self, scratch):
        super().record(scratch)
        self.figures.append({k: float(v) for k, v in
                             (item.split("=") for item in self.stdout.split())})

    def median(self, key):
        return statistics.median(f[key] for f in self.figures)


def cookie_jar_file(scratch, sites, own):
    """A cookie file like a browser profile's: ten cookies for each of
    `sites` sites (half for the whole site, half for its www host; two path
    depths), and `own` for 127.0.0.1, which every request of the suite
    sends. Answers its name."""
    path = os.path.join(scratch, f"jar-{sites}-{own}.txt")
    with open(path, "w") as f:
        f.write("# Netscape HTTP Cookie File\n\n")
        for s in range(sites):
            for k in range(10):
                wide = k % 2 == 0
                f.write(f"{'.' if wide else 'www.'}site{s}.example\t{'TRUE' if wide else 'FALSE'}"
                        f"\t/{'p' if k % 3 else ''}\tFALSE\t4000000000\tc{k}\tvalue{s}-{k}\n")
        for k in range(own):
            f.write(f"127.0.0.1\tFALSE\t/\tFALSE\t4000000000\tlocal{k}\tv{k}\n")
    return path


def suite_cookies(b):
    print("\n## cookies: the cookie jar")
    # The library's jar alone: loading, matching and saving.
    requests = 1000
    sizes = (1000, 10000, 100000)
    rows = b.measure([FiguresCmd(f"{n} cookies", [b.bin("bench_vorn_cookie_jar"), str(n),
                                                  str(requests), b.scratch]) for n in sizes])
    extra = {
        "load": ("load ms", lambda c: f"{c.median('load_ms'):.2f}"),
        "match": ("match us per request", lambda c: f"{c.median('match_us'):.2f}"),
        "save": ("save ms", lambda c: f"{c.median('save_ms'):.2f}"),
        "sent": ("cookies sent per request", lambda c: f"{c.median('sent'):.0f}"),
    }
    table(f"Cookie jar (bench_vorn_cookie_jar): load, {requests} requests matched, save", rows,
          extra=extra)
    mid, big = rows[f"{sizes[1]} cookies"], rows[f"{sizes[2]} cookies"]
    match = big.median("match_us") / mid.median("match_us")
    target(f"match time per request, {sizes[2]} / {sizes[1]} cookies", f"{match:.2f}", "<= 2.0",
           match <= 2.0, "x")
    target(f"load time, {sizes[2]} cookies", f"{big.median('load_ms'):.1f}", "< 100",
           big.median("load_ms") < 100, " ms")
    target(f"peak RSS, {sizes[1]} cookies", f"{mid.rss_kib / 1024:.1f}", "< 16",
           mid.rss_kib < 16 * 1024, " MiB")

    # The vorn program: 1,000 requests in one invocation with and without a
    # jar of 1,000 cookies (ten of them for the server, sent every time).
    vorn = b.bin("vorn")
    urls = [b.url(f"/s/{i}") for i in range(SMALL)]
    small = urls_file(b.scratch, "cookie-small.txt", urls)
    null_args = [a for u in urls for a in ("-o", "/dev/null", u)]
    jar = cookie_jar_file(b.scratch, 99, 10)
    w2 = ["wget2", "--no-config", "-q", "--max-threads=1", "-O", "/dev/null"]
    rows = b.measure([
        Cmd("vorn -s, no jar", [vorn, "-s"] + null_args),
        Cmd("vorn -s -b jar", [vorn, "-s", "-b", jar] + null_args),
        Cmd("wget2 (one thread), no jar", w2 + ["-i", small]),
        Cmd("wget2 (one thread), --load-cookies jar", w2 + ["--load-cookies", jar, "-i", small]),
    ])
    table(f"{SMALL} requests in one invocation, with and without a jar of 1,000 cookies", rows,
          ref="vorn -s, no jar")
    with_jar, without = rows["vorn -s -b jar"], rows["vorn -s, no jar"]
    target(f"{SMALL} requests, vorn with the 1,000-cookie jar / without",
           f"{with_jar.wall / without.wall:.2f}", "<= 1.5", with_jar.wall <= 1.5 * without.wall,
           "x")
    print(f"- vorn with the jar / wget2 with the jar: "
          f"{with_jar.wall / rows['wget2 (one thread), --load-cookies jar'].wall:.2f}x wall")

    # One request and a thousand with jars of 10,000 and 100,000 cookies:
    # what the jar costs the program (loading it and freeing it) is the
    # one-request time less that without a jar; a request's own cost the
    # CPU time the thousand add to the one, per request (wall times of runs
    # this short vary too much on a shared machine to subtract).
    many = SMALL
    jars = {n: cookie_jar_file(b.scratch, n // 10 - 1, 10) for n in (10000, 100000)}
    one = ["-o", "/dev/null", b.url("/s/0")]
    cmds = [Cmd("vorn, no jar, 1 request", [vorn, "-s"] + one),
            Cmd(f"vorn, no jar, {many} requests", [vorn, "-s"] + null_args)]
    # (A build that reads the jar file for every job would take minutes for
    # the thousand requests with a large jar: those rows run without --base.)
    for n, path in jars.items():
        cmds += [Cmd(f"vorn, {n} cookies, 1 request", [vorn, "-s", "-b", path] + one),
                 Cmd(f"vorn, {n} cookies, {many} requests", [vorn, "-s", "-b", path] + null_args,
                     base=False)]
    cmds.append(Cmd("wget2, 100000 cookies, 1 request",
                    ["wget2", "--no-config", "-q", "-O", "/dev/null", "--load-cookies",
                     jars[100000], b.url("/s/0")]))
    rows = b.measure(cmds)
    table(f"1 and {many} requests with jars of 10,000 and 100,000 cookies", rows)
    base_one = rows["vorn, no jar, 1 request"]
    per = {}
    for n in [0] + list(jars):
        label = f"{n} cookies" if n else "no jar"
        t1, tm = rows[f"vorn, {label}, 1 request"], rows[f"vorn, {label}, {many} requests"]
        per[n] = (tm.cpu - t1.cpu) / (many - 1)
        cost = f"jar loaded and freed in {(t1.wall - base_one.wall) * 1000:.1f} ms wall, " if n else ""
        print(f"- {label}: {cost}{per[n] * 1e6:.0f} us of CPU per further request")
    print(f"- CPU per further request, 100,000 / 10,000 cookies: {per[100000] / per[10000]:.2f}x; "
          f"100,000 cookies / no jar: {per[100000] / per[0]:.2f}x")
    print(f"- 1 request with 100,000 cookies, vorn / wget2: "
          f"{rows['vorn, 100000 cookies, 1 request'].wall / rows['wget2, 100000 cookies, 1 request'].wall:.2f}x wall")


def wget2_resumed(b, argv):
    """wget2's TLS version and how many of its connections resumed."""
    stats = os.path.join(b.scratch, "wget2-tls.csv")
    subprocess.run(argv + [f"--stats-tls=csv:{stats}"], check=True, capture_output=True)
    with open(stats) as f:
        rows = [line.strip().split(",") for line in f if line.strip()][1:]
    os.unlink(stats)
    names = {"2": "TLS 1.0", "3": "TLS 1.1", "4": "TLS 1.2", "5": "TLS 1.3"}  # GnuTLS codes
    version = names.get(rows[0][1], rows[0][1]) if rows else "?"
    return version, sum(r[4] == "1" for r in rows), len(rows)


def count_certs(path):
    with open(path, "rb") as f:
        return f.read().count(b"-----BEGIN CERTIFICATE-----")


def suite_proxy(b):
    print("\n## proxy: squid's CONNECT tunnel")
    squid_dir = os.path.join(os.path.dirname(b.scratch), "squid")
    os.makedirs(squid_dir)
    squid = Squid(squid_dir)
    if CLIENT_CPUS:
        squid.argv = ["taskset", "-c", "0"] + squid.argv
    squid.start()
    try:
        proxy, ca, vorn = squid.url(), b.certs["ca"], b.bin("vorn")
        big = b.tls_url("/big.bin")
        v = [vorn, "-s", "--cacert", ca, "-o", "/dev/null"]
        # wget2 1.99 starts TLS with the proxy itself instead of asking it
        # for a tunnel, so the peer through CONNECT is wget.
        w = ["wget", "--no-config", "-q", f"--ca-certificate={ca}", "-O", "/dev/null"]
        rows = b.measure([
            Cmd("vorn, direct", v + [big]),
            Cmd("vorn, through squid", v + ["-x", proxy, big]),
            Cmd("wget, direct", w + [big]),
            Cmd("wget, through squid", w + ["-e", "use_proxy=yes", "-e", f"https_proxy={proxy}",
                                            big]),
        ])
        table("1 GiB over HTTPS, direct and through CONNECT", rows, cpu_ref="wget, through squid")
        vr = rows["vorn, through squid"].wall / rows["vorn, direct"].wall
        wr = rows["wget, through squid"].wall / rows["wget, direct"].wall
        print(f"- through squid / direct, wall: vorn {vr:.2f}x, wget {wr:.2f}x")
        target("tunnel cost, vorn through squid / direct against wget's", f"{vr:.2f}",
               f"<= {wr:.2f} + 0.05", vr <= wr + 0.05, "x")

        # Plain HTTP: the raw reader through the same tunnel is the floor
        # behind squid, so what is left over is the tunnel filter's own.
        plain = b.url("/big.bin")
        rows = b.measure([
            Cmd("raw reader, direct", raw_cmd(b, "/big.bin")),
            Cmd("raw reader, through squid", raw_cmd(b, "/big.bin", via=squid.port)),
            Cmd("vorn, direct", [vorn, "-s", "-o", "/dev/null", plain]),
            Cmd("vorn -p, through squid", [vorn, "-s", "-p", "-x", proxy, "-o", "/dev/null",
                                           plain]),
        ])
        table("1 GiB of plain HTTP, direct and through CONNECT", rows,
              ref="raw reader, through squid")
        direct = rows["vorn, direct"].wall / rows["raw reader, direct"].wall
        tunnel = rows["vorn -p, through squid"].wall / rows["raw reader, through squid"].wall
        print(f"- vorn / raw reader, wall: direct {direct:.2f}x, through squid {tunnel:.2f}x")
        target("tunnel cost, plain HTTP: vorn / raw reader through squid against direct",
               f"{tunnel:.2f}", f"<= {direct:.2f} + 0.05", tunnel <= direct + 0.05, "x")
    finally:
        squid.stop()


def suite_ftp(b):
    print("\n## ftp: vsftpd, passive mode")
    from ftp_servers import Vsftpd  # noqa: E402 (tests/e2e is on the path)
    server = Vsftpd(os.path.join(os.path.dirname(b.scratch), "ftp"))
    # The same bytes as nginx serves, linked rather than copied.
    os.link(os.path.join(b.srv.www, "big.bin"), os.path.join(server.pub, "big.bin"))
    os.makedirs(os.path.join(server.pub, "s"))
    for i in range(SMALL):
        os.link(os.path.join(b.srv.www, "s", str(i)), os.path.join(server.pub, "s", str(i)))
    if CLIENT_CPUS:
        server.argv = ["taskset", "-c", "1"] + server.argv
    server.start()
    try:
        base = server.url("/pub/")
        vorn = b.bin("vorn")
        big = base + "big.bin"
        rows = b.measure([
            Cmd("raw reader", [b.bin("bench_raw_ftp"), "127.0.0.1", str(server.port),
                               "pub/big.bin"], expect=GIB),
            Cmd("vorn -s -o /dev/null", [vorn, "-s", "-o", "/dev/null", big]),
            Cmd("wget", ["wget", "--no-config", "-q", "-O", "/dev/null", big]),
            Cmd("lftp -c get", ["lftp", "-c", f"set xfer:clobber on; get {big} -o /dev/null"]),
        ])
        table("1 GiB download", rows, ref="raw reader", cpu_ref="wget")
        v, raw = rows["vorn -s -o /dev/null"], rows["raw reader"]
        target("1 GiB FTP wall, vorn / raw reader", f"{v.wall / raw.wall:.2f}", "<= 1.15",
               v.wall <= 1.15 * raw.wall, "x")
        for peer in ("wget", "lftp -c get"):
            p = rows[peer]
            target(f"1 GiB FTP wall, vorn / {peer}", f"{v.wall / p.wall:.2f}", "< 1.00",
                   v.wall < p.wall, "x")

        urls = [base + f"s/{i}" for i in range(SMALL)]
        small = urls_file(b.scratch, "ftp-small.txt", urls)
        rows = b.measure([
            Cmd("vorn -s --remote-name-all", [vorn, "-s", "--remote-name-all"] + urls,
                fresh_dir=True),
            Cmd("lftp mget", ["lftp", "-c", f"open {server.url('/')}; cd pub/s; mget *"],
                fresh_dir=True),
            Cmd("wget -r", ["wget", "--no-config", "-q", "-r", base + "s/"], fresh_dir=True),
            Cmd("wget -i", ["wget", "--no-config", "-q", "-i", small], fresh_dir=True),
        ])
        rate = {"rate": ("files/s", lambda c: f"{SMALL / c.wall:.0f}")}
        table(f"{SMALL} files of 1 KiB in one invocation, saved under their names", rows,
              ref="lftp mget", extra=rate)
        v, lm = rows["vorn -s --remote-name-all"], rows["lftp mget"]
        target(f"{SMALL} small FTP files, vorn / lftp mget", f"{v.wall / lm.wall:.2f}", "< 1.00",
               v.wall < lm.wall, "x")
        wr = rows["wget -r"]
        target(f"{SMALL} small FTP files, vorn / wget -r", f"{v.wall / wr.wall:.2f}", "<= 1.00",
               v.wall <= wr.wall, "x")
    finally:
        server.stop()


# Takes a whole request body into memory (no temporary file to write) and
# answers the bytes of the request, head included.
UPLOAD_SINK = r"""
        location = /sink { client_max_body_size 0; client_body_buffer_size 600m;
                           echo_read_request_body; echo $request_length; }
"""
UPLOAD = 512 * MIB


def suite_forms(b):
    print("\n## forms: uploads of a 512 MiB file")
    if not os.path.exists(ECHO_MODULE):
        print(f"\nskipped: the upload sink needs {ECHO_MODULE} (libnginx-mod-http-echo)")
        return
    path = os.path.join(b.scratch, "upload.bin")
    block = bytes(range(256)) * (MIB // 256)
    with open(path, "wb") as f:
        for _ in range(UPLOAD // MIB):
            f.write(block)
    vorn, sink = b.bin("vorn"), b.url("/sink")

    def whole(out):
        return out.isdigit() and int(out) > UPLOAD

    rows = b.measure([
        Cmd("vorn -F f=@file", [vorn, "-s", "-F", f"f=@{path}", sink], expect=whole),
        Cmd("vorn --data-binary @file", [vorn, "-s", "--data-binary", f"@{path}", sink],
            expect=whole),
        Cmd("wget2 --post-file", ["wget2", "--no-config", "-q", "-O", "-", f"--post-file={path}",
                                  sink], expect=whole),
    ])
    table("512 MiB POST (a multipart form; the same bytes as the body)", rows,
          ref="wget2 --post-file")
    f, d, w2 = rows["vorn -F f=@file"], rows["vorn --data-binary @file"], rows["wget2 --post-file"]
    target("512 MiB form, vorn -F wall / wget2 --post-file", f"{f.wall / w2.wall:.2f}", "<= 1.00",
           f.wall <= w2.wall, "x")
    target("512 MiB form, vorn -F peak RSS", f"{f.rss_kib / 1024:.1f}", "< 10",
           f.rss_kib < 10 * 1024, " MiB")
    print(f"- vorn --data-binary @file / wget2 --post-file: {d.wall / w2.wall:.2f}x wall, "
          f"{d.cpu / w2.cpu:.2f}x CPU (both read the whole file into memory first)")


MAIL_MESSAGES = 1000
MAIL_BIG = 100 * MIB


def mail_message(size, tag):
    """A message of about `size` bytes in CR LF lines, some of them led by
    a dot (stuffed on the wire)."""
    head = f"From: bench@example.com\r\nSubject: message {tag}\r\n\r\n".encode()
    line = b".a line that starts with a dot and is stuffed on the wire\r\n" + \
        b"an ordinary line of the message body, of about the usual length\r\n" * 3
    return head + line * ((size - len(head)) // len(line) + 1)


def suite_mail(b):
    print("\n## mail: dovecot, IMAP and POP3")
    from ftp_servers import TEST_PASSWORD, TEST_USER  # noqa: E402 (tests/e2e is on the path)
    from mail_servers import Dovecot  # noqa: E402
    d = os.path.join(os.path.dirname(b.scratch), "mail")
    os.makedirs(d)
    certs = b.certs or make_certs(os.path.dirname(b.scratch))
    server = Dovecot(d, certs["cert"], certs["key"], mechs="plain login")
    small = [mail_message(10 * 1024, i) for i in range(MAIL_MESSAGES)]
    for m in small:
        server.put(m, seen=True)
    server.put(mail_message(MAIL_BIG, "big"), seen=True)
    if CLIENT_CPUS:
        server.argv = ["taskset", "-c", "1"] + server.argv
    server.start()
    try:
        login = f"{TEST_USER}:{TEST_PASSWORD}@127.0.0.1"
        vorn, peer = b.bin("vorn"), os.path.join(HERE, "py_mail_fetch.py")
        total = sum(len(m) for m in small)
        urls = [f"imap://{login}:{server.ports['imap']}/INBOX;UID={i + 1}"
                for i in range(MAIL_MESSAGES)]
        count = lambda want: (lambda out: out == str(want))  # noqa: E731
        rows = b.measure([
            Cmd("vorn -s", [vorn, "-s", *urls],
                expect=lambda out: len(out) >= total - 2 * MAIL_MESSAGES),
            Cmd("python imaplib", ["/usr/bin/python3", peer, "imap", str(server.ports["imap"]),
                                   TEST_USER, TEST_PASSWORD, "1", str(MAIL_MESSAGES)],
                expect=count(total)),
        ])
        table(f"{MAIL_MESSAGES} messages of 10 KiB over IMAP, one connection", rows,
              ref="python imaplib",
              extra={"rate": ("messages/s", lambda c: f"{MAIL_MESSAGES / c.wall:.0f}")})
        v, p = rows["vorn -s"], rows["python imaplib"]
        print(f"- vorn / imaplib: {v.wall / p.wall:.2f}x wall, {v.cpu / p.cpu:.2f}x CPU")

        big = f"pop3://{login}:{server.ports['pop3']}/{MAIL_MESSAGES + 1}"
        rows = b.measure([
            Cmd("vorn -s -o /dev/null", [vorn, "-s", "-o", "/dev/null", big]),
            Cmd("python poplib", ["/usr/bin/python3", peer, "pop3", str(server.ports["pop3"]),
                                  TEST_USER, TEST_PASSWORD, str(MAIL_MESSAGES + 1)]),
        ])
        table("one message of 100 MiB over POP3", rows, ref="python poplib")
        v, p = rows["vorn -s -o /dev/null"], rows["python poplib"]
        print(f"- vorn / poplib: {v.wall / p.wall:.2f}x wall, {v.cpu / p.cpu:.2f}x CPU, "
              f"peak RSS {v.rss_kib / 1024:.1f} MiB against {p.rss_kib / 1024:.1f} MiB")
    finally:
        server.stop()


SUITES = {"plain": suite_plain, "tool": suite_tool, "glob": suite_glob, "https": suite_https,
          "cookies": suite_cookies, "ftp": suite_ftp, "forms": suite_forms,
          "proxy": suite_proxy, "mail": suite_mail}


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs, {model}"


def versions():
    out = []
    for argv in (["wget2", "--version"], ["wget", "--version"], ["aria2c", "--version"],
                 ["/usr/sbin/nginx", "-v"], ["lftp", "--version"]):
        try:
            p = subprocess.run(argv, capture_output=True, text=True)
            out.append((p.stdout or p.stderr).splitlines()[0])
        except OSError:
            out.append(f"{argv[0]}: not installed")
    return out


def main():
    global CLIENT_CPUS, MEASURE, BIN, BASE
    ap = argparse.ArgumentParser(description="vorn benchmarks")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--base", help="also run vorn and libvorn from this build's bin directory")
    ap.add_argument("--no-pin", action="store_true", help="let the scheduler place every process")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("suites", nargs="*", metavar="SUITE",
                    help="plain, tool, glob, https, cookies, ftp, forms, proxy, mail (default: all)")
    args = ap.parse_args()
    suites = args.suites or list(SUITES)
    BIN = os.path.abspath(args.bin)
    BASE = os.path.abspath(args.base) if args.base else None
    MEASURE = os.path.join(args.bin, "bench_measure")
    if not os.path.exists(MEASURE):
        sys.exit(f"{MEASURE} is not built (scripts/build release)")
    for name in suites:
        if name not in SUITES:
            ap.error(f"unknown suite {name}")
    needed = ["wget2", "wget", "openssl", "taskset"]
    if "glob" in suites:
        needed += ["aria2c"]
    if "ftp" in suites:
        needed += ["lftp", "/usr/sbin/vsftpd"]
    if "mail" in suites:
        needed += ["/usr/sbin/dovecot"]
    for prog in needed:
        if not shutil.which(prog):
            sys.exit(f"{prog} is not installed (see bench/README.md)")
    if not args.no_pin and (os.cpu_count() or 1) >= 4:
        CLIENT_CPUS = set(range(2, os.cpu_count()))
    print(f"# vorn benchmarks, {args.rounds} rounds (medians)\n")
    print(f"- machine: {machine()}")
    for v in versions():
        print(f"- {v}")
    if BASE:
        print(f"- base: the rows marked (base) run the programs of {BASE}")
    print(f"- placement: {'nginx on CPU 1, clients on CPUs 2-' + str(os.cpu_count() - 1) if CLIENT_CPUS else 'not pinned'}")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as d:
        b = Bench(d, BIN, args.rounds, tls="https" in suites or "proxy" in suites)
        try:
            for name in suites:
                SUITES[name](b)
        finally:
            b.stop()
    met = sum(t["met"] for t in RESULTS["targets"])
    print(f"\n{met} of {len(RESULTS['targets'])} targets met.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(RESULTS, f, indent=1)


if __name__ == "__main__":
    main()
