"""The vorn command line: option errors and their exit statuses, messages,
help, version and the password prompt, run against the real binary."""
import os
import pty
import re
import select
import subprocess
import time

import pytest

from servers import binary

HINT = "vorn: try 'vorn --help' for more information\n"
# The URLs name a scheme the library does not know: parsing succeeded and
# the run reached the library, which refuses each URL without any network.
NOWHERE = "nosuch://h/"
DONE = 'vorn: (1) Protocol "nosuch" not supported or disabled in libvorn\n'
NOT_SUPPORTED = 1


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VORN_HOME", "XDG_CONFIG_HOME", "COLUMNS")}
    env["HOME"] = home
    env["COLUMNS"] = "80"
    return env


def vorn(args, home, input=None, env=None):
    # A new session has no controlling terminal, so a password prompt reads
    # standard input instead of waiting on a real terminal.
    return subprocess.run([binary("vorn")] + args, input=input, capture_output=True, text=True,
                          timeout=20, env=env or clean_env(home), start_new_session=True)


@pytest.fixture
def home(workdir):
    return workdir


OPTION_ERRORS = [
    (["--nosuch"], "vorn: option --nosuch: is unknown\n", 2),
    (["--pro", "x"], "vorn: option --pro: is ambiguous\n", 2),
    (["-o"], "vorn: option -o: requires parameter\n", 2),
    ([NOWHERE, "--output"], "vorn: option --output: requires parameter\n", 2),
    (["-"], "vorn: option -: is unknown\n", 2),
    (["--no-verb"], "vorn: option --no-verb: is unknown\n", 2),
    (["--no-proxy", "x"], "vorn: option --no-proxy: used '--no-' for option that isn't a boolean\n", 2),
    (["--expand-verbose"], "vorn: option --expand-verbose: variable expansion failure\n", 2),
    (["--rate", "0"], "vorn: option --rate: is badly used here\n", 2),
    (["--max-time", "2147483.648"], "vorn: option --max-time: too large number\n", 2),
    (["--retry", "-1"], "vorn: option --retry: expected a positive numerical parameter\n", 2),
    (["--retry", "2147483648"], "vorn: option --retry: too large number\n", 2),
    (["--connect-timeout", "x"], "vorn: option --connect-timeout: expected a proper numerical parameter\n", 2),
    (["--proto-default", "nosuch"],
     "vorn: option --proto-default: a specified protocol is unsupported by libvorn\n", 1),
    (["--http2"], "vorn: option --http2: the installed libvorn version doesn't support this\n", 2),
    (["-J", "-i", NOWHERE], "vorn: showing headers and --remote-header-name cannot be combined\n", 2),
    (["-J", "-C", "-", NOWHERE],
     "vorn: --continue-at and --remote-header-name cannot be combined\n", 2),
]


@pytest.mark.parametrize("args,message,status", OPTION_ERRORS)
def test_option_errors_give_message_hint_and_status(home, args, message, status):
    out = vorn(args, home)
    assert out.returncode == status
    assert out.stderr == message + HINT
    assert out.stdout == ""


def test_first_failure_stops_parsing(home):
    # Nothing after the unknown word is applied: --version would print.
    out = vorn(["--nosuch", "--version"], home)
    assert out.returncode == 2
    assert out.stdout == ""


def test_unreadable_data_file_is_a_read_error(home):
    out = vorn(["-d", "@" + os.path.join(home, "missing"), NOWHERE], home)
    assert out.returncode == 26
    assert out.stderr.startswith("vorn: Failed to open ")
    assert out.stderr.endswith("vorn: option -d: error encountered when reading a file\n" + HINT)


def test_next_before_any_url(home):
    out = vorn(["-v", "--next", NOWHERE], home)
    assert out.returncode == 2
    assert out.stderr == ("vorn: missing URL before --next\n"
                          "vorn: option --next: is badly used here\n" + HINT)


def test_next_opens_a_section_the_last_check_sees_only_the_last(home):
    # -J with -i is refused only when both are in the last section.
    out = vorn(["-J", "-i", NOWHERE, "--next", NOWHERE], home)
    assert out.returncode == NOT_SUPPORTED
    assert out.stderr == DONE * 2


