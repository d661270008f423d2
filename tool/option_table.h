// option_table.h: the long-option table that the command line and the
// configuration files share. One row per long option, searched in order;
// rows that share a letter code are aliases. Each row also carries what the
// help output shows for it, so the help list is made from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/settings.h"

// How a row appears in the help list.
enum HelpForm : uint8_t {
  HELP_LISTED = 0,   // as "--name"
  HELP_NEGATED = 1,  // as "--no-name"
  HELP_ABSENT = 2,   // not listed
};

// Help category bits.
constexpr uint32_t HELP_CAT_HIDDEN = 0x1;
constexpr uint32_t HELP_CAT_AUTH = 0x2;
constexpr uint32_t HELP_CAT_CONNECTION = 0x4;
constexpr uint32_t HELP_CAT_VORN = 0x8;
constexpr uint32_t HELP_CAT_DNS = 0x10;
constexpr uint32_t HELP_CAT_FILE = 0x20;
constexpr uint32_t HELP_CAT_FTP = 0x40;
constexpr uint32_t HELP_CAT_HTTP = 0x80;
constexpr uint32_t HELP_CAT_IMAP = 0x100;
constexpr uint32_t HELP_CAT_IMPORTANT = 0x200;  // shown by plain "--help"
constexpr uint32_t HELP_CAT_UNLISTED = 0x400;   // in no category; only "--help all" shows it
constexpr uint32_t HELP_CAT_MISC = 0x800;
constexpr uint32_t HELP_CAT_OUTPUT = 0x1000;
constexpr uint32_t HELP_CAT_POP3 = 0x2000;
constexpr uint32_t HELP_CAT_POST = 0x4000;
constexpr uint32_t HELP_CAT_PROXY = 0x8000;
constexpr uint32_t HELP_CAT_SCP = 0x10000;
constexpr uint32_t HELP_CAT_SFTP = 0x20000;
constexpr uint32_t HELP_CAT_SMTP = 0x40000;
constexpr uint32_t HELP_CAT_SSH = 0x80000;
constexpr uint32_t HELP_CAT_TELNET = 0x100000;
constexpr uint32_t HELP_CAT_TFTP = 0x200000;
constexpr uint32_t HELP_CAT_TLS = 0x400000;
constexpr uint32_t HELP_CAT_UPLOAD = 0x800000;
constexpr uint32_t HELP_CAT_VERBOSE = 0x1000000;

struct OptionSpec {
  const char *letter;     // one or two characters; one character is also the short form
  const char *long_name;  // used after "--" and in configuration files
  ArgKind kind;
  HelpForm help_form;
  const char *placeholder;  // argument placeholder in the help ("" for none)
  const char *description;  // one-line help text
  uint32_t categories;      // HELP_CAT_* bits
};

inline constexpr size_t kNumOptions = 265;
extern const OptionSpec kOptionTable[kNumOptions];

// The dispatch code of a letter code: first character in the high byte.
constexpr int option_code(char a, char b = '\0') {
  return (static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b);
}
inline int option_code_of(const OptionSpec *spec) {
  return option_code(spec->letter[0], spec->letter[1]);
}

// Finds a long name, ignoring ASCII case: a row whose name equals `name` is
// taken at once; otherwise `name` must be a prefix of exactly one row. With
// `full_only` (after "no-" or "expand-") only an equal name matches.
// OPTION_OK with *out set, OPTION_AMBIGUOUS or OPTION_UNKNOWN.
OptionResult option_find_long(std::string_view name, bool full_only, const OptionSpec **out);
// The first row whose letter code starts with c, or NULL.
const OptionSpec *option_find_short(char c);
