// params.cpp: number and size readers, file readers, protocol lists,
// certificate arguments, "--data-urlencode" pieces and the small text rules
// that option handling shares.
#include "tool/params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tool/help.h"
#include "tool/messages.h"
#include "tool/toolbuf.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

constexpr long long kInt32Max = 2147483647LL;
constexpr long long kInt32Min = -2147483647LL - 1;

// The whole text as a base-`base` number within 32 bits.
OptionResult parse_long32(const char *text, int base, long long *out) {
  if (!text || !*text) {
    return OPTION_BAD_NUMBER;
  }
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, base);
  if (end == text || *end != '\0') {
    return OPTION_BAD_NUMBER;
  }
  if (errno == ERANGE || v > kInt32Max || v < kInt32Min) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  *out = v;
  return OPTION_OK;
}

}  // namespace

OptionResult number_parse(const char *text, int32_t *out) {
  long long v = 0;
  OptionResult r = parse_long32(text, 10, &v);
  if (r == OPTION_OK) {
    *out = static_cast<int32_t>(v);
  }
  return r;
}

OptionResult number_parse_nonneg(const char *text, int32_t *out) {
  long long v = 0;
  OptionResult r = parse_long32(text, 10, &v);
  if (r != OPTION_OK) {
    return r;
  }
  if (v < 0) {
    return OPTION_NEGATIVE_NUMBER;
  }
  *out = static_cast<int32_t>(v);
  return OPTION_OK;
}

OptionResult number_parse_nonneg_max(const char *text, int32_t max, int32_t *out) {
  int32_t v = 0;
  OptionResult r = number_parse_nonneg(text, &v);
  if (r != OPTION_OK) {
    return r;
  }
  if (v > max) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  *out = v;
  return OPTION_OK;
}

OptionResult number_parse_octal_max(const char *text, int32_t max, int32_t *out) {
  long long v = 0;
  OptionResult r = parse_long32(text, 8, &v);
  if (r != OPTION_OK) {
    return r;
  }
  if (v > max) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  if (v < 0) {
    return OPTION_NEGATIVE_NUMBER;
  }
  *out = static_cast<int32_t>(v);
  return OPTION_OK;
}

OptionResult seconds_parse_ms(const char *text, int32_t *out) {
  if (!text || !*text) {
    return OPTION_BAD_NUMBER;
  }
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  // "nan" converts, but is no number of seconds.
  if (end == text || *end != '\0' || std::isnan(v)) {
    return OPTION_BAD_NUMBER;
  }
  if (errno == ERANGE || v > 2147483.647) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  if (v < 0) {
    return OPTION_NEGATIVE_NUMBER;
  }
  *out = static_cast<int32_t>(v * 1000);
  return OPTION_OK;
}

int tool_offset_parse(const char *text, const char **end, int base, int64_t *out) {
  *out = 0;
  errno = 0;
  const char *p = text;
  while (char_is_blank(*p)) {
    ++p;
  }
  if (end) {
    *end = p;
  }
  if (*p == '\n' || *p == '\v' || *p == '\f' || *p == '\r' || *p == '-') {
    return TOOL_OFFSET_INVALID;
  }
  char *stop = nullptr;
  long long v = std::strtoll(p, &stop, base);
  if (end) {
    *end = stop;
  }
  if (errno == ERANGE) {
    return TOOL_OFFSET_OVERFLOW;
  }
  if (stop == p) {
    return TOOL_OFFSET_INVALID;
  }
  *out = v;
  return TOOL_OFFSET_OK;
}

OptionResult offset_parse_nonneg(const char *text, int64_t *out) {
  if (text[0] == '-') {
    return OPTION_NEGATIVE_NUMBER;
  }
  const char *end = nullptr;
  int64_t v = 0;
  switch (tool_offset_parse(text, &end, 10, &v)) {
    case TOOL_OFFSET_OK:
      break;
    case TOOL_OFFSET_OVERFLOW:
      return OPTION_NUMBER_TOO_LARGE;
    default:
      return OPTION_BAD_NUMBER;
  }
  if (*end != '\0') {
    return OPTION_BAD_NUMBER;
  }
  *out = v;
  return OPTION_OK;
}

OptionResult size_with_unit_parse(RunOptions *run, const char *text, const char *name,
                                  int64_t *out) {
  const char *unit = nullptr;
  int64_t value = 0;
  if (tool_offset_parse(text, &unit, 10, &value) != TOOL_OFFSET_OK) {
    warning_message(run, "invalid number specified for %s", name);
    return OPTION_BAD_USE;
  }
  int shift = 0;
  int64_t limit = INT64_MAX;
  if (*unit) {
    if (unit[1] != '\0') {
      warning_message(run, "unsupported %s unit. Use G, M, K or B", name);
      return OPTION_BAD_USE;
    }
    switch (*unit) {
      case 'G':
      case 'g':
        shift = 30;
        limit = 8589934591LL;
        break;
      case 'M':
      case 'm':
        shift = 20;
        limit = 8796093022207LL;
        break;
      case 'K':
      case 'k':
        shift = 10;
        limit = 9007199254740991LL;
        break;
      case 'B':
      case 'b':
        break;
      default:
        warning_message(run, "unsupported %s unit. Use G, M, K or B", name);
        return OPTION_BAD_USE;
    }
  }
  if (value > limit) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  *out = value << shift;
  return OPTION_OK;
}

