#!/usr/bin/env python3
"""Benchmarks vorn side by side with its peers on a loopback nginx.

  bench/run.py [--rounds N] [--bin DIR] [SUITE ...]

Suites: plain (library driver vs the raw reader vs wget2), tool (the vorn
program vs wget2 and wget), https (TLS, added with the TLS backend). Each
command runs N rounds; the medians of wall time, CPU time (user + system)
and peak memory (max RSS) are printed with ratios to the suite's reference.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from servers import Nginx  # noqa: E402

GIB = 1 << 30
SMALL = 1000


def make_files(www):
    with open(os.path.join(www, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(GIB >> 20):
            f.write(block)
    with open(os.path.join(www, "mid.bin"), "wb") as f:
        f.write(os.urandom(10 << 20))
    os.makedirs(os.path.join(www, "s"), exist_ok=True)
    for i in range(SMALL):
        with open(os.path.join(www, "s", str(i)), "wb") as f:
            f.write(os.urandom(1024))


def measure(argv, rounds):
    """Runs argv `rounds` times under /usr/bin/time; returns medians."""
    walls, cpus, rss = [], [], []
    with tempfile.NamedTemporaryFile("r") as out:
        for _ in range(rounds):
            cmd = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", out.name] + argv
            proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if proc.returncode != 0:
                raise RuntimeError(f"{argv[0]} failed: {proc.stderr.decode()[-500:]}")
            out.seek(0)
            e, u, s, m = out.read().split()[-4:]
            walls.append(float(e))
            cpus.append(float(u) + float(s))
            rss.append(int(m))
    return statistics.median(walls), statistics.median(cpus), statistics.median(rss)


def report(title, rows, reference):
    print(f"\n## {title}")
    print(f"{'command':<28} {'wall s':>8} {'cpu s':>8} {'max RSS KiB':>12} {'wall/ref':>9} {'cpu/ref':>8}")
    ref = rows[reference]
    for name, (w, c, m) in rows.items():
        rw = w / ref[0] if ref[0] else float("nan")
        rc = c / ref[1] if ref[1] else float("nan")
        print(f"{name:<28} {w:8.3f} {c:8.3f} {m:12d} {rw:9.2f} {rc:8.2f}")


def suite_plain(srv, bindir, rounds):
    url = srv.url("/big.bin")
    rows = {
        "raw reader (floor) 1 GiB": measure([f"{bindir}/bench_raw_get", "127.0.0.1", str(srv.port), "/big.bin"], rounds),
        "libvorn driver 1 GiB": measure([f"{bindir}/bench_vorn_get", url], rounds),
        "wget2 1 GiB": measure(["wget2", "-q", "-O", "/dev/null", url], rounds),
    }
    report("Plain HTTP, 1 GiB download (ratios to the raw reader)", rows, "raw reader (floor) 1 GiB")
    rows = {
        "libvorn driver 10 MiB": measure([f"{bindir}/bench_vorn_get", srv.url("/mid.bin")], rounds),
        "wget2 10 MiB": measure(["wget2", "-q", "-O", "/dev/null", srv.url("/mid.bin")], rounds),
    }
    report("Plain HTTP, 10 MiB download (ratios to the driver)", rows, "libvorn driver 10 MiB")
    w, c, m = measure([f"{bindir}/bench_vorn_get", "--many", str(SMALL), srv.url("/s/")], rounds)
    print(f"\n## {SMALL} files of 1 KiB over one kept-alive connection (libvorn driver)")
    print(f"wall {w:.3f} s, cpu {c:.3f} s, max RSS {m} KiB: {SMALL / w:.0f} requests per second")


SUITES = {"plain": suite_plain}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("suites", nargs="*", default=["plain"])
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as d:
        srv = Nginx(d, keepalive_requests=100000)
        make_files(srv.www)
        srv.start(ports=[srv.port])
        try:
            for name in args.suites:
                SUITES[name](srv, args.bin, args.rounds)
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
