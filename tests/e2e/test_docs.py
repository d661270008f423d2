"""What the documents say about the tests holds: docs/design.md names every
server class the end-to-end tests start, and the README's commands for one
test pick tests."""
import inspect
import os
import re
import subprocess

import ftp_servers
import mail_servers
import proxy_servers
import servers
import small_servers
from servers import BIN_DIR, SOURCE_DIR


def read(name):
    with open(os.path.join(SOURCE_DIR, name)) as f:
        return f.read()


def test_design_names_every_server_class():
    design = read("docs/design.md")
    classes = {servers.ScriptedServer, servers.UdpServer, ftp_servers.FtpScript,
               mail_servers.MailScript}
    for module in (servers, small_servers, ftp_servers, mail_servers, proxy_servers):
        for _, cls in inspect.getmembers(module, inspect.isclass):
            if cls.__module__ == module.__name__ and issubclass(cls, servers.Server) \
                    and cls is not servers.Server:
                classes.add(cls)
    assert len(classes) > 20
    missing = sorted(c.__name__ for c in classes if f"`{c.__name__}`" not in design)
    assert not missing, missing


def test_the_readme_commands_for_one_test_pick_tests():
    readme = read("README.md")
    gtest = re.search(r"unit_tests --gtest_filter='([^']+)'", readme).group(1)
    out = subprocess.run([os.path.join(BIN_DIR, "unit_tests"), f"--gtest_filter={gtest}"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout
    assert int(re.search(r"\[==========\] (\d+) tests? from", out.stdout).group(1)) > 0
    pattern = re.search(r"ctest --test-dir build/release -R '([^']+)'", readme).group(1)
    out = subprocess.run(["ctest", "--test-dir", os.path.join(BIN_DIR, ".."), "-N", "-R", pattern],
                         capture_output=True, text=True, timeout=60)
    assert int(re.search(r"Total Tests: (\d+)", out.stdout).group(1)) > 0, out.stdout
