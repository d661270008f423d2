// help.cpp: what the library offers, and the help, version and engine
// outputs.
#include "tool/help.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "tool/messages.h"
#include "tool/option_table.h"
#include "vorn/vorn.h"

#ifndef VORN_BUILD_HOST
#define VORN_BUILD_HOST "unknown"
#endif

// Keeps the answers from the library's version record in file-level variables: flags, protocol
// spellings and two NULL-terminated name lists. library_info_probe fills them and has to succeed
// before the others are useful; until then protocol_lookup finds nothing and version_show prints
// nothing. The help lists do not depend on the probe: their rows come from the option table, are
// built and sorted at the first request and then reused. engines_show stands apart and opens a
// transfer handle of its own.
ToolFeatures g_features{};
ToolProtocols g_protocols{};

namespace {

struct FeatureEntry {
  const char *name;
  bool ToolFeatures::*flag;  // NULL: the tool does not ask about it
  unsigned int bit;
};

// The order here is the order in which a list built from bits is printed. An entry with a null
// flag still gives its name to that list, but sets nothing in g_features.
constexpr FeatureEntry kFeatures[] = {
    {"alt-svc", &ToolFeatures::alt_svc, 0x1000000},
    {"AsynchDNS", nullptr, 0x80},
    {"brotli", &ToolFeatures::brotli, 0x800000},
    {"CharConv", nullptr, 0x1000},
    {"Debug", nullptr, 0x40},
    {"gsasl", nullptr, 0x20000000},
    {"GSS-API", nullptr, 0x20000},
    {"HSTS", &ToolFeatures::hsts, 0x10000000},
    {"HTTP2", &ToolFeatures::http2, 0x10000},
    {"HTTP3", &ToolFeatures::http3, 0x2000000},
    {"HTTPS-proxy", &ToolFeatures::https_proxy, 0x200000},
    {"IDN", nullptr, 0x400},
    {"IPv6", nullptr, 0x1},
    {"Kerberos", nullptr, 0x40000},
    {"Largefile", nullptr, 0x200},
    {"libz", &ToolFeatures::libz, 0x8},
    {"MultiSSL", nullptr, 0x400000},
    {"NTLM", &ToolFeatures::ntlm, 0x10},
    {"NTLM_WB", &ToolFeatures::ntlm_wb, 0x8000},
    {"PSL", nullptr, 0x100000},
    {"SPNEGO", &ToolFeatures::spnego, 0x100},
    {"SSL", &ToolFeatures::ssl, 0x4},
    {"SSPI", nullptr, 0x800},
    {"threadsafe", nullptr, 0x40000000},
    {"TLS-SRP", &ToolFeatures::tls_srp, 0x4000},
    {"TrackMemory", nullptr, 0x2000},
    {"Unicode", nullptr, 0x8000000},
    {"UnixSockets", nullptr, 0x80000},
    {"zstd", &ToolFeatures::zstd, 0x4000000},
};
constexpr size_t kNumFeatures = sizeof(kFeatures) / sizeof(kFeatures[0]);

struct ProtocolWanted {
  const char *name;
  const char *ToolProtocols::*slot;
};
constexpr ProtocolWanted kProtocolsWanted[] = {
    {"file", &ToolProtocols::file}, {"ftp", &ToolProtocols::ftp},
    {"ftps", &ToolProtocols::ftps}, {"http", &ToolProtocols::http},
    {"https", &ToolProtocols::https}, {"rtsp", &ToolProtocols::rtsp},
    {"scp", &ToolProtocols::scp},   {"sftp", &ToolProtocols::sftp},
    {"tftp", &ToolProtocols::tftp},
};

// help_show tests "all" and "category" before it searches this table, so a category with either
// name could not be reached.
constexpr HelpCategory kCategories[] = {
    {"auth", "Different types of authentication methods", HELP_CAT_AUTH},
    {"connection", "Low level networking operations", HELP_CAT_CONNECTION},
    {"vorn", "The command line tool itself", HELP_CAT_VORN},
    {"dns", "General DNS options", HELP_CAT_DNS},
    {"file", "FILE protocol options", HELP_CAT_FILE},
    {"ftp", "FTP protocol options", HELP_CAT_FTP},
    {"http", "HTTP and HTTPS protocol options", HELP_CAT_HTTP},
    {"imap", "IMAP protocol options", HELP_CAT_IMAP},
    {"misc", "Options that don't fit into any other category", HELP_CAT_MISC},
    {"output", "Filesystem output", HELP_CAT_OUTPUT},
    {"pop3", "POP3 protocol options", HELP_CAT_POP3},
    {"post", "HTTP Post specific options", HELP_CAT_POST},
    {"proxy", "All options related to proxies", HELP_CAT_PROXY},
    {"scp", "SCP protocol options", HELP_CAT_SCP},
    {"sftp", "SFTP protocol options", HELP_CAT_SFTP},
    {"smtp", "SMTP protocol options", HELP_CAT_SMTP},
    {"ssh", "SSH protocol options", HELP_CAT_SSH},
    {"telnet", "TELNET protocol options", HELP_CAT_TELNET},
    {"tftp", "TFTP protocol options", HELP_CAT_TFTP},
    {"tls", "All TLS/SSL related options", HELP_CAT_TLS},
    {"upload", "All options for uploads", HELP_CAT_UPLOAD},
    {"verbose", "Options related to any kind of command line output of vorn", HELP_CAT_VERBOSE},
};

// NULL until library_info_probe succeeds, and NULL again if a later probe gets no record.
VersionInfo *g_info = nullptr;
const char *const *g_protocol_names = nullptr;
size_t g_num_protocols = 0;
// Feature names: the record's own list, or one built from its bits.
const char *g_built_features[kNumFeatures + 1];
const char *const *g_feature_names = nullptr;

// Only the first g_num_help_rows entries are filled, since options marked HELP_ABSENT get no row.
HelpRow g_help_rows[kNumOptions];
size_t g_num_help_rows = 0;

// Formats one row per listed option, sorts the rows, and sets the count last, which is what tells
// help_rows that the work is done.
void build_help_rows() {
  size_t n = 0;
  for (const OptionSpec &spec : kOptionTable) {
    if (spec.help_form == HELP_ABSENT) {
      continue;
    }
    HelpRow &row = g_help_rows[n++];
    const char *no = spec.help_form == HELP_NEGATED ? "no-" : "";
    // An option without a placeholder gets no separator either, so its synopsis does not end in a
    // space.
    const char *sep = *spec.placeholder ? " " : "";
    // A one-character code is a real short option. Other codes are not shown; four spaces stand
    // where "-o, " would be, so the long names line up.
    if (spec.letter[1] == '\0') {
      std::snprintf(row.synopsis, sizeof(row.synopsis), "-%c, --%s%s%s%s", spec.letter[0], no,
                    spec.long_name, sep, spec.placeholder);
    } else {
      std::snprintf(row.synopsis, sizeof(row.synopsis), "    --%s%s%s%s", no, spec.long_name,
                    sep, spec.placeholder);
    }
    row.description = spec.description;
    row.categories = spec.categories;
  }
  // Sorted by the name shown; the placeholder after it never decides.
  auto shown = [](const HelpRow &row) {
    const char *name = std::strstr(row.synopsis, "--") + 2;
    return std::string_view(name, std::strcspn(name, " "));
  };
  // The rows are moved as whole records, text included, so the comparison finds the name afresh in
  // each row instead of keeping a pointer.
  std::sort(g_help_rows, g_help_rows + n,
            [&](const HelpRow &a, const HelpRow &b) { return shown(a) < shown(b); });
  // sort_name points into the row's own synopsis, so it can only be set once the rows have reached
  // their final places.
  for (size_t i = 0; i < n; ++i) {
    g_help_rows[i].sort_name = std::strstr(g_help_rows[i].synopsis, "--") + 2;
  }
  g_num_help_rows = n;
}

}  // namespace

