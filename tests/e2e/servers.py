"""Fixture library for the end-to-end tests.

Real servers run on 127.0.0.1 with free high ports and a config written
into a temporary folder; each is started in its own session and stopped by
its process group. Scripted servers cover byte-exact edge cases that real
servers cannot produce.

Fixtures
--------
pytest fixtures (conftest.py):
  workdir       a fresh temporary folder for one test.
  nginx         one started Nginx per test module.
  ca            the run's CertAuthority (made when a test first asks).
  scripted      scripted(handler, tls=None) -> ScriptedServer; tls=True
                serves ca.server, or pass an ssl.SSLContext such as
                ca.server_context(client_certs="required"). Stopped after
                the test; an exception in a handler fails the test.
  scripted_udp  scripted_udp(handler) -> UdpServer, the same way.

Test CA:
  CertAuthority(folder)
      .cert, .key          ca.pem and its key
      .server              Cert for DNS:localhost,IP:127.0.0.1
      .other               Cert for DNS:other.example (valid chain, other name)
      .expired             like .server, expired from the start
      .self_signed         like .server, not signed by the CA
      .client              client certificate (clientAuth), CN "vorn client"
      .issue(name, san, cn=None, days=3650, usage="serverAuth") -> Cert
      .server_context(cert=None, client_certs=None|"optional"|"required",
                      minimum=None, maximum=None, alpn=None) -> ssl.SSLContext
      .client_context()    ssl.SSLContext trusting only this CA
  Cert: .cert, .key, .pin() ("sha256//..."), .public_key() (PEM path),
        .encrypted_key(password) (path), .bundle() (key + cert in one file)

Scripted servers:
  ScriptedServer(handler, backlog=16, tls=None)
      handler(conn, index) runs in a thread per connection; .port, .url(path,
      host), .received[index] (bytes read; plain text under TLS),
      .connections, .tls_failures (handshakes that failed), .join() (waits
      for the connections so far to end), .stop() -> errors
  Conn: recv_until(marker), recv_exact(n), recv_request(send_continue=False)
        -> (head, body) with chunked bodies decoded and .trailers set,
        send(data), send_slowly(data), start_tls(context), close();
        .tls_version and .peer_cert after a handshake
  UdpServer(handler)
      handler(dgram, index) per datagram on the main port, in order, in one
      thread; dgram.data, .addr, .reply(data); server.socket() -> UdpSocket on
      a new port (send(data, addr), recv(timeout) -> (data, addr) or None);
      .port, .url(path), .received [(data, addr)], .stop() -> errors

Real servers:
  Server(argv, log_path, cwd=None, env=None)
      .start(ports=(), timeout=10, log_line=None, ready=None) waits for the
      TCP ports, the text in the log and ready() being true; .stop() ends
      the process group; .log(); usable as `with server.start(...):`
  Nginx(base_dir, keepalive_requests=100, extra_servers="", extra_locations="")
      files in www/ (see the class); extra_locations goes into the main
      server block, extra_servers into http {}
  NginxTls(base_dir, listeners, extra_locations="")
      plus a TLS server per listener name -> (cert, key, extra lines);
      .tls_ports[name], .tls_url(name, path, host); extra_locations goes into
      every server block
  OpensslServer(base_dir, cert, key, extra=())   openssl s_server -www

Helpers:
  binary(name), require_program(path), free_port(), free_udp_port(),
  wait_port(port, timeout, proc, log), read_log(path),
  wait_log(path, text, timeout=10): the file once text is in it (a request
      is often logged after its response; also Nginx.access_log(wait_for)),
  fill(template, values) / write_config(folder, name, template, values):
      placeholders (whole words, in the dict's order) replaced, e.g.
      write_config(d, "squid.conf", CONF, {"DIR": d, "PORT": port})
  open_for_others(path, owner=None): path 0755 and o+x on every parent, for
      servers that drop privileges; owner (a user name) gets the tree
"""
import base64
import functools
import hashlib
import os
import pwd
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time
import warnings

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


