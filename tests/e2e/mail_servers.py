"""Mail test servers: dovecot (IMAP, IMAPS, POP3, POP3S with PLAIN, LOGIN,
CRAM-MD5, DIGEST-MD5 and APOP) and an aiosmtpd script (SMTP, STARTTLS and
SMTPS with PLAIN, LOGIN and CRAM-MD5) that keeps every message it accepts,
plus a scripted line server for the replies real servers do not give on
demand.

Every server runs on 127.0.0.1 with free ports and a config in a temporary
folder, in its own session, stopped by process group.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from ftp_servers import TEST_PASSWORD, TEST_USER, ensure_test_user
from servers import Server, fill, free_port, open_for_others, require_program

HERE = os.path.dirname(os.path.abspath(__file__))

DOVECOT_CONF = """protocols = imap pop3
listen = 127.0.0.1
base_dir = BASE
state_dir = DIR/state
instance_name = vorn-dovecot-IMAP_PORT
log_path = DIR/dovecot.log
info_log_path = DIR/dovecot.log
auth_verbose = yes
auth_failure_delay = 0
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
ssl = yes
ssl_cert = <CERT
ssl_key = <KEY
disable_plaintext_auth = no
auth_mechanisms = MECHS
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u DIR/passwd
}
userdb {
  driver = static
  args = uid=vorntest gid=vorntest home=DIR/home/%u
}
mail_location = maildir:~/Maildir
first_valid_uid = 1000
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = IMAPS_PORT
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = POP3_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = POP3S_PORT
    ssl = yes
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
"""


class Dovecot(Server):
    """dovecot serving the Maildir of vorntest (password vornpass) on four
    ports: imap, imaps, pop3, pop3s (.ports[name]). put(name, data) drops a
    message into cur/ (messages sort by name); messages() lists the files
    with their bytes."""

    def __init__(self, base_dir, cert, key, mechs="plain login cram-md5 digest-md5 apop"):
        require_program("/usr/sbin/dovecot")
        if not ensure_test_user():
            import pytest
            pytest.skip("the vorntest user is missing (scripts/test-servers makes it)")
        self.dir = base_dir
        self.ports = {n: free_port() for n in ("imap", "imaps", "pop3", "pop3s")}
        # Sockets live here: a short path, made fresh for every start.
        self.base = tempfile.mkdtemp(prefix="dv", dir="/tmp")
        os.chmod(self.base, 0o755)
        os.makedirs(os.path.join(base_dir, "state"), exist_ok=True)
        self.maildir = os.path.join(base_dir, "home", TEST_USER, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        with open(os.path.join(base_dir, "passwd"), "w") as f:
            f.write(f"{TEST_USER}:{{PLAIN}}{TEST_PASSWORD}::::::\n")
        os.chmod(os.path.join(base_dir, "passwd"), 0o644)
        open_for_others(os.path.join(base_dir, "home"), owner=TEST_USER)
        open_for_others(base_dir)
        conf = fill(DOVECOT_CONF, {
            "BASE": self.base, "DIR": base_dir, "CERT": cert, "KEY": key, "MECHS": mechs,
            "IMAP_PORT": str(self.ports["imap"]), "IMAPS_PORT": str(self.ports["imaps"]),
            "POP3_PORT": str(self.ports["pop3"]), "POP3S_PORT": str(self.ports["pop3s"])})
        self.conf_path = os.path.join(base_dir, "dovecot.conf")
        with open(self.conf_path, "w") as f:
            f.write(conf)
        self.count = 0
        super().__init__(["/usr/sbin/dovecot", "-F", "-c", self.conf_path],
                         os.path.join(base_dir, "dovecot.out"))

    def start(self, timeout=10.0):
        super().start(ports=list(self.ports.values()), timeout=timeout)
        # The greeting waits for the auth process: read it once.
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.ports["imap"]), 2) as s:
                    if s.recv(100).startswith(b"* OK"):
                        return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("dovecot sent no greeting: " + self.log())
            time.sleep(0.02)

    def stop(self):
        super().stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def put(self, data, seen=False):
        """Adds a message (bytes, CR LF line ends) as the next in order."""
        self.count += 1
        name = f"{1767000000 + self.count}.M{self.count}P1.vorn:2,{'S' if seen else ''}"
        path = os.path.join(self.maildir, "cur", name)
        with open(path, "wb") as f:
            f.write(data)
        open_for_others(os.path.dirname(path), owner=TEST_USER)
        return path

    def url(self, scheme, path="/", user=TEST_USER, password=TEST_PASSWORD):
        port = self.ports[scheme]
        login = f"{user}:{password}@" if user else ""
        return f"{scheme}://{login}127.0.0.1:{port}{path}"

    def dovecot_log(self):
        try:
            with open(os.path.join(self.dir, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Smtpd(Server):
    """The aiosmtpd script (mail_smtpd.py) on .port (and .tls_port for SMTPS
    when a certificate is given). Every accepted message lands in the spool:
    messages() returns [(envelope dict, bytes)] in order. Recipients whose
    address begins with "reject" are refused with 550."""

    def __init__(self, base_dir, cert=None, key=None, users=(), extra=()):
        require_program("/usr/bin/python3")
        if subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"],
                          capture_output=True).returncode != 0:
            require_program("/usr/lib/python3/dist-packages/aiosmtpd")  # fails or skips
        self.dir = base_dir
        self.spool = os.path.join(base_dir, "spool")
        os.makedirs(self.spool, exist_ok=True)
        self.port = free_port()
        self.tls_port = free_port() if cert else 0
        argv = ["/usr/bin/python3", os.path.join(HERE, "mail_smtpd.py"), "--dir", self.spool,
                "--port", str(self.port)]
        if cert:
            argv += ["--tls-port", str(self.tls_port), "--cert", cert, "--key", key]
        for u in users:
            argv += ["--user", u]
        argv += list(extra)
        super().__init__(argv, os.path.join(base_dir, "smtpd.log"))

    def start(self, timeout=10.0):
        ports = [self.port] + ([self.tls_port] if self.tls_port else [])
        return super().start(ports=ports, timeout=timeout, log_line="READY")

    def url(self, scheme="smtp", path="/client.test"):
        port = self.tls_port if scheme == "smtps" else self.port
        return f"{scheme}://127.0.0.1:{port}{path}"

    def messages(self, want=None, timeout=5.0):
        """The stored messages, waiting until there are `want` of them."""
        deadline = time.monotonic() + timeout
        while True:
            names = sorted((n for n in os.listdir(self.spool) if n.endswith(".eml")),
                           key=lambda n: int(n[4:-4]))
            if want is None or len(names) >= want or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        out = []
        for n in names:
            base = os.path.join(self.spool, n[:-4])
            with open(base + ".json") as f:
                meta = json.load(f)
            with open(base + ".eml", "rb") as f:
                out.append((meta, f.read()))
        return out



# ------------------------------------------------------- scripted mail

class MailScript:
    """One scripted mail session on a Conn of the scripted server: read
    command lines, answer them. What arrived is in `commands`."""

    def __init__(self, conn):
        self.conn = conn
        self.commands = []

    def reply(self, text):
        self.conn.send(text.encode("latin-1") if isinstance(text, str) else text)

    def command(self):
        """The next command line without CR LF (None at end of stream)."""
        line = self.conn.recv_until(b"\r\n")
        if not line.endswith(b"\r\n"):
            return None
        cmd = line[:-2].decode("latin-1")
        self.commands.append(cmd)
        return cmd

    def expect(self, prefix):
        cmd = self.command()
        if cmd is None or not cmd.upper().startswith(prefix.upper()):
            raise AssertionError(f"wanted {prefix!r}, got {cmd!r}")
        return cmd

    def imap(self, prefix):
        """Expects a tagged IMAP command; returns (tag, the command line)."""
        cmd = self.command()
        tag, _, rest = (cmd or "").partition(" ")
        if not rest.upper().startswith(prefix.upper()):
            raise AssertionError(f"wanted {prefix!r}, got {cmd!r}")
        return tag, cmd

    def until_end(self, answers):
        """Answers commands by prefix (IMAP ones by the word after the tag,
        with "{tag}" in the answer replaced) until the client goes away."""
        while True:
            cmd = self.command()
            if cmd is None:
                return
            tag, _, rest = cmd.partition(" ")
            for prefix, answer in answers.items():
                if cmd.upper().startswith(prefix) or rest.upper().startswith(prefix):
                    self.reply(answer.replace("{tag}", tag))
                    break
