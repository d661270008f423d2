// manpage.cpp: writes the vorn(1) manual page at build time. The options
// come from the tool's own option table and help rows, grouped as
// "--help category" groups them, and the exit codes from the library's list
// of result codes, so the page cannot drift from the program.
#include <cstdio>
#include <cstring>

#include "tool/help.h"
#include "tool/option_table.h"
#include "vorn/vorn.h"

namespace {

// Text with roff's special characters escaped: backslashes, dashes (so they
// print as hyphen-minus and can be searched for) and a leading control
// character.
void put_text(FILE *out, const char *text) {
  if (*text == '.' || *text == '\'') {
    std::fputs("\\&", out);
  }
  for (const char *p = text; *p; ++p) {
    if (*p == '\\') {
      std::fputs("\\e", out);
    } else if (*p == '-') {
      std::fputs("\\-", out);
    } else {
      std::fputc(*p, out);
    }
  }
}

// A paragraph of running text.
void put_paragraph(FILE *out, const char *text) {
  std::fputs(".PP\n", out);
  put_text(out, text);
  std::fputs("\n", out);
}

// One option as the help shows it: the names in bold, the placeholder in
// italics, the one-line text below.
void put_row(FILE *out, const HelpRow &row) {
  const char *synopsis = row.synopsis;
  while (*synopsis == ' ') {
    ++synopsis;
  }
  const char *placeholder = std::strstr(synopsis, " <");
  size_t names_len = placeholder ? static_cast<size_t>(placeholder - synopsis)
                                 : std::strlen(synopsis);
  char names[sizeof(row.synopsis)];
  std::snprintf(names, sizeof(names), "%.*s", static_cast<int>(names_len), synopsis);
  std::fputs(".TP\n\\fB", out);
  put_text(out, names);
  std::fputs("\\fR", out);
  if (placeholder) {
    std::fputs(" \\fI", out);
    put_text(out, placeholder + 1);
    std::fputs("\\fR", out);
  }
  std::fputs("\n", out);
  put_text(out, row.description);
  std::fputs("\n", out);
}

void put_rows(FILE *out, uint32_t mask) {
  size_t count = 0;
  const HelpRow *rows = help_rows(&count);
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].categories & mask) {
      put_row(out, rows[i]);
    }
  }
}

// The listed row with the same letter code, for a row the help leaves out.
const OptionSpec *listed_alias(const OptionSpec &spec) {
  for (const OptionSpec &other : kOptionTable) {
    if (&other != &spec && other.help_form != HELP_ABSENT &&
        std::strcmp(other.letter, spec.letter) == 0) {
      return &other;
    }
  }
  return nullptr;
}

// The listed "disable-NAME" row, for a switch NAME the help leaves out.
const OptionSpec *listed_opposite(const OptionSpec &spec) {
  for (const OptionSpec &other : kOptionTable) {
    if (other.help_form != HELP_ABSENT && std::strncmp(other.long_name, "disable-", 8) == 0 &&
        std::strcmp(other.long_name + 8, spec.long_name) == 0) {
      return &other;
    }
  }
  return nullptr;
}

void put_option_name(FILE *out, const char *before, const char *name, const char *after) {
  std::fprintf(out, "%s\\fB\\-\\-", before);
  put_text(out, name);
  std::fprintf(out, "\\fR%s", after);
}