# Ports this process handed out: the system may give the same free port to
# two binds in a row, and a server with two listeners must not get it twice.
_handed_out = set()


def _fresh_port(kind):
    for _ in range(100):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if (kind, port) not in _handed_out:
            _handed_out.add((kind, port))
            return port
    return port


def free_port():
    return _fresh_port(socket.SOCK_STREAM)


def free_udp_port():
    return _fresh_port(socket.SOCK_DGRAM)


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


def wait_log(path, text, timeout=10.0):
    """Waits until `text` is in the file at path (servers often log a
    request only after answering it); returns the whole file."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "r", errors="replace") as f:
                content = f.read()
        except OSError:
            content = ""
        if text in content:
            return content
        if time.monotonic() >= deadline:
            raise RuntimeError(f"{text!r} not in {path} after {timeout}s: {content[-4000:]}")
        time.sleep(0.01)


def fill(template, values):
    """template with each key of `values` replaced by its value, as whole
    words and in the dict's order (so a value put in early may itself hold
    later placeholders such as DIR or PORT)."""
    text = template
    for key, value in values.items():
        text = re.sub(r"\b" + re.escape(key) + r"\b", lambda _m, v=str(value): v, text)
    return text


def write_config(folder, name, template, values=None):
    """Writes folder/name from template filled with `values` (see fill);
    returns the file's path."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(fill(template, values or {}))
    return path


def open_for_others(path, owner=None):
    """Lets a server that drops its privileges reach `path`: the folder gets
    mode 0755 and every parent o+x (pytest's folders are 0700). With owner
    (a user name) the whole tree under path is chowned to that user."""
    path = os.path.abspath(path)
    os.chmod(path, 0o755)
    parent = os.path.dirname(path)
    while True:
        mode = os.stat(parent).st_mode
        if not mode & stat.S_IXOTH:
            os.chmod(parent, stat.S_IMODE(mode) | stat.S_IXOTH)
        if parent == os.path.dirname(parent):
            break
        parent = os.path.dirname(parent)
    if owner:
        user = pwd.getpwnam(owner)
        for top, dirs, files in os.walk(path):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.lchown(name, user.pw_uid, user.pw_gid)


