"""IMAP and IMAPS end to end against dovecot: listing, fetching whole
messages, sections and partial ranges, searching, appending an upload and a
MIME message and fetching them back byte for byte, every login mechanism
(with the password kept out of the trace), STARTTLS and implicit TLS,
refused logins, custom commands, UIDVALIDITY checks and a selected mailbox
kept across requests on one connection."""
import email
import imaplib
import os
import re
import ssl
import subprocess
import tempfile

import pytest

from ftp_servers import TEST_PASSWORD, TEST_USER
from mail_servers import Dovecot
from servers import binary

MESSAGES = [
    b"From: a@example.com\r\nSubject: first\r\n\r\nhello\r\n.a line with a dot\r\n",
    b"From: b@example.com\r\nSubject: second one\r\n\r\n" + b"x" * 5000 + b"\r\n",
    b"Subject: third\r\n\r\n\x01\x02 binary-ish \xff\r\n",
]


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def dovecot(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-imap-") as d:
        server = Dovecot(d, ca.server.cert, ca.server.key)
        for m in MESSAGES:
            server.put(m, seen=True)
        server.start()
        yield server
        server.stop()


def url(server, path="/", scheme="imap", login_options=""):
    return (f"{scheme}://{TEST_USER}{login_options}:{TEST_PASSWORD}@127.0.0.1:"
            f"{server.ports[scheme]}{path}")


def imap_client(server):
    client = imaplib.IMAP4("127.0.0.1", server.ports["imap"])
    client.login(TEST_USER, TEST_PASSWORD)
    return client


def test_list_and_search(dovecot):
    r = vorn("-sS", url(dovecot))
    assert r.returncode == 0, r.stderr
    assert re.search(rb'^\* LIST \([^)]*\) "\." INBOX\r\n$', r.stdout, re.M), r.stdout
    r = vorn("-sS", url(dovecot, "/INBOX?SUBJECT%20second"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"* SEARCH 2\r\n"


@pytest.mark.parametrize("path, want", [
    ("/INBOX;UID=1", MESSAGES[0]),
    ("/INBOX;MAILINDEX=2", MESSAGES[1]),
    ("/INBOX/;UID=1/;SECTION=TEXT", MESSAGES[0].split(b"\r\n\r\n", 1)[1]),
    ("/INBOX;UID=3;SECTION=HEADER.FIELDS%20(SUBJECT)", b"Subject: third\r\n\r\n"),
    ("/INBOX;UID=2;PARTIAL=10.20", MESSAGES[1][10:30]),
    ("/INBOX;UID=3", MESSAGES[2]),
], ids=["whole", "by_index", "text_section", "header_fields", "partial", "binary"])
def test_fetch(dovecot, path, want):
    r = vorn("-sS", url(dovecot, path))
    assert r.returncode == 0, r.stderr
    assert r.stdout == want


def test_fetch_of_a_missing_message_fails(dovecot):
    r = vorn("-sS", url(dovecot, "/INBOX;UID=99"))
    assert r.returncode == 78, r.stderr


def test_one_connection_keeps_its_mailbox(dovecot):
    r = vorn("-v", url(dovecot, "/INBOX;UID=1"), url(dovecot, "/INBOX;UID=3"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == MESSAGES[0] + MESSAGES[2]
    trace = r.stderr.decode(errors="replace")
    assert trace.count("SELECT INBOX") == 1


def test_uidvalidity_that_changed_is_refused(dovecot):
    client = imap_client(dovecot)
    _, data = client.select("INBOX", readonly=True)
    code = client.untagged_responses.get("UIDVALIDITY", [b"0"])[0].decode()
    client.logout()
    r = vorn("-sS", url(dovecot, f"/INBOX;UIDVALIDITY={code};UID=1"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == MESSAGES[0]
    r = vorn("-sS", url(dovecot, f"/INBOX;UIDVALIDITY={int(code) + 1};UID=1"))
    assert r.returncode == 78
    assert b"Mailbox UIDVALIDITY has changed" in r.stderr


# Each way of logging in; the trace shows the command but never the password
# (or its base64 form).
@pytest.mark.parametrize("options, extra, command", [
    ("", [], "AUTHENTICATE DIGEST-MD5"),
    (";AUTH=PLAIN", [], "AUTHENTICATE PLAIN"),
    (";AUTH=PLAIN", ["--sasl-ir"], "AUTHENTICATE PLAIN "),
    (";AUTH=LOGIN", [], "AUTHENTICATE LOGIN"),
    (";AUTH=CRAM-MD5", [], "AUTHENTICATE CRAM-MD5"),
    (";AUTH=+LOGIN", [], f"LOGIN {TEST_USER} "),
], ids=["default_digest", "plain", "plain_initial_response", "login", "cram_md5",
        "login_command"])
def test_login_mechanisms(dovecot, options, extra, command):
    r = vorn("-v", *extra, url(dovecot, "/INBOX;UID=1", login_options=options))
    assert r.returncode == 0, r.stderr
    assert r.stdout == MESSAGES[0]
    trace = r.stderr.decode(errors="replace")
    assert "> A002 " + command in trace, trace
    import base64
    secret_forms = [TEST_PASSWORD, base64.b64encode(f"\0{TEST_USER}\0{TEST_PASSWORD}".encode())
                    .decode(), base64.b64encode(TEST_PASSWORD.encode()).decode()]
    for secret in secret_forms:
        assert secret not in trace
    assert "[redacted]" in trace


@pytest.mark.parametrize("options, message", [
    (";AUTH=+LOGIN", "Access denied: A002 NO [AUTHENTICATIONFAILED] Authentication failed."),
    (";AUTH=PLAIN", "Authentication with PLAIN failed"),
], ids=["login_command", "sasl"])
def test_wrong_password(dovecot, options, message):
    bad = (f"imap://{TEST_USER}{options}:wrong@127.0.0.1:{dovecot.ports['imap']}/INBOX;UID=1")
    r = vorn("-sS", bad)
    assert r.returncode == 67, r.stderr
    assert message in r.stderr.decode()
    assert r.stdout == b""


@pytest.mark.parametrize("scheme, extra", [
    ("imap", ["--ssl-reqd"]),
    ("imaps", []),
], ids=["starttls", "implicit"])
def test_tls(dovecot, ca, scheme, extra):
    r = vorn("-v", "--cacert", ca.cert, *extra, url(dovecot, "/INBOX;UID=1", scheme=scheme))
    assert r.returncode == 0, r.stderr
    assert r.stdout == MESSAGES[0]
    trace = r.stderr.decode(errors="replace")
    assert ("> A002 STARTTLS" in trace) == (scheme == "imap")


def test_a_transfer_that_requires_tls_never_reuses_a_plain_connection(dovecot, ca):
    r = vorn("-v", url(dovecot, "/INBOX;UID=1"), "--next", "--ssl-reqd", "--cacert", ca.cert,
             url(dovecot, "/INBOX;UID=3"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == MESSAGES[0] + MESSAGES[2]
    trace = r.stderr.decode(errors="replace")
    assert trace.count("* OK [CAPABILITY") == 2  # two greetings: two connections
    assert "> B002 STARTTLS" in trace  # the second connection's tags begin with B


def test_starttls_with_an_untrusted_certificate_fails(dovecot):
    r = vorn("-sS", "--ssl-reqd", url(dovecot, "/INBOX;UID=1"))
    assert r.returncode == 60, r.stderr
    assert r.stdout == b""


def test_custom_command(dovecot):
    r = vorn("-sS", "-X", "EXAMINE INBOX", url(dovecot))
    assert r.returncode == 0, r.stderr
    assert b"* 3 EXISTS\r\n" in r.stdout
    assert re.search(rb"\* OK \[UIDVALIDITY \d+\]", r.stdout)
    r = vorn("-sS", "-X", "FETCH 1 (FLAGS)", url(dovecot, "/INBOX"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"* 1 FETCH (FLAGS (")


def test_append_and_fetch_back(dovecot, tmp_path):
    message = (b"From: vorn@example.com\r\nSubject: appended\r\n\r\n.dot line\r\n"
               b"\r\n.\r\nbytes \x01\x02\x7f\r\nno final line end")
    upload = tmp_path / "msg.eml"
    upload.write_bytes(message)
    r = vorn("-sS", "-T", str(upload), url(dovecot, "/INBOX"))
    assert r.returncode == 0, r.stderr
    client = imap_client(dovecot)
    client.select("INBOX")
    _, data = client.search(None, "SUBJECT", "appended")
    number = data[0].split()[-1]
    _, fetched = client.fetch(number, "(BODY.PEEK[])")
    client.store(number, "+FLAGS", "\\Deleted")
    client.expunge()
    client.logout()
    assert fetched[0][1] == message


def test_append_of_a_mime_message(dovecot):
    r = vorn("-sS", "-H", "Subject: mime append", "-H", "From: vorn@example.com",
             "-F", "=body text", "-F", "=rich <b>text</b>;type=text/html", url(dovecot, "/INBOX"))
    assert r.returncode == 0, r.stderr
    client = imap_client(dovecot)
    client.select("INBOX")
    _, data = client.search(None, "SUBJECT", '"mime append"')
    number = data[0].split()[-1]
    _, fetched = client.fetch(number, "(BODY.PEEK[])")
    client.store(number, "+FLAGS", "\\Deleted")
    client.expunge()
    client.logout()
    msg = email.message_from_bytes(fetched[0][1])
    assert msg["Subject"] == "mime append"
    assert msg["Mime-Version"] == "1.0"
    parts = [p for p in msg.walk() if not p.is_multipart()]
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    assert parts[0].get_payload() == "body text"
    assert parts[1].get_payload() == "rich <b>text</b>"