void put_options(FILE *out) {
  std::fputs(".SH OPTIONS\n", out);
  put_paragraph(out,
                "Options are grouped as \"--help category\" groups them; an option may stand "
                "in several groups. \"--help NAME\" lists one group and \"--help all\" every "
                "option. An option that takes no argument is a switch: its name with \"no-\" "
                "before it (\"--no-verbose\") switches it off again, and an option listed here "
                "as \"--no-NAME\" is switched on again by \"--NAME\". A long option may be "
                "shortened to any prefix that no other option shares.");
  size_t num_categories = 0;
  const HelpCategory *categories = help_categories(&num_categories);
  for (size_t i = 0; i < num_categories; ++i) {
    std::fprintf(out, ".SS \"%s\"\n", categories[i].name);
    put_text(out, categories[i].description);
    std::fputs(".\n", out);
    put_rows(out, categories[i].bit);
  }
  std::fputs(".SS \"Options in no group\"\n", out);
  std::fputs("Listed by \\-\\-help all only.\n", out);
  put_rows(out, HELP_CAT_UNLISTED);
  std::fputs(".SS \"Other names\"\n", out);
  std::fputs("Accepted, but not listed by \\-\\-help.\n", out);
  for (const OptionSpec &spec : kOptionTable) {
    if (spec.help_form != HELP_ABSENT) {
      continue;
    }
    put_option_name(out, ".TP\n", spec.long_name, "\n");
    const OptionSpec *alias = listed_alias(spec);
    const OptionSpec *opposite = spec.kind == ARG_BOOL ? listed_opposite(spec) : nullptr;
    if (alias) {
      put_option_name(out, "The same as ", alias->long_name, ".\n");
    } else if (opposite) {
      put_option_name(out, "The opposite of ", opposite->long_name, ".\n");
    } else {
      std::fputs(spec.kind == ARG_BOOL ? "A switch.\n" : "Takes an argument.\n", out);
    }
  }
}

struct ExitCode {
  const char *name;
  int number;
};
#define VORN_EXIT_CODE_ROW(name, number) {#name, number},
constexpr ExitCode kExitCodes[] = {VORN_TRANSFER_CODES(VORN_EXIT_CODE_ROW)};
#undef VORN_EXIT_CODE_ROW

void put_exit_status(FILE *out) {
  std::fputs(".SH \"EXIT STATUS\"\n", out);
  put_paragraph(out,
                "0 when the last transfer succeeded. Otherwise the result code of the last "
                "transfer that ran (an earlier failure is overwritten by a later success "
                "unless --fail-early stopped the run), or for a command line that cannot be "
                "used 2 (1 for a protocol this build does not offer, 26 for a file that "
                "cannot be read). The result codes:");
  std::fputs(".PD 0\n", out);
  for (const ExitCode &code : kExitCodes) {
    // 81 only asks the caller of the library to try again; it never ends a run.
    if (code.number == 0 || code.number == VORNE_AGAIN) {
      continue;
    }
    std::fprintf(out, ".TP\n%d\n", code.number);
    put_text(out, code.name);
    std::fputs("\n", out);
  }
  std::fputs(".PD\n", out);
}

// Definition-list rows: a bold term and its text.
struct Term {
  const char *term;
  const char *text;
};

void put_terms(FILE *out, const char *heading, const Term *terms, size_t count) {
  std::fprintf(out, ".SH %s\n", heading);
  for (size_t i = 0; i < count; ++i) {
    std::fputs(".TP\n\\fB", out);
    put_text(out, terms[i].term);
    std::fputs("\\fR\n", out);
    put_text(out, terms[i].text);
    std::fputs("\n", out);
  }
}

constexpr Term kFiles[] = {
    {".vornrc",
     "The default configuration file, read before the command line unless -q is the first "
     "option: the first that exists of $VORN_HOME/.vornrc, $XDG_CONFIG_HOME/.vornrc, "
     "$HOME/.vornrc, then (while XDG_CONFIG_HOME is not set) $VORN_HOME/.config/vornrc or "
     "$HOME/.config/vornrc, and last .vornrc in the home folder of the user's account. One "
     "option a line, written as on the command line with or without the leading dashes."},
    {"~/.netrc",
     "Log-in names and passwords per host, read with -n or --netrc-optional ($HOME/.netrc, "
     "or the home folder of the user's account); --netrc-file names another file."},
    {"/etc/ssl/certs/ca-certificates.crt",
     "The certificates of the authorities that TLS peers are checked against, unless "
     "--cacert, --capath or the environment names others."},
};

