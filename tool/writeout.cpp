// writeout.cpp: the "--write-out" interpreter and its table of variables.
#include "tool/writeout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tool/messages.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

// A JSON string is quoted into a buffer of at most this many bytes.
constexpr size_t kJsonStringCap = 100000;
// The text of "certs" stays below this.
constexpr size_t kCertsCap = 262144;
// Header and file names of these lengths or longer are not looked at.
constexpr size_t kHeaderNameMax = 256;
constexpr size_t kOutputNameMax = 512;

// How row_write fetches and prints a row. Time and Offset go straight to an information query with
// the row's id, so such rows have to be built with info_row; Long goes through long_value and Text
// through text_value.
enum class Kind {
  Special,  // handled by the interpreter itself
  Time,     // microseconds, printed as seconds with six decimals
  Text,
  Long,
  Offset,  // 64-bit
};

// Where a value comes from. A new enumerator needs a case in text_value, long_value or
// writeout_run, whichever suits the row's kind; otherwise the row counts as having no value.
enum class Var {
  Info,  // the value is the information query of the row
  Certs,
  Errormsg,
  Exitcode,
  FilenameEffective,
  HeaderJson,
  HttpVersion,
  Json,
  NumCerts,
  NumHeaders,
  Onerror,
  Stderr,
  Stdout,
  Url,
  UrlPart,   // a part of the job's URL
  UrlePart,  // a part of the effective URL
  Urlnum,
};

struct Row {
  const char *name;
  Var var;
  Kind kind;
  int info;  // a VORNINFO_* id for Var::Info rows
  int part;  // a VORNUPART_* id for the URL part rows
  bool code;  // a long printed with three digits
  bool url_text;  // a URL that may carry a password
};

constexpr Row info_row(const char *name, Kind kind, int info, bool url_text = false) {
  return Row{name, Var::Info, kind, info, 0, false, url_text};
}
constexpr Row own_row(const char *name, Var var, Kind kind, bool url_text = false) {
  return Row{name, var, kind, 0, 0, false, url_text};
}
constexpr Row code_row(const char *name, int info) {
  return Row{name, Var::Info, Kind::Long, info, 0, true, false};
}
constexpr Row part_row(const char *name, Var var, int part) {
  return Row{name, var, Kind::Text, 0, part, false, false};
}

