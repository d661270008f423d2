// option_handlers.cpp: what each option does to the settings once it has
// been found and its argument taken. Nothing here talks to the library: the
// stored settings become library options when a transfer is set up.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool/cmdline.h"
#include "tool/config.h"
#include "tool/help.h"
#include "tool/forms.h"
#include "tool/messages.h"
#include "tool/params.h"
#include "tool/variables.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

OptionResult store_text(char **field, const char *text) {
  return text_field_set(field, text) ? OPTION_OK : OPTION_NO_MEMORY;
}

// Every rule below that names a feature: turning the option on without it
// is refused; turning it off is always allowed.
bool lacks(bool on, bool feature) { return on && !feature; }

// The UrlEntry list is filled through three cursors, so the n-th URL, the
// n-th output option and the n-th upload option meet in the same entry
// whatever order they come in.
enum class UrlSlot { Url, Output, RemoteName, Upload };

OptionResult url_slot_fill(SectionOptions *section, UrlSlot slot, const char *arg, bool on,
                           RunOptions *run) {
  UrlEntry **cursor;
  uint32_t flag;
  switch (slot) {
    case UrlSlot::Url:
      cursor = &section->url_get;
      flag = URL_FLAG_URL_SET;
      break;
    case UrlSlot::Upload:
      cursor = &section->url_upload;
      flag = URL_FLAG_UPLOAD_SET;
      break;
    default:
      cursor = &section->url_out;
      flag = URL_FLAG_OUTFILE_SET;
      break;
  }
  if (!*cursor) {
    *cursor = section->url_list;
  }
  while (*cursor && ((*cursor)->flags & flag)) {
    *cursor = (*cursor)->next;
  }
  UrlEntry *entry = *cursor;
  if (!entry) {
    if (slot == UrlSlot::RemoteName && !on && section->default_url_flags == 0) {
      return OPTION_OK;
    }
    entry = url_entry_new(section);
    if (!entry) {
      return OPTION_NO_MEMORY;
    }
    *cursor = entry;
  }
  switch (slot) {
    case UrlSlot::Url:
      if (!text_field_set(&entry->url, arg)) {
        return OPTION_NO_MEMORY;
      }
      entry->flags |= URL_FLAG_URL_SET;
      return OPTION_OK;
    case UrlSlot::Output:
      if (arg[0] == '\0') {
        warning_message(run, "output file name has no length");
        return OPTION_BAD_USE;
      }
      if (!text_field_set(&entry->outfile, arg)) {
        return OPTION_NO_MEMORY;
      }
      entry->flags &= ~URL_FLAG_REMOTE_NAME;
      entry->flags |= URL_FLAG_OUTFILE_SET;
      return OPTION_OK;
    case UrlSlot::RemoteName:
      text_field_set(&entry->outfile, nullptr);
      if (on) {
        entry->flags |= URL_FLAG_REMOTE_NAME;
      } else {
        entry->flags &= ~URL_FLAG_REMOTE_NAME;
      }
      entry->flags |= URL_FLAG_OUTFILE_SET;
      return OPTION_OK;
    case UrlSlot::Upload:
      entry->flags |= URL_FLAG_UPLOAD_SET;
      if (arg[0] == '\0') {
        entry->flags |= URL_FLAG_NO_UPLOAD;
        return OPTION_OK;
      }
      return text_field_set(&entry->infile, arg) ? OPTION_OK : OPTION_NO_MEMORY;
  }
  return OPTION_OK;
}

// Joins a piece onto a body collected from several options: "old&piece"
// ('&' left out when `separator` is 0). Pieces may hold NUL bytes.
OptionResult body_append(char **body, int64_t *size, const char *piece, size_t piece_len,
                         char separator) {
  if (!*body) {
    char *copy = static_cast<char *>(std::malloc(piece_len + 1));
    if (!copy) {
      return OPTION_NO_MEMORY;
    }
    std::memcpy(copy, piece, piece_len);
    copy[piece_len] = '\0';
    *body = copy;
    *size = static_cast<int64_t>(piece_len);
    return OPTION_OK;
  }
  size_t old_len = static_cast<size_t>(*size);
  size_t sep_len = separator ? 1 : 0;
  char *joined = static_cast<char *>(std::malloc(old_len + sep_len + piece_len + 1));
  if (!joined) {
    return OPTION_NO_MEMORY;
  }
  std::memcpy(joined, *body, old_len);
  if (sep_len) {
    joined[old_len] = separator;
  }
  std::memcpy(joined + old_len + sep_len, piece, piece_len);
  joined[old_len + sep_len + piece_len] = '\0';
  std::free(*body);
  *body = joined;
  *size = static_cast<int64_t>(old_len + sep_len + piece_len);
  return OPTION_OK;
}

// Opens "@file" arguments: "-" is standard input. *opened tells the caller
// to close the stream.
FILE *open_at_file(const char *name, const char *mode, bool *opened) {
  if (std::strcmp(name, "-") == 0) {
    *opened = false;
    return stdin;
  }
  *opened = true;
  return std::fopen(name, mode);
}

enum class DataKind { Text, Binary, Raw, Json, UrlEncode };

OptionResult data_option(RunOptions *run, SectionOptions *section, DataKind kind,
                         const char *arg) {
  char *piece = nullptr;
  size_t piece_len = 0;
  OptionResult r = OPTION_OK;
  if (kind == DataKind::UrlEncode) {
    r = data_urlencode_piece(run, arg, &piece, &piece_len);
  } else if (kind != DataKind::Raw && arg[0] == '@') {
    const char *name = arg + 1;
    bool opened = false;
    if (kind == DataKind::Binary && std::strcmp(name, "-") == 0) {
      set_binary_mode(stdin);
    }
    FILE *file = open_at_file(name, kind == DataKind::Text ? "r" : "rb", &opened);
    if (!file) {
      error_message(run, "Failed to open %s", name);
      return OPTION_READ_ERROR;
    }
    if (kind == DataKind::Text) {
      r = file_read_text(file, &piece);
      piece_len = piece ? std::strlen(piece) : 0;
    } else {
      r = file_read_all(file, &piece, &piece_len);
    }
    if (opened) {
      std::fclose(file);
    }
  } else {
    piece = strdup(arg);
    if (!piece) {
      return OPTION_NO_MEMORY;
    }
    piece_len = std::strlen(piece);
  }
  if (r != OPTION_OK) {
    std::free(piece);
    return r;
  }
  if (kind == DataKind::Json) {
    section->json_data = true;
  }
  r = body_append(&section->post_fields, &section->post_field_size, piece ? piece : "",
                  piece_len, kind == DataKind::Json ? '\0' : '&');
  std::free(piece);
  return r;
}

