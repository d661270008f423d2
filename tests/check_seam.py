#!/usr/bin/python3
"""The engine (engine/, net/, url/, util/) knows no protocol by name and
reaches the folders above it (web/, auth/, protocols/, tls/) only through
declared seams. Two checks hold that:

names: no protocol name check in the engine's code. A protocol bit
  (VORNPROTO_*), a scheme's name as a text ("ftp", "http://"), a name that
  carries a protocol's name (TIMER_FTP_ACCEPT, HttpOpState, ftp_account,
  kHttpHandler) or tests for one (is_tftp) is an error outside the
  protocol list (engine/handlers.h), unless ALLOWED below lists it with
  its reason. Public names (VORN*), proxy kinds (HTTP_PROXY, http_proxy),
  the record flags (PROTO_FLAG_*) and the option and information fields
  (set.*, info.*), which are named after the public options, are not
  checks. An entry of ALLOWED that no longer matches anything is an error
  too, so the list shrinks as the cases go.

links: no link-level edge the include check cannot see. A symbol that an
  object file of the engine uses and that only objects above define must be
  declared in a header above (an include edge, which check_includes.py
  governs) or be one of SEAMS; one declared in a header below, or in no
  header, is an error.

Usage: check_seam.py names SOURCE_DIR
       check_seam.py links SOURCE_DIR OBJECT...   (object lists may be ;-joined)
       check_seam.py --self-test [C++ COMPILER]
"""

import os
import re
import subprocess
import sys
import tempfile

from check_includes import LOWER, engine_sources

UPPER = ("web", "auth", "protocols", "tls")
PROTOCOL_LIST = os.path.join("engine", "handlers.h")

# Protocol name checks still in the engine: (file, rule, token, reason).
# The token is a regular expression over the whole token.
ALLOWED = [
    (PROTOCOL_LIST, "*", ".*", "the protocol list itself"),
    ("url/scheme.cpp", "text", '"(file|http|https|ftp)"',
     "the scheme table pins its hash to the slots the table has always had"),
    ("url/url.cpp", "text", '"(file|ftp|dict|imap|smtp|pop3|http|https)"',
     "URL syntax: a file: URL has a form of its own, a scheme is guessed from a host "
     "name's first label, and https is the default scheme"),
    ("url/url.cpp", "text", '"file:(//)?"', "URL syntax: a file: URL has a form of its own"),
    ("url/url.cpp", "test", r"is_file\w*", "URL syntax: a file: URL has a form of its own"),
    ("url/proxy.cpp", "text", '"(http|https)"',
     "a proxy URL's scheme names the proxy's type (http, https, socks...)"),
    ("url/proxy.cpp", "test", "is_https_type", "HTTPS is a proxy type"),
    ("url/proxy.cpp", "bit", "VORNPROTO_HTTP",
     "the HTTP proxy speaks HTTP: a request of the HTTP family goes to it as it is"),
    ("url/proxy.cpp", "name", "kHttpHandler",
     "the HTTP proxy speaks HTTP: a URL whose record says PROTO_FLAG_PROXY_AS_HTTP "
     "becomes an HTTP request to it"),
    ("engine/protocol.h", "name", "PROTO_TRAIT_HTTP_RECORDS",
     "a trait of the handler record: the protocol's records start with HTTP's, so "
     "HTTP's code takes them for its own; the engine only carries the bit"),
    ("net/connect.h", "name", "http_version",
     "the connection's negotiated HTTP version, part of its record: whether its "
     "transfers share one stream"),
]

# Engine files whose names follow the public options and information
# fields one to one (the option store and the information queries).
NAMED_AFTER_OPTIONS = ("engine/options.h", "engine/options.cpp", "engine/getinfo.h",
                       "engine/getinfo.cpp")

