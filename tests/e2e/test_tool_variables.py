"""The vorn program's --variable definitions and --expand- options: a table
of definitions and what they expand to (shown through --expand-write-out
after a fetch from nginx), and a --expand-data post to a scripted server."""
import base64
import os
import subprocess

import pytest

from servers import binary

BINARY = b"a\0b\0\xffc"
LONG = "n" * 128


def vorn(*args, env=None, timeout=60, **kw):
    environment = dict(os.environ)
    environment.pop("HOME", None)
    environment.update(env or {})
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True, env=environment,
                          timeout=timeout, **kw)


CASES = [
    # id, --variable arguments, environment, --expand-write-out text, exit, output, message
    ("value", ["name=value"], {}, "x={{name}}", 0, "x=value", ""),
    ("trim-url", ["name=  a b "], {}, "{{name:trim:url}}", 0, "a%20b", ""),
    ("json", ["q=say \"hi\""], {}, "{{q:json}}", 0, 'say \\"hi\\"', ""),
    ("file-b64", ["f@bin"], {}, "{{f:b64}}", 0, base64.b64encode(BINARY).decode(), ""),
    ("file-nul", ["f@bin"], {}, "{{f}}", 2, "", "variable contains null byte"),
    ("home-set", ["%HOME"], {"HOME": "/h"}, "{{HOME}}", 0, "/h", ""),
    ("home-set-default", ["%HOME=none"], {"HOME": "/h"}, "{{HOME}}", 0, "/h", ""),
    ("home-unset-default", ["%HOME=none"], {}, "{{HOME}}", 0, "none", ""),
    ("home-unset", ["%HOME"], {}, "{{HOME}}", 2, "", "Variable 'HOME' import fail, not set"),
    ("escape", ["name=v"], {}, "\\{{name}}={{name}}", 0, "{{name}}=v", ""),
    ("undefined", [], {}, "<{{nothing}}>", 0, "<>", ""),
    ("later-wins", ["a=1", "a=2"], {}, "{{a}}", 0, "2", ""),
    ("long-name-defined", [LONG + "=v"], {}, "[{{" + LONG + "}}]", 0, "[{{" + LONG + "}}]",
     "bad variable name length"),
    ("too-long-name", [LONG + "n=v"], {}, "x", 0, "x", "Bad variable name length (129), skipping"),
    ("unknown-function", ["a=1"], {}, "{{a:upper}}", 2, "", "unknown variable function in ':upper'"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_definitions_and_expansions(nginx, workdir, case):
    _, definitions, env, text, status, output, message = case
    with open(os.path.join(workdir, "bin"), "wb") as f:
        f.write(BINARY)
    args = []
    for d in definitions:
        args += ["--variable", d]
    r = vorn(*args, "--no-progress-meter", "-o", os.devnull, "--expand-write-out", text, nginx.url("/hello.txt"),
             env=env, cwd=workdir)
    assert r.returncode == status, r.stderr
    assert r.stdout.decode() == output
    if message:
        assert message in r.stderr.decode(), r.stderr
    else:
        assert r.stderr == b""


def test_expanded_data_is_posted(scripted):
    bodies = []

    def handler(conn, index):
        head, body = conn.recv_request()
        bodies.append((head, body))
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    server = scripted(handler)
    r = vorn("-s", "--variable", "user=ann o'neil", "--variable", "%PATHX=fallback",
             "--expand-data", "name={{user:url}}&where={{PATHX}}",
             "--expand-url", server.url("/{{user:trim:url}}"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ok"
    head, body = bodies[0]
    assert body == b"name=ann%20o%27neil&where=fallback"
    assert head.split(b"\r\n")[0] == b"POST /ann%20o%27neil HTTP/1.1"