def test_double_dash_makes_later_words_urls(home):
    out = vorn(["--", "-o"], home)
    # "-o" was taken as a URL (that names no reachable host), not as an option.
    assert out.returncode not in (0, 2)
    assert "requires parameter" not in out.stderr


def test_no_arguments_prints_only_the_hint(home):
    out = vorn([], home)
    assert out.returncode == 2
    assert out.stderr == HINT


def test_file_name_that_looks_like_a_flag(home):
    out = vorn(["-o", "-x", NOWHERE], home)
    assert "Warning: The file name argument '-x' looks like a flag.\n" in out.stderr
    assert out.returncode == NOT_SUPPORTED


def test_silent_hides_warnings_but_not_the_hint(home):
    out = vorn(["-s", "--range", "100", NOWHERE], home)
    assert out.stderr == ""
    out = vorn(["-s", "--nosuch"], home)
    assert out.stderr == "vorn: option --nosuch: is unknown\n" + HINT
    out = vorn(["-s", "-S", "--range", "100", NOWHERE], home)
    assert out.stderr == DONE  # errors back, warnings still off


def test_long_warning_wraps_after_blanks(home):
    words = " ".join(["abcdefghi"] * 20)
    out = vorn(["--proto", "+x" + words, NOWHERE], home)
    lines = [l for l in out.stderr.splitlines() if l.startswith("Warning: ")]
    assert len(lines) >= 3
    for line in lines[:-1]:
        body = line[len("Warning: "):]
        assert len(body) <= 70 and body.endswith(" ")
    text = "".join(l[len("Warning: "):] for l in lines)
    assert text == "unrecognized protocol 'x" + words + "'"


def test_long_error_without_blanks_is_cut_hard(home):
    name = os.path.join(home, "n" * 200)
    out = vorn(["-d", "@" + name, NOWHERE], home)
    lines = [l for l in out.stderr.splitlines() if l.startswith("vorn: ")][:-2]
    assert "".join(l[6:] for l in lines) == "Failed to open " + name
    assert all(len(l) - 6 == 73 for l in lines[1:-1])


def test_stderr_option_moves_messages(home):
    out = vorn(["--stderr", "-", "--range", "100", NOWHERE], home)
    assert out.stderr == ""
    assert out.stdout.startswith("Warning: A specified range MUST include at least one dash")
    target = os.path.join(home, "msgs.txt")
    out = vorn(["--stderr", target, "--range", "100", NOWHERE], home)
    assert out.stderr == ""
    with open(target) as f:
        assert DONE in f.read()
    bad = os.path.join(home, "nodir", "f.txt")
    out = vorn(["--stderr", bad, NOWHERE], home)
    assert out.stderr.startswith("Warning: Failed to open " + bad + "\n")


IMPORTANT = [
    ("-d, --data <data>", "HTTP POST data"),
    ("-f, --fail", "Fail fast with no output on HTTP errors"),
    ("-h, --help <category>", "Get help for commands"),
    ("-i, --include", "Include protocol response headers in the output"),
    ("-o, --output <file>", "Write to file instead of stdout"),
    ("-O, --remote-name", "Write output to a file named as the remote file"),
    ("-s, --silent", "Silent mode"),
    ("-T, --upload-file <file>", "Transfer local FILE to destination"),
    ("-u, --user <user:password>", "Server user and password"),
    ("-A, --user-agent <name>", "Send User-Agent <name> to server"),
    ("-v, --verbose", "Make the operation more talkative"),
    ("-V, --version", "Show version number and quit"),
]

CATEGORIES = [
    ("auth", "Different types of authentication methods"),
    ("connection", "Low level networking operations"),
    ("vorn", "The command line tool itself"),
    ("dns", "General DNS options"),
    ("file", "FILE protocol options"),
    ("ftp", "FTP protocol options"),
    ("http", "HTTP and HTTPS protocol options"),
    ("imap", "IMAP protocol options"),
    ("misc", "Options that don't fit into any other category"),
    ("output", "Filesystem output"),
    ("pop3", "POP3 protocol options"),
    ("post", "HTTP Post specific options"),
    ("proxy", "All options related to proxies"),
    ("scp", "SCP protocol options"),
    ("sftp", "SFTP protocol options"),
    ("smtp", "SMTP protocol options"),
    ("ssh", "SSH protocol options"),
    ("telnet", "TELNET protocol options"),
    ("tftp", "TFTP protocol options"),
    ("tls", "All TLS/SSL related options"),
    ("upload", "All options for uploads"),
    ("verbose", "Options related to any kind of command line output of vorn"),
]
CATEGORY_TEXT = "".join(" %-11s %s\n" % c for c in CATEGORIES)


