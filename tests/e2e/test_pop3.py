"""POP3 and POP3S end to end against dovecot: listings, retrieving
messages with dot-leading lines and empty ones byte for byte as Python's
poplib sees them, every login mechanism and APOP (with the password kept out
of the trace), STLS and implicit TLS, refused logins, list-only requests and
custom commands."""
import base64
import poplib
import subprocess
import tempfile

import pytest

from ftp_servers import TEST_PASSWORD, TEST_USER
from mail_servers import Dovecot
from servers import binary

MESSAGES = [
    b"Subject: dots\r\n\r\n.leading\r\n..two\r\n.\r\nlast\r\n",
    b"",
    b"Subject: big\r\n\r\n" + b"0123456789abcdef.\r\n..\r\n" * 8000,
    b"one line, no line end",
]


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def dovecot(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-pop3-") as d:
        server = Dovecot(d, ca.server.cert, ca.server.key)
        for m in MESSAGES:
            server.put(m)
        server.start()
        yield server
        server.stop()


def url(server, path="/", scheme="pop3", login_options="", password=TEST_PASSWORD):
    return (f"{scheme}://{TEST_USER}{login_options}:{password}@127.0.0.1:"
            f"{server.ports[scheme]}{path}")


def retrieved(server, number):
    """The message as poplib gets it, with the line ends back on."""
    client = poplib.POP3("127.0.0.1", server.ports["pop3"])
    client.user(TEST_USER)
    client.pass_(TEST_PASSWORD)
    _, lines, _ = client.retr(number)
    client.quit()
    return b"".join(line + b"\r\n" for line in lines)


def test_list(dovecot):
    r = vorn("-sS", url(dovecot))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split(b"\r\n")
    assert lines[-1] == b""
    assert [int(line.split()[0]) for line in lines[:-1]] == [1, 2, 3, 4]


@pytest.mark.parametrize("number", [1, 2, 3, 4], ids=["dot_lines", "empty", "big", "no_eol"])
def test_retrieve_matches_poplib(dovecot, number):
    r = vorn("-sS", url(dovecot, f"/{number}"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == retrieved(dovecot, number)


def test_list_only_of_one_message_is_its_status_line(dovecot, tmp_path):
    dump = tmp_path / "headers"
    r = vorn("-sS", "-l", "-D", str(dump), url(dovecot, "/3"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert dump.read_bytes().endswith(b"+OK 3 %d\r\n" % len(retrieved(dovecot, 3)))


def test_custom_command(dovecot):
    r = vorn("-sS", "-X", "UIDL", url(dovecot))
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.split(b"\r\n")) == 5  # four messages and the end
    r = vorn("-sS", "-I", "-X", "NOOP", url(dovecot))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("options, command", [
    ("", "AUTH DIGEST-MD5"),
    (";AUTH=PLAIN", "AUTH PLAIN"),
    (";AUTH=LOGIN", "AUTH LOGIN"),
    (";AUTH=CRAM-MD5", "AUTH CRAM-MD5"),
    (";AUTH=+APOP", f"APOP {TEST_USER} "),
], ids=["default_digest", "plain", "login", "cram_md5", "apop"])
def test_login_mechanisms(dovecot, options, command):
    r = vorn("-v", url(dovecot, "/1", login_options=options))
    assert r.returncode == 0, r.stderr
    assert r.stdout == retrieved(dovecot, 1)
    trace = r.stderr.decode(errors="replace")
    assert "> " + command in trace, trace
    for secret in (TEST_PASSWORD, base64.b64encode(TEST_PASSWORD.encode()).decode(),
                   base64.b64encode(f"\0{TEST_USER}\0{TEST_PASSWORD}".encode()).decode()):
        assert secret not in trace
    assert "[redacted]" in trace


@pytest.mark.parametrize("options", ["", ";AUTH=+APOP"], ids=["sasl", "apop"])
def test_wrong_password(dovecot, options):
    r = vorn("-sS", url(dovecot, "/1", login_options=options, password="wrong"))
    assert r.returncode == 67, r.stderr
    assert r.stdout == b""


@pytest.mark.parametrize("scheme, extra", [("pop3", ["--ssl-reqd"]), ("pop3s", [])],
                         ids=["stls", "implicit"])
def test_tls(dovecot, ca, scheme, extra):
    r = vorn("-v", "--cacert", ca.cert, *extra, url(dovecot, "/1", scheme=scheme))
    assert r.returncode == 0, r.stderr
    assert r.stdout == retrieved(dovecot, 1)
    assert ("> STLS" in r.stderr.decode(errors="replace")) == (scheme == "pop3")
