"""Configuration files of the vorn command line: the default ".vornrc"
search, "-q", "-K" with every line form and its warnings, and "next"."""
import os
import subprocess

import pytest

from servers import binary

HINT = "vorn: try 'vorn --help' for more information\n"
# The URLs name a scheme the library does not know: parsing succeeded and
# the run reached the library, which refuses each URL without any network.
NOWHERE = "nosuch://h/"
DONE = 'vorn: (1) Protocol "nosuch" not supported or disabled in libvorn\n'
NOT_SUPPORTED = 1
# With --verbose the library's own line comes first.
VERBOSE_DONE = '* Protocol "nosuch" not supported or disabled in libvorn\n' + DONE


def run(args, env, input="", cwd=None):
    # A new session has no controlling terminal: password prompts read stdin.
    return subprocess.run([binary("vorn")] + args, input=input, capture_output=True, text=True,
                          timeout=20, env=env, start_new_session=True, cwd=cwd)


@pytest.fixture
def env(workdir):
    e = {k: v for k, v in os.environ.items() if k not in ("VORN_HOME", "XDG_CONFIG_HOME")}
    e["HOME"] = os.path.join(workdir, "home")
    e["COLUMNS"] = "80"
    os.makedirs(e["HOME"])
    return e


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def wrapped(prefix, text):
    """A message as the tool writes it: lines of at most 79 - len(prefix)
    characters, cut after the last blank that fits."""
    width = 79 - len(prefix)
    out = ""
    while len(text) > width:
        cut = max(text.rfind(" ", 1, width), text.rfind("\t", 1, width))
        cut = cut if cut >= 1 else width - 1
        out += prefix + text[:cut + 1] + "\n"
        text = text[cut + 1:]
    return out + (prefix + text + "\n" if text else "")


def warn(text):
    return wrapped("Warning: ", text)


def error(text):
    return wrapped("vorn: ", text)


def prompt_for(user):
    return f"Enter host password for user '{user}':\n"


def test_vornrc_under_home_is_found_and_applied(env):
    write(os.path.join(env["HOME"], ".vornrc"), "user = alice\n")
    out = run([NOWHERE], env, input="pw\n")
    assert out.stderr == prompt_for("alice") + DONE
    assert out.returncode == NOT_SUPPORTED


def test_vornrc_with_url_answers_a_bare_call(env):
    out = run([], env)
    assert (out.returncode, out.stderr) == (2, HINT)
    write(os.path.join(env["HOME"], ".vornrc"), 'url = "nosuch://h/"\n')
    out = run([], env)
    assert (out.returncode, out.stderr) == (NOT_SUPPORTED, DONE)


@pytest.mark.parametrize("first", ["-q", "-qv", "--disable", "--DISABLE"])
def test_first_argument_skips_the_vornrc(env, first):
    write(os.path.join(env["HOME"], ".vornrc"), "user = alice\n")
    out = run([first, NOWHERE], env)
    assert "Enter" not in out.stderr
    assert out.stderr.endswith(DONE)


def test_q_later_on_the_line_does_not_skip(env):
    write(os.path.join(env["HOME"], ".vornrc"), "user = alice\n")
    out = run([NOWHERE, "-q"], env, input="pw\n")
    assert out.stderr.startswith(prompt_for("alice"))


# Where each candidate lives, relative to a base folder, and which
# variables point where. The first existing candidate wins.
SEARCH_CASES = [
    ({"VORN_HOME": "vh", "XDG_CONFIG_HOME": "xdg"}, ["vh/.vornrc", "xdg/.vornrc", "home/.vornrc"],
     "vh/.vornrc"),
    ({"XDG_CONFIG_HOME": "xdg"}, ["xdg/.vornrc", "home/.vornrc"], "xdg/.vornrc"),
    ({}, ["home/.vornrc", "home/.config/vornrc"], "home/.vornrc"),
    ({"VORN_HOME": "vh"}, ["vh/.config/vornrc", "home/.config/vornrc"], "vh/.config/vornrc"),
    ({}, ["home/.config/vornrc"], "home/.config/vornrc"),
    # The home ".config" is skipped when VORN_HOME is set and not empty...
    ({"VORN_HOME": "vh"}, ["home/.config/vornrc", "home/.vornrc"], "home/.vornrc"),
    # ...and every ".config" is skipped once XDG_CONFIG_HOME is set, even empty.
    ({"XDG_CONFIG_HOME": ""}, ["home/.config/vornrc", "home/.vornrc"], "home/.vornrc"),
]