# Symbols declared below and defined above on purpose: (name pattern, reason).
SEAMS = [
    (r"k\w+Handler", "the handler records the protocol list (engine/handlers.h) declares"),
    ("kHttpProxyTunnel", "the CONNECT tunnel's record: its filters speak HTTP, so web/ "
                         "defines it (net/proxy_filters.h)"),
    (r"wildcard_(transfer_start|state_free|more_files|skip_or_done|set_done)",
     "the wildcard machine the state machine drives (VORNOPT_WILDCARDMATCH), kept with "
     "FTP's listing code (engine/transfer_loop.h)"),
    ("digest_state_release", "Digest's per-transfer state, freed with the handle "
                             "(engine/transfer_loop.h)"),
]

ROW = re.compile(r'X\(\s*([A-Z0-9_]+)\s*,\s*"([a-z0-9]+)"')
LEX = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|'
                 r'[A-Za-z_]\w*|\n|\S', re.S)
VERBS = {"is", "has", "use", "uses", "want", "wants", "via", "if"}
# Too common as words to stand for their protocol inside a name.
WORDS = {"file"}


def protocol_names(root):
    """The schemes of the protocol list, lower case."""
    with open(os.path.join(root, PROTOCOL_LIST), encoding="utf-8") as f:
        return [m.group(2) for m in ROW.finditer(f.read())]


def parts_of(token):
    """The words of a snake_case, UPPER_CASE or CamelCase name, lower case."""
    spaced = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", token)
    return [p.lower() for p in spaced.split("_") if p]


def token_rule(token, prev, names):
    """The rule a name breaks, or None."""
    words = parts_of(token)
    if token.startswith(("VORN", "Vorn", "PROTO_FLAG_")) or prev in ("set", "info"):
        return None
    for i, w in enumerate(words):
        nxt = words[i + 1] if i + 1 < len(words) else ""
        if w not in names or nxt == "proxy":
            continue
        if i > 0 and words[i - 1] in VERBS:
            return "test"
        if w not in WORDS and (i == 0 or token[:1].isupper() or token.startswith("k")):
            return "name"
    return None