OptionResult url_query_option(RunOptions *run, SectionOptions *section, const char *arg) {
  char *piece = nullptr;
  size_t piece_len = 0;
  if (arg[0] == '+') {
    piece = strdup(arg + 1);
    if (!piece) {
      return OPTION_NO_MEMORY;
    }
    piece_len = std::strlen(piece);
  } else {
    OptionResult r = data_urlencode_piece(run, arg, &piece, &piece_len);
    if (r != OPTION_OK) {
      return r;
    }
  }
  int64_t size = section->query ? static_cast<int64_t>(std::strlen(section->query)) : 0;
  OptionResult r = body_append(&section->query, &size, piece ? piece : "", piece_len, '&');
  std::free(piece);
  return r;
}

OptionResult header_option(RunOptions *run, StringList **list, const char *arg) {
  if (arg[0] != '@') {
    return list_append_checked(list, arg);
  }
  bool opened = false;
  FILE *file = open_at_file(arg + 1, "r", &opened);
  if (!file) {
    error_message(run, "Failed to open %s", arg + 1);
    return OPTION_READ_ERROR;
  }
  char *all = nullptr;
  size_t all_len = 0;
  OptionResult r = file_read_all(file, &all, &all_len);
  if (opened) {
    std::fclose(file);
  }
  if (r != OPTION_OK || !all) {
    std::free(all);
    return r;
  }
  // Split at CR and LF; every non-empty line becomes one header.
  char *line = all;
  for (size_t i = 0; i <= all_len && r == OPTION_OK; ++i) {
    if (i == all_len || all[i] == '\r' || all[i] == '\n') {
      all[i] = '\0';
      if (*line) {
        r = list_append_checked(list, line);
      }
      line = all + i + 1;
    }
  }
  std::free(all);
  return r;
}

OptionResult write_out_option(RunOptions *run, SectionOptions *section, const char *arg) {
  if (arg[0] != '@') {
    return store_text(&section->write_out, arg);
  }
  const char *name = arg + 1;
  bool opened = false;
  FILE *file = open_at_file(name, "r", &opened);
  const char *shown = opened ? name : "<stdin>";
  if (!file) {
    error_message(run, "Failed to open %s", shown);
    return OPTION_READ_ERROR;
  }
  char *text = nullptr;
  OptionResult r = file_read_text(file, &text);
  if (opened) {
    std::fclose(file);
  }
  if (r != OPTION_OK) {
    return r;
  }
  std::free(section->write_out);
  section->write_out = text;
  if (!text || !*text) {
    warning_message(run, "Failed to read %s", shown);
  }
  return OPTION_OK;
}

OptionResult cookie_option(SectionOptions *section, const char *arg) {
  if (arg[0] == '@') {
    return list_append_checked(&section->cookie_files, arg + 1);
  }
  if (std::strchr(arg, '=')) {
    return list_append_checked(&section->cookies, arg);
  }
  return list_append_checked(&section->cookie_files, arg);
}

OptionResult referer_option(SectionOptions *section, const char *arg) {
  const char *automatic = std::strstr(arg, ";auto");
  section->auto_referer = automatic != nullptr;
  size_t len = automatic ? static_cast<size_t>(automatic - arg) : std::strlen(arg);
  std::free(section->referer);
  section->referer = nullptr;
  if (len == 0) {
    return OPTION_OK;
  }
  section->referer = strndup(arg, len);
  return section->referer ? OPTION_OK : OPTION_NO_MEMORY;
}

OptionResult continue_at_option(SectionOptions *section, const char *arg) {
  if (std::strcmp(arg, "-") == 0) {
    section->resume_from_current = true;
    section->resume_from = 0;
    section->use_resume = true;
    return OPTION_OK;
  }
  int64_t offset = 0;
  OptionResult r = offset_parse_nonneg(arg, &offset);
  if (r != OPTION_OK) {
    return r;
  }
  section->resume_from = offset;
  section->resume_from_current = false;
  section->use_resume = true;
  return OPTION_OK;
}

OptionResult range_option(RunOptions *run, SectionOptions *section, const char *arg) {
  if (char_is_digit(arg[0]) && !std::strchr(arg, '-')) {
    const char *end = nullptr;
    int64_t start = 0;
    if (tool_offset_parse(arg, &end, 10, &start) != TOOL_OFFSET_OK || *end != '\0') {
      warning_message(run, "unsupported range point");
      return OPTION_BAD_USE;
    }
    warning_message(run,
                    "A specified range MUST include at least one dash (-). Appending one for you");
    char *text = vorn_aprintf("%lld-", static_cast<long long>(start));
    if (!text) {
      return OPTION_NO_MEMORY;
    }
    OptionResult r = store_text(&section->range, text);
    vorn_free(text);
    return r;
  }
  for (const char *p = arg; *p; ++p) {
    if (!char_is_digit(*p) && *p != '-' && *p != ',') {
      warning_message(run,
                      "Invalid character is found in given range. A specified range MUST "
                      "have only digits in 'start'-'stop'. The server's response to this "
                      "request is uncertain.");
      break;
    }
  }
  return store_text(&section->range, arg);
}

OptionResult time_cond_option(RunOptions *run, SectionOptions *section, const char *arg) {
  switch (arg[0]) {
    case '-':
      section->time_cond = VORN_TIMECOND_IFUNMODSINCE;
      ++arg;
      break;
    case '=':
      section->time_cond = VORN_TIMECOND_LASTMOD;
      ++arg;
      break;
    case '+':
      section->time_cond = VORN_TIMECOND_IFMODSINCE;
      ++arg;
      break;
    default:
      section->time_cond = VORN_TIMECOND_IFMODSINCE;
      break;
  }
  time_t now = std::time(nullptr);
  time_t when = vorn_getdate(arg, &now);
  if (when == static_cast<time_t>(-1)) {
    struct stat st;
    if (stat(arg, &st) == 0) {
      when = st.st_mtime;
    } else {
      section->time_cond = VORN_TIMECOND_NONE;
      warning_message(run,
                      "Illegal date format for -z, --time-cond (and not a file name). "
                      "Disabling time condition. See vorn_getdate(3) for valid date syntax.");
    }
  }
  section->time_cond_value = static_cast<int64_t>(when);
  return OPTION_OK;
}