// In this order; it is also the order of the members of %{json}.
constexpr Row kRows[] = {
    own_row("certs", Var::Certs, Kind::Text),
    info_row("content_type", Kind::Text, VORNINFO_CONTENT_TYPE),
    info_row("conn_id", Kind::Offset, VORNINFO_CONN_ID),
    own_row("errormsg", Var::Errormsg, Kind::Text),
    own_row("exitcode", Var::Exitcode, Kind::Long),
    own_row("filename_effective", Var::FilenameEffective, Kind::Text),
    info_row("ftp_entry_path", Kind::Text, VORNINFO_FTP_ENTRY_PATH),
    own_row("header_json", Var::HeaderJson, Kind::Special),
    code_row("http_code", VORNINFO_RESPONSE_CODE),
    code_row("http_connect", VORNINFO_HTTP_CONNECT),
    own_row("http_version", Var::HttpVersion, Kind::Text),
    own_row("json", Var::Json, Kind::Special),
    info_row("local_ip", Kind::Text, VORNINFO_LOCAL_IP),
    info_row("local_port", Kind::Long, VORNINFO_LOCAL_PORT),
    info_row("method", Kind::Text, VORNINFO_METHOD),
    own_row("num_certs", Var::NumCerts, Kind::Long),
    info_row("num_connects", Kind::Long, VORNINFO_NUM_CONNECTS),
    own_row("num_headers", Var::NumHeaders, Kind::Long),
    info_row("num_redirects", Kind::Long, VORNINFO_NUM_REDIRECTS),
    own_row("onerror", Var::Onerror, Kind::Special),
    info_row("proxy_ssl_verify_result", Kind::Long, VORNINFO_PROXY_SSL_VERIFY_RESULT),
    info_row("redirect_url", Kind::Text, VORNINFO_REDIRECT_URL, true),
    info_row("referer", Kind::Text, VORNINFO_REFERER, true),
    info_row("remote_ip", Kind::Text, VORNINFO_REMOTE_IP),
    info_row("remote_port", Kind::Long, VORNINFO_REMOTE_PORT),
    code_row("response_code", VORNINFO_RESPONSE_CODE),
    info_row("scheme", Kind::Text, VORNINFO_SCHEME),
    info_row("size_download", Kind::Offset, VORNINFO_SIZE_DOWNLOAD),
    info_row("size_header", Kind::Long, VORNINFO_SIZE_HEADER),
    info_row("size_request", Kind::Long, VORNINFO_SIZE_REQUEST),
    info_row("size_upload", Kind::Offset, VORNINFO_SIZE_UPLOAD),
    info_row("speed_download", Kind::Offset, VORNINFO_SPEED_DOWNLOAD),
    info_row("speed_upload", Kind::Offset, VORNINFO_SPEED_UPLOAD),
    info_row("ssl_verify_result", Kind::Long, VORNINFO_SSL_VERIFY_RESULT),
    own_row("stderr", Var::Stderr, Kind::Special),
    own_row("stdout", Var::Stdout, Kind::Special),
    info_row("time_appconnect", Kind::Time, VORNINFO_TIME_APPCONNECT),
    info_row("time_connect", Kind::Time, VORNINFO_TIME_CONNECT),
    info_row("time_namelookup", Kind::Time, VORNINFO_TIME_NAMELOOKUP),
    info_row("time_pretransfer", Kind::Time, VORNINFO_TIME_PRETRANSFER),
    info_row("time_redirect", Kind::Time, VORNINFO_TIME_REDIRECT),
    info_row("time_starttransfer", Kind::Time, VORNINFO_TIME_STARTTRANSFER),
    info_row("time_total", Kind::Time, VORNINFO_TIME_TOTAL),
    own_row("url", Var::Url, Kind::Text, true),
    part_row("url.scheme", Var::UrlPart, VORNUPART_SCHEME),
    part_row("url.user", Var::UrlPart, VORNUPART_USER),
    part_row("url.password", Var::UrlPart, VORNUPART_PASSWORD),
    part_row("url.options", Var::UrlPart, VORNUPART_OPTIONS),
    part_row("url.host", Var::UrlPart, VORNUPART_HOST),
    part_row("url.port", Var::UrlPart, VORNUPART_PORT),
    part_row("url.path", Var::UrlPart, VORNUPART_PATH),
    part_row("url.query", Var::UrlPart, VORNUPART_QUERY),
    part_row("url.fragment", Var::UrlPart, VORNUPART_FRAGMENT),
    part_row("url.zoneid", Var::UrlPart, VORNUPART_ZONEID),
    part_row("urle.scheme", Var::UrlePart, VORNUPART_SCHEME),
    part_row("urle.user", Var::UrlePart, VORNUPART_USER),
    part_row("urle.password", Var::UrlePart, VORNUPART_PASSWORD),
    part_row("urle.options", Var::UrlePart, VORNUPART_OPTIONS),
    part_row("urle.host", Var::UrlePart, VORNUPART_HOST),
    part_row("urle.port", Var::UrlePart, VORNUPART_PORT),
    part_row("urle.path", Var::UrlePart, VORNUPART_PATH),
    part_row("urle.query", Var::UrlePart, VORNUPART_QUERY),
    part_row("urle.fragment", Var::UrlePart, VORNUPART_FRAGMENT),
    part_row("urle.zoneid", Var::UrlePart, VORNUPART_ZONEID),
    info_row("url_effective", Kind::Text, VORNINFO_URL_EFFECTIVE, true),
    own_row("urlnum", Var::Urlnum, Kind::Long),
    info_row("xfer_id", Kind::Offset, VORNINFO_XFER_ID),
};
// Has to be changed together with the table, so that a row dropped or added by accident stops the
// build.
static_assert(sizeof kRows / sizeof kRows[0] == 67);

// Names match in full and without regard to case, so %{HTTP_CODE} finds http_code. The lengths are
// compared first because name runs on into the rest of the format.
const Row *row_find(const char *name, size_t len) {
  for (const Row &row : kRows) {
    if (std::strlen(row.name) == len && vorn_strcase_equal_n(row.name, name, len)) {
      return &row;
    }
  }
  return nullptr;
}

// What one run of the interpreter works on. out is the current target, which %{stderr}, %{stdout}
// and %output{} switch while the format is read; the output that follows goes there.
struct Context {
  TransferJob *job;
  int result;
  FILE *out;
};

