import os
import tempfile

import pytest

from servers import Nginx, ScriptedServer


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


@pytest.fixture
def scripted():
    """scripted(handler) starts a ScriptedServer; all are stopped at the end
    and a handler's exception fails the test."""
    started = []

    def start(handler):
        s = ScriptedServer(handler)
        started.append(s)
        return s

    yield start
    errors = []
    for s in started:
        errors += s.stop()
    assert not errors, errors