class Server:
    """A server process in its own session, stopped by its process group."""

    def __init__(self, argv, log_path, cwd=None, env=None):
        self.argv = argv
        self.log_path = log_path
        self.cwd = cwd
        self.env = env
        self.proc = None

    def start(self, ports=(), timeout=10.0, log_line=None, ready=None):
        """Starts the process and waits until every TCP port in `ports`
        accepts, `log_line` (a text) is in what this start added to the log,
        and `ready()` (if given; e.g. a probe, or a look into another log
        file) returns true. On time-out or an early exit it stops the server
        and raises with the log."""
        start_at = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, cwd=self.cwd, env=self.env,
                                     start_new_session=True)
        log.close()
        try:
            for port in ports:
                wait_port(port, timeout, self.proc, self.log_path)
            if log_line is not None or ready is not None:
                self._wait_until(lambda: (log_line is None or log_line in self._log_from(start_at))
                                 and (ready is None or ready()), timeout)
        except Exception:
            self.stop()
            raise
        return self

    def _wait_until(self, done, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            if done():
                return
            time.sleep(0.01)
        raise RuntimeError(f"server not ready after {timeout}s: {self.log()}")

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

    def _log_from(self, offset):
        # Not just the tail: the line waited for may be followed by others.
        try:
            with open(self.log_path, "r", errors="replace") as f:
                f.seek(offset)
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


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
        EXTRA_LOCATIONS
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
    basic/index.html behind Basic auth (alice / wonder land), dav/ for PUT.
    `extra_locations` (locations or any other directives) goes into the main
    server block, `extra_servers` into the http block; both may use the DIR
    and PORT placeholders."""

    def __init__(self, base_dir, keepalive_requests=100, extra_servers="", extra_locations=""):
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
        conf_path = write_config(base_dir, "nginx.conf", NGINX_CONF, {
            "LOADMODULE": f"load_module {ECHO_MODULE};" if have_echo else "",
            "ECHO_LOCATIONS": ECHO_LOCATIONS if have_echo else "",
            "EXTRA_SERVERS": extra_servers,  # first: NginxTls's blocks hold EXTRA_LOCATIONS
            "EXTRA_LOCATIONS": extra_locations,
            "KEEPALIVE_REQUESTS": keepalive_requests,
            "DIR": base_dir,
            "PORT": self.port,
        })
        nginx = require_program("/usr/sbin/nginx")
        super().__init__([nginx, "-p", base_dir, "-c", conf_path, "-g", "daemon off;"],
                         os.path.join(base_dir, "server.log"))

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def access_log(self, wait_for=None):
        """The access log; with wait_for, once that text is in it (nginx logs
        a request after its response)."""
        path = os.path.join(self.dir, "access.log")
        if wait_for is not None:
            return wait_log(path, wait_for)[-4000:]
        return read_log(path)

    def error_log(self):
        return read_log(os.path.join(self.dir, "error.log"))


# ---------------------------------------------------------- scripted server

class ScriptedServer:
    """A raw TCP server on 127.0.0.1 that runs `handler(conn, index)` in a
    thread for each accepted connection (index counts from 0). What each
    connection received is kept in `received[index]`. Helpers on Conn make
    byte-exact scripts easy: recv_until, recv_request, send, send_slowly,
    close.

    With `tls` (an ssl.SSLContext, see CertAuthority.server_context) every
    accepted connection does the TLS handshake first, in its own thread; the
    handler then sees the plain text. A failed handshake (a client that
    refuses the certificate, a missing client certificate, no common
    version) does not run the handler and is listed in `tls_failures`
    rather than in the errors, since tests provoke it on purpose."""

    def __init__(self, handler, backlog=16, tls=None):
        self.handler = handler
        self.tls = tls
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.received = {}
        self.errors = []
        self.tls_failures = []
        self.connections = 0
        self._stop = False
        self._threads = []
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

    def url(self, path="/", host="127.0.0.1"):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{host}:{self.port}{path}"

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
            if self.tls is not None:
                try:
                    conn.start_tls(self.tls)
                except (ssl.SSLError, OSError) as e:
                    self.tls_failures.append(f"connection {index}: {e!r}")
                    return
            self.handler(conn, index)
        except Exception as e:  # reported by stop()
            self.errors.append(f"connection {index}: {e!r}")
        finally:
            conn.close()

    def join(self, timeout=10.0):
        """Waits for the connections accepted so far to end: what a handler
        records after the client has gone is there once this returns."""
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(timeout=max(0.0, deadline - time.monotonic()))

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


def form_server(scripted, redirect_first=False):
    """Reads each request whole (so its body has gone out) and answers "ok";
    keeps (head, body) of each. With redirect_first the first request is
    sent on to /again with a 307."""
    got = []

    def handler(conn, index):
        while True:
            head, body = conn.recv_request(send_continue=True)
            if not head:
                return
            got.append((head, body))
            if redirect_first and len(got) == 1:
                conn.send(b"HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
            else:
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    return scripted(handler), got


class Conn:
    """One accepted connection of a ScriptedServer. Reads go through
    `buffer`, so the recv_* helpers can be mixed freely."""

    def __init__(self, sock, server, index):
        self.sock = sock
        self.sock.settimeout(10)
        self.server = server
        self.index = index
        self.buffer = b""
        self.trailers = []
        self.tls_version = None
        self.peer_cert = None
        server.received[index] = b""

    def _more(self):
        data = self.sock.recv(65536)
        if data:
            self.server.received[self.index] += data
        return data

    def start_tls(self, context):
        """Does the server side of a TLS handshake on this connection (at
        once for a TLS server, after a STARTTLS-like command otherwise).
        Bytes already buffered would be plain text the client sent before
        the handshake: that is a script error."""
        if self.buffer:
            raise RuntimeError(f"{len(self.buffer)} plain bytes pending before TLS")
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.tls_version = self.sock.version()
        self.peer_cert = self.sock.getpeercert()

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

    def recv_request(self, send_continue=False):
        """Reads one request head and its body; returns (head, body). A body
        sent with "Transfer-Encoding: chunked" comes back decoded, and its
        trailer fields land in self.trailers as (name, value) byte pairs;
        otherwise Content-Length says how much to read. A malformed chunked
        body raises ValueError (which fails the test). With send_continue a
        request that expects 100-continue gets it before its body is read,
        rather than after the client's wait."""
        head = self.recv_until(b"\r\n\r\n")
        length = 0
        chunked = expect = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value.strip())
            elif name == b"transfer-encoding":
                codings = [c.strip().lower() for c in value.split(b",")]
                chunked = codings[-1] == b"chunked"
            elif name == b"expect":
                expect = value.strip().lower() == b"100-continue"
        self.trailers = []
        if send_continue and expect:
            self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        if chunked:
            return head, self._recv_chunked()
        return head, self.recv_exact(length)

    def _recv_line(self):
        line = self.recv_until(b"\r\n")
        if not line.endswith(b"\r\n"):
            raise ValueError(f"chunked body cut short after {line!r}")
        return line[:-2]

    def _recv_chunked(self):
        parts = []
        while True:
            size_text = self._recv_line().split(b";", 1)[0].strip()
            if not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
                raise ValueError(f"bad chunk size {size_text!r}")
            size = int(size_text, 16)
            if size == 0:
                break
            data = self.recv_exact(size)
            if len(data) != size or self.recv_exact(2) != b"\r\n":
                raise ValueError(f"chunk of {size} bytes cut short or not ended by CR LF")
            parts.append(data)
        while True:
            line = self._recv_line()
            if not line:
                return b"".join(parts)
            name, colon, value = line.partition(b":")
            if not colon:
                raise ValueError(f"bad trailer line {line!r}")
            self.trailers.append((name.strip(), value.strip()))

    def send(self, data):
        self.sock.sendall(data)

    def send_slowly(self, data, step=1, delay=0.001):
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(delay)

    def close(self):
        if isinstance(self.sock, ssl.SSLSocket):
            # Send close_notify without waiting for the client's: a client
            # that keeps the connection for reuse would stall us otherwise.
            try:
                self.sock.setblocking(False)
                self.sock.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
        try:
            self.sock.close()
        except OSError:
            pass