def rows_text(rows):
    w = max(len(s) for s, _ in rows)
    return "".join(" %-*s %s\n" % (w, s, d) for s, d in rows)


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--hel"], ["-sh"]])
def test_plain_help(home, args):
    out = vorn(args, home)
    assert out.returncode == 0
    assert out.stdout == ("Usage: vorn [options...] <url>\n" + rows_text(IMPORTANT) +
                          "\nThis is not the full help, this menu is stripped into categories.\n"
                          "Use \"--help category\" to get an overview of all categories.\n"
                          "For all options use the manual or \"--help all\".\n")
    assert out.stderr == ""


def test_help_category_list_and_unknown_category(home):
    out = vorn(["--help", "category"], home)
    assert out.stdout == "Usage: vorn [options...] <url>\n" + CATEGORY_TEXT
    out = vorn(["--help", "nosuch"], home)
    assert out.stdout == ("Usage: vorn [options...] <url>\n"
                          "Invalid category provided, here is a list of all categories:\n\n" +
                          CATEGORY_TEXT)


def parse_rows(lines):
    return [l[1:] for l in lines]


@pytest.mark.parametrize("name", ["http", "HTTP"])
def test_help_one_category(home, name):
    out = vorn(["--help", name], home)
    lines = out.stdout.splitlines()
    assert lines[:2] == ["Usage: vorn [options...] <url>", "http: HTTP and HTTPS protocol options"]
    rows = lines[2:]
    assert len(rows) == 58
    assert any(r.startswith(" -d, --data <data> ") for r in rows)
    assert any(r.startswith("     --no-alpn ") for r in rows)
    names = [re.search(r"--([\w.-]+)", r).group(1) for r in rows]
    assert names == sorted(names)


def test_help_all_lists_every_row_once(home):
    out = vorn(["--help", "all"], home)
    rows = out.stdout.splitlines()[1:]
    assert len(rows) == 258
    names = [re.search(r"--([\w.-]+)", r).group(1) for r in rows]
    assert names == sorted(names) and len(set(names)) == 258
    assert "ipfs-gateway" in names  # in no category, yet listed here
    for hidden in ("epsv", "wdebug", "krb4", "test-event", "buffer", "clobber"):
        assert hidden not in names
    for negated in ("no-buffer", "no-clobber", "no-keepalive", "no-progress-meter"):
        assert negated in names
    # The synopsis column gives way so that rows with a short synopsis fit
    # 80 columns (plus the two blanks around the synopsis).
    col = next(r for r in rows if r.startswith(" -a, --append")).index("Append")
    padded = [r for r in rows if r[col - 2:col] == "  "]
    assert len(padded) > 150 and max(len(r) for r in padded) <= 82


def test_help_column_follows_the_terminal_width(home):
    env = clean_env(home)
    env["COLUMNS"] = "60"
    narrow = vorn(["--help", "all"], home, env=env).stdout.splitlines()[1:]
    wide = vorn(["--help", "all"], home).stdout.splitlines()[1:]
    short_row = next(r for r in wide if r.startswith(" -a, --append"))
    assert short_row.index("Append") > next(
        r for r in narrow if r.startswith(" -a, --append")).index("Append")


def test_version(home):
    out = vorn(["--version"], home)
    assert out.returncode == 0
    lines = out.stdout.splitlines()
    m = re.fullmatch(r"vorn 8\.5\.0 \((\S+)\) (libvorn/8\.5\.0.*)", lines[0])
    assert m, lines[0]
    assert m.group(1) != "i386-pc-msdosdjgpp"  # the real build host
    assert lines[1] == "Release-Date: 2023-12-06"
    assert lines[2].startswith("Protocols: ")
    assert "http" in lines[2].split()
    assert lines[3].startswith("Features: ")
    assert len(lines) == 4 and "WARNING" not in out.stdout + out.stderr
    assert vorn(["-V"], home).stdout == out.stdout


