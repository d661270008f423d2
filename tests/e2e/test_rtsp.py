"""RTSP through a small C driver on the public interface (drv_rtsp_session)
against the GStreamer RTSP server, and against the scripted server for
the request bytes, CSeq and Session checks, and interleaved RTP mixed
with responses and cut anywhere."""
import re
import subprocess
import tempfile
import time

import pytest

from servers import binary
from small_servers import GstRtspServer

OK = 0
BAD_FUNCTION_ARGUMENT = 43
RTSP_CSEQ_ERROR = 85
RTSP_SESSION_ERROR = 86

LINE = re.compile(r"^(\w+) result=(\d+) code=(\d+) cseq_recv=(-?\d+) session=(\S*) body=(\d+) "
                  r"rtp=(\d+) bad_rtp=(\d+) channels=(\S*) error=(.*)$")


def session(url, *steps, timeout=60):
    """Runs the driver; answers the step lines as dicts, and the DESCRIBE
    bodies."""
    r = subprocess.run([binary("drv_rtsp_session"), url, *steps], capture_output=True,
                       timeout=timeout)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode(errors="replace")
    lines = []
    for m in (LINE.match(line) for line in out.splitlines()):
        if m:
            lines.append(dict(step=m[1], result=int(m[2]), code=int(m[3]), cseq=int(m[4]),
                              session=m[5], body=int(m[6]), rtp=int(m[7]), bad=int(m[8]),
                              channels=m[9], error=m[10]))
    bodies = re.findall(r"<<<(.*?)>>>", out, re.S)
    return lines, bodies


@pytest.fixture(scope="module")
def gst():
    with tempfile.TemporaryDirectory(prefix="vorn-rtsp-") as d:
        server = GstRtspServer(d)
        with server.start():
            yield server


def test_session_against_gstreamer(gst):
    url = gst.url()
    steps, bodies = session(
        url, "--uri", url, "OPTIONS", "DESCRIBE",
        "--uri", url + "/stream=0", "--transport", "RTP/AVP/TCP;unicast;interleaved=0-1", "SETUP",
        "--uri", url + "/", "PLAY", "RECEIVE*5", "GET_PARAMETER", "TEARDOWN")
    assert [s["step"] for s in steps] == ["OPTIONS", "DESCRIBE", "SETUP", "PLAY", "RECEIVE",
                                          "GET_PARAMETER", "TEARDOWN"]
    for s in steps:
        assert s["result"] == OK, s
    assert [s["cseq"] for s in steps if s["step"] != "RECEIVE"] == [1, 2, 3, 4, 5, 6]
    assert "m=audio 0 RTP/AVP 96" in bodies[0] and steps[1]["body"] == len(bodies[0])
    sid = steps[2]["session"]
    assert sid and all(s["session"] == sid for s in steps[3:])
    receive = steps[4]
    assert receive["rtp"] >= 5 and receive["bad"] == 0 and receive["channels"] == "0"


def test_describe_of_a_missing_stream(gst):
    steps, _ = session(gst.url(), "--uri", gst.url("/nosuch"), "DESCRIBE")
    assert steps[0]["result"] == OK and steps[0]["code"] == 404


# ---------------------------------------------------------------- scripted

def rtp(channel, payload):
    return b"$" + bytes([channel]) + len(payload).to_bytes(2, "big") + payload


def answer(cseq, extra=b"", body=b""):
    length = b"Content-Length: %d\r\n" % len(body) if body else b""
    return b"RTSP/1.0 200 OK\r\nCSeq: %d\r\n" % cseq + extra + length + b"\r\n" + body


def serve(scripted, *replies, hold=0.0):
    """A server that reads one request per reply and answers it; a reply
    may be a list of pieces sent apart. After the last it keeps the
    connection `hold` seconds. Answers the requests it read."""
    requests = []

    def handler(conn, index):
        for reply in replies:
            head = conn.recv_until(b"\r\n\r\n")
            if not head:
                return
            m = re.search(rb"Content-Length: (\d+)", head)
            requests.append(head + (conn.recv_exact(int(m[1])) if m else b""))
            for piece in reply if isinstance(reply, list) else [reply]:
                conn.send(piece)
                time.sleep(0.02)
        time.sleep(hold)

    return scripted(handler), requests


def url_of(server):
    return f"rtsp://127.0.0.1:{server.port}/media"