void argument_blank(char *text) {
  if (text) {
    std::memset(text, ' ', std::strlen(text));
  }
}

OptionResult file_read_text(FILE *stream, char **out) {
  *out = nullptr;
  ToolBuffer buf;
  toolbuf_init(&buf, 0x10000000);
  char line[256];
  while (std::fgets(line, sizeof(line), stream)) {
    size_t len = std::strcspn(line, "\r\n");
    if (!toolbuf_append(&buf, line, len)) {
      return OPTION_NO_MEMORY;
    }
  }
  *out = toolbuf_take(&buf);
  return OPTION_OK;
}

OptionResult file_read_all(FILE *stream, char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (!stream) {
    return OPTION_OK;
  }
  ToolBuffer buf;
  toolbuf_init(&buf, 0x40000000);
  char block[4096];
  for (;;) {
    size_t n = std::fread(block, 1, sizeof(block), stream);
    if (n > 0 && !toolbuf_append(&buf, block, n)) {
      return OPTION_NO_MEMORY;
    }
    if (n < sizeof(block)) {
      if (std::ferror(stream)) {
        toolbuf_reset(&buf);
        return OPTION_READ_ERROR;
      }
      break;
    }
  }
  *out_len = buf.len;
  *out = toolbuf_take(&buf);
  return OPTION_OK;
}

OptionResult list_append_checked(StringList **list, const char *text) {
  StringList *grown = vorn_strlist_append(*list, text);
  if (!grown) {
    return OPTION_NO_MEMORY;
  }
  *list = grown;
  return OPTION_OK;
}

int32_t ftp_method_parse(RunOptions *run, const char *text) {
  if (vorn_strcase_equal(text, "singlecwd")) {
    return 3;
  }
  if (vorn_strcase_equal(text, "nocwd")) {
    return 2;
  }
  if (vorn_strcase_equal(text, "multicwd")) {
    return 1;
  }
  warning_message(run, "unrecognized ftp file method '%s', using default", text);
  return 1;
}

int32_t ftp_ccc_mode_parse(RunOptions *run, const char *text) {
  if (vorn_strcase_equal(text, "passive")) {
    return 1;
  }
  if (vorn_strcase_equal(text, "active")) {
    return 2;
  }
  warning_message(run, "unrecognized ftp CCC method '%s', using default", text);
  return 1;
}

int32_t delegation_parse(RunOptions *run, const char *text) {
  if (vorn_strcase_equal(text, "none")) {
    return 0;
  }
  if (vorn_strcase_equal(text, "policy")) {
    return 1;
  }
  if (vorn_strcase_equal(text, "always")) {
    return 2;
  }
  warning_message(run, "unrecognized delegation method '%s', using none", text);
  return 0;
}

OptionResult tls_max_parse(const char *text, int32_t *out) {
  static const struct {
    const char *name;
    int32_t value;
  } kVersions[] = {
      {"default", 0x10000}, {"1.0", 0x40000}, {"1.1", 0x50000},
      {"1.2", 0x60000},     {"1.3", 0x70000},
  };
  for (const auto &v : kVersions) {
    if (std::strcmp(text, v.name) == 0) {
      *out = v.value;
      return OPTION_OK;
    }
  }
  return OPTION_BAD_USE;
}

void http_version_set(RunOptions *run, SectionOptions *section, int32_t version) {
  if (section->http_version && section->http_version != version) {
    warning_message(run, "Overrides previous HTTP version option");
  }
  section->http_version = version;
}

const char *request_kind_text(int32_t kind) {
  static const char *const kTexts[] = {
      "",
      "GET (-G, --get)",
      "HEAD (-I, --head)",
      "multipart formpost (-F, --form)",
      "POST (-d, --data)",
      "PUT (-T, --upload-file)",
  };
  return kind >= 0 && kind <= 5 ? kTexts[kind] : "";
}

int request_kind_set(SectionOptions *section, int32_t kind, int32_t *kind_field) {
  if (*kind_field != TOOL_REQUEST_NONE && *kind_field != kind) {
    warning_message(section->run,
                    "You can only select one HTTP request method! You asked for both %s and %s.",
                    request_kind_text(kind), request_kind_text(*kind_field));
    return 1;
  }
  *kind_field = kind;
  return 0;
}

