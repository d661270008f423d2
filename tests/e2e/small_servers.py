"""Fixtures for the servers of the small protocols: dictd with a dictionary
made by dictfmt, gophernicus and inetutils-telnetd (both inetd-style, under
socat), and tftpd-hpa. Each runs on 127.0.0.1 with a free port and its files
in a fresh folder, and is stopped by its process group."""
import os
import subprocess

from servers import Server, free_port, free_udp_port, open_for_others, require_program, wait_port

DICT_SOURCE = """Tiny test dictionary for vorn.
_____

vorn
A command-line URL transfer program used in tests.
Second line of the vorn definition.
_____

transfer
To move data from one place to another.
_____

trans
A short word that starts like transfer.
_____

hello world
A headword with a space in it.
"""


class Dictd(Server):
    """dictd serving one database "vorn" (the headwords vorn, transfer,
    trans and "hello world")."""

    def __init__(self, base_dir):
        self.dir = base_dir
        self.port = free_port()
        # dictd drops to its own user, which must read the folder and files.
        open_for_others(base_dir)
        dictfmt = require_program("/usr/bin/dictfmt")
        subprocess.run([dictfmt, "-c5", "--utf8", "-s", "Vorn test dictionary",
                        "-u", "http://example.invalid/vorn", "vorn"],
                       input=DICT_SOURCE.encode(), cwd=base_dir, check=True, capture_output=True)
        for name in ("vorn.dict", "vorn.index"):
            os.chmod(os.path.join(base_dir, name), 0o644)
        conf = os.path.join(base_dir, "dictd.conf")
        with open(conf, "w") as f:
            f.write(f"global {{\n  listen_to 127.0.0.1\n  port {self.port}\n}}\n"
                    "access {\n  allow 127.0.0.1\n}\n"
                    f'database vorn {{\n  data "{base_dir}/vorn.dict"\n'
                    f'  index "{base_dir}/vorn.index"\n}}\n')
        dictd = require_program("/usr/sbin/dictd")
        super().__init__([dictd, "-c", conf, "--debug", "nodetach", "--locale", "C.UTF-8"],
                         os.path.join(base_dir, "dictd.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self, path):
        return f"dict://127.0.0.1:{self.port}{path}"


class Socat(Server):
    """socat accepting on a free port and running `command` (a list; no
    blanks inside its words) for every connection on the socket as its
    standard input and output. With `tls` (a Cert) it speaks TLS with that
    certificate in front of the command."""

    def __init__(self, base_dir, name, command, nofork=False, port=None, tls=None):
        self.dir = base_dir
        self.port = port or free_port()
        socat = require_program("/usr/bin/socat")
        listen = f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork"
        if tls:
            listen = (f"OPENSSL-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork,"
                      f"cert={tls.cert},key={tls.key},verify=0")
        exec_arg = "EXEC:" + " ".join(command) + (",nofork" if nofork else "")
        super().__init__([socat, listen, exec_arg], os.path.join(base_dir, f"{name}.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)


class Gophernicus(Socat):
    """gophernicus serving `root` (a folder the caller fills); with `tls` (a
    Cert) behind TLS, for gophers:// URLs."""

    def __init__(self, base_dir, root, tls=None):
        self.root = root
        self.tls = tls
        port = free_port()  # also the port its menus name
        gophernicus = require_program("/usr/sbin/gophernicus")
        # -nr lets it run as root; the other -n flags keep menus plain and
        # stop it executing anything.
        command = [gophernicus, "-h", "127.0.0.1", "-p", str(port), "-r", root, "-nr", "-ns",
                   "-nv", "-nf", "-nx", "-nu", "-na", "-nt", "-nh", "-nl", "-nd"]
        super().__init__(base_dir, "gophernicus-tls" if tls else "gophernicus", command,
                         port=port, tls=tls)

    def url(self, path, host="127.0.0.1"):
        scheme = "gophers" if self.tls else "gopher"
        return f"{scheme}://{host}:{self.port}{path}"


class Telnetd(Socat):
    """inetutils-telnetd that runs `session` (an executable script) in
    place of a login, letting the environment variable VORNVAR through."""

    def __init__(self, base_dir, session):
        telnetd = require_program("/usr/sbin/telnetd")
        super().__init__(base_dir, "telnetd",
                         [telnetd, "-h", "--accept-env=VORNVAR", "-E", session], nofork=True)

    def url(self, path="/"):
        return f"telnet://127.0.0.1:{self.port}{path}"


class Tftpd(Server):
    """tftpd-hpa serving (and taking uploads into) DIR/root, chrooted there
    and running as root; `extra` flags go before the folder (e.g. "-B",
    "1024" caps the block size it grants, "-r", "blksize" refuses the
    option)."""

    def __init__(self, base_dir, extra=()):
        self.dir = base_dir
        self.root = os.path.join(base_dir, "root")
        os.makedirs(self.root, exist_ok=True)
        self.port = free_udp_port()
        self.pid_file = os.path.join(base_dir, "tftpd.pid")
        tftpd = require_program("/usr/sbin/in.tftpd")
        super().__init__([tftpd, "-L", "-a", f"127.0.0.1:{self.port}", "-s", "-c", "-p",
                          "-u", "root", "-P", self.pid_file, *extra, self.root],
                         os.path.join(base_dir, "tftpd.log"))

    def start(self, timeout=10.0):
        # No TCP port to wait for: the pid file appears once it listens.
        return super().start(timeout=timeout, ready=lambda: os.path.exists(self.pid_file))

    def url(self, name):
        return f"tftp://127.0.0.1:{self.port}/{name}"

    def path(self, name):
        return os.path.join(self.root, name)


MOSQUITTO_CONF = """per_listener_settings false
user root
listener PORT 127.0.0.1
allow_anonymous ANON
PASSWORDS
persistence false
log_dest file DIR/mosquitto.log
log_type all
"""


class Mosquitto(Server):
    """mosquitto on a free port; with `users` ({name: password}) only those
    may connect, else anyone. The broker's log records every packet
    (log_line_count() and wait_log() look into it)."""

    def __init__(self, base_dir, users=None):
        self.dir = base_dir
        self.port = free_port()
        self.log_file = os.path.join(base_dir, "mosquitto.log")
        passwords = ""
        if users:
            passwd = os.path.join(base_dir, "passwd")
            tool = require_program("/usr/bin/mosquitto_passwd")
            for i, (name, password) in enumerate(users.items()):
                subprocess.run([tool, *(["-c"] if i == 0 else []), "-b", passwd, name, password],
                               check=True, capture_output=True)
            passwords = f"password_file {passwd}"
        conf = os.path.join(base_dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(MOSQUITTO_CONF.replace("PORT", str(self.port)).replace("DIR", base_dir)
                    .replace("ANON", "false" if users else "true")
                    .replace("PASSWORDS", passwords))
        mosquitto = require_program("/usr/sbin/mosquitto")
        super().__init__([mosquitto, "-c", conf], os.path.join(base_dir, "stdout.log"))

    def start(self, timeout=10.0):
        return super().start(ports=[self.port], timeout=timeout)

    def url(self, topic, user=None):
        login = f"{user}@" if user else ""
        return f"mqtt://{login}127.0.0.1:{self.port}/{topic}"

    def client(self, name, *args, user=None, password=None):
        """argv of mosquitto_pub or mosquitto_sub against this broker."""
        argv = [require_program(f"/usr/bin/{name}"), "-h", "127.0.0.1", "-p", str(self.port),
                "-V", "mqttv311"]
        if user:
            argv += ["-u", user, "-P", password]
        return argv + list(args)

    def broker_log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


SMB_CONF = """[global]
  server role = standalone server
  workgroup = WORKGROUP
  netbios name = VORNTEST
  smb ports = PORT
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = NT1
  server max protocol = SMB3
  ntlm auth = ntlmv1-permitted
  passdb backend = tdbsam:DIR/private/passdb.tdb
  private dir = DIR/private
  lock directory = DIR/lock
  state directory = DIR/state
  cache directory = DIR/cache
  pid directory = DIR/pid
  ncalrpc dir = DIR/ncalrpc
  log file = DIR/log/log.%m
  max log size = 0
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = Bad User
  guest account = nobody
  usershare path =
  smb encrypt = off
  rpc start on demand helpers = no

[share]
  path = DIR/share
  read only = no
  guest ok = yes
  force user = root

[private]
  path = DIR/share
  read only = no
  guest ok = no
  valid users = SMBUSER
  force user = root
"""


def require_user(name):
    """A missing system account fails under CI and skips the test locally,
    as a missing server does."""
    import pwd
    import pytest
    try:
        pwd.getpwnam(name)
    except KeyError:
        msg = f"the system user {name} is missing (scripts/test creates it)"
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail(msg)
        pytest.skip(msg)


class Smbd(Server):
    """smbd with SMB1 and NTLMv1 allowed, its state in base_dir; both shares
    "share" (guests too) and "private" (only SMB_USER) serve DIR/share. The
    system account SMB_USER must exist (scripts/test creates it)."""

    SMB_USER = "vornsmb"
    SMB_PASSWORD = "vorn pw 1"

    def __init__(self, base_dir):
        require_user(self.SMB_USER)
        self.dir = base_dir
        self.port = free_port()
        for sub in ("share", "private", "lock", "state", "cache", "pid", "log", "ncalrpc"):
            os.makedirs(os.path.join(base_dir, sub), exist_ok=True)
        os.chmod(base_dir, 0o755)
        self.conf = os.path.join(base_dir, "smb.conf")
        with open(self.conf, "w") as f:
            f.write(SMB_CONF.replace("PORT", str(self.port)).replace("DIR", base_dir)
                    .replace("SMBUSER", self.SMB_USER))
        smbpasswd = require_program("/usr/bin/smbpasswd")
        subprocess.run([smbpasswd, "-c", self.conf, "-s", "-a", self.SMB_USER],
                       input=f"{self.SMB_PASSWORD}\n{self.SMB_PASSWORD}\n".encode(), check=True,
                       capture_output=True)
        smbd = require_program("/usr/sbin/smbd")
        super().__init__([smbd, "-F", "--debug-stdout", "-d", "1", "-s", self.conf],
                         os.path.join(base_dir, "smbd.log"))

    def start(self, timeout=10.0):
        # smbd makes itself a session and process group leader: it refuses
        # to start as one already, and its SIGTERM ends its whole group, so
        # it must not share the caller's.
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()
        try:
            wait_port(self.port, timeout, self.proc, self.log_path)
            if os.getpgid(self.proc.pid) != self.proc.pid:
                raise RuntimeError("smbd did not lead its own process group")
        except Exception:
            self.stop()
            raise
        return self

    def path(self, name):
        return os.path.join(self.dir, "share", name)

    def url(self, share, name, scheme="smb"):
        return f"{scheme}://127.0.0.1:{self.port}/{share}/{name}"


RTSP_SERVER_SCRIPT = r'''
import sys, gi
gi.require_version("Gst", "1.0"); gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer(); server.set_address("127.0.0.1"); server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( audiotestsrc is-live=true wave=sine ! audioconvert ! "
                   "audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay0 pt=96 )")
factory.set_shared(True)
server.get_mount_points().add_factory("/test", factory)
if server.attach(None) == 0:
    print("attach failed", flush=True)
    sys.exit(1)
print("RTSP READY", flush=True)
GLib.MainLoop().run()
'''


class GstRtspServer(Server):
    """The GStreamer RTSP server (through Debian's python3-gi) serving a live
    audio test stream at /test: one L16 track, control "stream=0"."""

    def __init__(self, base_dir):
        self.dir = base_dir
        self.port = free_port()
        python = require_program("/usr/bin/python3")
        probe = subprocess.run([python, "-c", "import gi; gi.require_version('GstRtspServer', "
                                "'1.0'); from gi.repository import GstRtspServer"],
                               capture_output=True)
        if probe.returncode != 0:
            require_program("/usr/lib/python3/dist-packages/gi (python3-gi with "
                            "gir1.2-gst-rtsp-server-1.0)")
        script = os.path.join(base_dir, "rtsp_server.py")
        with open(script, "w") as f:
            f.write(RTSP_SERVER_SCRIPT)
        super().__init__([python, script, str(self.port)], os.path.join(base_dir, "rtsp.log"))

    def start(self, timeout=20.0):
        return super().start(ports=[self.port], timeout=timeout, log_line="RTSP READY")

    def url(self, path="/test"):
        return f"rtsp://127.0.0.1:{self.port}{path}"