def scan(root, names):
    """Every protocol name check in the engine as (file, line, rule, token)."""
    texts = set(names) | {n + ":" for n in names} | {n + "://" for n in names}
    found = []
    for path in engine_sources(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            src = f.read()
        line = 1
        prev = ["", ""]
        for m in LEX.finditer(src):
            tok = m.group(0)
            rule = None
            if tok.startswith('"'):
                if tok[1:-1].lower() in texts:
                    rule = "text"
            elif tok.startswith("VORNPROTO_"):
                rule = "bit"
            elif (tok[0].isalpha() or tok[0] == "_") and rel not in NAMED_AFTER_OPTIONS:
                rule = token_rule(tok, prev[0] if prev[1] in (".", "->") else "", names)
            if rule:
                found.append((rel, line, rule, tok))
            if not tok.startswith(("//", "/*")) and tok != "\n":
                # "->" lexes as two characters; keep it whole.
                if tok == ">" and prev[1] == "-":
                    prev = [prev[0], "->"]
                else:
                    prev = [prev[1], tok]
            line += tok.count("\n")
    return found


def allowed_by(entry, hit):
    path, rule, pattern, _ = entry
    return (hit[0] == os.path.normpath(path) and rule in ("*", hit[2]) and
            re.fullmatch(pattern, hit[3]) is not None)


def check_names(root, allowed=None):
    """(errors, stale allow entries)."""
    allowed = ALLOWED if allowed is None else allowed
    hits = scan(root, protocol_names(root))
    errors = [h for h in hits if not any(allowed_by(e, h) for e in allowed)]
    stale = [e for e in allowed if not any(allowed_by(e, h) for h in hits)]
    return errors, stale


def report_names(root):
    errors, stale = check_names(root)
    for path, line, rule, tok in errors:
        print(f"{path}:{line}: {tok}: a protocol name check ({rule}) in the engine; give the "
              "handler record a slot or a trait, or list it with its reason in "
              "tests/check_seam.py")
    for path, rule, pattern, why in stale:
        print(f"{path}: the allowed {rule} {pattern} ({why}) is gone: drop the entry")
    return 1 if errors or stale else 0


# ---- Link-level edges ----

def source_of(obj):
    """The source path an object file was built from ("net/connect.cpp")."""
    rel = obj.replace(os.sep, "/")
    cut = rel.rfind(".dir/")
    rel = os.path.normpath(rel[cut + 5:] if cut >= 0 else rel).replace(os.sep, "/")
    return rel[:-2] if rel.endswith(".o") else rel


def nm_symbols(obj, defined):
    args = ["nm", "-C", "--defined-only"] if defined else ["nm", "-C", "-u"]
    out = subprocess.run(args + [obj], capture_output=True, text=True, check=True).stdout
    symbols = set()
    for line in out.splitlines():
        fields = line.split(None, 2) if defined else line.split(None, 1)
        if defined and len(fields) == 3 and fields[1] in "TDRBVW":
            symbols.add(fields[2])
        elif not defined and len(fields) == 2 and fields[0] == "U":
            symbols.add(fields[1])
    return symbols


def base_name(symbol):
    name = symbol.split("(", 1)[0]
    return name.rsplit("::", 1)[-1].strip()


def headers_declaring(root, folders):
    """name -> True for every word in the headers of those folders."""
    words = set()
    for top in folders:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if name.endswith(".h"):
                    with open(os.path.join(folder, name), encoding="utf-8",
                              errors="replace") as f:
                        src = re.sub(r"//[^\n]*|/\*.*?\*/", " ", f.read(), flags=re.S)
                    words.update(re.findall(r"[A-Za-z_]\w*", src))
    return words


def check_links(root, objects, seams=None):
    """Every hidden upward edge as (symbol, users, definers)."""
    seams = SEAMS if seams is None else seams
    defined = {}
    used = {}
    for obj in objects:
        src = source_of(obj)
        top = src.split("/", 1)[0]
        if top in UPPER:
            for s in nm_symbols(obj, True):
                defined.setdefault(s, set()).add(src)
        if top in LOWER:
            for s in nm_symbols(obj, True):
                defined.setdefault(s, set()).add(src)
            for s in nm_symbols(obj, False):
                used.setdefault(s, set()).add(src)
    if not used or not defined:
        raise ValueError("no object files of the library's folders were given")
    below = headers_declaring(root, LOWER)
    above = headers_declaring(root, UPPER)
    bad = []
    for symbol, users in sorted(used.items()):
        definers = defined.get(symbol, set())
        if not definers or any(d.split("/", 1)[0] in LOWER for d in definers):
            continue
        name = base_name(symbol)
        if any(re.fullmatch(p, name) for p, _ in seams):
            continue
        if name in below or name not in above:
            bad.append((symbol, sorted(users), sorted(definers)))
    return bad


def report_links(root, objects):
    objs = [o for arg in objects for o in arg.split(";") if o]
    bad = check_links(root, objs)
    for symbol, users, definers in bad:
        print(f"{symbol}: used by {', '.join(users)}, defined above in {', '.join(definers)}, "
              "but not declared in a header above: declare it there (the include check then "
              "sees the edge), give it a record, or list it in SEAMS with its reason")
    return 1 if bad else 0


# ---- Self-test ----

PLANTED_LIST = '''#define VORN_PROTOCOLS(X) \\
  X(FTP, "ftp", 0x4, kFtpHandler, true) \\
  X(HTTP, "http", 0x1, kHttpHandler, true)
'''

PLANTED_CODE = '''// Comments may say ftp, "http" and VORNPROTO_FTP.
bool is_tftp(Conn *c);
bool f(Conn *c) {
  if (c->handler->protocol & VORNPROTO_FTP) {       // bit
    return vorn_strcase_equal(c->scheme, "http");  // text
  }
  if (is_ftp(c) || c->handler == &kFtpHandler) {   // test, name
    return c->ftp_account != nullptr;              // name
  }
  c->timer = TIMER_FTP_ACCEPT;                     // name (allowed below)
  c->flags |= CONN_FLAG_HTTP_PROXY | VORNOPT_FTPPORT | PROTO_FLAG_PROXY_AS_HTTP;
  return x->set.ftp_use_epsv && x->info.ftp_entry_path && c->http_proxy.host &&
         c->file_name && is_httpd(c) && "ftp server";
}
'''


def self_test_names():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "engine"))
        with open(os.path.join(root, PROTOCOL_LIST), "w") as f:
            f.write(PLANTED_LIST)
        with open(os.path.join(root, "engine", "a.cpp"), "w") as f:
            f.write(PLANTED_CODE)
        allowed = [(PROTOCOL_LIST, "*", ".*", ""),
                   ("engine/a.cpp", "name", "TIMER_FTP_ACCEPT", "planted"),
                   ("engine/a.cpp", "name", "HttpOpState", "stale")]
        errors, stale = check_names(root, allowed)
        got = sorted((line, rule, tok) for _, line, rule, tok in errors)
        want = [(4, "bit", "VORNPROTO_FTP"), (5, "text", '"http"'), (7, "name", "kFtpHandler"),
                (7, "test", "is_ftp"), (8, "name", "ftp_account")]
        # is_tftp is no check here: the names come from the list, which has no TFTP.
        if got != sorted(want) or [e[2] for e in stale] != ["HttpOpState"]:
            print(f"self-test names: found {got} and stale {stale}, wanted {want}")
            return 1
    return 0