const char *option_result_text(int code) {
  switch (code) {
    case OPTION_AMBIGUOUS:
      return "is ambiguous";
    case OPTION_UNKNOWN:
      return "is unknown";
    case OPTION_REQUIRES_PARAMETER:
      return "requires parameter";
    case OPTION_BAD_USE:
      return "is badly used here";
    case OPTION_EXTRA_PARAMETER:
      return "had unsupported trailing garbage";
    case OPTION_BAD_NUMBER:
      return "expected a proper numerical parameter";
    case OPTION_NEGATIVE_NUMBER:
      return "expected a positive numerical parameter";
    case OPTION_NOT_BUILT_IN:
      return "the installed libvorn version doesn't support this";
    case OPTION_PROTOCOL_UNSUPPORTED:
      return "a specified protocol is unsupported by libvorn";
    case OPTION_NO_MEMORY:
      return "out of memory";
    case OPTION_NUMBER_TOO_LARGE:
      return "too large number";
    case OPTION_NO_PREFIX_NOT_BOOL:
      return "used '--no-' for option that isn't a boolean";
    case OPTION_HEADERS_WITH_CONTENT_DISPOSITION:
      return "showing headers and --remote-header-name cannot be combined";
    case OPTION_RESUME_WITH_CONTENT_DISPOSITION:
      return "--continue-at and --remote-header-name cannot be combined";
    case OPTION_READ_ERROR:
      return "error encountered when reading a file";
    case OPTION_EXPAND_ERROR:
      return "variable expansion failure";
    default:
      return "unknown error";
  }
}

namespace {

// The set a protocol list works on: pointers to the library's own names.
struct ProtoSet {
  const char *names[64];
  size_t count;

  bool has(const char *name) const {
    for (size_t i = 0; i < count; ++i) {
      if (names[i] == name) {
        return true;
      }
    }
    return false;
  }
  void add(const char *name) {
    if (!has(name) && count < sizeof(names) / sizeof(names[0])) {
      names[count++] = name;
    }
  }
  void remove(const char *name) {
    for (size_t i = 0; i < count; ++i) {
      if (names[i] == name) {
        names[i] = names[--count];  // the last member takes its place
        return;
      }
    }
  }
  void all() {
    count = 0;
    for (const char *const *p = library_protocols(); p && *p; ++p) {
      add(*p);
    }
  }
};

}  // namespace

OptionResult proto_list_parse(RunOptions *run, const char *const *start, size_t num_start,
                              char **result, const char *arg) {
  ProtoSet set{};
  for (size_t i = 0; i < num_start; ++i) {
    if (const char *known = protocol_lookup(start[i])) {
      set.add(known);
    }
  }
  char *copy = strdup(arg);
  if (!copy) {
    return OPTION_NO_MEMORY;
  }
  OptionResult r = OPTION_OK;
  char *save = nullptr;
  for (char *token = strtok_r(copy, ",", &save); token; token = strtok_r(nullptr, ",", &save)) {
    enum { ADD, REMOVE, ONLY } action = ADD;
    for (;; ++token) {
      if (*token == '+') {
        action = ADD;
      } else if (*token == '-') {
        action = REMOVE;
      } else if (*token == '=') {
        action = ONLY;
      } else {
        break;
      }
    }
    if (!char_is_alnum(*token)) {
      r = OPTION_BAD_USE;
      break;
    }
    if (vorn_strcase_equal(token, "all")) {
      if (action == REMOVE) {
        set.count = 0;
      } else {
        set.all();
      }
      continue;
    }
    const char *known = protocol_lookup(token);
    if (!known) {
      if (action == ONLY) {
        set.count = 0;
      }
      warning_message(run, "unrecognized protocol '%s'", token);
      continue;
    }
    if (action == ADD) {
      set.add(known);
    } else if (action == REMOVE) {
      set.remove(known);
    } else {
      set.count = 0;
      set.add(known);
    }
  }
  std::free(copy);
  if (r != OPTION_OK) {
    return r;
  }
  std::qsort(set.names, set.count, sizeof(set.names[0]), string_sort_compare);
  ToolBuffer buf;
  toolbuf_init(&buf, 704);
  if (!toolbuf_append(&buf, "", 0)) {
    return OPTION_NO_MEMORY;
  }
  for (size_t i = 0; i < set.count; ++i) {
    if (!toolbuf_printf(&buf, i + 1 < set.count ? "%s," : "%s", set.names[i])) {
      return OPTION_NO_MEMORY;
    }
  }
  std::free(*result);
  *result = toolbuf_take(&buf);
  return OPTION_OK;
}

OptionResult proto_check_known(const char *name) {
  if (!name) {
    return OPTION_REQUIRES_PARAMETER;
  }
  return protocol_lookup(name) ? OPTION_OK : OPTION_PROTOCOL_UNSUPPORTED;
}

