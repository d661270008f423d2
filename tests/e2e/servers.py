"""Fixture library for the end-to-end tests.

Real servers run on 127.0.0.1 with free high ports and a config written
into a temporary folder; each is started in its own session and stopped by
its process group. A scripted raw TCP server covers byte-exact edge cases
that real servers cannot produce.
"""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

SOURCE_DIR = os.environ.get(
    "VORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN_DIR = os.environ.get("VORN_BIN_DIR", os.path.join(SOURCE_DIR, "build", "release", "bin"))


def binary(name):
    """Path of one of our own built programs (vorn, declscan, drv_*)."""
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is not built")
    return path


def require_program(path):
    """Returns the full path of an installed server program. A missing one
    fails under CI (CI=true) and skips the test locally."""
    import pytest
    found = shutil.which(path) or (path if os.path.exists(path) else None)
    if found:
        return found
    msg = f"{path} is not installed (scripts/test installs the test servers)"
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        pytest.fail(msg)
    pytest.skip(msg)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0, proc=None, log=None, host="127.0.0.1"):
    """Waits until a TCP connection to port succeeds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}: {read_log(log)}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"port {port} not ready after {timeout}s: {read_log(log)}")


def read_log(path):
    if not path:
        return ""
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return ""


class Server:
    """A server process in its own session, stopped by its process group."""

    def __init__(self, argv, log_path, cwd=None, env=None):
        self.argv = argv
        self.log_path = log_path
        self.cwd = cwd
        self.env = env
        self.proc = None

    def start(self, ports=(), timeout=10.0):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, cwd=self.cwd, env=self.env,
                                     start_new_session=True)
        log.close()
        try:
            for port in ports:
                wait_port(port, timeout, self.proc, self.log_path)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
        self.proc = None

    def log(self):
        return read_log(self.log_path)


# ---------------------------------------------------------------- nginx

NGINX_CONF = r"""
user root;
worker_processes 1;
pid DIR/nginx.pid;
error_log DIR/error.log info;
LOADMODULE
events { worker_connections 128; }
http {
    types {
        text/plain               txt;
        text/html                html;
        application/json         json;
        application/octet-stream bin;
    }
    default_type application/octet-stream;
    access_log DIR/access.log;
    client_body_temp_path DIR/tmp/body;
    proxy_temp_path       DIR/tmp/proxy;
    fastcgi_temp_path     DIR/tmp/fastcgi;
    uwsgi_temp_path       DIR/tmp/uwsgi;
    scgi_temp_path        DIR/tmp/scgi;
    sendfile on;
    keepalive_timeout  30s;
    keepalive_requests KEEPALIVE_REQUESTS;
    gzip on;
    gzip_min_length 0;
    gzip_types text/plain application/json;
    gzip_vary on;
    if_modified_since before;

    server {
        listen 127.0.0.1:PORT;
        server_name localhost;
        root DIR/www;
        location = /r301     { return 301 /hello.txt; }
        location = /r302     { return 302 http://127.0.0.1:PORT/data.bin; }
        location = /r302rel  { absolute_redirect off; return 302 /hello.txt; }
        location = /r307     { return 307 /dav/; }
        location = /loop     { return 302 /loop; }
        location /basic/ {
            auth_basic "vorn-basic";
            auth_basic_user_file DIR/htpasswd;
        }
        location /dav/ {
            dav_methods PUT DELETE MKCOL COPY MOVE;
            create_full_put_path on;
            client_max_body_size 0;
            dav_access user:rw group:r all:r;
        }
        ECHO_LOCATIONS
    }
    EXTRA_SERVERS
}
"""

ECHO_LOCATIONS = r"""
        location = /chunked  { echo -n "chunk one,"; echo_flush; echo -n "chunk two"; }
        location = /headers  { default_type text/plain; gzip off; echo -n $echo_client_request_headers; }
        location = /body     { client_max_body_size 0; echo_read_request_body; echo_request_body; }
"""

ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


class Nginx(Server):
    """nginx serving DIR/www on PORT. Files: hello.txt (13 bytes), big.txt
    (10400 bytes of text), data.bin (bytes 0..255 repeated, 10240 bytes),
    basic/index.html behind Basic auth (alice / wonder land), dav/ for PUT."""

    def __init__(self, base_dir, keepalive_requests=100, extra_servers=""):
        self.dir = base_dir
        self.port = free_port()
        self.www = os.path.join(base_dir, "www")
        for sub in ("www/basic", "www/dav", "tmp"):
            os.makedirs(os.path.join(base_dir, sub), exist_ok=True)
        with open(os.path.join(self.www, "hello.txt"), "wb") as f:
            f.write(b"Hello, vorn!\n")
        with open(os.path.join(self.www, "big.txt"), "wb") as f:
            f.write((b"All work and no play makes a dull transfer.\n" * 237)[:10400])
        with open(os.path.join(self.www, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        with open(os.path.join(self.www, "basic", "index.html"), "wb") as f:
            f.write(b"secret area\n")
        pw = subprocess.run(["openssl", "passwd", "-apr1", "wonder land"], check=True,
                            capture_output=True, text=True).stdout.strip()
        with open(os.path.join(base_dir, "htpasswd"), "w") as f:
            f.write(f"alice:{pw}\n")
        have_echo = os.path.exists(ECHO_MODULE)
        conf = (NGINX_CONF
                .replace("LOADMODULE", f"load_module {ECHO_MODULE};" if have_echo else "")
                .replace("ECHO_LOCATIONS", ECHO_LOCATIONS if have_echo else "")
                .replace("EXTRA_SERVERS", extra_servers)
                .replace("KEEPALIVE_REQUESTS", str(keepalive_requests))
                .replace("DIR", base_dir)
                .replace("PORT", str(self.port)))
        conf_path = os.path.join(base_dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        nginx = require_program("/usr/sbin/nginx")
        super().__init__([nginx, "-p", base_dir, "-c", conf_path, "-g", "daemon off;"],
                         os.path.join(base_dir, "server.log"))

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def access_log(self):
        return read_log(os.path.join(self.dir, "access.log"))

    def error_log(self):
        return read_log(os.path.join(self.dir, "error.log"))


# ---------------------------------------------------------- scripted server

class ScriptedServer:
    """A raw TCP server on 127.0.0.1 that runs `handler(conn, index)` in a
    thread for each accepted connection (index counts from 0). What each
    connection received is kept in `received[index]`. Helpers on Conn make
    byte-exact scripts easy: recv_until, send, send_slowly, close."""

    def __init__(self, handler, backlog=16):
        self.handler = handler
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.received = {}
        self.errors = []
        self.connections = 0
        self._stop = False
        self._threads = []
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _accept_loop(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                sock, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            index = self.connections
            self.connections += 1
            conn = Conn(sock, self, index)
            t = threading.Thread(target=self._run, args=(conn, index), daemon=True)
            self._threads.append(t)
            t.start()

    def _run(self, conn, index):
        try:
            self.handler(conn, index)
        except Exception as e:  # reported by stop()
            self.errors.append(f"connection {index}: {e!r}")
        finally:
            conn.close()

    def stop(self):
        self._stop = True
        try:
            self.sock.close()
        except OSError:
            pass
        self._accepter.join(timeout=5)
        for t in self._threads:
            t.join(timeout=5)
        return self.errors


class Conn:
    def __init__(self, sock, server, index):
        self.sock = sock
        self.sock.settimeout(10)
        self.server = server
        self.index = index
        self.buffer = b""
        server.received[index] = b""

    def _more(self):
        data = self.sock.recv(65536)
        if data:
            self.server.received[self.index] += data
        return data

    def recv_until(self, marker=b"\r\n\r\n"):
        """Returns everything up to and including marker (b"" on EOF)."""
        while marker not in self.buffer:
            data = self._more()
            if not data:
                out, self.buffer = self.buffer, b""
                return out
            self.buffer += data
        cut = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:cut], self.buffer[cut:]
        return out

    def recv_exact(self, n):
        while len(self.buffer) < n:
            data = self._more()
            if not data:
                break
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_request(self):
        """Reads one request head and a Content-Length body; returns (head, body)."""
        head = self.recv_until(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        return head, self.recv_exact(length)

    def send(self, data):
        self.sock.sendall(data)

    def send_slowly(self, data, step=1, delay=0.001):
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(delay)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ------------------------------------------------------------ TLS servers

NGINX_TLS_SERVER = r"""
    server {
        listen 127.0.0.1:LISTEN ssl;
        server_name localhost;
        root DIR/www;
        ssl_certificate     CERT;
        ssl_certificate_key KEY;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:TLSNAME:1m;
        ssl_session_tickets off;
        EXTRA
    }
"""


class NginxTls(Nginx):
    """The Nginx fixture with extra TLS listeners on 127.0.0.1, one port per
    entry of `listeners`: name -> (certificate file, key file, extra nginx
    lines). The ports are in `tls_ports[name]`."""

    def __init__(self, base_dir, listeners):
        self.tls_ports = {}
        blocks = []
        for name, (cert, key, extra) in listeners.items():
            port = free_port()
            self.tls_ports[name] = port
            blocks.append(NGINX_TLS_SERVER
                          .replace("LISTEN", str(port))
                          .replace("TLSNAME", "tls_" + name)
                          .replace("CERT", cert)
                          .replace("KEY", key)
                          .replace("EXTRA", extra))
        super().__init__(base_dir, extra_servers="".join(blocks))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port] + list(self.tls_ports.values()), timeout=timeout)

    def tls_url(self, name, path="/", host="localhost"):
        return f"https://{host}:{self.tls_ports[name]}{path}"


class OpensslServer(Server):
    """`openssl s_server -www` on 127.0.0.1 with the given certificate and
    key plus extra arguments (e.g. ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"]).
    Its status page tells whether a session was new or reused."""

    def __init__(self, base_dir, cert, key, extra=()):
        self.port = free_port()
        argv = [require_program("/usr/bin/openssl"), "s_server", "-accept", f"127.0.0.1:{self.port}",
                "-cert", cert, "-key", key, "-www", *extra]
        super().__init__(argv, os.path.join(base_dir, f"s_server-{self.port}.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self, path="/", host="localhost"):
        return f"https://{host}:{self.port}{path}"


# ---------------------------------------------------------------- apache2

APACHE_CONF = r"""
ServerRoot "DIR"
ServerName localhost
Listen 127.0.0.1:PORT
PidFile DIR/httpd.pid
DefaultRuntimeDir DIR/run
Mutex file:DIR/run default
ErrorLog DIR/error.log
LogLevel warn auth_digest:info
LogFormat "%h \"%r\" %>s %b \"%{Authorization}i\"" vorn
CustomLog DIR/access.log vorn
LoadModule mpm_event_module   /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authn_core_module  /usr/lib/apache2/modules/mod_authn_core.so
LoadModule authn_file_module  /usr/lib/apache2/modules/mod_authn_file.so
LoadModule authz_core_module  /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_user_module  /usr/lib/apache2/modules/mod_authz_user.so
LoadModule auth_digest_module /usr/lib/apache2/modules/mod_auth_digest.so
LoadModule auth_basic_module  /usr/lib/apache2/modules/mod_auth_basic.so
LoadModule auth_gssapi_module /usr/lib/apache2/modules/mod_auth_gssapi.so
User www-data
Group www-data
StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
MinSpareThreads 1
MaxSpareThreads 16
KeepAlive On
MaxKeepAliveRequests 100
<Directory "/">
    AllowOverride None
    Require all denied
</Directory>
DocumentRoot "DIR/www"
<Directory "DIR/www">
    Require all granted
</Directory>
<Location "/digest/">
    AuthType Digest
    AuthName "vorn-digest"
    AuthDigestDomain "/digest/"
    AuthDigestProvider file
    AuthUserFile "DIR/htdigest"
    Require valid-user
</Location>
<Location "/digest-nc/">
    AuthType Digest
    AuthName "vorn-digest"
    AuthDigestDomain "/digest-nc/"
    AuthDigestProvider file
    AuthUserFile "DIR/htdigest"
    AuthDigestNcCheck On
    Require valid-user
</Location>
<Location "/ntlm/">
    AuthType GSSAPI
    AuthName "vorn-ntlm"
    GssapiAllowedMech ntlmssp
    GssapiConnectionBound On
    Require valid-user
</Location>
"""


class Apache(Server):
    """apache2 on PORT with Digest (MD5, qop=auth) under /digest/ and
    /digest-nc/ (nonce counts checked), and NTLM (NTLMv2 checked by
    gss-ntlmssp) under /ntlm/; user alice, password "wonder land", NTLM
    domain VORN. Its children run as www-data, so the folder is opened up."""

    def __init__(self, base_dir):
        import hashlib
        self.dir = base_dir
        self.port = free_port()
        os.chmod(base_dir, 0o755)
        for sub, text in (("digest", "digest area\n"), ("digest-nc", "nc area\n"),
                          ("ntlm", "ntlm area\n")):
            os.makedirs(os.path.join(base_dir, "www", sub), exist_ok=True)
            with open(os.path.join(base_dir, "www", sub, "index.txt"), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(base_dir, "run"), exist_ok=True)
        ha1 = hashlib.md5(b"alice:vorn-digest:wonder land").hexdigest()
        with open(os.path.join(base_dir, "htdigest"), "w") as f:
            f.write(f"alice:vorn-digest:{ha1}\n")
        users = os.path.join(base_dir, "ntlm_users")
        with open(users, "w") as f:
            f.write("VORN:alice:wonder land\n")
        for name in ("www", "htdigest", "ntlm_users"):
            path = os.path.join(base_dir, name)
            subprocess.run(["chown", "-R", "root:www-data", path], check=True)
        os.chmod(os.path.join(base_dir, "htdigest"), 0o640)
        os.chmod(users, 0o640)
        conf = APACHE_CONF.replace("DIR", base_dir).replace("PORT", str(self.port))
        conf_path = os.path.join(base_dir, "httpd.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        apache = require_program("/usr/sbin/apache2")
        require_program("/usr/lib/apache2/modules/mod_auth_gssapi.so")
        env = dict(os.environ, NTLM_USER_FILE=users)
        super().__init__([apache, "-f", conf_path, "-DFOREGROUND"],
                         os.path.join(base_dir, "server.log"), env=env)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def access_log(self):
        return read_log(os.path.join(self.dir, "access.log"))

    def error_log(self):
        return read_log(os.path.join(self.dir, "error.log"))