def test_options_request_bytes_and_cseq_check(scripted):
    server, requests = serve(scripted, answer(1), answer(7))
    steps, _ = session(url_of(server), "OPTIONS", "OPTIONS")
    assert requests[0].startswith(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n")
    assert steps[0]["result"] == OK
    # The second request was CSeq 2; the answer says 7.
    assert requests[1].startswith(b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n")
    assert steps[1]["result"] == RTSP_CSEQ_ERROR
    assert "did not match the response 7" in steps[1]["error"]


def test_rtp_before_between_and_after_responses_cut_anywhere(scripted):
    setup = answer(1, b"Session: abc;timeout=60\r\n"
                      b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    before = rtp(0, b"A" * 300) + rtp(1, b"rtcp")
    play = answer(2, b"Session: abc\r\n")
    after = rtp(0, b"B" * 1000) + b"$\x05\x00\x02zz" + rtp(0, b"C" * 7)
    # RTP ahead of the status line, frames and the head split mid-way.
    pieces = [before[:3], before[3:150], before[150:] + play[:9], play[9:30], play[30:] + after[:2],
              after[2:500], after[500:]]
    server, requests = serve(scripted, setup, pieces)
    steps, _ = session(url_of(server), "--transport", "RTP/AVP/TCP;interleaved=0-1", "SETUP",
                       "PLAY", "RECEIVE*4")
    assert steps[0]["result"] == OK and steps[0]["session"] == "abc"
    assert b"Transport: RTP/AVP/TCP;interleaved=0-1\r\n" in requests[0]
    assert b"Session: abc\r\n" in requests[1]
    assert steps[1]["result"] == OK, steps[1]
    # Three on channel 0 and one on channel 1; "$\x05" is no packet.
    assert steps[2]["rtp"] == 4 and steps[2]["bad"] == 0 and steps[2]["channels"] == "0,1"


def test_body_followed_by_rtp(scripted):
    setup = answer(1, b"Transport: RTP/AVP/TCP;interleaved=0-1\r\nSession: s1\r\n")
    sdp = b"v=0\r\nm=audio 0 RTP/AVP 96\r\n$ not a frame\r\n"
    describe = [answer(2, body=sdp)[:-5], answer(2, body=sdp)[-5:] + rtp(0, b"x" * 40)]
    server, _ = serve(scripted, setup, describe, hold=0.5)
    steps, bodies = session(url_of(server), "--transport", "RTP/AVP/TCP;interleaved=0-1", "SETUP",
                            "DESCRIBE", "RECEIVE")
    assert [s["result"] for s in steps] == [OK, OK, OK]
    # A '$' inside the body stays body; the packet behind it is the next
    # transfer's.
    assert bodies[0].encode() == sdp
    assert steps[2]["rtp"] == 1 and steps[2]["bad"] == 0


def test_session_id_must_match(scripted):
    server, _ = serve(scripted, answer(1, b"Session: other\r\n"))
    steps, _ = session(url_of(server), "--session", "mine", "PLAY")
    assert steps[0]["result"] == RTSP_SESSION_ERROR
    assert "but wanted ID [mine]" in steps[0]["error"]


def test_get_parameter_with_and_without_data(scripted):
    server, requests = serve(scripted, answer(1), answer(2, body=b"volume: 5\r\n"))
    steps, _ = session(url_of(server), "--session", "s", "GET_PARAMETER",
                       "--data", "volume\r\n", "GET_PARAMETER")
    assert [s["result"] for s in steps] == [OK, OK]
    assert b"Content-Length" not in requests[0] and b"Session: s\r\n" in requests[0]
    assert requests[1].endswith(b"Content-Length: 8\r\nContent-Type: text/parameters\r\n\r\n"
                                b"volume\r\n")
    assert steps[1]["body"] == len(b"volume: 5\r\n")


@pytest.mark.parametrize("args,rc,message", [
    (["SETUP"], BAD_FUNCTION_ARGUMENT, "without a Transport: header"),
    (["RECORD"], BAD_FUNCTION_ARGUMENT, "without a session ID"),
    (["--header", "CSeq: 9", "OPTIONS"], RTSP_CSEQ_ERROR, "CSeq cannot be set"),
    (["--header", "Session: x", "OPTIONS"], BAD_FUNCTION_ARGUMENT, "Session ID cannot be set"),
], ids=["setup-without-transport", "record-without-session", "custom-cseq", "custom-session"])
def test_requests_refused_before_sending(scripted, args, rc, message):
    server, requests = serve(scripted, answer(1))
    steps, _ = session(url_of(server), *args)
    assert steps[0]["result"] == rc and message in steps[0]["error"]
    assert requests == []


def test_receive_of_an_empty_reply_is_no_error(scripted):
    # The server closes while RECEIVE waits.
    server, _ = serve(scripted, answer(1, b"Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), hold=0.5)
    steps, _ = session(url_of(server), "--transport", "RTP/AVP/TCP;interleaved=0-1", "SETUP",
                       "RECEIVE")
    assert [s["result"] for s in steps] == [OK, OK]
