"""The manual page vorn.1: written at build time from the option table,
installed to share/man/man1, rendered by man without warnings, and naming
every option of the table with its argument and help text."""
import os
import re
import subprocess

import pytest

from servers import BIN_DIR, SOURCE_DIR

TEXT = r'"((?:[^"\\]|\\.)*)"'
ROW = re.compile(rf"\{{{TEXT}, {TEXT}, ARG_\w+, HELP_(\w+), {TEXT}, {TEXT}")


def table_rows():
    """(letter, long name, help form, placeholder, text) of every option row."""
    with open(os.path.join(SOURCE_DIR, "tool", "option_table.h")) as f:
        table = f.read()
    rows = [tuple(re.sub(r"\\(.)", r"\1", field) for field in row)
            for row in ROW.findall(table)]
    assert len(rows) == int(re.search(r"kNumOptions = (\d+);", table).group(1))
    return rows


@pytest.fixture(scope="module")
def installed_page(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", os.path.join(BIN_DIR, ".."), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    return prefix / "share" / "man" / "man1" / "vorn.1"


@pytest.fixture(scope="module")
def rendered(installed_page):
    env = dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="100", LC_ALL="C.UTF-8")
    out = subprocess.run(["man", "--warnings", "-l", str(installed_page)], capture_output=True,
                         text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "", out.stderr  # groff's warnings
    return out.stdout


def flat(text):
    return " ".join(text.split())


def test_the_installed_page_is_the_built_one(installed_page):
    with open(os.path.join(BIN_DIR, "..", "vorn.1"), "rb") as built:
        assert installed_page.read_bytes() == built.read()


def test_man_renders_the_sections(rendered):
    assert rendered.startswith("VORN(1)")
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                    "ENVIRONMENT", "EXAMPLES"):
        assert re.search(rf"^{heading}$", rendered, re.M), heading
    page = flat(rendered)
    assert "60 VORNE_PEER_VERIFY_FAILED" in page
    assert "vorn -o page.html https://example.org/" in page


def test_every_option_of_the_table_is_named_with_its_argument_and_text(rendered):
    page = flat(rendered)
    for letter, name, form, placeholder, text in table_rows():
        shown = f"--no-{name}" if form == "NEGATED" else f"--{name}"
        if form != "ABSENT" and len(letter) == 1:
            shown = f"-{letter}, {shown}"
        if placeholder:
            shown += " " + placeholder
        assert re.search(rf"(^|\s){re.escape(shown)}(\s|$)", rendered, re.M), shown
        if form != "ABSENT":
            assert flat(text) in page, (name, text)


def test_options_are_grouped_as_help_groups_them(rendered):
    # The group "tftp" holds exactly the rows "--help tftp" lists.
    help_tftp = subprocess.run([os.path.join(BIN_DIR, "vorn"), "--help", "tftp"],
                               capture_output=True, text=True, timeout=30).stdout
    wanted = re.findall(r"^ +(?:-., )?(--\S+)", help_tftp, re.M)
    assert wanted
    group = rendered.split("\n   tftp\n", 1)[1].split("\n   tls\n", 1)[0]
    assert re.findall(r"^ {7}(?:-., )?(--\S+)", group, re.M) == wanted
