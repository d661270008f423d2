#!/usr/bin/python3
"""The engine reaches protocol code only through the handler records and a
few declared seam headers. This check lists those headers and fails on any
other include from engine/, net/, url/ or util/ into web/, auth/ or
protocols/, naming the file and line.

Usage: check_includes.py SOURCE_DIR
       check_includes.py --self-test
"""

import os
import re
import sys
import tempfile

LOWER = ("engine", "net", "url", "util")
UPPER = ("web", "auth", "protocols")

# Each allowed header and why the engine may see it.
ALLOWED = {
    "web/webstate.h": "entry points of the web-state stores and DNS over HTTPS, and of the "
                      "MIME post (attach, duplicate, rewind, resume, free)",
    "web/content_decode.h": "the coding names offered for an empty VORNOPT_ACCEPT_ENCODING",
    "auth/http_auth.h": "HTTP authentication's entry points",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def included_path(root, source, name):
    """The include as a path from the source root."""
    if name.startswith("."):
        here = os.path.dirname(os.path.relpath(source, root))
        return os.path.normpath(os.path.join(here, name))
    return os.path.normpath(name)


def engine_sources(root):
    """The path of every .h and .cpp file in the engine's folders."""
    for top in LOWER:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield os.path.join(folder, name)


def check(root):
    """Every offending include as (file, line number, header)."""
    found = []
    for path in engine_sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = included_path(root, path, m.group(1))
                if header.split(os.sep)[0] in UPPER and header not in ALLOWED:
                    found.append((os.path.relpath(path, root), number, header))
    return found


def report(root):
    bad = check(root)
    for path, number, header in bad:
        print(f"{path}:{number}: includes {header}, which is not a declared seam header")
    if bad:
        print("Allowed from " + ", ".join(LOWER) + ":")
        for header, why in sorted(ALLOWED.items()):
            print(f"  {header}: {why}")
    return 1 if bad else 0


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "engine", "sub"))
        os.makedirs(os.path.join(root, "web"))
        with open(os.path.join(root, "engine", "a.cpp"), "w") as f:
            f.write('#include "web/webstate.h"\n#include "web/http.h"\n')
        with open(os.path.join(root, "engine", "sub", "b.h"), "w") as f:
            f.write('// x\n  #  include "../../protocols/ftp.h"\n')
        with open(os.path.join(root, "web", "c.cpp"), "w") as f:
            f.write('#include "web/http.h"\n')  # web may include web
        got = sorted(check(root))
        want = [(os.path.join("engine", "a.cpp"), 2, os.path.join("web", "http.h")),
                (os.path.join("engine", "sub", "b.h"), 2, os.path.join("protocols", "ftp.h"))]
        if got != want:
            print(f"self-test: found {got}, wanted {want}")
            return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(report(sys.argv[1]))