// ---- Values ----

// A text value: `text` (NULL: none), freed with free() when owned.
struct Text {
  const char *text = nullptr;
  char *owned = nullptr;
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { std::free(owned); }
  // Ownership of t passes here, and a NULL t makes the value none. t may have been built from
  // text, since the old block is freed only now.
  void take(char *t) {
    std::free(owned);
    owned = t;
    text = t;
  }
};

// Turns a text of the library into one that free() can release, so Text has to deal with one kind
// of owner. NULL in gives NULL out, and so does a failed strdup; t is given up in each case.
char *copy_library_text(char *t) {
  char *copy = t ? strdup(t) : nullptr;
  vorn_free(t);
  return copy;
}

const char *effective_url(const Context &c) {
  const char *url = nullptr;
  if (vorn_easy_getinfo(c.job->handle, VORNINFO_URL_EFFECTIVE, &url) != VORNE_OK) {
    return nullptr;
  }
  return url;
}

// One part of a URL, with the scheme's port when none is written.
char *url_part(const char *url, int part) {
  if (!url) {
    return nullptr;
  }
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return nullptr;
  }
  // Stays NULL when the parser refuses the URL, which makes the variable print nothing, or null in
  // %{json}.
  char *value = nullptr;
  if (vorn_url_set(u, VORNUPART_URL, url, VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME) ==
      VORNUE_OK) {
    vorn_url_get(u, static_cast<VornUPart>(part), &value, VORNU_DEFAULT_PORT);
  }
  vorn_url_free(u);
  return copy_library_text(value);
}

// The URL without its password, for %{json}. A URL the parser refuses is
// kept only when it cannot hold a login at all.
char *url_without_password(const char *url) {
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return nullptr;
  }
  char *result = nullptr;
  if (vorn_url_set(u, VORNUPART_URL, url, VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME) !=
      VORNUE_OK) {
    // A refused URL cannot be split, so an '@' in it is taken as the sign of a possible login and
    // gives NULL, which %{json} shows as null.
    result = std::strchr(url, '@') ? nullptr : strdup(url);
  } else {
    char *password = nullptr;
    // No password found: the text is kept exactly as it was, not put together again by the parser.
    if (vorn_url_get(u, VORNUPART_PASSWORD, &password, 0) != VORNUE_OK) {
      result = strdup(url);
    } else {
      vorn_free(password);
      char *full = nullptr;
      // Removes the password and reads the URL back. If either step fails the result stays NULL,
      // so the original with its password is not returned in its place.
      if (vorn_url_set(u, VORNUPART_PASSWORD, nullptr, 0) == VORNUE_OK &&
          vorn_url_get(u, VORNUPART_URL, &full, 0) == VORNUE_OK) {
        result = copy_library_text(full);
      } else {
        vorn_free(full);
      }
    }
  }
  vorn_url_free(u);
  return result;
}

// The certificate chain's lines, one per line, without their "cert:" labels.
char *certs_text(const VornCertInfo *chain) {
  ToolBuffer buf;
  toolbuf_init(&buf, kCertsCap);
  bool ok = toolbuf_append(&buf, "", 0);
  for (int i = 0; ok && chain && i < chain->num_of_certs; ++i) {
    for (const StringList *line = chain->certinfo[i]; ok && line; line = line->next) {
      const char *text = line->data;
      if (vorn_strcase_equal_n(text, "cert:", 5)) {
        text += 5;
      }
      size_t n = std::strlen(text);
      // Adds a line end unless the text has one already; an empty line becomes a bare line end.
      // Going over the buffer's cap makes an append fail, and then the whole text is dropped
      // rather than cut short.
      ok = toolbuf_append(&buf, text, n) && (n && text[n - 1] == '\n' ? true
                                                                        : toolbuf_append(&buf, "\n", 1));
    }
  }
  return ok ? toolbuf_take(&buf) : nullptr;
}

