"""Fixtures for the proxy servers: squid (forwarding, CONNECT, Basic and
NTLM proxy authentication, an HTTPS port), tinyproxy (an HTTP/1.0 proxy),
dante (SOCKS4 and SOCKS5 with user names), microsocks (SOCKS5; its log tells
a name from an address) and haproxy (a PROXY-protocol listener in front of
an HTTP server). Each runs on 127.0.0.1 with free ports and its files in a
fresh folder, and is stopped by its process group."""
import glob
import os
import pwd
import subprocess

from servers import Server, fill, free_port, open_for_others, read_log, require_program

# The system user whose password dante's username method checks
# (scripts/test creates it).
SOCKS_USER = "vornsocks"
SOCKS_PASSWORD = "sockpass1"

SQUID_CONF = r"""
http_port 127.0.0.1:PORT
HTTPS_PORT
visible_hostname vorn-test-proxy
pid_filename DIR/squid.pid
cache_log DIR/cache.log
access_log stdio:DIR/access.log
cache_store_log none
coredump_dir DIR
netdb_filename none
pinger_enable off
cache deny all
cache_mem 0 MB
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
via off
forwarded_for delete
acl SSL_ports port 1-65535
acl Safe_ports port 1-65535
acl CONNECT method CONNECT
acl denied_port port DENIED_PORT
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access deny CONNECT denied_port
AUTH
http_access allow localhost
http_access deny all
"""

SQUID_BASIC = r"""
auth_param basic program /usr/lib/squid/basic_ncsa_auth DIR/htpasswd
auth_param basic children 2 startup=1 idle=1
auth_param basic realm vorn-proxy
acl authed proxy_auth REQUIRED
http_access deny !authed
"""

SQUID_NTLM = r"""
auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2 startup=1 idle=1
acl authed proxy_auth REQUIRED
http_access deny !authed
"""


class Squid(Server):
    """squid on `port` (and `https_port` with `tls`, a Cert). auth None,
    "basic" (alice / secret1) or "ntlm" (any login). CONNECT to
    `denied_port` is refused with 403. squid runs as user proxy, so its
    folder is handed to that user; each instance has its own service name
    and shared-memory segments, removed on stop."""

    def __init__(self, base_dir, auth=None, tls=None):
        self.dir = base_dir
        self.port = free_port()
        self.https_port = free_port() if tls else None
        self.denied_port = free_port()
        self.name = f"vorn{self.port}"
        https = ""
        if tls:
            for src, dst in ((tls.cert, "cert.pem"), (tls.key, "key.pem")):
                with open(src, "rb") as f, open(os.path.join(base_dir, dst), "wb") as out:
                    out.write(f.read())
            https = (f"https_port 127.0.0.1:{self.https_port} tls-cert={base_dir}/cert.pem "
                     f"tls-key={base_dir}/key.pem")
        if auth == "basic":
            pw = subprocess.run(["openssl", "passwd", "-apr1", "secret1"], check=True,
                                capture_output=True, text=True).stdout.strip()
            with open(os.path.join(base_dir, "htpasswd"), "w") as f:
                f.write(f"alice:{pw}\n")
        conf = os.path.join(base_dir, "squid.conf")
        with open(conf, "w") as f:
            f.write(fill(SQUID_CONF, {
                "HTTPS_PORT": https,
                "AUTH": {None: "", "basic": SQUID_BASIC, "ntlm": SQUID_NTLM}[auth],
                "DENIED_PORT": self.denied_port,
                "DIR": base_dir,
                "PORT": self.port,
            }))
        open_for_others(base_dir, owner="proxy")
        squid = require_program("/usr/sbin/squid")
        super().__init__([squid, "-N", "-n", self.name, "-f", conf],
                         os.path.join(base_dir, "squid.out"))

    def start(self, timeout=20.0):
        ports = [self.port] + ([self.https_port] if self.https_port else [])
        return super().start(ports=ports, timeout=timeout)

    def stop(self):
        super().stop()
        for seg in glob.glob(f"/dev/shm/{self.name}-*"):
            os.unlink(seg)

    def url(self, scheme="http"):
        port = self.https_port if scheme == "https" else self.port
        return f"{scheme}://127.0.0.1:{port}"

    def access_log(self):
        return read_log(os.path.join(self.dir, "access.log"))

    def log(self):
        return read_log(os.path.join(self.dir, "cache.log")) + read_log(self.log_path)