const HelpCategory *help_categories(size_t *count) {
  *count = sizeof(kCategories) / sizeof(kCategories[0]);
  return kCategories;
}

// The returned array is static and shared by all callers, who must not free it.
const HelpRow *help_rows(size_t *count) {
  if (g_num_help_rows == 0) {
    build_help_rows();
  }
  *count = g_num_help_rows;
  return g_help_rows;
}

int library_info_probe() {
  g_info = vorn_version_info(VORNVERSION_NOW);
  if (!g_info) {
    return 2;
  }
  // Cleared first, so that a repeated probe leaves nothing from the one before.
  g_protocols = ToolProtocols{};
  g_num_protocols = 0;
  g_protocol_names = g_info->protocols;
  for (const char *const *p = g_protocol_names; p && *p; ++p) {
    for (const ProtocolWanted &w : kProtocolsWanted) {
      if (vorn_strcase_equal(*p, w.name)) {
        // Stores the library's pointer, not the table's, so the text belongs to the version
        // record.
        g_protocols.*(w.slot) = *p;
      }
    }
    ++g_num_protocols;
  }
  // The age is tested first, so feature_names is read only from a record of age 10 or more.
  if (g_info->age >= 10 && g_info->feature_names) {
    g_feature_names = g_info->feature_names;
  } else {
    // Bits become names in table order. For example, features 0x14 holds 0x10 and 0x4 and gives
    // "NTLM", "SSL", then NULL. The array has one slot more than the table, so the NULL fits even
    // with every bit set.
    size_t n = 0;
    for (const FeatureEntry &f : kFeatures) {
      if (static_cast<unsigned int>(g_info->features) & f.bit) {
        g_built_features[n++] = f.name;
      }
    }
    g_built_features[n] = nullptr;
    g_feature_names = g_built_features;
  }
  g_features = ToolFeatures{};
  // Flags are set from names whichever list was chosen. A name that the table lacks is still
  // printed by version_show but sets no flag.
  for (const char *const *name = g_feature_names; *name; ++name) {
    for (const FeatureEntry &f : kFeatures) {
      if (f.flag && vorn_strcase_equal(*name, f.name)) {
        g_features.*(f.flag) = true;
      }
    }
  }
  return 0;
}