// Leaves out->text NULL when there is no value. Certificate text, URL parts and URLs stripped of a
// password are allocated and handed over with take(); the other values are borrowed from the job,
// the library or a literal.
void text_value(const Context &c, const Row &row, bool json, Text *out) {
  TransferHandle *h = c.job->handle;
  switch (row.var) {
    case Var::Info: {
      const char *t = nullptr;
      if (vorn_easy_getinfo(h, row.info, &t) == VORNE_OK) {
        out->text = t;
      }
      break;
    }
    case Var::Certs:
      out->take(certs_text(static_cast<const VornCertInfo *>(c.job->certificate_chain)));
      break;
    case Var::Errormsg:
      // No text after a success. After a failure the job's own message is preferred, and the
      // general text for the code fills in when that is missing or empty.
      if (c.result != 0) {
        const char *e = c.job->error_buffer;
        out->text = e && *e ? e : vorn_easy_strerror(static_cast<VornCode>(c.result));
      }
      break;
    case Var::FilenameEffective:
      out->text = c.job->body.name;
      break;
    case Var::HttpVersion: {
      long v = 0;
      if (vorn_easy_getinfo(h, VORNINFO_HTTP_VERSION, &v) == VORNE_OK) {
        // The numbers are the library's version ids, not the versions themselves: 2 is shown as
        // 1.1, 3 as 2 and 30 as 3. Any other id leaves the value without text.
        switch (v) {
          case 0: out->text = "0"; break;
          case 1: out->text = "1"; break;
          case 2: out->text = "1.1"; break;
          case 3: out->text = "2"; break;
          case 30: out->text = "3"; break;
          default: break;
        }
      }
      break;
    }
    case Var::Url:
      out->text = c.job->url;
      break;
    case Var::UrlPart:
    case Var::UrlePart:
      // %{json} never shows a password; asked for by name, it is shown.
      if (!(json && row.part == VORNUPART_PASSWORD)) {
        out->take(url_part(row.var == Var::UrlPart ? c.job->url : effective_url(c), row.part));
      }
      break;
    default:
      break;
  }
  // Runs after the switch so that it covers every row marked url_text, whatever its source. take()
  // gets a finished copy, so the borrowed original is not touched.
  if (json && row.url_text && out->text) {
    out->take(url_without_password(out->text));
  }
}

// False means that there is no value: row_write then prints nothing, or null in %{json}.
bool long_value(const Context &c, const Row &row, long *out) {
  switch (row.var) {
    case Var::Info:
      return vorn_easy_getinfo(c.job->handle, row.info, out) == VORNE_OK;
    case Var::Exitcode:
      *out = c.result;
      return true;
    case Var::NumCerts: {
      // writeout_print sets the chain only when it holds at least one certificate, so NULL counts
      // as 0.
      auto *chain = static_cast<const VornCertInfo *>(c.job->certificate_chain);
      *out = chain ? chain->num_of_certs : 0;
      return true;
    }
    case Var::NumHeaders:
      *out = c.job->header_count;
      return true;
    case Var::Urlnum:
      *out = static_cast<long>(c.job->url_number);
      return true;
    default:
      return false;
  }
}

// ---- Writing ----

void put(FILE *out, const char *text) { std::fputs(text, out); }

// Writes text as a JSON string, or null when it is too long to quote.
void json_string_write(FILE *out, const char *text, bool lowercase) {
  ToolBuffer buf;
  toolbuf_init(&buf, kJsonStringCap);
  // Quoted in full before the first byte is written, so a text over the cap gives a plain null and
  // not half a string.
  if (!toolbuf_append(&buf, "", 0) || !json_quote_append(&buf, text, std::strlen(text), lowercase)) {
    put(out, "null");  // keeps the object readable
    return;
  }
  std::fputc('"', out);
  std::fwrite(buf.data, 1, buf.len, out);
  std::fputc('"', out);
  toolbuf_reset(&buf);
}