# ------------------------------------------------------ scripted UDP server

class UdpSocket:
    """One UDP socket of a UdpServer, bound to 127.0.0.1."""

    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.port = sock.getsockname()[1]

    def send(self, data, addr):
        self.sock.sendto(data, addr)

    def recv(self, timeout=10.0):
        """The next datagram as (data, sender address), or None when none
        came within timeout seconds or the server is stopping."""
        deadline = time.monotonic() + timeout
        while not self.server._stop:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(min(left, 0.2))
            try:
                return self.sock.recvfrom(65536)
            except socket.timeout:
                continue
        return None

    def close(self):
        self.sock.close()


class Datagram:
    """A datagram that reached the main port: data, addr (the sender), sock
    (the UdpSocket it came on); reply(data) answers from that socket."""

    def __init__(self, data, addr, sock):
        self.data = data
        self.addr = addr
        self.sock = sock

    def reply(self, data):
        self.sock.send(data, self.addr)


class UdpServer:
    """A scripted UDP server on 127.0.0.1 that calls `handler(dgram, index)`
    for each datagram reaching its main port, one after the other in one
    thread (index counts from 0); `received` lists them as (data, addr). A
    handler may answer from another port, as TFTP does: server.socket()
    opens one (closed at stop) whose recv() waits for the client's next
    datagram there."""

    def __init__(self, handler):
        self.handler = handler
        self._stop = False
        self._sockets = []
        self.main = self.socket()
        self.port = self.main.port
        self.received = []
        self.errors = []
        self._busy = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def url(self, path="/", scheme="tftp"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        s = UdpSocket(self, sock)
        self._sockets.append(s)
        return s

    def _loop(self):
        while not self._stop:
            got = self.main.recv(timeout=0.2)
            if got is None:
                continue
            index = len(self.received)
            self.received.append(got)
            self._busy = True
            try:
                self.handler(Datagram(got[0], got[1], self.main), index)
            except Exception as e:  # reported by stop()
                self.errors.append(f"datagram {index}: {e!r}")
            finally:
                self._busy = False

    def settle(self, timeout=5.0):
        """Waits until the handler has finished with what the client sent: a
        client may exit right after its last datagram, while the handler
        still reads it. Call before looking at what a handler collected."""
        deadline = time.monotonic() + timeout
        quiet = 0
        while time.monotonic() < deadline and quiet < 2:
            pending = select.select([self.main.sock], [], [], 0)[0]
            quiet = 0 if (self._busy or pending) else quiet + 1
            time.sleep(0.05)

    def stop(self):
        self.settle()
        self._stop = True
        self._thread.join(timeout=5)
        for s in self._sockets:
            s.close()
        return self.errors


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
        EXTRA_LOCATIONS
    }
