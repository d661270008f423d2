"""IMAP, POP3 and SMTP against scripted servers, for what real servers do
not do on demand: garbled SASL challenges (no fallback to a plain password
without TLS, the next mechanism over TLS), OAuth error replies, EXTERNAL,
PREAUTH, replies split into single bytes and pipelined ahead, FETCH literals
cut across reads, empty and one-line POP3 messages, an EHLO refusal with
credentials given, line breaks in options and URLs, overlong LOGIN
credentials, control bytes in a refusal, a refused STARTTLS and data
pipelined behind a STARTTLS agreement."""
import base64
import subprocess

import pytest

from mail_servers import MailScript
from servers import binary

PASSWORD = "sekrit-pw"


def vorn(*args, timeout=30, input_bytes=b""):
    return subprocess.run([binary("vorn"), *args], capture_output=True, timeout=timeout,
                          input=input_bytes)


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def imap_greet(s, caps, greeting="* OK ready\r\n"):
    s.reply(greeting)
    tag, _ = s.imap("CAPABILITY")
    s.reply(f"* CAPABILITY IMAP4rev1 {caps}\r\n{tag} OK caps\r\n")


IMAP_REST = {"LIST": '* LIST () "." INBOX\r\n{tag} OK listed\r\n',
             "LOGOUT": "* BYE\r\n{tag} OK bye\r\n"}


def smtp_greet(s, extensions):
    s.reply("220 scripted\r\n")
    s.expect("EHLO")
    lines = ["scripted"] + extensions
    s.reply("".join(f"250-{e}\r\n" for e in lines[:-1]) + f"250 {lines[-1]}\r\n")


SMTP_REST = {"QUIT": "221 bye\r\n", "RSET": "250 reset\r\n"}


def secrets_of(user, password):
    return [password.encode(), b64(password).encode(), b64(f"\0{user}\0{password}").encode()]


# ------------------------------------------------------------------ SASL