// One variable: its value alone, or with `json` as a "name":value member.
void row_write(const Context &c, const Row &row, bool json) {
  FILE *out = c.out;
  if (json) {
    // The names in the table hold only letters, digits, '_' and '.', so they need no escaping.
    std::fprintf(out, "\"%s\":", row.name);
  }
  bool written = false;
  switch (row.kind) {
    case Kind::Time:
    case Kind::Offset: {
      vorn_off_t v = 0;
      if (vorn_easy_getinfo(c.job->handle, row.info, &v) != VORNE_OK) {
        break;
      }
      // 1234567 microseconds become 1 and 234567, printed as 1.234567; 5000 become 0.005000, where
      // the zero padding keeps the digits in their places.
      if (row.kind == Kind::Time) {
        auto us = static_cast<unsigned long long>(v);
        std::fprintf(out, "%llu.%06llu", us / 1000000, us % 1000000);
      } else {
        std::fprintf(out, "%lld", static_cast<long long>(v));
      }
      written = true;
      break;
    }
    case Kind::Long: {
      long v = 0;
      if (!long_value(c, row, &v)) {
        break;
      }
      // A status code of 0 shows as 000 when asked for by name but as 0 in JSON, where a number
      // must not have leading zeros.
      std::fprintf(out, row.code && !json ? "%03ld" : "%ld", v);
      written = true;
      break;
    }
    case Kind::Text: {
      Text t;
      text_value(c, row, json, &t);
      if (!t.text) {
        break;
      }
      if (json) {
        json_string_write(out, t.text, false);
      } else {
        put(out, t.text);
      }
      written = true;
      break;
    }
    case Kind::Special:
      break;
  }
  if (json && !written) {
    put(out, "null");
  }
}

void json_write(const Context &c) {
  std::fputc('{', c.out);
  for (const Row &row : kRows) {
    if (row.kind != Kind::Special) {
      row_write(c, row, true);
      // A comma after each member is right because vorn_version, which is not in the table,
      // follows as the last one.
      std::fputc(',', c.out);
    }
  }
  put(c.out, "\"vorn_version\":");
  json_string_write(c.out, vorn_version(), false);
  std::fputc('}', c.out);
}

// Every response header of the last request, one member per name in the
// order names first appear, the values of each name in order.
void header_json_write(const Context &c) {
  struct Pair {
    const char *name;
    const char *value;
    bool done;
  };
  Pair *pairs = nullptr;
  size_t num = 0, room = 0;
  for (VornHeader *h = vorn_easy_nextheader(c.job->handle, VORNH_HEADER, -1, nullptr); h;
       h = vorn_easy_nextheader(c.job->handle, VORNH_HEADER, -1, h)) {
    if (num == room) {
      // Room grows 16, 32, 64 and so on. pairs is replaced only after realloc has succeeded, so
      // the headers gathered so far remain usable when it fails and are still written.
      size_t bigger = room ? room * 2 : 16;
      auto *grown = static_cast<Pair *>(std::realloc(pairs, bigger * sizeof(Pair)));
      if (!grown) {
        break;
      }
      pairs = grown;
      room = bigger;
    }
    pairs[num++] = Pair{h->name, h->value, false};
  }
  FILE *out = c.out;
  std::fputc('{', out);
  bool first = true;
  // For the headers Via: 1, Date: 2, via: 3 the first round writes "via":["1","3"] and marks the
  // third pair, the second writes "date":["2"], and the third is skipped. Names are compared
  // without regard to case and written in lower case.
  for (size_t i = 0; i < num; ++i) {
    if (pairs[i].done) {
      continue;
    }
    if (!first) {
      put(out, ",\n");
    }
    first = false;
    json_string_write(out, pairs[i].name, true);
    put(out, ":[");
    json_string_write(out, pairs[i].value, false);
    for (size_t j = i + 1; j < num; ++j) {
      if (!pairs[j].done && vorn_strcase_equal(pairs[j].name, pairs[i].name)) {
        pairs[j].done = true;
        std::fputc(',', out);
        json_string_write(out, pairs[j].value, false);
      }
    }
    std::fputc(']', out);
  }
  put(out, "\n}");
  std::free(pairs);
}

void header_write(const Context &c, const char *name, size_t len) {
  if (len >= kHeaderNameMax) {
    return;
  }
  char copy[kHeaderNameMax];
  std::memcpy(copy, name, len);
  copy[len] = '\0';
  VornHeader *h = nullptr;
  if (vorn_easy_header(c.job->handle, copy, 0, VORNH_HEADER, -1, &h) == VORNHE_OK && h->value) {
    put(c.out, h->value);
  }
}

// ---- Files of %output{} ----

struct OutputFile {
  OutputFile *next;
  char *name;
  FILE *stream;  // NULL: it could not be opened (said once)
  bool used;     // the write-out under way wrote to it
};
// Kept across write-outs: a file stays open between transfers, so several write-outs add to it one
// after the other, until writeout_files_close.
OutputFile *g_output_files = nullptr;

