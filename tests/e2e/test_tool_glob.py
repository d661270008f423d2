"""The vorn program's URL patterns against nginx: lists and ranges into
"#N" output names, the messages of bad patterns, --globoff, upload-name
patterns and a parallel run over a thousand files."""
import os
import subprocess

import pytest

from servers import binary, free_port


def vorn(*args, timeout=120, **kw):
    return subprocess.run([binary("vorn"), "-q", *args], capture_output=True,
                          timeout=timeout, **kw)


@pytest.fixture(scope="module")
def files(nginx):
    """a1 a2 b1 b2, "{x}" (a name only --globoff reaches) and many/f1..f1000."""
    for name in ("a1", "a2", "b1", "b2", "{x}"):
        with open(os.path.join(nginx.www, name), "w") as f:
            f.write(f"this is {name}\n")
    many = os.path.join(nginx.www, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(1, 1001):
        with open(os.path.join(many, f"f{i}"), "w") as f:
            f.write(f"{i}\n")
    return nginx


def test_list_and_range_fetch_four_files_into_numbered_names(files, workdir):
    r = vorn("-s", files.url("/{a,b}[1-2]"), "-o", "out_#1_#2", cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(workdir)) == ["out_a_1", "out_a_2", "out_b_1", "out_b_2"]
    for first in "ab":
        for second in "12":
            with open(os.path.join(workdir, f"out_{first}_{second}")) as f:
                assert f.read() == f"this is {first}{second}\n"


def test_the_last_glob_varies_fastest(files):
    r = vorn("-s", files.url("/{b,a}[2-1]"))
    assert r.returncode == 3  # a range must not run backwards
    r = vorn("-s", "-w", "%{url.path} ", "-o", os.devnull, files.url("/{b,a}[1-2]"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"/b1 /b2 /a1 /a2 "


def test_hash_zero_and_above_the_count_stay_as_written(files, workdir):
    r = vorn("-s", files.url("/a[1-2]"), "-o", "o_#0_#2_#1", cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(workdir)) == ["o_#0_#2_1", "o_#0_#2_2"]


def caret(position):
    return " " * (position - 1) + "^"


BAD = [
    # pattern (after the base URL), message, position of the caret in the pattern
    ("/f[3-1]", "bad range", 3),
    ("/f[a-Z]", "bad range", 3),
    ("/f[1-2:0]", "bad range", 3),
    ("/f[1-4294967296]", "bad range", 3),
    ("/{a,b", "unmatched brace", 2),
    ("/a}", "unmatched close brace/bracket", 3),
    ("/{}", "empty string within braces", 3),
    ("/{a{b}}", "nested brace", 4),
    ("/[%]", "bad range specification", 2),
    ("/" + "[1-1]" * 99, "too many globs", 2 + 5 * 98),  # the text counts too
]


@pytest.mark.parametrize("tail,message,position", BAD, ids=[b[1] + ":" + b[0][:12] for b in BAD])
def test_bad_patterns(tail, message, position):
    base = "http://127.0.0.1:1"
    url = base + tail
    r = vorn(url)
    assert r.returncode == 3
    expected = (f"vorn: (3) {message} in URL position {len(base) + position}:\n{url}\n"
                f"{caret(len(base) + position)}\n")
    assert r.stderr.decode() == expected
    # Silenced: the same failure without a word.
    r = vorn("-s", url)
    assert r.returncode == 3
    assert r.stderr == b""


def test_globoff_sends_the_url_as_written(files):
    r = vorn("-s", "-g", files.url("/{x}"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"this is {x}\n"
    # Globbing on, the same text is a list of one: /x, which is not there.
    r = vorn("-s", "-w", "%{http_code}", "-o", os.devnull, files.url("/{x}"))
    assert r.stdout == b"404"


def test_a_bracketed_address_is_no_glob():
    port = free_port()
    r = vorn("-s", f"http://[::1]:{port}/")
    assert r.returncode not in (0, 3), r.stderr


def test_upload_name_pattern_puts_each_file(files, workdir):
    for name in ("up1.txt", "up2.txt"):
        with open(os.path.join(workdir, name), "w") as f:
            f.write(f"content of {name}\n")
    r = vorn("-s", "-T", "up[1-2].txt", files.url("/dav/"), cwd=workdir)
    assert r.returncode == 0, r.stderr
    for name in ("up1.txt", "up2.txt"):
        with open(os.path.join(files.www, "dav", name)) as f:
            assert f.read() == f"content of {name}\n"


def test_parallel_run_over_a_thousand_files(files, workdir):
    r = vorn("-s", "-S", "-Z", "--create-dirs", "-o", "got/#1.txt",
             files.url("/many/f[1-1000]"), cwd=workdir)
    assert r.returncode == 0, r.stderr
    got = os.path.join(workdir, "got")
    assert len(os.listdir(got)) == 1000
    for i in (1, 7, 500, 1000):
        with open(os.path.join(got, f"{i}.txt")) as f:
            assert f.read() == f"{i}\n"