constexpr Term kEnvironment[] = {
    {"http_proxy, HTTPS_PROXY, FTP_PROXY, ... (SCHEME_proxy)",
     "The proxy for URLs of that scheme; lower case first, and for HTTP only the lower-case "
     "http_proxy counts."},
    {"ALL_PROXY, all_proxy", "The proxy for URLs whose scheme has no variable of its own."},
    {"NO_PROXY, no_proxy",
     "Hosts, domains and addresses reached without a proxy, separated by commas; \"*\" for "
     "all."},
    {"VORN_CA_BUNDLE, SSL_CERT_FILE, SSL_CERT_DIR",
     "The authority certificates to check TLS peers against, when no option names them: a "
     "bundle file, or a folder of certificates."},
    {"VORN_HOME, XDG_CONFIG_HOME, HOME", "Where the default configuration file is looked for."},
    {"HOME", "Where .netrc is looked for."},
    {"COLUMNS", "The width of the progress bar and of the help list, when it is a number."},
    {"IPFS_GATEWAY", "The gateway for ipfs:// and ipns:// URLs when --ipfs-gateway names none."},
    {"IPFS_PATH",
     "The IPFS folder (else $HOME/.ipfs) whose file \"gateway\" names the gateway when "
     "neither --ipfs-gateway nor IPFS_GATEWAY does."},
    {"VTE_VERSION",
     "From 1 to 4801 it names a terminal that cannot show links: a Location header that -i "
     "shows on the terminal then stays plain text."},
};

constexpr Term kExamples[] = {
    {"vorn -o page.html https://example.org/", "A download into a file."},
    {"vorn -T report.pdf https://uploads.example.org/in/", "An upload (HTTP PUT)."},
    {"vorn -Z -O https://example.org/a.iso -O https://example.org/b.iso",
     "Two downloads at once, each into a file named as the remote one."},
    {"vorn -d name=value -u alice https://example.org/form",
     "A form posted with a log-in; the password is asked for."},
    {"vorn -sS -f -L -o out.bin https://example.org/file",
     "Quiet but for errors, failing on HTTP errors, following redirects."},
};

void put_page(FILE *out) {
  std::fputs(".\\\" Generated at build time from the option table; do not edit.\n", out);
  std::fputs(".TH VORN 1 \"2023-12-06\" \"vorn 8.5.0\" \"User Commands\"\n", out);
  std::fputs(".nh\n", out);  // option names must not be split by hyphenation
  std::fputs(".SH NAME\nvorn \\- transfer data to and from servers named by URLs\n", out);
  std::fputs(".SH SYNOPSIS\n.B vorn\n[\\fIoptions...\\fR] \\fI<url>\\fR...\n", out);
  std::fputs(".SH DESCRIPTION\n", out);
  put_paragraph(out,
                "vorn transfers data to or from the server that each URL names, one URL after "
                "another or several at once (-Z). Options stand before, between and after "
                "the URLs; -: (--next) starts a new set of options for the URLs that follow.");
  const VersionInfo *info = vorn_version_info(VORNVERSION_NOW);
  if (info && info->protocols && *info->protocols) {
    std::fputs(".PP\nThe protocols of this build:", out);
    for (const char *const *p = info->protocols; *p; ++p) {
      std::fputc(' ', out);
      put_text(out, *p);
    }
    std::fputs(".\n", out);
  }
  put_options(out);
  put_exit_status(out);
  put_terms(out, "FILES", kFiles, sizeof(kFiles) / sizeof(kFiles[0]));
  put_terms(out, "ENVIRONMENT", kEnvironment, sizeof(kEnvironment) / sizeof(kEnvironment[0]));
  put_terms(out, "EXAMPLES", kExamples, sizeof(kExamples) / sizeof(kExamples[0]));
  std::fputs(".SH \"SEE ALSO\"\n", out);
  put_paragraph(out,
                "vorn --help category, vorn --help all; the documents installed in "
                "share/doc/vorn, among them ssl-certificates.md on certificate problems.");
}

}  // namespace

// One argument: the file to write.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  FILE *out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  put_page(out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