TINYPROXY_CONF = r"""
Port PORT
Listen 127.0.0.1
Timeout 30
PidFile "DIR/tinyproxy.pid"
LogFile "DIR/tinyproxy.log"
LogLevel Info
MaxClients 50
Allow 127.0.0.1
ViaProxyName "vorn-test"
"""


class Tinyproxy(Server):
    """tinyproxy on `port`: its CONNECT answers are HTTP/1.0."""

    def __init__(self, base_dir):
        self.dir = base_dir
        self.port = free_port()
        conf = os.path.join(base_dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(fill(TINYPROXY_CONF, {"DIR": base_dir, "PORT": self.port}))
        tinyproxy = require_program("/usr/bin/tinyproxy")
        super().__init__([tinyproxy, "-d", "-c", conf], os.path.join(base_dir, "tinyproxy.out"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self):
        return f"http://127.0.0.1:{self.port}"


DANTE_CONF = r"""
logoutput: DIR/sockd.log
internal: 127.0.0.1 port = PORT
external: 127.0.0.1
clientmethod: none
socksmethod: username none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    proxyprotocol: socks_v4
    socksmethod: none
    log: error connect
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    proxyprotocol: socks_v5
    socksmethod: username
    log: error connect
}
"""


class Dante(Server):
    """danted on `port`: SOCKS4 without authentication, SOCKS5 only with
    SOCKS_USER's name and password."""

    def __init__(self, base_dir):
        self.dir = base_dir
        self.port = free_port()
        conf = os.path.join(base_dir, "sockd.conf")
        with open(conf, "w") as f:
            f.write(fill(DANTE_CONF, {"DIR": base_dir, "PORT": self.port}))
        danted = require_program("/usr/sbin/danted")
        super().__init__([danted, "-f", conf, "-p", os.path.join(base_dir, "sockd.pid"), "-N", "1"],
                         os.path.join(base_dir, "sockd.out"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def log(self):
        return read_log(os.path.join(self.dir, "sockd.log"))


def socks_user_exists():
    try:
        pwd.getpwnam(SOCKS_USER)
        return True
    except KeyError:
        return False


class Microsocks(Server):
    """microsocks on `port`, with user and password required when given.
    Its log has one line per tunnel naming the destination as the client
    sent it (a name or an address)."""

    def __init__(self, base_dir, user=None, password=None):
        self.dir = base_dir
        self.port = free_port()
        argv = [require_program("/usr/bin/microsocks"), "-i", "127.0.0.1", "-p", str(self.port)]
        if user:
            argv += ["-u", user, "-P", password]
        super().__init__(argv, os.path.join(base_dir, f"microsocks-{self.port}.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)


HAPROXY_CONF = r"""
global
    log stdout format raw local0 info
    maxconn 200
defaults
    mode http
    log global
    option httplog
    timeout connect 5s
    timeout client 5s
    timeout server 5s
frontend fe_plain
    bind 127.0.0.1:PORT accept-proxy
    http-request set-header X-Claimed "%[src] %[src_port] %[dst] %[dst_port]"
    default_backend be_origin
frontend fe_tls
    bind 127.0.0.1:TLS_PORT accept-proxy ssl crt BUNDLE
    http-request set-header X-Claimed "%[src] %[src_port] %[dst] %[dst_port]"
    default_backend be_origin
backend be_origin
    server origin 127.0.0.1:ORIGIN_PORT
"""


class Haproxy(Server):
    """haproxy taking the PROXY protocol on `port` (plain) and `tls_port`
    (TLS with `tls`, a Cert), passing requests to 127.0.0.1:origin_port
    with the claimed source and destination in an "X-Claimed" header
    ("src src_port dst dst_port")."""

    def __init__(self, base_dir, origin_port, tls):
        self.dir = base_dir
        self.port = free_port()
        self.tls_port = free_port()
        conf = os.path.join(base_dir, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(fill(HAPROXY_CONF, {"TLS_PORT": self.tls_port, "PORT": self.port,
                                        "ORIGIN_PORT": origin_port, "BUNDLE": tls.bundle()}))
        haproxy = require_program("/usr/sbin/haproxy")
        super().__init__([haproxy, "-db", "-f", conf], os.path.join(base_dir, "haproxy.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port, self.tls_port], timeout=timeout)
