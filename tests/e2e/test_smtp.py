"""SMTP and SMTPS end to end against an aiosmtpd server that keeps every
message: sending without and with authentication (PLAIN, LOGIN, CRAM-MD5,
the password kept out of the trace), STARTTLS and implicit TLS, several
recipients with one refused (with and without --mail-rcpt-allowfails),
bodies with dot-leading lines compared byte for byte after the server's
unstuffing, the end-of-data forms, a MIME message made with -F parsed back
with the email package, and VRFY."""
import base64
import email
import subprocess
import tempfile

import pytest

from ftp_servers import TEST_PASSWORD, TEST_USER
from mail_servers import Smtpd
from servers import binary

BODY = (b"From: vorn@example.com\r\nSubject: dots\r\n\r\n.leading dot\r\n..two dots\r\n"
        b".\r\nx.\r\n\x80\xff eight bit\r\nlast line\r\n")


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def smtpd(ca):
    with tempfile.TemporaryDirectory(prefix="vorn-smtp-") as d:
        server = Smtpd(d, ca.server.cert, ca.server.key, users=[f"{TEST_USER}:{TEST_PASSWORD}"])
        server.start()
        yield server
        server.stop()


def send(server, body, *args, scheme="smtp", rcpt=("to@example.com",)):
    """Sends body with -T and returns the run and the message the server
    stored for it (None when it stored none)."""
    before = len(server.messages())
    with tempfile.NamedTemporaryFile() as f:
        f.write(body)
        f.flush()
        rcpts = [a for r in rcpt for a in ("--mail-rcpt", r)]
        r = vorn("--mail-from", "from@example.com", *rcpts, "-T", f.name, *args,
                 server.url(scheme))
    stored = server.messages(before + 1, timeout=2 if r.returncode == 0 else 0.2)
    return r, (stored[-1] if len(stored) > before else None)


@pytest.mark.parametrize("args, scheme, auth, tls", [
    ([], "smtp", None, False),
    (["-u", f"{TEST_USER}:{TEST_PASSWORD}"], "smtp", TEST_USER, False),
    (["-u", f"{TEST_USER}:{TEST_PASSWORD}", "--login-options", "AUTH=PLAIN", "--sasl-ir"],
     "smtp", TEST_USER, False),
    (["-u", f"{TEST_USER}:{TEST_PASSWORD}", "--login-options", "AUTH=LOGIN"], "smtp", TEST_USER,
     False),
    (["-u", f"{TEST_USER}:{TEST_PASSWORD}", "--ssl-reqd"], "smtp", TEST_USER, True),
    (["-u", f"{TEST_USER}:{TEST_PASSWORD}"], "smtps", TEST_USER, True),
], ids=["plain", "cram_md5", "plain_initial_response", "login", "starttls", "smtps"])
def test_send(smtpd, ca, args, scheme, auth, tls):
    r, stored = send(smtpd, BODY, "-v", "--cacert", ca.cert, *args, scheme=scheme)
    assert r.returncode == 0, r.stderr
    meta, data = stored
    assert data == BODY
    assert meta["mail_from"] == "from@example.com"
    assert meta["rcpt_tos"] == ["to@example.com"]
    assert f"SIZE={len(BODY)}" in meta["mail_options"]
    assert meta["auth"] == auth
    assert meta["tls"] == tls
    trace = r.stderr.decode(errors="replace")
    for secret in (TEST_PASSWORD, base64.b64encode(TEST_PASSWORD.encode()).decode(),
                   base64.b64encode(f"\0{TEST_USER}\0{TEST_PASSWORD}".encode()).decode()):
        assert secret not in trace


def test_wrong_password(smtpd):
    r, stored = send(smtpd, BODY, "-sS", "-u", f"{TEST_USER}:wrong")
    assert r.returncode == 67, r.stderr
    assert stored is None


@pytest.mark.parametrize("allow_fails, status, delivered", [
    (False, 55, None),
    (True, 0, ["a@example.com", "c@example.com"]),
], ids=["refused", "allow_fails"])
def test_one_recipient_refused(smtpd, allow_fails, status, delivered):
    extra = ["--mail-rcpt-allowfails"] if allow_fails else []
    r, stored = send(smtpd, BODY, "-sS", *extra,
                     rcpt=("a@example.com", "reject@example.com", "c@example.com"))
    assert r.returncode == status, r.stderr
    if delivered is None:
        assert stored is None
        assert b"RCPT failed: 550" in r.stderr
    else:
        assert stored[0]["rcpt_tos"] == delivered
        assert stored[1] == BODY


def test_all_recipients_refused(smtpd):
    r, stored = send(smtpd, BODY, "-sS", "--mail-rcpt-allowfails",
                     rcpt=("reject1@example.com", "reject2@example.com"))
    assert r.returncode == 55
    assert b"RCPT failed: 550 (last error)" in r.stderr
    assert stored is None


# The body's end: a body ending in CR LF gets ".\r\n", any other "\r\n.\r\n"
# (so the server sees one more line end), an empty one ".\r\n".
@pytest.mark.parametrize("body, stored_body", [
    (b"line\r\n", b"line\r\n"),
    (b"no line end", b"no line end\r\n"),
    (b"", b""),
    (b".", b".\r\n"),
    (b"\r\n.\r\n", b"\r\n.\r\n"),
], ids=["crlf", "no_crlf", "empty", "lone_dot", "end_sequence_inside"])
def test_end_of_data(smtpd, body, stored_body):
    r, stored = send(smtpd, body, "-sS")
    assert r.returncode == 0, r.stderr
    assert stored[1] == stored_body


def test_crlf_option_converts_before_stuffing(smtpd):
    r, stored = send(smtpd, b"Subject: lf\n\n.dot\nplain\n", "-sS", "--crlf")
    assert r.returncode == 0, r.stderr
    assert stored[1] == b"Subject: lf\r\n\r\n.dot\r\nplain\r\n"


def test_mime_message_from_form_options(smtpd, tmp_path):
    attachment = tmp_path / "data.bin"
    attachment.write_bytes(bytes(range(256)) * 8)
    before = len(smtpd.messages())
    r = vorn("-sS", "--mail-from", "from@example.com", "--mail-rcpt", "to@example.com",
             "-H", "Subject: a mime message", "-H", "From: from@example.com",
             "-F", "=(;type=multipart/alternative", "-F", "=plain text\r\n.dot line",
             "-F", "=rich <b>text</b>;type=text/html", "-F", "=)",
             "-F", f"=@{attachment};encoder=base64", smtpd.url())
    assert r.returncode == 0, r.stderr
    meta, data = smtpd.messages(before + 1)[-1]
    msg = email.message_from_bytes(data)
    assert msg["Subject"] == "a mime message"
    assert msg["Mime-Version"] == "1.0"
    assert msg.get_content_type() == "multipart/mixed"
    parts = [p for p in msg.walk() if not p.is_multipart()]
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html",
                                                     "application/octet-stream"]
    assert parts[0].get_payload() == "plain text\r\n.dot line"
    assert parts[2].get_filename() == "data.bin"
    assert parts[2].get_payload(decode=True) == attachment.read_bytes()


def test_verify_a_recipient(smtpd):
    r = vorn("-sS", "--mail-rcpt", "someone@example.com", smtpd.url())
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"252 ")


def test_help_without_recipients(smtpd):
    r = vorn("-sS", smtpd.url())
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"250 ")
