import os
import tempfile

import pytest

from servers import CertAuthority, Nginx, ScriptedServer, UdpServer


@pytest.fixture
def workdir():
    """A fresh folder for one test's server config and output files."""
    with tempfile.TemporaryDirectory(prefix="vorn-e2e-") as d:
        yield d


@pytest.fixture(scope="module")
def nginx():
    with tempfile.TemporaryDirectory(prefix="vorn-nginx-") as d:
        server = Nginx(d)
        server.start(ports=[server.port])
        try:
            yield server
        finally:
            server.stop()
            errors = [l for l in server.error_log().splitlines() if "[emerg]" in l or "[alert]" in l]
            assert not errors, errors


@pytest.fixture(scope="session")
def ca():
    """The test CA of this run (see CertAuthority); its folder and keys go
    away at the end."""
    with tempfile.TemporaryDirectory(prefix="vorn-ca-") as d:
        yield CertAuthority(d)


def _stop_all(started):
    errors = []
    for s in started:
        errors += s.stop()
    assert not errors, errors


@pytest.fixture
def scripted(request):
    """scripted(handler, tls=None) starts a ScriptedServer; tls=True serves
    the CA's localhost certificate, an ssl.SSLContext serves its own. All
    are stopped at the end and a handler's exception fails the test."""
    started = []

    def start(handler, tls=None):
        if tls is True:
            tls = request.getfixturevalue("ca").server_context()
        s = ScriptedServer(handler, tls=tls or None)
        started.append(s)
        return s

    yield start
    _stop_all(started)


@pytest.fixture
def scripted_udp():
    """scripted_udp(handler) starts a UdpServer, with the same rules."""
    started = []

    def start(handler):
        s = UdpServer(handler)
        started.append(s)
        return s

    yield start
    _stop_all(started)
