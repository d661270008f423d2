"""mqtt:// through the vorn program against mosquitto with its own clients
as the other side, and against a scripted broker that reads slowly."""
import os
import signal
import subprocess
import tempfile
import time

import pytest

from servers import binary
from small_servers import Mosquitto

OK = 0
BAD_URL = 3
BAD_SERVER_REPLY = 8
TIMED_OUT = 28

USER = "alice"
PASSWORD = "s3cret pw"
LOGIN = "alice:s3cret%20pw"


def vorn(*args, timeout=60):
    return subprocess.run([binary("vorn"), "-q", "-s", "-S", *args], capture_output=True,
                          timeout=timeout)


def wait_for(check, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.02)
    raise AssertionError(f"no {what} within {timeout}s")


@pytest.fixture(scope="module")
def broker():
    with tempfile.TemporaryDirectory(prefix="vorn-mosquitto-") as d:
        server = Mosquitto(d, users={USER: PASSWORD})
        with server.start():
            yield server


def framed(topic, payload):
    """A PUBLISH as a subscriber's body shows it: topic length, topic, payload."""
    return len(topic).to_bytes(2, "big") + topic.encode() + payload


class Subscriber:
    """vorn subscribed to a topic in the background, writing into a file."""

    def __init__(self, broker, workdir, topic, *args):
        self.out = os.path.join(workdir, "sub.out")
        self.err = open(os.path.join(workdir, "sub.err"), "wb")
        self.broker = broker
        before = broker.broker_log().count("Received SUBSCRIBE from vorn")
        self.proc = subprocess.Popen(
            [binary("vorn"), "-q", "-s", "-S", "-N", *args, "-o", self.out,
             broker.url(topic, LOGIN)], stderr=self.err, start_new_session=True)
        wait_for(lambda: broker.broker_log().count("Received SUBSCRIBE from vorn") > before,
                 what="subscription")

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def wait_output(self, want, timeout=10.0):
        wait_for(lambda: self.output() == want or self.proc.poll() is not None, timeout,
                 "message")
        assert self.output() == want

    def stop(self):
        alive = self.proc.poll() is None
        if alive:
            os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.err.close()
        return alive


def publish(broker, topic, *args):
    subprocess.run(broker.client("mosquitto_pub", "-t", topic, *args, user=USER,
                                 password=PASSWORD), check=True, timeout=30)


def test_subscriber_receives_what_is_published(broker, workdir):
    sub = Subscriber(broker, workdir, "vorn/live")
    try:
        publish(broker, "vorn/live", "-m", "payload one")
        binary_payload = os.path.join(workdir, "bin")
        with open(binary_payload, "wb") as f:
            f.write(b"bin\0ary\xff")
        publish(broker, "vorn/live", "-f", binary_payload)
        sub.wait_output(framed("vorn/live", b"payload one") + framed("vorn/live", b"bin\0ary\xff"))
    finally:
        assert sub.stop(), "the subscription ended early"


def test_retained_message_arrives_first_and_the_time_limit_ends_it(broker):
    publish(broker, "vorn/ret", "-r", "-m", "retained-hello")
    r = vorn("-m", "2", broker.url("vorn/ret", LOGIN))
    assert r.returncode == TIMED_OUT, r.stderr
    assert r.stdout == framed("vorn/ret", b"retained-hello")


@pytest.mark.parametrize("payload", [b"published by vorn", os.urandom(300000)],
                         ids=["text", "300k-binary"])
def test_publish_reaches_a_subscriber(broker, workdir, payload):
    src = os.path.join(workdir, "payload")
    with open(src, "wb") as f:
        f.write(payload)
    before = broker.broker_log().count("Received SUBSCRIBE")
    sub = subprocess.Popen(broker.client("mosquitto_sub", "-t", "vorn/pub", "-C", "1", "-W", "20",
                                         "-N", user=USER, password=PASSWORD),
                           stdout=subprocess.PIPE, start_new_session=True)
    try:
        wait_for(lambda: broker.broker_log().count("Received SUBSCRIBE") > before,
                 what="subscription")
        r = vorn("--data-binary", "@" + src, broker.url("vorn/pub", LOGIN))
        assert r.returncode == OK, r.stderr
        got, _ = sub.communicate(timeout=30)
    finally:
        if sub.poll() is None:
            os.killpg(sub.pid, signal.SIGTERM)
        sub.wait(timeout=10)
    assert got == payload


def test_wrong_password(broker):
    r = vorn(broker.url("vorn/x", "alice:wrong"))
    assert r.returncode == BAD_SERVER_REPLY
    assert b"Expected 0000 but got 0005" in r.stderr


def test_url_without_topic_is_refused(broker):
    r = vorn(broker.url("", LOGIN))
    assert r.returncode == BAD_URL
    assert b"No MQTT topic found" in r.stderr


def test_quiet_subscription_outlives_its_keep_alive(broker, workdir):
    """With a keep-alive of 2 s the broker drops a client that stays silent
    for 3 s; pings keep the subscriber in."""
    sub = Subscriber(broker, workdir, "vorn/quiet", "--keepalive-time", "2")
    try:
        time.sleep(4)
        publish(broker, "vorn/quiet", "-m", "still here")
        sub.wait_output(framed("vorn/quiet", b"still here"))
    finally:
        assert sub.stop(), "the subscription ended early"
    assert "Received PINGREQ from vorn" in broker.broker_log()


def test_publish_sent_in_part_is_finished_before_disconnect(scripted):
    """A broker that reads slowly makes the socket take the PUBLISH in part;
    DISCONNECT must follow its last byte, not cut into it."""
    payload = os.urandom(8 * 1024 * 1024)

    received = {}

    def reader(conn, index):
        head = conn.recv_exact(2)
        conn.recv_exact(head[1])
        conn.send(b"\x20\x02\x00\x00")
        time.sleep(0.5)
        received["data"] = conn.recv_exact(5 + 2 + 1 + len(payload) + 2)

    server = scripted(reader)
    r = subprocess.run([binary("vorn"), "-q", "-s", "-S", "--data-binary", "@-",
                        f"mqtt://127.0.0.1:{server.port}/t"], input=payload, capture_output=True,
                       timeout=60)
    server.join()
    assert r.returncode == OK, r.stderr
    remaining = 2 + 1 + len(payload)
    length = bytearray()
    while True:
        b = remaining & 0x7f
        remaining >>= 7
        length.append(b | (0x80 if remaining else 0))
        if not remaining:
            break
    want = b"\x30" + bytes(length) + b"\x00\x01t" + payload + b"\xe0\x00"
    assert received["data"] == want