def test_engine_list(home):
    out = vorn(["--engine", "list"], home)
    assert (out.returncode, out.stdout) == (0, "Build-time engines:\n  <none>\n")


def test_manual_is_not_built_in(home):
    out = vorn(["--manual"], home)
    assert out.returncode == 0
    assert out.stderr == "Warning: built-in manual was disabled at build-time\n"


def test_password_prompt_from_standard_input(home):
    out = vorn(["-u", "alice", NOWHERE], home, input="pw\n")
    assert out.stderr == "Enter host password for user 'alice':\n" + DONE
    out = vorn(["-u", "alice", "--oauth2-bearer", "t", NOWHERE], home)
    assert "Enter" not in out.stderr  # a bearer token needs no password
    out = vorn(["-u", "alice:pw", "-U", "bob;opt", NOWHERE], home, input="x\n")
    assert out.stderr.startswith("Enter proxy password for user 'bob':\n")


def test_password_prompt_per_section(home):
    out = vorn(["-u", "a", NOWHERE, "--next", "-u", "b", NOWHERE], home,
               input="1\n2\n")
    assert out.stderr.startswith("Enter host password for user 'a' on URL #1:\n"
                                 "Enter host password for user 'b' on URL #2:\n")


def read_until(fd, marker, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


def test_password_prompt_in_a_terminal_does_not_echo(home):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.clear()
        os.environ.update(clean_env(home))
        os.execv(binary("vorn"), [binary("vorn"), "-u", "alice", NOWHERE])
    try:
        seen = read_until(fd, b"Enter host password for user 'alice':")
        assert b"Enter host password for user 'alice':" in seen
        os.write(fd, b"s3cr3t-typed\n")
        rest = read_until(fd, b"not supported or disabled")
        assert b"not supported or disabled" in rest
        assert b"s3cr3t-typed" not in seen + rest
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)


# ------------------------------------------------ features not built yet
#
# Each option of a feature that is not built yet is refused with its message
# and status, and nothing is fetched. The URL names a real server so that the
# refusals that come at connect or request time are reached too. In the
# arguments, @URL is the server's file, @PORT its port and @DIR a scratch
# folder.

LACKING = "the installed libvorn version doesn't support this"

NOT_BUILT = [
    ("negotiate", ["--negotiate", "@URL"], f"vorn: option --negotiate: {LACKING}", 2),
]


def unwrapped(text):
    # Long messages go on over several lines, each with the "vorn: " prefix.
    return re.sub(r" ?\nvorn: ", " ", text)


@pytest.mark.parametrize("args,message,status", [row[1:] for row in NOT_BUILT],
                         ids=[row[0] for row in NOT_BUILT])
def test_options_of_features_not_built_are_refused(nginx, home, args, message, status):
    def fill(a):
        return (a.replace("@URL", nginx.url("/hello.txt")).replace("@PORT", str(nginx.port))
                .replace("@DIR", home))
    requests_before = nginx.access_log().count("\n")
    out = vorn(["-sS", *map(fill, args)], home)
    assert out.returncode == status, out.stderr
    assert message in unwrapped(out.stderr)
    assert out.stdout == ""
    assert nginx.access_log().count("\n") == requests_before


def test_what_is_built_stays_accepted(scripted, home):
    heads = []

    def handler(conn, index):
        head, _ = conn.recv_request()
        heads.append(head)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    srv = scripted(handler)
    cases = [
        (["-b", "a=b", srv.url("/c")], b"\r\nCookie: a=b\r\n"),  # cookie text, not a file
        (["-g", srv.url("/{a}[1]")], b"GET /{a}[1] HTTP/1.1"),  # globbing off: as it stands
        (["--expand-data", "plain", srv.url("/d")], b"\r\n\r\n"),  # no reference to expand
        ([srv.url("/e[]")], b"GET /e[] HTTP/1.1"),  # "[]" is no range
    ]
    for args, want in cases:
        out = vorn(["-sS", *args], home)
        assert out.returncode == 0, (args, out.stderr)
        assert want in heads[-1], (args, heads[-1])