OptionResult local_port_option(SectionOptions *section, const char *arg) {
  char *end = nullptr;
  errno = 0;
  long first = std::strtol(arg, &end, 10);
  if (end == arg || errno != 0 || first < 0 || first >= 65536) {
    return OPTION_BAD_USE;
  }
  const char *p = end;
  while (char_is_blank(*p)) {
    ++p;
  }
  if (*p != '-') {
    // Anything after the first number that does not start a range is ignored.
    section->local_port = static_cast<int32_t>(first);
    section->local_port_range = 1;
    return OPTION_OK;
  }
  ++p;
  while (char_is_blank(*p)) {
    ++p;
  }
  char second_text[7] = {0};
  size_t n = 0;
  while (n < 6 && p[n] && p[n] != ' ' && p[n] != '\t') {
    second_text[n] = p[n];
    ++n;
  }
  int32_t second = 0;
  if (n == 0 || number_parse_nonneg(second_text, &second) != OPTION_OK || second >= 65536 ||
      second - first + 1 < 1) {
    return OPTION_BAD_USE;
  }
  section->local_port = static_cast<int32_t>(first);
  section->local_port_range = static_cast<int32_t>(second - first + 1);
  return OPTION_OK;
}

OptionResult rate_option(RunOptions *run, const char *arg) {
  const char *slash = std::strchr(arg, '/');
  size_t count_len = slash ? static_cast<size_t>(slash - arg) : std::strlen(arg);
  if (count_len > 25) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  char count_text[26];
  std::memcpy(count_text, arg, count_len);
  count_text[count_len] = '\0';
  int32_t count = 0;
  OptionResult r = number_parse(count_text, &count);
  if (r != OPTION_OK) {
    return r;
  }
  if (count < 1) {
    return OPTION_BAD_USE;
  }
  int32_t unit_ms = 3600000;
  if (slash) {
    switch (slash[1]) {
      case 's':
        unit_ms = 1000;
        break;
      case 'm':
        unit_ms = 60000;
        break;
      case 'h':
        unit_ms = 3600000;
        break;
      case 'd':
        unit_ms = 86400000;
        break;
      default:
        error_message(run, "unsupported --rate unit");
        return OPTION_BAD_USE;
    }
  }
  if (count > unit_ms) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  run->ms_per_transfer = unit_ms / count;
  return OPTION_OK;
}

OptionResult trace_config_option(RunOptions *run, const char *arg) {
  char *copy = strdup(arg);
  if (!copy) {
    return OPTION_NO_MEMORY;
  }
  OptionResult r = OPTION_OK;
  char *save = nullptr;
  for (char *word = strtok_r(copy, ", \t", &save); word; word = strtok_r(nullptr, ", \t", &save)) {
    const char *name = word;
    bool on = true;
    if (*name == '+' || *name == '-') {
      on = *name == '+';
      ++name;
    }
    if (vorn_strcase_equal(name, "ids")) {
      run->trace_ids = on;
      continue;
    }
    if (vorn_strcase_equal(name, "time")) {
      run->trace_time = on;
      continue;
    }
    if (vorn_strcase_equal(name, "all")) {
      run->trace_ids = on;
      run->trace_time = on;
    }
    // The library keeps no trace areas, but it is told all the same.
    if (vorn_global_trace(word) != VORNE_OK) {
      r = OPTION_NO_MEMORY;
      break;
    }
  }
  std::free(copy);
  return r;
}

OptionResult trace_option(RunOptions *run, const char *file, int32_t kind) {
  if (!text_field_set(&run->trace_file, file)) {
    return OPTION_NO_MEMORY;
  }
  if (kind == TRACE_BINARY &&
      (run->trace_kind == TRACE_ASCII || run->trace_kind == TRACE_PLAIN)) {
    warning_message(run, "--trace overrides an earlier trace/verbose option");
  } else if (kind == TRACE_ASCII &&
             (run->trace_kind == TRACE_BINARY || run->trace_kind == TRACE_PLAIN)) {
    warning_message(run, "--trace-ascii overrides an earlier trace/verbose option");
  }
  run->trace_kind = kind;
  return OPTION_OK;
}

OptionResult http_version_option(RunOptions *run, SectionOptions *section, int32_t version,
                                 bool feature) {
  if (!feature) {
    return OPTION_NOT_BUILT_IN;
  }
  http_version_set(run, section, version);
  return OPTION_OK;
}

OptionResult auth_bit(SectionOptions *section, uint32_t bit, bool on, bool feature) {
  if (lacks(on, feature)) {
    return OPTION_NOT_BUILT_IN;
  }
  if (on) {
    section->auth_types |= bit;
  } else {
    section->auth_types &= ~bit;
  }
  return OPTION_OK;
}

OptionResult set_proxy(SectionOptions *section, const char *arg, int32_t type) {
  if (!text_field_set(&section->proxy, arg)) {
    return OPTION_NO_MEMORY;
  }
  section->proxy_type = type;
  return OPTION_OK;
}

OptionResult number_into(OptionResult r, const int32_t *value, int32_t *field) {
  if (r == OPTION_OK) {
    *field = *value;
  }
  return r;
}

OptionResult fail_check(RunOptions *run, SectionOptions *section) {
  if (section->fail_on_error && section->fail_with_body) {
    error_message(run, "You must select either --fail or --fail-with-body, not both.");
    return OPTION_BAD_USE;
  }
  return OPTION_OK;
}

bool is_credential(int code) {
  switch (code) {
    case kOptUser:
    case kOptProxyUser:
    case kOptOauth2Bearer:
    case kOptCert:
    case kOptProxyCert:
    case kOptPass:
    case kOptProxyPass:
    case kOptTlsuser:
    case kOptTlspassword:
    case kOptProxyTlsuser:
    case kOptProxyTlspassword:
      return true;
    default:
      return false;
  }
}

const char *const kRedirectProtocols[] = {"http", "https", "ftp", "ftps"};