"""


class NginxTls(Nginx):
    """The Nginx fixture with extra TLS listeners on 127.0.0.1, one port per
    entry of `listeners`: name -> (certificate file, key file, extra nginx
    lines). The ports are in `tls_ports[name]`. `extra_locations` goes into
    the main server block and into every TLS one, so that a path answers the
    same over both."""

    def __init__(self, base_dir, listeners, extra_locations=""):
        self.tls_ports = {}
        blocks = []
        for name, (cert, key, extra) in listeners.items():
            port = free_port()
            self.tls_ports[name] = port
            blocks.append(fill(NGINX_TLS_SERVER, {"LISTEN": port, "TLSNAME": "tls_" + name,
                                                  "CERT": cert, "KEY": key, "EXTRA": extra}))
        super().__init__(base_dir, extra_servers="".join(blocks), extra_locations=extra_locations)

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


# ---------------------------------------------------------------- test CA

def openssl(*args, cwd=None, input=None):
    """Runs the openssl program; answers its standard output."""
    return subprocess.run(["openssl", *args], cwd=cwd, input=input, check=True,
                          capture_output=True).stdout


class Cert:
    """A certificate and its key, PEM files in the CA's folder."""

    def __init__(self, cert, key):
        self.cert = cert
        self.key = key

    def public_key(self):
        """Path of the certificate's public key as a PEM file."""
        path = os.path.splitext(self.cert)[0] + ".pub"
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(openssl("x509", "-in", self.cert, "-pubkey", "-noout"))
        return path

    def pin(self):
        """The "sha256//<base64>" pin of the public key."""
        with open(self.public_key(), "rb") as f:
            der = openssl("pkey", "-pubin", "-outform", "der", input=f.read())
        return "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()

    def encrypted_key(self, password):
        """Path of the key encrypted with password (traditional PEM,
        AES-128)."""
        path = os.path.splitext(self.key)[0] + "-enc.key"
        openssl("rsa", "-in", self.key, "-aes128", "-traditional", "-passout",
                f"pass:{password}", "-out", path)
        return path

    def bundle(self):
        """Path of one file holding the key and then the certificate, for
        servers that want both together."""
        path = os.path.splitext(self.cert)[0] + "-bundle.pem"
        with open(path, "wb") as out:
            for part in (self.key, self.cert):
                with open(part, "rb") as f:
                    out.write(f.read())
        os.chmod(path, 0o600)
        return path


CERT_EXT = ("subjectAltName={san}\nbasicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage={usage}\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")