PLANTED_LOW_H = "int planted_upward();\nextern const int kPlantedRecord;\nint seam_upward();\n"
PLANTED_HIGH_H = "int fine_upward();\n"
PLANTED_USE = ('#include "engine/low.h"\n#include "web/high.h"\n'
               "int use() { return planted_upward() + kPlantedRecord + seam_upward() + "
               "fine_upward() + hidden_upward() + local_below(); }\n"
               "int local_below() { return 1; }\n")
PLANTED_DEF = ("extern const int kPlantedRecord = 1;\nint planted_upward() { return 1; }\n"
               "int seam_upward() { return 1; }\nint fine_upward() { return 1; }\n"
               "int hidden_upward() { return 1; }\n")


def self_test_links(cxx):
    with tempfile.TemporaryDirectory() as root:
        for folder in ("engine", "web", "obj/x.dir/engine", "obj/x.dir/web"):
            os.makedirs(os.path.join(root, folder))
        files = {"engine/low.h": PLANTED_LOW_H, "web/high.h": PLANTED_HIGH_H,
                 "engine/use.cpp": "int hidden_upward();\nint local_below();\n" + PLANTED_USE,
                 "web/def.cpp": PLANTED_DEF}
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        objects = []
        for rel in ("engine/use.cpp", "web/def.cpp"):
            obj = os.path.join(root, "obj", "x.dir", rel + ".o")
            subprocess.run([cxx, "-c", "-I", root, os.path.join(root, rel), "-o", obj],
                           check=True)
            objects.append(obj)
        bad = check_links(root, objects, [("seam_upward", "planted")])
        got = sorted(base_name(s) for s, _, _ in bad)
        want = ["hidden_upward", "kPlantedRecord", "planted_upward"]
        if got != want:
            print(f"self-test links: found {got}, wanted {want}")
            return 1
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--self-test":
        sys.exit(self_test_names() or self_test_links(args[1] if len(args) > 1 else "c++"))
    if len(args) == 2 and args[0] == "names":
        sys.exit(report_names(args[1]))
    if len(args) >= 3 and args[0] == "links":
        sys.exit(report_links(args[1], args[2:]))
    print(__doc__)
    sys.exit(2)