// The stream for "%output{...}", opened at the first use in the run.
FILE *output_file(RunOptions *run, const char *spec, size_t len) {
  // A leading ">>" asks for appending and is not part of the name: ">>log" opens log.
  bool append = len >= 2 && spec[0] == '>' && spec[1] == '>';
  const char *name = append ? spec + 2 : spec;
  size_t name_len = append ? len - 2 : len;
  if (len >= kOutputNameMax) {
    warning_message(run, "Failed to open %.*s", static_cast<int>(name_len), name);
    return nullptr;
  }
  // Matched by name alone, so the mode of the first use holds: ">>log" after "log" gets the stream
  // opened with "w".
  for (OutputFile *f = g_output_files; f; f = f->next) {
    if (std::strlen(f->name) == name_len && std::memcmp(f->name, name, name_len) == 0) {
      // Marks the file for the flush at the end of writeout_print; a file that failed to open is
      // never marked.
      f->used = f->stream != nullptr;
      return f->stream;
    }
  }
  auto *f = static_cast<OutputFile *>(std::calloc(1, sizeof(OutputFile)));
  char *copy = f ? static_cast<char *>(std::malloc(name_len + 1)) : nullptr;
  if (!copy) {
    std::free(f);
    return nullptr;
  }
  std::memcpy(copy, name, name_len);
  copy[name_len] = '\0';
  f->name = copy;
  // Mode "w" empties the file once, at this first use; later uses find the entry and go on
  // writing.
  f->stream = std::fopen(copy, append ? "a" : "w");
  if (!f->stream) {
    warning_message(run, "Failed to open %s", copy);
  }
  f->used = f->stream != nullptr;
  // Linked even when the open failed, so that a later use finds the NULL stream and neither tries
  // nor warns again.
  f->next = g_output_files;
  g_output_files = f;
  return f->stream;
}

// A write-out that did not reach its file: the error names it.
void output_failed(RunOptions *run, const char *name) {
  char text[128];
  // Reads errno, so this function has to be called straight after the failure, before something
  // else can change it.
  plat_strerror(errno, text, sizeof text);
  error_message(run, "Failed writing the write-out to %s: %s", name, text);
}

}  // namespace

// Bytes that need no change are gathered into runs: run_start marks the first byte not yet
// appended, and each escape first flushes the run before it. Bytes from 0x20 up, other than the
// quote and the backslash, pass through unchanged, apart from capitals when lowercase is set. The
// surrounding quotes are left to the caller.
bool json_quote_append(ToolBuffer *out, const char *text, size_t len, bool lowercase) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char *run_start = text;
  const char *end = text + len;
  for (const char *p = text; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    char escaped[7];
    size_t n = 0;
    switch (c) {
      case '\\': escaped[0] = '\\'; escaped[1] = '\\'; n = 2; break;
      case '"': escaped[0] = '\\'; escaped[1] = '"'; n = 2; break;
      case '\b': escaped[0] = '\\'; escaped[1] = 'b'; n = 2; break;
      case '\f': escaped[0] = '\\'; escaped[1] = 'f'; n = 2; break;
      case '\n': escaped[0] = '\\'; escaped[1] = 'n'; n = 2; break;
      case '\r': escaped[0] = '\\'; escaped[1] = 'r'; n = 2; break;
      case '\t': escaped[0] = '\\'; escaped[1] = 't'; n = 2; break;
      default:
        if (c < 0x20) {
          std::memcpy(escaped, "\\u00", 4);
          escaped[4] = kHex[c >> 4];
          escaped[5] = kHex[c & 0xf];
          n = 6;
        } else if (lowercase && char_is_upper(c)) {
          escaped[0] = char_to_lower(c);
          n = 1;
        }
        break;
    }
    if (n == 0) {
      continue;  // copied with the run it belongs to
    }
    if (!toolbuf_append(out, run_start, static_cast<size_t>(p - run_start)) ||
        !toolbuf_append(out, escaped, n)) {
      return false;
    }
    run_start = p + 1;
  }
  return toolbuf_append(out, run_start, static_cast<size_t>(end - run_start));
}

bool writeout_files_close(RunOptions *run) {
  bool ok = true;
  while (g_output_files) {
    OutputFile *f = g_output_files;
    g_output_files = f->next;
    // fclose writes out what is still buffered, so a full disk may show up only here. The
    // remaining files are closed all the same.
    if (f->stream && std::fclose(f->stream) != 0) {
      output_failed(run, f->name);
      ok = false;
    }
    std::free(f->name);
    std::free(f);
  }
  return ok;
}