bool cert_option_parse(const char *text, char **cert, char **password) {
  if (!*text) {
    std::free(*cert);
    *cert = nullptr;
    return true;
  }
  if (is_pkcs11_uri(text) || (!std::strchr(text, ':') && !std::strchr(text, '\\'))) {
    return text_field_set(cert, text);
  }
  size_t len = std::strlen(text);
  char *name = static_cast<char *>(std::malloc(len + 1));
  if (!name) {
    return false;
  }
  size_t n = 0;
  const char *p = text;
  const char *secret = nullptr;
  while (*p) {
    if (*p == '\\') {
      if (p[1] == ':' || p[1] == '\\') {
        name[n++] = p[1];
        p += 2;
      } else {
        name[n++] = *p++;  // kept with the character after it
        if (*p) {
          name[n++] = *p++;
        }
      }
      continue;
    }
    if (*p == ':') {
      secret = p + 1;
      break;
    }
    name[n++] = *p++;
  }
  name[n] = '\0';
  if (secret && *secret) {
    char *copy = strdup(secret);
    if (!copy) {
      std::free(name);
      return false;
    }
    std::free(*password);
    *password = copy;
  }
  std::free(*cert);
  *cert = name;
  return true;
}

OptionResult data_urlencode_piece(RunOptions *run, const char *arg, char **out,
                                  size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  const char *sep = std::strchr(arg, '=');
  if (!sep) {
    sep = std::strchr(arg, '@');
  }
  const char *name = nullptr;
  size_t name_len = 0;
  const char *content = arg;
  if (sep) {
    name = arg;
    name_len = static_cast<size_t>(sep - arg);
    content = sep + 1;
  }
  char *file_data = nullptr;
  size_t content_len = std::strlen(content);
  if (sep && *sep == '@') {
    FILE *file = nullptr;
    bool opened = false;
    if (std::strcmp(content, "-") == 0) {
      set_binary_mode(stdin);
      file = stdin;
    } else {
      file = std::fopen(content, "rb");
      opened = true;
    }
    if (!file) {
      error_message(run, "Failed to open %s", content);
      return OPTION_READ_ERROR;
    }
    OptionResult r = file_read_all(file, &file_data, &content_len);
    if (opened) {
      std::fclose(file);
    }
    if (r != OPTION_OK) {
      return r;
    }
    content = file_data ? file_data : "";
  }
  ToolBuffer buf;
  toolbuf_init(&buf, SIZE_MAX);
  bool ok = toolbuf_append(&buf, "", 0);
  if (ok && name_len) {
    ok = toolbuf_append(&buf, name, name_len) && toolbuf_append(&buf, "=", 1);
  }
  if (ok && content_len) {
    // The library's escaping takes an int length; pieces beyond that are
    // refused rather than cut.
    char *encoded = content_len <= INT32_MAX
                        ? vorn_escape_text(content, static_cast<int>(content_len))
                        : nullptr;
    ok = encoded != nullptr;
    for (const char *p = encoded; ok && *p; ++p) {
      if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
        ok = toolbuf_append(&buf, "+", 1);
        p += 2;
      } else {
        ok = toolbuf_append(&buf, p, 1);
      }
    }
    vorn_free(encoded);
  }
  std::free(file_data);
  if (!ok) {
    toolbuf_reset(&buf);
    return OPTION_NO_MEMORY;
  }
  *out_len = buf.len;
  *out = toolbuf_take(&buf);
  return OPTION_OK;
}

bool header_list_has(const StringList *list, const char *name) {
  size_t len = std::strlen(name);
  for (; list; list = list->next) {
    if (vorn_strcase_equal_n(list->data, name, len) &&
        (list->data[len] == ':' || list->data[len] == ';')) {
      return true;
    }
  }
  return false;
}

int section_finish_args(SectionOptions *section, size_t index) {
  if (section->json_data) {
    if (!header_list_has(section->headers, "Content-Type") &&
        list_append_checked(&section->headers, "Content-Type: application/json") != OPTION_OK) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (!header_list_has(section->headers, "Accept") &&
        list_append_checked(&section->headers, "Accept: application/json") != OPTION_OK) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  bool is_last = section->next == nullptr;
  if (section->userpwd && !section->oauth_bearer) {
    int r = password_prompt("host", index, is_last, &section->userpwd);
    if (r != 0) {
      return r;
    }
  }
  if (section->proxy_userpwd) {
    int r = password_prompt("proxy", index, is_last, &section->proxy_userpwd);
    if (r != 0) {
      return r;
    }
  }
  if (!section->user_agent) {
    section->user_agent = strdup(kDefaultUserAgent);
    if (!section->user_agent) {
      error_message(section->run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
  }
  return 0;
}