const char *const *library_protocols() { return g_protocol_names; }
size_t library_protocol_count() { return g_num_protocols; }

// Returns the library's own string, not the caller's, so the result outlives name and has the
// library's spelling.
const char *protocol_lookup(const char *name) {
  for (const char *const *p = g_protocol_names; p && *p; ++p) {
    if (vorn_strcase_equal(*p, name)) {
      return *p;
    }
  }
  return nullptr;
}

// Goes over the rows twice: first to measure the widest synopsis and description among the
// matching rows, then to print them.
void help_list_category(uint32_t mask) {
  size_t count = 0;
  const HelpRow *rows = help_rows(&count);
  int syn_width = 5;
  int desc_width = 5;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].categories & mask) {
      syn_width = std::max(syn_width, static_cast<int>(std::strlen(rows[i].synopsis)));
      desc_width = std::max(desc_width, static_cast<int>(std::strlen(rows[i].description)));
    }
  }
  // The synopsis column gives way so the rows fit the terminal.
  int columns = plat_terminal_width();
  if (columns <= 0) {
    columns = 80;
  }
  if (syn_width + desc_width > columns) {
    // With a synopsis width of 40, a description width of 50 and 80 columns, the synopsis column
    // becomes 30. The lower bound of 0 matters because printf takes a negative width as left
    // alignment with the positive value, so -10 would pad to 10.
    syn_width = std::max(0, columns - desc_width);
  }
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].categories & mask) {
      // The width only pads: a longer synopsis is printed whole and pushes its description to the
      // right.
      std::printf(" %-*s %s\n", syn_width, rows[i].synopsis, rows[i].description);
    }
  }
}

void help_list_categories() {
  for (const HelpCategory &c : kCategories) {
    // The longest name, "connection", has 10 characters; one of more than 11 would push its
    // description out of line.
    std::printf(" %-11s %s\n", c.name, c.description);
  }
}

void help_show(const char *category) {
  std::printf("Usage: vorn [options...] <url>\n");
  if (!category) {
    help_list_category(HELP_CAT_IMPORTANT);
    std::printf(
        "\nThis is not the full help, this menu is stripped into categories.\n"
        "Use \"--help category\" to get an overview of all categories.\n"
        "For all options use the manual or \"--help all\".\n");
    return;
  }
  if (vorn_strcase_equal(category, "all")) {
    // Leaves out rows that have no bit besides HELP_CAT_HIDDEN.
    help_list_category(~HELP_CAT_HIDDEN);
    return;
  }
  if (vorn_strcase_equal(category, "category")) {
    help_list_categories();
    return;
  }
  // A category must be given by its full name; a prefix does not match.
  for (const HelpCategory &c : kCategories) {
    if (vorn_strcase_equal(category, c.name)) {
      std::printf("%s: %s\n", c.name, c.description);
      help_list_category(c.bit);
      return;
    }
  }
  std::printf("Invalid category provided, here is a list of all categories:\n\n");
  help_list_categories();
}

void version_show() {
  if (!g_info) {
    return;
  }
  for (const char *const *name = g_feature_names; name && *name; ++name) {
    if (vorn_strcase_equal(*name, "debug")) {
      // Goes to the message stream, apart from the version text on standard output.
      std::fprintf(message_stream(),
                   "WARNING: this libvorn is Debug-enabled, do not use in production\n\n");
    }
  }
  std::printf("vorn 8.5.0 (%s) %s\n", VORN_BUILD_HOST, vorn_version());
  std::printf("Release-Date: %s\n", "2023-12-06");
  if (g_num_protocols) {
    std::printf("Protocols:");
    for (const char *const *p = g_protocol_names; *p; ++p) {
      // Skips longer names that begin with "rtmp", such as "rtmps", while "rtmp" itself, with
      // exactly 4 characters, is printed.
      if (std::strlen(*p) > 4 && vorn_strcase_equal_n(*p, "rtmp", 4)) {
        continue;
      }
      std::printf(" %s", *p);
    }
    std::printf("\n");
  }
  if (g_feature_names && *g_feature_names) {
    std::printf("Features:");
    for (const char *const *name = g_feature_names; *name; ++name) {
      std::printf(" %s", *name);
    }
    std::printf("\n");
  }
  // This version text is a separate copy of the one in the first line printed above; the two have
  // to change together.
  if (std::strcmp(g_info->version, "8.5.0") != 0) {
    std::printf("WARNING: vorn and libvorn versions do not match. Functionality may be affected.\n");
  }
}

void engines_show() {
  TransferHandle *handle = vorn_easy_init();
  if (!handle) {
    return;
  }
  StringList *engines = nullptr;
  vorn_easy_getinfo(handle, VORNINFO_SSL_ENGINES, &engines);
  std::printf("Build-time engines:\n");
  if (!engines) {
    std::printf("  <none>\n");
  }
  for (StringList *e = engines; e; e = e->next) {
    std::printf("  %s\n", e->data);
  }
  vorn_strlist_free_all(engines);
  vorn_easy_cleanup(handle);
}
