"""FTP test servers: vsftpd (plain, explicit and implicit FTPS, passive and
active, anonymous and the local user vorntest), pure-ftpd (run from its
unpacked package, with a virtual user) and pyftpdlib (explicit FTPS only,
with a virtual user), plus a scripted FTP server for the replies real
servers do not give on demand.

Every server runs on 127.0.0.1 with free ports and a config in a temporary
folder, in its own session, stopped by process group.
"""
import os
import shutil
import socket
import subprocess
import time

from servers import SOURCE_DIR, Server, free_port, open_for_others, read_log, require_program

TEST_USER = "vorntest"
TEST_PASSWORD = "vornpass"
PAM_SERVICE = "vorn-ftp"
PAM_FILE = f"/etc/pam.d/{PAM_SERVICE}"
PAM_TEXT = ("auth required pam_unix.so nodelay\n"
            "account required pam_unix.so\n"
            "session required pam_permit.so\n")

PURE_FTPD_ROOT = os.environ.get(
    "VORN_PURE_FTPD_ROOT", os.path.join(SOURCE_DIR, "build", "test-servers", "pure-ftpd", "root"))


def ensure_test_user():
    """The local FTP user and its PAM service (made as scripts/test makes
    them). False when they are missing and cannot be made here."""
    have_user = subprocess.run(["id", TEST_USER], capture_output=True).returncode == 0
    if have_user and os.path.exists(PAM_FILE):
        return True
    if os.geteuid() != 0:
        return False
    if not have_user:
        subprocess.run(["useradd", "-M", "-d", "/", "-s", "/bin/bash", TEST_USER], check=True)
        subprocess.run(["chpasswd"], input=f"{TEST_USER}:{TEST_PASSWORD}\n", text=True,
                       check=True)
    if not os.path.exists(PAM_FILE):
        with open(PAM_FILE, "w") as f:
            f.write(PAM_TEXT)
    return True


# ------------------------------------------------------------------ vsftpd

VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=PORT
background=NO
seccomp_sandbox=NO
secure_chroot_dir=DIR/empty
syslog_enable=NO
vsftpd_log_file=DIR/LOGNAME
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=DIR/anon
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
local_enable=YES
local_root=DIR/local
chroot_local_user=YES
allow_writeable_chroot=YES
write_enable=YES
local_umask=022
pam_service_name=PAM
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
delay_failed_login=0
ftpd_banner=vorn test vsftpd
"""

VSFTPD_TLS = """ssl_enable=YES
rsa_cert_file=CERT
rsa_private_key_file=KEY
allow_anon_ssl=YES
force_local_logins_ssl=NO
force_local_data_ssl=NO
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=REUSE
ssl_ciphers=HIGH
"""


class Vsftpd(Server):
    """vsftpd on `port` over DIR/anon (anonymous: "/", with pub/ readable and
    incoming/ writable) and DIR/local (the local user's "/"). With `tls` (a
    certificate and key file) it offers AUTH TLS; `implicit` makes it speak
    TLS from the start; `reuse` demands TLS session reuse on data
    connections."""

    def __init__(self, base_dir, tls=None, implicit=False, reuse=False, extra=""):
        self.dir = base_dir
        self.port = free_port()
        self.anon = os.path.join(base_dir, "anon")
        self.pub = os.path.join(self.anon, "pub")
        self.incoming = os.path.join(self.anon, "incoming")
        self.local = os.path.join(base_dir, "local")
        for d in ("empty", "anon/pub", "anon/incoming", "local"):
            os.makedirs(os.path.join(base_dir, d), exist_ok=True)
        os.chmod(os.path.join(base_dir, "empty"), 0o755)
        shutil.chown(self.incoming, "ftp", "ftp")
        self.has_user = ensure_test_user()
        if self.has_user:
            open_for_others(self.local, owner=TEST_USER)
        logname = f"vsftpd-{self.port}.log"
        conf = VSFTPD_CONF
        if tls:
            conf += VSFTPD_TLS.replace("CERT", tls[0]).replace("KEY", tls[1]).replace(
                "REUSE", "YES" if reuse else "NO")
            if implicit:
                conf += "implicit_ssl=YES\n"
        conf += extra
        conf = (conf.replace("DIR", base_dir).replace("PORT", str(self.port))
                .replace("LOGNAME", logname).replace("PAM", PAM_SERVICE))
        self.conf_path = os.path.join(base_dir, f"vsftpd-{self.port}.conf")
        with open(self.conf_path, "w") as f:
            f.write(conf)
        self.protocol_log = os.path.join(base_dir, logname)
        super().__init__([require_program("/usr/sbin/vsftpd"), self.conf_path],
                         os.path.join(base_dir, f"vsftpd-{self.port}.err"))

    def start(self, timeout=10.0):
        # vsftpd writes its start-up errors to fd 0.
        log = open(self.log_path, "a+b")
        self.proc = subprocess.Popen(self.argv, stdin=log, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"vsftpd exited {self.proc.returncode}: {self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise
                time.sleep(0.01)
        return self

    def url(self, path="/", scheme="ftp", user=None):
        login = f"{user}@" if user else ""
        return f"{scheme}://{login}127.0.0.1:{self.port}{path}"

    def ftp_log(self):
        return read_log(self.protocol_log)


# --------------------------------------------------------------- pure-ftpd

class PureFtpd(Server):
    """pure-ftpd from its unpacked package, serving DIR/home to the virtual
    user vorntest (chrooted there) with explicit TLS offered."""

    def __init__(self, base_dir, cert, key):
        binary = os.path.join(PURE_FTPD_ROOT, "usr", "sbin", "pure-ftpd")
        require_program(binary)
        self.dir = base_dir
        self.port = free_port()
        self.home = os.path.join(base_dir, "home")
        os.makedirs(self.home, exist_ok=True)
        open_for_others(self.home, owner="ftp")
        pem = os.path.join(base_dir, "pure-ftpd.pem")
        with open(pem, "wb") as out:
            for part in (key, cert):
                with open(part, "rb") as f:
                    out.write(f.read())
        os.chmod(pem, 0o600)
        # A SHA-512 crypt instead of the package's slow default hash.
        crypt = subprocess.run(["openssl", "passwd", "-6", "-salt", "vornsalt", TEST_PASSWORD],
                               check=True, capture_output=True, text=True).stdout.strip()
        import pwd
        ftp = pwd.getpwnam("ftp")
        passwd = os.path.join(base_dir, "pureftpd.passwd")
        with open(passwd, "w") as f:
            f.write(f"{TEST_USER}:{crypt}:{ftp.pw_uid}:{ftp.pw_gid}::{self.home}/./::::::::::::\n")
        pdb = os.path.join(base_dir, "pureftpd.pdb")
        subprocess.run([os.path.join(PURE_FTPD_ROOT, "usr", "bin", "pure-pw"), "mkdb", pdb, "-f",
                        passwd], check=True, capture_output=True)
        pasv = free_port()
        argv = [binary, "-S", f"127.0.0.1,{self.port}", "-l", f"puredb:{pdb}", "-E", "-A", "-H",
                "-p", f"{pasv}:{pasv + 20}", "-Y", "1", "-2", pem, "-g",
                os.path.join(base_dir, "pure-ftpd.pid"), "-f", "none", "-U", "133:022"]
        super().__init__(argv, os.path.join(base_dir, "pure-ftpd.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self, path="/"):
        return f"ftp://{TEST_USER}:{TEST_PASSWORD}@127.0.0.1:{self.port}{path}"


# --------------------------------------------------------------- pyftpdlib

PYFTPD_SCRIPT = """
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer

port, root, cert, key, user, password, masquerade = sys.argv[1:8]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
TLS_FTPHandler.authorizer = authorizer
TLS_FTPHandler.certfile = cert
TLS_FTPHandler.keyfile = key
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = True
TLS_FTPHandler.masquerade_address = masquerade
FTPServer(("127.0.0.1", int(port)), TLS_FTPHandler).serve_forever()
"""


class Pyftpdlib(Server):
    """pyftpdlib's TLS handler on `port`, run by Debian's python3: explicit
    FTPS is required on the control and the data connections. The virtual
    user vorntest owns `root`. Its PASV replies name `masquerade` as the
    server's address (for clients that take it)."""

    def __init__(self, base_dir, cert, key, masquerade="127.0.0.1"):
        require_program("/usr/bin/python3")
        if subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib.handlers, OpenSSL"],
                          capture_output=True).returncode != 0:
            require_program("/usr/lib/python3/dist-packages/pyftpdlib")  # fails or skips
        self.dir = base_dir
        self.port = free_port()
        self.root = os.path.join(base_dir, "root")
        os.makedirs(self.root, exist_ok=True)
        argv = ["/usr/bin/python3", "-c", PYFTPD_SCRIPT, str(self.port), self.root, cert, key,
                TEST_USER, TEST_PASSWORD, masquerade]
        super().__init__(argv, os.path.join(base_dir, "pyftpdlib.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self, path="/"):
        return f"ftp://{TEST_USER}:{TEST_PASSWORD}@127.0.0.1:{self.port}{path}"

    def errors(self):
        """Error lines and tracebacks the server logged."""
        with open(self.log_path, errors="replace") as f:
            return [line for line in f if line.startswith(("[E ", "Traceback"))]


# ---------------------------------------------------------- scripted FTP

class FtpScript:
    """The control side of one scripted FTP session, on a Conn of the
    scripted server: read commands, answer them, open passive listeners and
    connect back for active mode. What arrived is in `commands`."""

    def __init__(self, conn):
        self.conn = conn
        self.commands = []

    def reply(self, text):
        self.conn.send(text.encode() if isinstance(text, str) else text)

    def command(self):
        """The next command line without CR LF (None at end of stream)."""
        line = self.conn.recv_until(b"\r\n")
        if not line:
            return None
        cmd = line[:-2].decode("latin-1")
        self.commands.append(cmd)
        return cmd

    def expect(self, prefix):
        cmd = self.command()
        if cmd is None or not cmd.upper().startswith(prefix.upper()):
            raise AssertionError(f"wanted {prefix!r}, got {cmd!r}")
        return cmd

    def login(self, greeting="220 scripted\r\n"):
        """Greeting, USER, PASS and PWD."""
        self.reply(greeting)
        self.expect("USER")
        self.reply("331 password please\r\n")
        self.expect("PASS")
        self.reply("230 in\r\n")
        self.expect("PWD")
        self.reply('257 "/" is home\r\n')

    def passive_listener(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        s.settimeout(10)
        return s, s.getsockname()[1]

    def serve_passive(self, listener, data):
        """Accepts the client's data connection and sends data on it."""
        d, _ = listener.accept()
        with d:
            d.sendall(data)
        listener.close()

    def answer_until(self, final, answers):
        """Answers commands from `answers` (prefix -> reply) until one starts
        with `final`; returns that command."""
        while True:
            cmd = self.command()
            if cmd is None:
                raise AssertionError(f"connection ended before {final}")
            if cmd.upper().startswith(final):
                return cmd
            for prefix, answer in answers.items():
                if cmd.upper().startswith(prefix):
                    self.reply(answer)
                    break
            else:
                self.reply("200 ok\r\n")

    def quit(self):
        """Waits for QUIT (or the end) and says goodbye."""
        while True:
            cmd = self.command()
            if cmd is None:
                return
            if cmd.upper().startswith("QUIT"):
                self.reply("221 bye\r\n")
                return
            self.reply("200 ok\r\n")