// The options proper. `a` is the argument (NULL for switches). Every
// constant of the table must have its case: a missing one does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch-enum"
OptionResult handle(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *a = c.arg;
  const bool on = c.on;
  int32_t n = 0;
  switch (static_cast<OptionCode>(c.code)) {
    // ---- rows with '*' codes ----
    case kOptUrl:
      return url_slot_fill(s, UrlSlot::Url, a, true, run);
    case kOptDnsIpv4Addr:
    case kOptDnsIpv6Addr:
    case kOptDnsInterface:
    case kOptDnsServers:
      // These need an asynchronous resolver, which this library does not have.
      return OPTION_NOT_BUILT_IN;
    case kOptRandomFile:
    case kOptEgdFile:
      return OPTION_OK;
    case kOptOauth2Bearer:
      if (!text_field_set(&s->oauth_bearer, a)) {
        return OPTION_NO_MEMORY;
      }
      s->auth_types |= TOOL_AUTH_BEARER;
      return OPTION_OK;
    case kOptConnectTimeout:
      return number_into(seconds_parse_ms(a, &n), &n, &s->connect_timeout_ms);
    case kOptDohUrl:
      return store_text(&s->doh_url, *a ? a : nullptr);
    case kOptCiphers:
      return store_text(&s->cipher_list, a);
    case kOptDisableEpsv:
      s->disable_epsv = on;
      return OPTION_OK;
    case kOptDisallowUsernameInUrl:
      s->disallow_username_in_url = on;
      return OPTION_OK;
    case kOptEpsv:
      s->disable_epsv = !on;
      return OPTION_OK;
    case kOptTrace:
      return trace_option(run, a, TRACE_BINARY);
    case kOptNoNpn:
      warning_message(run, "--npn is no longer supported");
      return OPTION_OK;
    case kOptTraceAscii:
      return trace_option(run, a, TRACE_ASCII);
    case kOptNoAlpn:
      s->no_alpn = !on;
      return OPTION_OK;
    case kOptLimitRate: {
      int64_t rate = 0;
      OptionResult r = size_with_unit_parse(run, a, "rate", &rate);
      if (r == OPTION_OK) {
        s->send_per_second = rate;
        s->recv_per_second = rate;
      }
      return r;
    }
    case kOptRate:
      return rate_option(run, a);
    case kOptCompressed:
      if (lacks(on, g_features.libz || g_features.brotli || g_features.zstd)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->compressed = on;
      return OPTION_OK;
    case kOptTrEncoding:
      s->tr_encoding = on;
      return OPTION_OK;
    case kOptDigest:
      return auth_bit(s, TOOL_AUTH_DIGEST, on, true);
    case kOptNegotiate:
      return auth_bit(s, TOOL_AUTH_NEGOTIATE, on, g_features.spnego);
    case kOptNtlm:
      return auth_bit(s, TOOL_AUTH_NTLM, on, g_features.ntlm);
    case kOptNtlmWb:
      return auth_bit(s, TOOL_AUTH_NTLM_WB, on, g_features.ntlm_wb);
    case kOptBasic:
      return auth_bit(s, TOOL_AUTH_BASIC, on, true);
    case kOptAnyauth:
      if (on) {
        s->auth_types = TOOL_AUTH_ANY;
      }
      return OPTION_OK;
    case kOptWdebug:
      // The network stack here has no debug mode to switch on.
      return OPTION_OK;
    case kOptFtpCreateDirs:
      s->ftp_create_dirs = on;
      return OPTION_OK;
    case kOptCreateDirs:
      s->create_dirs = on;
      return OPTION_OK;
    case kOptCreateFileMode:
      return number_into(number_parse_octal_max(a, 0777, &n), &n, &s->create_file_mode);
    case kOptMaxRedirs: {
      OptionResult r = number_parse(a, &n);
      if (r == OPTION_OK && n < -1) {
        return OPTION_BAD_NUMBER;
      }
      return number_into(r, &n, &s->max_redirs);
    }
    case kOptIpfsGateway:
      return store_text(&s->ipfs_gateway, a);
    case kOptProxyNtlm:
      if (lacks(on, g_features.ntlm)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->proxy_ntlm = on;
      return OPTION_OK;
    case kOptCrlf:
      s->crlf = on;
      return OPTION_OK;
    case kOptStderr:
      message_stream_set(run, a);
      return OPTION_OK;
    case kOptAwsSigv4:
      s->auth_types |= TOOL_AUTH_AWS_SIGV4;
      return store_text(&s->aws_sigv4, a);
    case kOptInterface:
      return store_text(&s->interface, a);
    case kOptKrb:
      if (!g_features.spnego) {
        return OPTION_NOT_BUILT_IN;
      }
      return store_text(&s->krb_level, a);
    case kOptHaproxyProtocol:
      s->haproxy_protocol = on;
      return OPTION_OK;
    case kOptHaproxyClientip:
      return store_text(&s->haproxy_clientip, a);
    case kOptMaxFilesize: {
      int64_t size = 0;
      OptionResult r = size_with_unit_parse(run, a, "max-filesize", &size);
      if (r == OPTION_OK) {
        s->max_filesize = size;
      }
      return r;
    }
    case kOptDisableEprt:
      s->disable_eprt = on;
      return OPTION_OK;
    case kOptEprt:
      s->disable_eprt = !on;
      return OPTION_OK;
    case kOptXattr:
      s->xattr = on;
      return OPTION_OK;

    // ---- rows with '$' codes ----
    case kOptSsl:
      if (lacks(on, g_features.ssl)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->ftp_ssl = on;
      if (on) {
        warning_message(run, "--ssl is an insecure option, consider --ssl-reqd instead");
      }
      return OPTION_OK;
    case kOptFtpPasv:
      return store_text(&s->ftp_port, nullptr);
    case kOptSocks5:
      return set_proxy(s, a, VORNPROXY_SOCKS5);
    case kOptTcpNodelay:
      s->tcp_nodelay = on;
      return OPTION_OK;
    case kOptProxyDigest:
      s->proxy_digest = on;
      return OPTION_OK;
    case kOptProxyBasic:
      s->proxy_basic = on;
      return OPTION_OK;
    case kOptRetry:
      return number_into(number_parse_nonneg(a, &n), &n, &s->retries);
    case kOptRetryConnrefused:
      s->retry_connrefused = on;
      return OPTION_OK;
    case kOptRetryDelay:
      return number_into(number_parse_nonneg_max(a, 2147483, &n), &n, &s->retry_delay_s);
    case kOptRetryMaxTime:
      return number_into(number_parse_nonneg_max(a, 2147483, &n), &n, &s->retry_max_time_s);
    case kOptProxyNegotiate:
      if (lacks(on, g_features.spnego)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->proxy_negotiate = on;
      return OPTION_OK;
    case kOptFormEscape:
      s->mime_options = on ? (s->mime_options | 1u) : (s->mime_options & ~1u);
      return OPTION_OK;
    case kOptFtpAccount:
      return store_text(&s->ftp_account, a);
    case kOptProxyAnyauth:
      s->proxy_anyauth = on;
      return OPTION_OK;
    case kOptTraceTime:
      run->trace_time = on;
      return OPTION_OK;
    case kOptIgnoreContentLength:
      s->ignore_content_length = on;
      return OPTION_OK;
    case kOptFtpSkipPasvIp:
      s->ftp_skip_ip = on;
      return OPTION_OK;
    case kOptFtpMethod:
      s->ftp_file_method = ftp_method_parse(run, a);
      return OPTION_OK;
    case kOptLocalPort:
      return local_port_option(s, a);
    case kOptSocks4:
      return set_proxy(s, a, VORNPROXY_SOCKS4);
    case kOptSocks4a:
      return set_proxy(s, a, VORNPROXY_SOCKS4A);
    case kOptFtpAlternativeToUser:
      return store_text(&s->ftp_alternative_to_user, a);
    case kOptSslReqd:
      if (lacks(on, g_features.ssl)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->ftp_ssl_reqd = on;
      return OPTION_OK;
    case kOptNoSessionid:
      s->no_session_id = !on;
      return OPTION_OK;
    case kOptFtpSslControl:
      if (lacks(on, g_features.ssl)) {
        return OPTION_NOT_BUILT_IN;
      }
      s->ftp_ssl_control = on;
      return OPTION_OK;
    case kOptFtpSslCcc:
      s->ftp_ssl_ccc = on;
      if (s->ftp_ssl_ccc_mode == 0) {
        s->ftp_ssl_ccc_mode = 1;
      }
      return OPTION_OK;
    case kOptFtpSslCccMode:
      s->ftp_ssl_ccc = true;
      s->ftp_ssl_ccc_mode = ftp_ccc_mode_parse(run, a);
      return OPTION_OK;
    case kOptLibvorn:
      warning_message(run, "--libvorn option was disabled at build-time");
      return OPTION_UNKNOWN;
    case kOptRaw:
      s->raw = on;
      return OPTION_OK;
    case kOptPost301:
      s->post301 = on;
      return OPTION_OK;
    case kOptNoKeepalive:
      s->no_keepalive = !on;
      return OPTION_OK;
    case kOptSocks5Hostname:
      return set_proxy(s, a, VORNPROXY_SOCKS5_HOSTNAME);
    case kOptKeepaliveTime:
      return number_into(number_parse_nonneg(a, &n), &n, &s->keepalive_time);
    case kOptPost302:
      s->post302 = on;
      return OPTION_OK;
    case kOptNoproxy:
      return store_text(&s->no_proxy, a);
    case kOptSocks5GssapiNec:
      s->socks5_gssapi_nec = on;
      return OPTION_OK;
    case kOptProxy1_0:
      return set_proxy(s, a, VORNPROXY_HTTP_1_0);
    case kOptTftpBlksize:
      return number_into(number_parse_nonneg(a, &n), &n, &s->tftp_blksize);
    case kOptMailFrom:
      return store_text(&s->mail_from, a);
    case kOptMailRcpt:
      return list_append_checked(&s->mail_rcpt, a);
    case kOptFtpPret:
      s->ftp_pret = on;
      return OPTION_OK;
    case kOptProto:
      s->proto_present = true;
      return proto_list_parse(run, library_protocols(), library_protocol_count(),
                              &s->proto_list, a);
    case kOptProtoRedir:
      s->proto_redir_present = true;
      if (proto_list_parse(run, kRedirectProtocols, 4, &s->proto_redir_list, a) != OPTION_OK) {
        return OPTION_BAD_USE;
      }
      return OPTION_OK;
    case kOptResolve:
      return list_append_checked(&s->resolve, a);
    case kOptDelegation:
      s->gssapi_delegation = delegation_parse(run, a);
      return OPTION_OK;
    case kOptMailAuth:
      return store_text(&s->mail_auth, a);
    case kOptPost303:
      s->post303 = on;
      return OPTION_OK;
    case kOptMetalink:
      error_message(run, "--metalink is disabled");
      return OPTION_BAD_USE;
    case kOptSaslAuthzid:
      return store_text(&s->sasl_authzid, a);
    case kOptSaslIr:
      s->sasl_ir = on;
      return OPTION_OK;
    case kOptTestEvent:
      warning_message(run, "--test-event is ignored unless a debug build");
      return OPTION_OK;
    case kOptUnixSocket:
      s->abstract_unix_socket = false;
      return store_text(&s->unix_socket_path, a);
    case kOptPathAsIs:
      s->path_as_is = on;
      return OPTION_OK;
    case kOptSocks5GssapiService:
      return store_text(&s->proxy_service_name, a);
    case kOptServiceName:
      return store_text(&s->service_name, a);
    case kOptProtoDefault: {
      OptionResult r = store_text(&s->proto_default, a);
      return r != OPTION_OK ? r : proto_check_known(a);
    }
    case kOptExpect100Timeout:
      return number_into(seconds_parse_ms(a, &n), &n, &s->expect100_timeout_ms);
    case kOptTftpNoOptions:
      s->tftp_no_options = on;
      return OPTION_OK;
    case kOptConnectTo:
      return list_append_checked(&s->connect_to, a);
    case kOptAbstractUnixSocket:
      s->abstract_unix_socket = true;
      return store_text(&s->unix_socket_path, a);
    case kOptTlsMax:
      return number_into(tls_max_parse(a, &n), &n, &s->ssl_version_max);
    case kOptSuppressConnectHeaders:
      s->suppress_connect_headers = on;
      return OPTION_OK;
    case kOptCompressedSsh:
      s->ssh_compression = on;
      return OPTION_OK;
    case kOptHappyEyeballsTimeoutMs:
      return number_into(number_parse_nonneg(a, &n), &n, &s->happy_eyeballs_timeout_ms);
    case kOptRetryAllErrors:
      s->retry_all_errors = on;
      return OPTION_OK;
    case kOptTraceIds:
      run->trace_ids = on;
      return OPTION_OK;
    case kOptTraceConfig:
      return trace_config_option(run, a);

    // ---- HTTP and TLS versions ----
    case kOptHttp1_0:
      return http_version_option(run, s, VORN_HTTP_VERSION_1_0, true);
    case kOptHttp1_1:
      return http_version_option(run, s, VORN_HTTP_VERSION_1_1, true);
    case kOptHttp2:
      return http_version_option(run, s, VORN_HTTP_VERSION_2_0, g_features.http2);
    case kOptHttp2PriorKnowledge:
      return http_version_option(run, s, VORN_HTTP_VERSION_2_PRIOR_KNOWLEDGE, g_features.http2);
    case kOptHttp3:
      return http_version_option(run, s, VORN_HTTP_VERSION_3, g_features.http3);
    case kOptHttp3Only:
      return http_version_option(run, s, VORN_HTTP_VERSION_3ONLY, g_features.http3);
    case kOptHttp0_9:
      s->http09_allowed = on;
      return OPTION_OK;
    case kOptProxyHttp2:
      if (lacks(on, g_features.https_proxy && g_features.http2)) {
        return OPTION_NOT_BUILT_IN;
      }
      if (on) {
        s->proxy_type = VORNPROXY_HTTPS2;
      }
      return OPTION_OK;
    case kOptTlsv1:
      s->ssl_version = VORN_SSLVERSION_TLSV1;
      return OPTION_OK;
    case kOptTlsv1_0:
      s->ssl_version = VORN_SSLVERSION_TLSV1_0;
      return OPTION_OK;
    case kOptTlsv1_1:
      s->ssl_version = VORN_SSLVERSION_TLSV1_1;
      return OPTION_OK;
    case kOptTlsv1_2:
      s->ssl_version = VORN_SSLVERSION_TLSV1_2;
      return OPTION_OK;
    case kOptTlsv1_3:
      s->ssl_version = VORN_SSLVERSION_TLSV1_3;
      return OPTION_OK;
    case kOptTls13Ciphers:
      return store_text(&s->cipher13_list, a);
    case kOptProxyTls13Ciphers:
      return store_text(&s->proxy_cipher13_list, a);
    case kOptSslv2:
      warning_message(run, "Ignores instruction to use SSLv2");
      return OPTION_OK;
    case kOptSslv3:
      warning_message(run, "Ignores instruction to use SSLv3");
      return OPTION_OK;
    case kOptIpv4:
      s->ip_version = VORN_IPRESOLVE_V4;
      return OPTION_OK;
    case kOptIpv6:
      s->ip_version = VORN_IPRESOLVE_V6;
      return OPTION_OK;

    // ---- single letters and their families ----
    case kOptAppend:
      s->ftp_append = on;
      return OPTION_OK;
    case kOptUserAgent:
      return store_text(&s->user_agent, a);
    case kOptCookie:
      return cookie_option(s, a);
    case kOptAltSvc:
      if (!g_features.alt_svc) {
        return OPTION_NOT_BUILT_IN;
      }
      return store_text(&s->altsvc_file, a);
    case kOptHsts:
      if (!g_features.hsts) {
        return OPTION_NOT_BUILT_IN;
      }
      return store_text(&s->hsts_file, a);
    case kOptUseAscii:
      s->use_ascii = on;
      return OPTION_OK;
    case kOptCookieJar:
      return store_text(&s->cookie_jar, a);
    case kOptContinueAt:
      return continue_at_option(s, a);
    case kOptData:
    case kOptDataAscii:
      return data_option(run, s, DataKind::Text, a);
    case kOptDataRaw:
      return data_option(run, s, DataKind::Raw, a);
    case kOptDataBinary:
      return data_option(run, s, DataKind::Binary, a);
    case kOptDataUrlencode:
      return data_option(run, s, DataKind::UrlEncode, a);
    case kOptJson:
      return data_option(run, s, DataKind::Json, a);
    case kOptUrlQuery:
      return url_query_option(run, s, a);
    case kOptDumpHeader:
      return store_text(&s->header_file, a);
    case kOptReferer:
      return referer_option(s, a);
    case kOptCert:
      return cert_option_parse(a, &s->cert, &s->key_passwd) ? OPTION_OK : OPTION_NO_MEMORY;
    case kOptCacert:
      return store_text(&s->cacert, a);
    case kOptCertType:
      return store_text(&s->cert_type, a);
    case kOptKey:
      return store_text(&s->key, a);
    case kOptKeyType:
      return store_text(&s->key_type, a);
    case kOptPass:
      return store_text(&s->key_passwd, a);
    case kOptEngine: {
      OptionResult r = store_text(&s->engine, a);
      if (r == OPTION_OK && vorn_strcase_equal(a, "list")) {
        return OPTION_ENGINES_REQUESTED;
      }
      return r;
    }
    case kOptCaNative:
      s->native_ca_store = on;
      return OPTION_OK;
    case kOptProxyCaNative:
      s->proxy_native_ca_store = on;
      return OPTION_OK;
    case kOptCapath:
      return store_text(&s->capath, a);
    case kOptPubkey:
      return store_text(&s->ssh_pubkey, a);
    case kOptHostpubmd5: {
      OptionResult r = store_text(&s->host_pubmd5, a);
      if (r == OPTION_OK && std::strlen(a) != 32) {
        return OPTION_BAD_USE;
      }
      return r;
    }
    case kOptHostpubsha256:
      return store_text(&s->host_pubsha256, a);
    case kOptCrlfile:
      return store_text(&s->crl_file, a);
    case kOptTlsuser:
      return g_features.tls_srp ? store_text(&s->tls_username, a) : OPTION_NOT_BUILT_IN;
    case kOptTlspassword:
      return g_features.tls_srp ? store_text(&s->tls_password, a) : OPTION_NOT_BUILT_IN;
    case kOptTlsauthtype:
    case kOptProxyTlsauthtype: {
      if (!g_features.tls_srp) {
        return OPTION_NOT_BUILT_IN;
      }
      char **field = c.code == kOptTlsauthtype ? &s->tls_authtype : &s->proxy_tls_authtype;
      OptionResult r = store_text(field, a);
      if (r == OPTION_OK && !vorn_strcase_equal(a, "SRP")) {
        return OPTION_NOT_BUILT_IN;
      }
      return r;
    }
    case kOptSslAllowBeast:
      if (g_features.ssl) {
        s->ssl_allow_beast = on;
      }
      return OPTION_OK;
    case kOptSslAutoClientCert:
      if (g_features.ssl) {
        s->ssl_auto_client_cert = on;
      }
      return OPTION_OK;
    case kOptProxySslAutoClientCert:
      if (g_features.ssl) {
        s->proxy_ssl_auto_client_cert = on;
      }
      return OPTION_OK;
    case kOptPinnedpubkey:
      return store_text(&s->pinned_pubkey, a);
    case kOptProxyPinnedpubkey:
      return store_text(&s->proxy_pinned_pubkey, a);
    case kOptCertStatus:
      s->verify_status = true;
      return OPTION_OK;
    case kOptDohCertStatus:
      s->doh_verify_status = true;
      return OPTION_OK;
    case kOptFalseStart:
      s->false_start = true;
      return OPTION_OK;
    case kOptSslNoRevoke:
      if (g_features.ssl) {
        s->ssl_no_revoke = true;
      }
      return OPTION_OK;
    case kOptSslRevokeBestEffort:
      if (g_features.ssl) {
        s->ssl_revoke_best_effort = true;
      }
      return OPTION_OK;
    case kOptTcpFastopen:
      s->tcp_fastopen = true;
      return OPTION_OK;
    case kOptProxyTlsuser:
      return g_features.tls_srp ? store_text(&s->proxy_tls_username, a) : OPTION_NOT_BUILT_IN;
    case kOptProxyTlspassword:
      return g_features.tls_srp ? store_text(&s->proxy_tls_password, a) : OPTION_NOT_BUILT_IN;
    case kOptProxyCert:
      return cert_option_parse(a, &s->proxy_cert, &s->proxy_key_passwd) ? OPTION_OK
                                                                       : OPTION_NO_MEMORY;
    case kOptProxyCertType:
      return store_text(&s->proxy_cert_type, a);
    case kOptProxyKey:
      return store_text(&s->proxy_key, a);
    case kOptProxyKeyType:
      return store_text(&s->proxy_key_type, a);
    case kOptProxyPass:
      return store_text(&s->proxy_key_passwd, a);
    case kOptProxyCiphers:
      return store_text(&s->proxy_cipher_list, a);
    case kOptProxyCrlfile:
      return store_text(&s->proxy_crl_file, a);
    case kOptProxySslAllowBeast:
      if (g_features.ssl) {
        s->proxy_ssl_allow_beast = on;
      }
      return OPTION_OK;
    case kOptLoginOptions:
      return store_text(&s->login_options, a);
    case kOptProxyCacert:
      return store_text(&s->proxy_cacert, a);
    case kOptProxyCapath:
      return store_text(&s->proxy_capath, a);
    case kOptProxyInsecure:
      s->proxy_insecure_ok = on;
      return OPTION_OK;
    case kOptProxyTlsv1:
      s->proxy_ssl_version = VORN_SSLVERSION_TLSV1;
      return OPTION_OK;
    case kOptSocks5Basic:
      s->socks5_auth = on ? (s->socks5_auth | TOOL_SOCKS5_AUTH_BASIC)
                          : (s->socks5_auth & ~TOOL_SOCKS5_AUTH_BASIC);
      return OPTION_OK;
    case kOptSocks5Gssapi:
      s->socks5_auth = on ? (s->socks5_auth | TOOL_SOCKS5_AUTH_GSSAPI)
                          : (s->socks5_auth & ~TOOL_SOCKS5_AUTH_GSSAPI);
      return OPTION_OK;
    case kOptEtagSave:
      return store_text(&s->etag_save_file, a);
    case kOptEtagCompare:
      return store_text(&s->etag_compare_file, a);
    case kOptCurves:
      return store_text(&s->ssl_ec_curves, a);
    case kOptFail:
      s->fail_on_error = on;
      return fail_check(run, s);
    case kOptFailEarly:
      run->fail_early = on;
      return fail_check(run, s);
    case kOptStyledOutput:
      run->styled_output = on;
      return fail_check(run, s);
    case kOptMailRcptAllowfails:
      s->mail_rcpt_allowfails = on;
      return fail_check(run, s);
    case kOptFailWithBody:
      s->fail_with_body = on;
      return fail_check(run, s);
    case kOptRemoveOnError:
      s->remove_on_error = on;
      return fail_check(run, s);
    case kOptForm:
    case kOptFormString:
      if (form_option_parse(s, a, &s->form_root, &s->form_current,
                            c.code == kOptFormString) != 0) {
        return OPTION_BAD_USE;
      }
      return request_kind_set(s, TOOL_REQUEST_MIMEPOST, &s->request_kind) ? OPTION_BAD_USE
                                                                           : OPTION_OK;
    case kOptGloboff:
      s->globoff = on;
      return OPTION_OK;
    case kOptGet:
      s->use_httpget = on;
      return OPTION_OK;
    case kOptRequestTarget:
      return store_text(&s->request_target, a);
    case kOptHelp:
      if (!on) {
        return OPTION_OK;
      }
      if (c.next && !text_field_set(&run->help_category, c.next)) {
        return OPTION_NO_MEMORY;
      }
      return OPTION_HELP_REQUESTED;
    case kOptHeader:
      return header_option(run, &s->headers, a);
    case kOptProxyHeader:
      return header_option(run, &s->proxy_headers, a);
    case kOptInclude:
      s->show_headers = on;
      return OPTION_OK;
    case kOptHead:
      if (request_kind_set(s, on ? TOOL_REQUEST_HEAD : TOOL_REQUEST_GET, &s->request_kind)) {
        return OPTION_BAD_USE;
      }
      s->no_body = on;
      s->show_headers = on;
      return OPTION_OK;
    case kOptJunkSessionCookies:
      s->cookie_session = on;
      return OPTION_OK;
    case kOptRemoteHeaderName:
      s->content_disposition = on;
      return OPTION_OK;
    case kOptInsecure:
      s->insecure_ok = on;
      return OPTION_OK;
    case kOptDohInsecure:
      s->doh_insecure_ok = on;
      return OPTION_OK;
    case kOptConfig:
      if (config_file_read(a, run) != 0) {
        // A too-deep nesting was reported once where it was found; the
        // enclosing files stop quietly.
        if (!(config_nesting_failed() && config_depth() > 0)) {
          error_message(run, "cannot read config from '%s'", a);
        }
        return OPTION_READ_ERROR;
      }
      return OPTION_OK;
    case kOptListOnly:
      s->dir_list_only = on;
      return OPTION_OK;
    case kOptLocation:
      s->follow_location = on;
      return OPTION_OK;
    case kOptLocationTrusted:
      s->follow_location = on;
      s->unrestricted_auth = on;
      return OPTION_OK;
    case kOptMaxTime:
      return number_into(seconds_parse_ms(a, &n), &n, &s->timeout_ms);
    case kOptManual:
      if (!on) {
        return OPTION_OK;
      }
      warning_message(run, "built-in manual was disabled at build-time");
      return OPTION_MANUAL_REQUESTED;
    case kOptNetrc:
      s->netrc = on;
      return OPTION_OK;
    case kOptNetrcOptional:
      s->netrc_optional = on;
      return OPTION_OK;
    case kOptNetrcFile:
      return store_text(&s->netrc_file, a);
    case kOptNoBuffer:
      s->no_buffer = c.is_short ? true : !on;
      return OPTION_OK;
    case kOptOutput:
      return url_slot_fill(s, UrlSlot::Output, a, true, run);
    case kOptRemoteName:
      return url_slot_fill(s, UrlSlot::RemoteName, nullptr, on, run);
    case kOptRemoteNameAll:
      s->default_url_flags = on ? URL_FLAG_REMOTE_NAME : 0;
      return OPTION_OK;
    case kOptOutputDir:
      return store_text(&s->output_dir, a);
    case kOptNoClobber:
      s->file_clobber_mode = on ? 2 : 1;
      return OPTION_OK;
    case kOptProxytunnel:
      s->proxy_tunnel = on;
      return OPTION_OK;
    case kOptFtpPort:
      return store_text(&s->ftp_port, a);
    case kOptDisable:
      return OPTION_OK;
    case kOptQuote:
      if (a[0] == '+') {
        return list_append_checked(&s->prequote, a + 1);
      }
      if (a[0] == '-') {
        return list_append_checked(&s->postquote, a + 1);
      }
      return list_append_checked(&s->quote, a);
    case kOptRange:
      return range_option(run, s, a);
    case kOptRemoteTime:
      s->remote_time = on;
      return OPTION_OK;
    case kOptSilent:
      run->silent = on;
      return OPTION_OK;
    case kOptShowError:
      run->show_error = on;
      return OPTION_OK;
    case kOptTelnetOption:
      return list_append_checked(&s->telnet_options, a);
    case kOptUploadFile:
      return url_slot_fill(s, UrlSlot::Upload, a, true, run);
    case kOptUser:
      return store_text(&s->userpwd, a);
    case kOptProxyUser:
      return store_text(&s->proxy_userpwd, a);
    case kOptVerbose:
      if (!on) {
        run->trace_kind = TRACE_NONE;
        return OPTION_OK;
      }
      if (!text_field_set(&run->trace_file, "%")) {
        return OPTION_NO_MEMORY;
      }
      if (run->trace_kind == TRACE_BINARY || run->trace_kind == TRACE_ASCII) {
        warning_message(run, "-v, --verbose overrides an earlier trace/verbose option");
      }
      run->trace_kind = TRACE_PLAIN;
      return OPTION_OK;
    case kOptVersion:
      return on ? OPTION_VERSION_REQUESTED : OPTION_OK;
    case kOptWriteOut:
      return write_out_option(run, s, a);
    case kOptProxy:
      if (!text_field_set(&s->proxy, a)) {
        return OPTION_NO_MEMORY;
      }
      if (s->proxy_type != VORNPROXY_HTTPS2) {
        s->proxy_type = VORNPROXY_HTTP;
      }
      return OPTION_OK;
    case kOptPreproxy:
      return store_text(&s->preproxy, a);
    case kOptRequest:
      return store_text(&s->custom_request, a);
    case kOptSpeedLimit: {
      OptionResult r = number_into(number_parse_nonneg(a, &n), &n, &s->low_speed_limit);
      if (r == OPTION_OK && s->low_speed_time == 0) {
        s->low_speed_time = 30;
      }
      return r;
    }
    case kOptSpeedTime: {
      OptionResult r = number_into(number_parse_nonneg(a, &n), &n, &s->low_speed_time);
      if (r == OPTION_OK && s->low_speed_limit == 0) {
        s->low_speed_limit = 1;
      }
      return r;
    }
    case kOptTimeCond:
      return time_cond_option(run, s, a);
    case kOptParallel:
      run->parallel = on;
      return OPTION_OK;
    case kOptParallelMax: {
      OptionResult r = number_parse_nonneg(a, &n);
      if (r == OPTION_OK) {
        run->parallel_max = static_cast<uint16_t>(n > 300 ? 300 : (n < 1 ? 50 : n));
      }
      return r;
    }
    case kOptParallelImmediate:
      run->parallel_immediate = on;
      return OPTION_OK;
    case kOptProgressBar:
      run->progress_mode = on ? 1 : 0;
      return OPTION_OK;
    case kOptNoProgressMeter:
      run->no_progress = !on;
      return OPTION_OK;
    case kOptNext:
      return OPTION_NEXT_SECTION;
    case kOptVariable:
      return variable_set(run, a);
    default:
      // "-*" and "-$" (a letter code's first half alone) do nothing.
      return OPTION_OK;
  }
}
#pragma GCC diagnostic pop

// Texts that go into the request line or a header line as they are: a CR or
// LF in one would let it add lines of its own to the request, so the option
// is refused before any transfer starts. Header files ("@file") are split
// into lines, and a cookie option without '=' names a file.
OptionResult line_text_check(const OptionCall &c, RunOptions *run) {
  const char *a = c.arg;
  if (!a) {
    return OPTION_OK;
  }
  switch (c.code) {
    case kOptHeader:
    case kOptProxyHeader:
      if (a[0] == '@') {
        return OPTION_OK;
      }
      break;
    case kOptCookie:
      if (a[0] == '@' || !std::strchr(a, '=')) {
        return OPTION_OK;
      }
      break;
    case kOptUserAgent:
    case kOptReferer:
    case kOptRequest:
    case kOptRequestTarget:
      break;
    default:
      return OPTION_OK;
  }
  if (!std::strpbrk(a, "\r\n")) {
    return OPTION_OK;
  }
  error_message(run, "--%s: CR or LF in the text would add lines to the request",
                c.spec->long_name);
  return OPTION_BAD_USE;
}

}  // namespace

OptionResult option_handle(const OptionCall &call, RunOptions *run, SectionOptions *section) {
  OptionResult r = line_text_check(call, run);
  if (r == OPTION_OK) {
    r = handle(call, run, section);
  }
  if (call.raw && is_credential(call.code)) {
    // The copy is taken; what the process list shows is blanked.
    argument_blank(call.raw);
  }
  return r;
}