@pytest.mark.parametrize("variables,files,winner", SEARCH_CASES)
def test_search_order(env, workdir, variables, files, winner):
    for name, rel in variables.items():
        env[name] = os.path.join(workdir, rel) if rel else ""
    for rel in files:
        write(os.path.join(workdir, rel), f"user = {rel}\n")
    out = run([NOWHERE], env, input="pw\n")
    assert out.stderr == prompt_for(winner) + DONE


def test_xdg_empty_means_no_config_dir_search(env, workdir):
    env["XDG_CONFIG_HOME"] = ""
    write(os.path.join(env["HOME"], ".config", "vornrc"), "user = cfg\n")
    out = run([NOWHERE], env)
    assert out.stderr == DONE


EVERY_FORM = """\
# a comment
   / another
* and another

url = "nosuch://h/"
--verbose
verbose 1
--output=out.txt
--output out.txt
user-agent a b
user-agent a   # a trailing comment is fine
nosuch
pro x
output
no-proxy x
help
version
user "a b\\tc"
"""


def test_K_with_every_line_form(env, workdir):
    cfg = write(os.path.join(workdir, "every.cfg"), EVERY_FORM)
    out = run(["-K", cfg], env, input="pw\n")
    assert out.stderr == (
        warn(f"{cfg}:7: warning: 'verbose' had unsupported trailing garbage") +
        warn(f"{cfg}:8: warning: '--output=out.txt' is unknown") +
        warn(f"{cfg}:10: warning: 'user-agent' uses unquoted whitespace") +
        warn("This may cause side-effects. Consider using double quotes?") +
        warn(f"{cfg}:12: warning: 'nosuch' is unknown") +
        warn(f"{cfg}:13: warning: 'pro' is ambiguous") +
        warn(f"{cfg}:14: warning: 'output' requires parameter") +
        warn(f"{cfg}:15: warning: 'no-proxy' used '--no-' for option that isn't a boolean") +
        prompt_for("a b\tc") + VERBOSE_DONE)
    assert out.returncode == NOT_SUPPORTED


def test_K_from_standard_input(env):
    out = run(["-K", "-", NOWHERE], env, input="nosuch\n")
    assert out.stderr == "Warning: <stdin>:1: warning: 'nosuch' is unknown\n" + DONE


def test_K_missing_file(env, workdir):
    missing = os.path.join(workdir, "missing.cfg")
    out = run(["-K", missing, NOWHERE], env)
    assert out.returncode == 26
    assert out.stderr == (error(f"cannot read config from '{missing}'") +
                          f"vorn: option -K: error encountered when reading a file\n" + HINT)


def test_K_that_names_itself_stops_with_one_error(env, workdir):
    cfg = os.path.join(workdir, "self.cfg")
    write(cfg, f"config {cfg}\n")
    out = run(["-K", cfg, NOWHERE], env)
    assert out.returncode == 26
    assert out.stderr == (error(f"config files nested more than 16 deep at '{cfg}'") +
                          error(f"cannot read config from '{cfg}'") +
                          "vorn: option -K: error encountered when reading a file\n" + HINT)


def test_nested_K_applies_options_at_once(env, workdir):
    inner = write(os.path.join(workdir, "inner.cfg"), "user = inner\n")
    outer = write(os.path.join(workdir, "outer.cfg"), f"-K {inner}\nurl nosuch://h/\n")
    out = run(["-K", outer], env, input="pw\n")
    assert out.stderr == prompt_for("inner") + DONE


def test_next_in_a_file(env, workdir):
    # "next" before any URL is ignored; after one it opens a new section.
    cfg = write(os.path.join(workdir, "n.cfg"),
                "next\nuser = a\nurl = nosuch://h/\nnext\nuser = b\nurl = nosuch://h/\n")
    out = run(["-K", cfg], env, input="1\n2\n")
    assert out.stderr == ("Enter host password for user 'a' on URL #1:\n"
                          "Enter host password for user 'b' on URL #2:\n" + DONE * 2)


def test_next_on_the_command_line_separates_sections(env):
    out = run(["-u", "a", NOWHERE, "--next", NOWHERE, "--next", "-u", "c", NOWHERE],
              env, input="1\n2\n")
    assert out.stderr == ("Enter host password for user 'a' on URL #1:\n"
                          "Enter host password for user 'c' on URL #3:\n" + DONE * 3)


def test_long_lines_and_data_options_do_not_break_reading(env, workdir):
    big = "x" * 100000
    cfg = write(os.path.join(workdir, "big.cfg"), f'data "{big}"\nnosuch\n')
    out = run(["-K", cfg, NOWHERE], env)
    assert out.stderr == warn(f"{cfg}:2: warning: 'nosuch' is unknown") + DONE