void writeout_run(const char *format, RunOptions *run, TransferJob *job, int result,
                  const WriteOutStreams &streams) {
  // Walks the format once from left to right. Unfinished or unknown sequences do not stop it: they
  // are written as text or reported, and the walk goes on.
  const char *p = format;
  Context c{job, result, streams.standard_out};
  while (*p) {
    if (*p == '%' && p[1]) {
      if (p[1] == '%') {
        std::fputc('%', c.out);
        p += 2;
        continue;
      }
      if (p[1] == '{') {
        const char *name = p + 2;
        const char *close = std::strchr(name, '}');
        if (!close) {
          // Without a closing brace the two characters are text, and what follows is read as
          // normal format.
          put(c.out, "%{");
          p = name;
          continue;
        }
        size_t len = static_cast<size_t>(close - name);
        p = close + 1;
        const Row *row = row_find(name, len);
        if (!row) {
          std::fprintf(streams.messages, "vorn: unknown --write-out variable: '%.*s'\n",
                       static_cast<int>(len), name);
          continue;
        }
        switch (row->var) {
          case Var::Onerror:
            // Ends the whole write-out after a success; after a failure the rest of the format is
            // processed.
            if (result == 0) {
              return;
            }
            break;
          case Var::Json:
            json_write(c);
            break;
          case Var::HeaderJson:
            header_json_write(c);
            break;
          case Var::Stderr:
            c.out = streams.messages;
            break;
          case Var::Stdout:
            c.out = streams.standard_out;
            break;
          default:
            row_write(c, *row, false);
            break;
        }
        continue;
      }
      // Both words have six letters, so one offset fits: p + 8 is behind the '%', the word and its
      // brace.
      if (std::strncmp(p + 1, "header{", 7) == 0 || std::strncmp(p + 1, "output{", 7) == 0) {
        bool header = p[1] == 'h';
        const char *name = p + 8;
        const char *close = std::strchr(name, '}');
        if (!close) {
          std::fwrite(p, 1, 8, c.out);
          p = name;
          continue;
        }
        size_t len = static_cast<size_t>(close - name);
        p = close + 1;
        if (header) {
          header_write(c, name, len);
        } else if (FILE *f = streams.files_allowed ? output_file(run, name, len) : nullptr) {
          // When files are not allowed or the file is unavailable, the current target stays as it
          // is.
          c.out = f;
        }
        continue;
      }
      std::fwrite(p, 1, 2, c.out);
      p += 2;
      continue;
    }
    // A lone backslash at the end is plain text; an unknown escape such as \q keeps both
    // characters.
    if (*p == '\\' && p[1]) {
      switch (p[1]) {
        case 'r': std::fputc('\r', c.out); break;
        case 'n': std::fputc('\n', c.out); break;
        case 't': std::fputc('\t', c.out); break;
        default: std::fwrite(p, 1, 2, c.out); break;
      }
      p += 2;
      continue;
    }
    std::fputc(*p, c.out);
    ++p;
  }
}

bool writeout_print(SectionOptions *section, TransferJob *job, int result) {
  if (!section->write_out || !job->handle) {
    return true;
  }
  VornCertInfo *chain = nullptr;
  // Stored on the job because the certs and num_certs rows read it from there, so it has to be in
  // place before writeout_run.
  if (vorn_easy_getinfo(job->handle, VORNINFO_CERTINFO, &chain) == VORNE_OK && chain &&
      chain->num_of_certs > 0) {
    job->certificate_chain = chain;
  }
  RunOptions *run = section->run;
  writeout_run(section->write_out, run, job, result,
               WriteOutStreams{stdout, message_stream(), true});
  // Written out now, while the job can still fail for it.
  bool ok = true;
  // A buffered write can appear to work and fail only when flushed.
  if (std::fflush(stdout) != 0) {
    output_failed(run, "standard output");
    ok = false;
  }
  for (OutputFile *f = g_output_files; f; f = f->next) {
    if (f->used && std::fflush(f->stream) != 0) {
      output_failed(run, f->name);
      ok = false;
    }
    f->used = false;
  }
  return ok;
}