class CertAuthority:
    """The test CA, made in `folder` (made 0755 with o+x parents, so servers
    that drop privileges can read the certificates; keys stay 0600 and are
    read before the drop, or copied). `cert` is the path of ca.pem, `key`
    its key. The usual certificates are issued on first use:
      server       CN localhost, DNS:localhost,IP:127.0.0.1
      other        CN other.example, DNS:other.example (a valid chain for
                   another name)
      expired      like server, but valid until the day before it was made
      self_signed  like server, signed by itself rather than the CA
      client       CN vorn client, extendedKeyUsage clientAuth
    issue() makes any other; every key is RSA 2048 and lives only as long
    as the folder."""

    def __init__(self, folder):
        self.dir = folder
        self.cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        self._issued = {}
        open_for_others(folder)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out",
                self.cert, "-days", "3650", "-subj", "/CN=vorn test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name, san, cn=None, days=3650, usage="serverAuth"):
        """A new key and certificate name.pem/name.key signed by the CA, for
        `san` (e.g. "DNS:a.test,IP:127.0.0.2"); cn defaults to the first
        SAN's value, days may be negative (already expired), usage is the
        extendedKeyUsage. Each name is issued once."""
        if name in self._issued:
            raise ValueError(f"certificate {name} was issued already")
        cn = cn or san.split(",")[0].split(":", 1)[1]
        cert = os.path.join(self.dir, f"{name}.pem")
        key = os.path.join(self.dir, f"{name}.key")
        csr = os.path.join(self.dir, f"{name}.csr")
        ext = os.path.join(self.dir, f"{name}.ext")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", f"/CN={cn}")
        with open(ext, "w") as f:
            f.write(CERT_EXT.format(san=san, usage=usage))
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                "-CAcreateserial", "-out", cert, "-days", str(days), "-sha256", "-extfile", ext,
                cwd=self.dir)
        self._issued[name] = Cert(cert, key)
        return self._issued[name]

    @functools.cached_property
    def server(self):
        return self.issue("localhost", "DNS:localhost,IP:127.0.0.1")

    @functools.cached_property
    def other(self):
        return self.issue("other", "DNS:other.example")

    @functools.cached_property
    def expired(self):
        return self.issue("expired", "DNS:localhost,IP:127.0.0.1", cn="localhost", days=-1)

    @functools.cached_property
    def client_usage(self):
        """A certificate for localhost whose extendedKeyUsage allows only
        clientAuth: no server may use it."""
        return self.issue("client-usage", "DNS:localhost,IP:127.0.0.1", usage="clientAuth")

    @functools.cached_property
    def client(self):
        return self.issue("client", "DNS:client.example", cn="vorn client", usage="clientAuth")

    @functools.cached_property
    def self_signed(self):
        cert = os.path.join(self.dir, "self.pem")
        key = os.path.join(self.dir, "self.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "3650", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        return Cert(cert, key)

    def server_context(self, cert=None, client_certs=None, minimum=None, maximum=None,
                       alpn=None):
        """An ssl context for a server: cert (a Cert; default self.server);
        client_certs None, "optional" or "required" (checked against this
        CA); minimum/maximum an ssl.TLSVersion (below TLS 1.2 the cipher
        security level drops so that old versions can be offered); alpn a
        list of protocol names."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert = cert or self.server
        ctx.load_cert_chain(cert.cert, cert.key)
        if client_certs is not None:
            ctx.load_verify_locations(self.cert)
            ctx.verify_mode = {"optional": ssl.CERT_OPTIONAL,
                               "required": ssl.CERT_REQUIRED}[client_certs]
        with warnings.catch_warnings():  # naming TLS 1.0 or 1.1 is deprecated
            warnings.simplefilter("ignore", DeprecationWarning)
            if minimum is not None:
                ctx.minimum_version = minimum
            if maximum is not None:
                ctx.maximum_version = maximum
        if any(v is not None and v < ssl.TLSVersion.TLSv1_2 for v in (minimum, maximum)):
            ctx.set_ciphers("DEFAULT@SECLEVEL=0")
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    def client_context(self):
        """An ssl context for a Python client that trusts only this CA."""
        return ssl.create_default_context(cafile=self.cert)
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
        open_for_others(base_dir)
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