@pytest.mark.parametrize("mech", ["CRAM-MD5", "DIGEST-MD5", "NTLM"])
def test_garbled_challenge_without_tls_ends_the_login(scripted, mech):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, f"AUTH={mech} AUTH=PLAIN AUTH=LOGIN")
        s.imap("AUTHENTICATE " + mech)
        if mech == "NTLM":
            s.reply("+\r\n")
            s.command()  # the negotiate message
        s.reply("+ !!garbled challenge!!\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    r = vorn("-sS", f"imap://user:{PASSWORD}@127.0.0.1:{srv.port}/")
    srv.join()
    assert r.returncode == 67, r.stderr
    assert b"could not be decoded" in r.stderr
    got = srv.received[0]
    assert b"AUTHENTICATE PLAIN" not in got and b"AUTHENTICATE LOGIN" not in got
    for secret in secrets_of("user", PASSWORD):
        assert secret not in got


def test_garbled_challenge_over_tls_moves_to_the_next_mechanism(scripted, ca):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "AUTH=CRAM-MD5 AUTH=PLAIN")
        tag, _ = s.imap("AUTHENTICATE CRAM-MD5")
        s.reply("+ !!garbled!!\r\n")
        s.expect("*")  # the cancel
        s.reply(f"{tag} BAD cancelled\r\n")
        tag, _ = s.imap("AUTHENTICATE PLAIN")
        s.reply("+\r\n")
        if s.command() != b64(f"\0user\0{PASSWORD}"):
            raise AssertionError("wrong PLAIN answer")
        s.reply(f"{tag} OK in\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler, tls=True)
    r = vorn("-sS", "--cacert", ca.cert, f"imaps://user:{PASSWORD}@localhost:{srv.port}/")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b'* LIST () "." INBOX\r\n'


def test_oauthbearer_error_reply(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        smtp_greet(s, ["AUTH OAUTHBEARER XOAUTH2 PLAIN"])
        s.expect("AUTH OAUTHBEARER")
        s.reply("334 \r\n")
        s.command()  # the bearer message
        s.reply("334 " + b64('{"status":"invalid_token"}') + "\r\n")
        if s.command() != "AQ==":
            raise AssertionError("the error continuation wants a lone 0x01")
        s.reply("535 5.7.8 refused\r\n")
        s.until_end(SMTP_REST)

    srv = scripted(handler)
    r = vorn("-v", "-u", "user:", "--oauth2-bearer", "tok-secret", "--mail-rcpt", "a@b.c",
             f"smtp://127.0.0.1:{srv.port}/client")
    srv.join()
    assert r.returncode == 67, r.stderr
    message = b64(f"n,a=user,\1host=127.0.0.1\1port={srv.port}\1auth=Bearer tok-secret\1\1")
    assert message.encode() in srv.received[0]
    assert b"tok-secret" not in r.stderr and message.encode() not in r.stderr


def test_xoauth2_error_reply(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        smtp_greet(s, ["AUTH XOAUTH2"])
        s.expect("AUTH XOAUTH2 " + b64("user=user\1auth=Bearer tok-secret\1\1"))
        s.reply("334 " + b64('{"status":"401"}') + "\r\n")
        s.until_end(SMTP_REST)

    srv = scripted(handler)
    r = vorn("-sS", "-u", "user:", "--oauth2-bearer", "tok-secret", "--sasl-ir",
             "--mail-rcpt", "a@b.c", f"smtp://127.0.0.1:{srv.port}/client")
    srv.join()
    assert r.returncode == 67, r.stderr


def test_external_sends_the_user_name(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "AUTH=EXTERNAL AUTH=PLAIN")
        tag, _ = s.imap("AUTHENTICATE EXTERNAL")
        s.reply("+\r\n")
        if s.command() != b64("user"):
            raise AssertionError("EXTERNAL names the user")
        s.reply(f"{tag} OK in\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    r = vorn("-sS", "--login-options", "AUTH=EXTERNAL", "-u", "user:",
             f"imap://127.0.0.1:{srv.port}/")
    assert r.returncode == 0, r.stderr


# ------------------------------------------------------------------ IMAP

@pytest.mark.parametrize("ssl_reqd, status", [(False, 0), (True, 64)], ids=["plain", "ssl_reqd"])
def test_preauth_skips_the_login_and_starttls(scripted, ssl_reqd, status):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "STARTTLS AUTH=PLAIN", greeting="* PREAUTH welcome\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    extra = ["--ssl-reqd"] if ssl_reqd else []
    r = vorn("-sS", *extra, f"imap://user:{PASSWORD}@127.0.0.1:{srv.port}/")
    srv.join()
    assert r.returncode == status, r.stderr
    assert b"AUTHENTICATE" not in srv.received[0] and b"STARTTLS" not in srv.received[0]


@pytest.mark.parametrize("step", [1, 7, 0], ids=["bytes", "sevens", "with_the_reply"])
def test_fetch_literal_cut_across_reads(scripted, step):
    commands = []

    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "")
        tag, _ = s.imap("LOGIN")
        s.reply(f"{tag} OK in\r\n")
        tag, _ = s.imap("SELECT INBOX")
        s.reply(f"* 1 EXISTS\r\n{tag} OK selected\r\n")
        tag, _ = s.imap("UID FETCH 1 BODY[]")
        # The literal holds what looks like the end of the reply.
        body = (f"Subject: cut\r\n\r\n{tag} OK not the end\r\n+ nor this\r\n".encode() +
                bytes(range(256)) * 4)
        reply = (b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % len(body) + body +
                 f")\r\n* 1 FETCH (FLAGS (\\Seen))\r\n{tag} OK fetched\r\n".encode())
        if step:
            conn.send_slowly(reply, step=step, delay=0)
        else:
            conn.send(reply)
        s.until_end(IMAP_REST)
        commands.extend(s.commands)
        handler.body = body

    srv = scripted(handler)
    r = vorn("-sS", f"imap://user:{PASSWORD}@127.0.0.1:{srv.port}/INBOX;UID=1")
    srv.join()
    assert r.returncode == 0, r.stderr
    assert r.stdout == handler.body
    # Tags count up per command, and LOGOUT says goodbye.
    assert [c.split()[0] for c in commands] == ["A001", "A002", "A003", "A004", "A005"]
    assert commands[-1] == "A005 LOGOUT"


def test_refusal_text_shows_no_control_bytes(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "")
        tag, _ = s.imap("LOGIN")
        s.reply(f"{tag} NO \x01\x1b[31mno way\x7f\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    r = vorn("-sS", f"imap://user:{PASSWORD}@127.0.0.1:{srv.port}/")
    assert r.returncode == 67, r.stderr
    assert b"Access denied: A002 NO ??[31mno way?" in r.stderr
    assert not any(c < 0x20 and c != 0x0a for c in r.stderr)


def test_overlong_login_credentials_are_an_error(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    r = vorn("-sS", "-u", "user:" + '"' * 1500, f"imap://127.0.0.1:{srv.port}/")
    srv.join()
    assert r.returncode == 67, r.stderr
    assert b"too long" in r.stderr
    assert b"LOGIN" not in srv.received[0]


def test_data_pipelined_behind_starttls_is_refused(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        imap_greet(s, "STARTTLS AUTH=PLAIN")
        tag, _ = s.imap("STARTTLS")
        s.reply(f"{tag} OK begin TLS\r\n* 9 EXISTS came in the clear\r\n")
        s.until_end(IMAP_REST)

    srv = scripted(handler)
    r = vorn("-sS", "--ssl-reqd", f"imap://user:{PASSWORD}@127.0.0.1:{srv.port}/")
    srv.join()
    assert r.returncode == 8, r.stderr
    assert PASSWORD.encode() not in srv.received[0]


def imap_starttls_refused(s):
    imap_greet(s, "STARTTLS")
    tag, _ = s.imap("STARTTLS")
    s.reply(f"{tag} NO not now\r\n")
    s.until_end({"LOGIN": "{tag} OK in\r\n", **IMAP_REST})


def pop3_starttls_refused(s):
    s.reply("+OK ready\r\n")
    s.expect("CAPA")
    s.reply("+OK\r\nSTLS\r\nUSER\r\n.\r\n")
    s.expect("STLS")
    s.reply("-ERR not now\r\n")
    s.until_end({"USER": "+OK\r\n", "PASS": "+OK in\r\n", "LIST": "+OK\r\n.\r\n",
                 "QUIT": "+OK bye\r\n"})


def smtp_starttls_refused(s):
    smtp_greet(s, ["STARTTLS"])
    s.expect("STARTTLS")
    s.reply("454 not now\r\n")
    s.until_end({"HELP": "214 help\r\n", **SMTP_REST})


@pytest.mark.parametrize("scheme, script, message", [
    ("imap", imap_starttls_refused, b"STARTTLS denied"),
    ("pop3", pop3_starttls_refused, b"STARTTLS denied"),
    ("smtp", smtp_starttls_refused, b"STARTTLS denied, code 454"),
], ids=["imap", "pop3", "smtp"])
@pytest.mark.parametrize("ssl, status", [("--ssl-reqd", 64), ("--ssl", 0)],
                         ids=["required", "tried"])
def test_starttls_refused(scripted, scheme, script, message, ssl, status):
    srv = scripted(lambda conn, index: script(MailScript(conn)))
    r = vorn("-sS", ssl, f"{scheme}://user:pw@127.0.0.1:{srv.port}/")
    srv.join()
    assert r.returncode == status, r.stderr
    # Only a TLS requirement makes the refusal an error; a try goes on in the clear.
    assert (message in r.stderr) == (status != 0), r.stderr


# ------------------------------------------------------------------ POP3

def pop3_login(s, greeting="+OK ready\r\n"):
    s.reply(greeting)
    s.expect("CAPA")
    s.reply("+OK\r\nUSER\r\n.\r\n")
    s.expect("USER user")
    s.reply("+OK\r\n")
    s.expect("PASS")
    s.reply("+OK in\r\n")


@pytest.mark.parametrize("answer, want", [
    (b"+OK\r\n.\r\n", b""),
    (b"+OK 6 octets\r\nhello\r\n.\r\n", b"hello\r\n"),
    (b"+OK\r\n..\r\n.x\r\n\r\n.\r\n", b".\r\n.x\r\n\r\n"),
], ids=["empty", "one_line", "dots_and_an_empty_line"])
@pytest.mark.parametrize("slow", [False, True], ids=["whole", "bytes"])
def test_pop3_message_ends(scripted, answer, want, slow):
    def handler(conn, index):
        s = MailScript(conn)
        pop3_login(s)
        s.expect("RETR 1")
        if slow:
            conn.send_slowly(answer, step=1, delay=0)
        else:
            conn.send(answer)
        s.until_end({"QUIT": "+OK bye\r\n"})

    srv = scripted(handler)
    r = vorn("-sS", f"pop3://user:{PASSWORD}@127.0.0.1:{srv.port}/1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == want


@pytest.mark.parametrize("first", ["/1", "/"], ids=["retr", "list"])
def test_pop3_answer_left_unread_is_not_read_by_the_next_request(scripted, first):
    decoy = "+OK 9 fake\r\nstale\r\n.\r\n"  # message lines that look like an answer

    answered = []  # across connections

    def handler(conn, index):
        s = MailScript(conn)
        pop3_login(s)
        try:
            while (cmd := s.command()) is not None:
                if cmd == "QUIT":
                    s.reply("+OK bye\r\n")
                elif not answered:
                    s.reply("+OK here\r\n" + decoy)
                    answered.append(cmd)
                else:
                    s.reply("+OK\r\n1 14\r\n.\r\n")
        except ConnectionResetError:
            # The client may close with the goodbye's answer unread: it took
            # a line of the message for it.
            pass

    srv = scripted(handler)
    base = f"pop3://user:pw@127.0.0.1:{srv.port}"
    # Without a body the first answer stays unread on its connection.
    r = vorn("-sS", "-I", base + first, "--next", base + "/")
    srv.join()
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"1 14\r\n"


def test_pop3_connection_closed_inside_a_message_is_an_error(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        pop3_login(s)
        s.expect("RETR 1")
        s.reply("+OK\r\nfirst line\r\nsecond")

    srv = scripted(handler)
    r = vorn("-sS", f"pop3://user:{PASSWORD}@127.0.0.1:{srv.port}/1")
    assert r.returncode == 18, r.stderr
    assert r.stdout == b"first line\r\nsecond"


def test_apop_needs_a_timestamp_with_an_at_sign(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        s.reply("+OK ready <1896.697170952@dbc.mtview.ca.us>\r\n")
        s.expect("CAPA")
        s.reply("-ERR no CAPA\r\n")
        s.expect("APOP user c4c9334bac560ecc979e58001b3e22fb")  # RFC 1939's example
        s.reply("+OK in\r\n")
        s.until_end({"LIST": "+OK\r\n.\r\n", "QUIT": "+OK bye\r\n"})

    srv = scripted(handler)
    r = vorn("-sS", "--login-options", "AUTH=+APOP",
             "pop3://user:tanstaaf@127.0.0.1:%d/" % srv.port)
    assert r.returncode == 0, r.stderr


# ------------------------------------------------------------------ SMTP

def test_split_and_pipelined_replies(scripted):
    received = {}

    def handler(conn, index):
        s = MailScript(conn)
        conn.send_slowly(b"220-scripted\r\n220 ready\r\n", step=1, delay=0)
        s.expect("EHLO")
        conn.send_slowly(b"250-scripted\r\n250-SMTPUTF8\r\n250 SIZE 1000\r\n", step=1, delay=0)
        received["mail"] = s.expect("MAIL FROM")
        # The answers to RCPT and DATA come before the commands.
        s.reply("250 ok\r\n250 ok\r\n354 go ahead\r\n")
        received["rcpt"] = s.expect("RCPT TO")
        s.expect("DATA")
        lines = []
        while (line := s.command()) != ".":
            lines.append(line)
        received["body"] = lines
        s.reply("250 queued\r\n")
        s.until_end(SMTP_REST)

    srv = scripted(handler)
    r = vorn("-sS", "--mail-from", "a@example.com", "--mail-rcpt", "\u00fc@example.com",
             "-T", "-", f"smtp://127.0.0.1:{srv.port}/client", input_bytes=b".hi\r\n")
    assert r.returncode == 0, r.stderr
    # Standard input has no size to announce.
    assert received["mail"] == "MAIL FROM:<a@example.com> SMTPUTF8"
    assert received["rcpt"] == "RCPT TO:<\u00fc@example.com>".encode().decode("latin-1")
    assert received["body"] == ["..hi"]


def test_ehlo_refused_with_credentials_warns(scripted):
    def handler(conn, index):
        s = MailScript(conn)
        s.reply("220 old server\r\n")
        s.expect("EHLO")
        s.reply("502 what is EHLO\r\n")
        if s.command() != "HELO client":
            return  # the run that requires TLS stops at the refusal
        s.reply("250 hello\r\n")
        s.until_end({"MAIL": "250 ok\r\n", "RCPT": "250 ok\r\n", "DATA": "354 go\r\n",
                     ".": "250 queued\r\n", "QUIT": "221 bye\r\n"})

    srv = scripted(handler)
    r = vorn("-u", f"user:{PASSWORD}", "--mail-rcpt", "a@example.com",
             "-T", "-", f"smtp://127.0.0.1:{srv.port}/client", input_bytes=b"body\r\n")
    srv.join()
    assert r.returncode == 0, r.stderr
    assert b"the mail goes out without authentication" in r.stderr
    assert b"body\r\n.\r\n" in srv.received[0]
    # Refusing EHLO is no way around a TLS requirement.
    r = vorn("-sS", "-u", f"user:{PASSWORD}", "--ssl-reqd", "--mail-rcpt", "a@example.com",
             f"smtp://127.0.0.1:{srv.port}/client")
    assert r.returncode == 9, r.stderr


# ------------------------------------------------------- line breaks

def tolerant_imap(conn, index):
    s = MailScript(conn)
    imap_greet(s, "")
    s.until_end({"LOGIN": "{tag} OK in\r\n", "SELECT": "{tag} OK sel\r\n",
                 "LOGOUT": "{tag} OK bye\r\n", "": "{tag} OK fine\r\n"})


def tolerant_pop3(conn, index):
    s = MailScript(conn)
    pop3_login(s)
    s.until_end({"QUIT": "+OK bye\r\n", "": "+OK\r\n.\r\n"})


def tolerant_smtp(conn, index):
    s = MailScript(conn)
    smtp_greet(s, ["AUTH PLAIN"])
    s.until_end({"AUTH": "235 in\r\n", "DATA": "354 go\r\n", ".": "250 ok\r\n",
                 "QUIT": "221 bye\r\n", "": "250 ok\r\n"})


@pytest.mark.parametrize("handler, args, injected", [
    (tolerant_smtp, ["--mail-from", "a@b.c\r\nRSET", "--mail-rcpt", "x@y.z", "-T", "-"], b"RSET"),
    (tolerant_smtp, ["--mail-rcpt", "x@y.z\nRSET", "-T", "-"], b"RSET"),
    (tolerant_smtp, ["-u", "u:p", "--mail-auth", "a@b\r\nRSET", "--mail-rcpt", "x@y.z",
                     "-T", "-"], b"RSET"),
    (tolerant_smtp, ["-X", "HELP\r\nRSET"], b"RSET"),
    (tolerant_smtp, ["-X", "HELP%0d%0aRSET"], b"RSET"),
    (tolerant_imap, ["@/INBOX;UID=1%0d%0aA9%20DELETE%20INBOX"], b"A9 DELETE"),
    (tolerant_imap, ["-X", "NOOP%0D%0AA9 DELETE INBOX"], b"A9 DELETE"),
    (tolerant_imap, ["@/IN%0aA9%20DELETE%20INBOX;UID=1"], b"A9 DELETE"),
    (tolerant_pop3, ["@/1%0d%0aDELE%201"], b"DELE"),
], ids=["mail_from", "rcpt", "mail_auth", "custom", "custom_encoded", "imap_uid",
        "imap_custom", "imap_mailbox", "pop3_id"])
def test_line_breaks_never_reach_a_command(scripted, handler, args, injected):
    srv = scripted(handler)
    scheme = {tolerant_smtp: "smtp", tolerant_imap: "imap", tolerant_pop3: "pop3"}[handler]
    base = f"{scheme}://user:pw@127.0.0.1:{srv.port}"
    urls = [a.replace("@", base, 1) for a in args if a.startswith("@")]
    rest = [a for a in args if not a.startswith("@")]
    r = vorn("-sS", *rest, *(urls or [base + "/client"]), input_bytes=b"x\r\n")
    srv.join()
    assert r.returncode != 0, r.stderr
    assert injected not in srv.received.get(0, b"")
