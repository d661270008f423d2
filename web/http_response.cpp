// http_response.cpp: collects received bytes into header lines, recognises
// the status line, checks and acts on each header, counts header bytes
// against their limits and decides at the end of a head what follows.
#include "web/http_response.h"

#include <cstring>
#include <ctime>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/cwriter.h"
#include "util/date.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "web/content_decode.h"
#include "web/http.h"
#include "auth/http_auth.h"
#include "web/altsvc.h"
#include "web/cookie.h"
#include "web/hsts.h"
#include "web/webstate.h"

namespace {

// ---- Status line, through a string_view cursor ----

bool take(std::string_view *in, std::string_view prefix) {
  if (in->substr(0, prefix.size()) != prefix) {
    return false;
  }
  in->remove_prefix(prefix.size());
  return true;
}

bool take_nocase(std::string_view *in, std::string_view prefix) {
  if (!text_starts_with_nocase(*in, prefix)) {
    return false;
  }
  in->remove_prefix(prefix.size());
  return true;
}

bool take_char_if(std::string_view *in, bool (*pred)(char)) {
  if (in->empty() || !pred(in->front())) {
    return false;
  }
  in->remove_prefix(1);
  return true;
}

// "1.0 NNN" or "1.1 NNN" after "HTTP/", or "2 NNN" / "3 NNN".
VornCode parse_after_prefix(std::string_view line, HttpStatusLine *out, const char **message) {
  unsigned code = 0;
  if (take(&line, "1")) {
    std::string_view rest = line;
    unsigned minor = 0;
    if (take(&rest, ".0")) {
      minor = 0;
    } else if (take(&rest, ".1")) {
      minor = 1;
    } else {
      *message = "Unsupported HTTP/1 subversion in response";
      return VORNE_UNSUPPORTED_PROTOCOL;
    }
    if (!take_char_if(&rest, char_is_blank) || !http_take_status_code(&rest, &code)) {
      *message = "Unsupported HTTP/1 subversion in response";
      return VORNE_UNSUPPORTED_PROTOCOL;
    }
    *out = HttpStatusLine{10 + minor, code};
    return VORNE_OK;
  }
  for (unsigned major : {2u, 3u}) {
    std::string_view rest = line;
    char digit[2] = {static_cast<char>('0' + major), '\0'};
    if (take(&rest, digit)) {
      // "HTTP/2.0 200" and the like are HTTP/2 too: refused below, never
      // taken for an HTTP/1 answer.
      if (take(&rest, ".0") || take(&rest, ".")) {
        while (!rest.empty() && char_is_digit(rest.front())) {
          rest.remove_prefix(1);
        }
      }
      if (take_char_if(&rest, char_is_blank) && http_take_status_code(&rest, &code)) {
        *out = HttpStatusLine{major * 10, code};
        return VORNE_OK;
      }
      *message = "Unsupported HTTP version in response";
      return VORNE_UNSUPPORTED_PROTOCOL;
    }
  }
  *message = "Unsupported HTTP version in response";
  return VORNE_UNSUPPORTED_PROTOCOL;
}

bool conn_closing(const Connection *conn) { return (conn->flags & CONN_FLAG_CLOSE) != 0; }

bool is_1xx(long code) { return code >= 100 && code <= 199; }

// Traces one line of the head, hands it to the writer stack and counts it
// against the limits.
VornCode pass_header_line(TransferHandle *xfer, unsigned kinds, const char *line, size_t len) {
  debug_output(xfer, VORN_DEBUG_HEADER_IN, line, len);
  VornCode rc = writers_write(xfer, kinds, line, len);
  return rc == VORNE_OK ? http_count_header_bytes(xfer, len, false) : rc;
}

// Marks the bytes collected so far as an HTTP/0.9 body, or refuses them.
VornCode take_as_http09(TransferHandle *xfer, Connection *conn, HttpTransfer *http) {
  xfer->req.header_expected = false;
  http->bad_header = growbuf_length(&xfer->header_buf) > 0;
  conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
  if (!xfer->set.http09_allowed) {
    error_report(xfer, "Received HTTP/0.9 when not allowed");
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  // Bytes collected from earlier blocks stay in the header buffer: the
  // transfer loop delivers them as body, then the rest of this block.
  return VORNE_OK;
}

// Whether `more` bytes still fit the header buffer; else the message.
VornCode header_buffer_room(TransferHandle *xfer, size_t more) {
  size_t have = growbuf_length(&xfer->header_buf);
  size_t max = xfer->header_buf.cap ? xfer->header_buf.cap - 1 : 0;
  if (more > max || have > max - more) {
    error_report(xfer, "Too large response headers: %zu > %u", have + more,
                 static_cast<unsigned>(max));
    return VORNE_RECV_ERROR;
  }
  return VORNE_OK;
}

VornCode parse_first_line(TransferHandle *xfer, Connection *conn, HttpTransfer *http,
                          const char *line, size_t len, bool *is_status) {
  *is_status = true;
  std::string_view view(line, len);
  std::string_view cursor = view;
  while (!cursor.empty() && char_is_blank(cursor.front())) {
    cursor.remove_prefix(1);
  }
  HttpStatusLine st{};
  const char *message = nullptr;
  VornCode rc;
  if (const HttpDialect *d = http->dialect) {
    if (cursor.substr(0, d->status_prefix.size()) != d->status_prefix) {
      *is_status = false;
      return VORNE_OK;
    }
    rc = d->parse_status(cursor, &st);
    if (rc != VORNE_OK) {
      return rc;
    }
  } else if (take(&cursor, "HTTP/")) {
    rc = parse_after_prefix(cursor, &st, &message);
  } else if (http_check_status_prefix(xfer, line, len) == STATUS_PREFIX_YES) {
    // A user alias stands for "HTTP/1.0 200"; a line that only matches
    // "HTTP/" without regard to case is read for its real code.
    bool alias = false;
    for (const StringList *a = xfer->set.http200aliases; a; a = a->next) {
      size_t n = a->data ? std::strlen(a->data) : 0;
      if (n && vorn_strcase_equal_n(a->data, line, n < len ? n : len)) {
        alias = true;
        break;
      }
    }
    if (alias) {
      st = HttpStatusLine{10, 200};
      rc = VORNE_OK;
    } else if (take_nocase(&cursor, "HTTP/")) {
      rc = parse_after_prefix(cursor, &st, &message);
    } else {
      *is_status = false;
      return VORNE_OK;
    }
  } else {
    *is_status = false;
    return VORNE_OK;
  }
  if (rc != VORNE_OK) {
    error_report(xfer, "%s", message);
    return rc;
  }
  if (st.code < 100) {
    error_report(xfer, "Unsupported response code in HTTP response");
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  if (st.version != 10 && st.version != 11) {
    error_report(xfer, "Unsupported HTTP version (%u.%d) in response", st.version / 10,
                 static_cast<int>(st.version % 10));
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  http->version = st.version;
  conn->http_version = static_cast<uint8_t>(st.version);
  http_handle_status_line(xfer, conn, st.version, st.code);
  return VORNE_OK;
}

// Acts on the end of a response head.
VornCode end_of_head(TransferHandle *xfer, Connection *conn, HttpTransfer *http, const char *line,
                     size_t len, bool *head_done) {
  RequestState &req = xfer->req;
  long code = xfer->info.httpcode;
  *head_done = false;
  if (is_1xx(code)) {
    if (code == 101) {
      req.header_expected = false;  // no protocol switch is supported
    } else {
      req.header_expected = true;
      http->header_lines = 0;
      if (code == 100 && http->exp100 != Expect100::SEND_DATA) {
        http->exp100 = Expect100::SEND_DATA;
        req.keepon |= KEEP_SEND;
        transfer_timer_cancel(xfer, TIMER_EXPECT_100);
      }
    }
  } else {
    req.header_expected = false;
    bool no_body_request = xfer->set.opt_no_body || req.method == REQUEST_HEAD;
    const bool close_ends_body = !http->dialect || http->dialect->close_ends_body;
    if (req.size == -1 && !http->chunked && !conn_closing(conn) && conn->http_version == 11 &&
        close_ends_body && !no_body_request) {
      // Without a length the body ends when the server closes.
      conn_mark_close(conn, CONN_CLOSE);
    }
  }
  VornCode rc = VORNE_OK;
  if (!req.header_expected) {
    rc = http_apply_response_size(xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  http_auth_check_closing(xfer, conn);
  unsigned kinds = WRITE_KIND_HEADER | (is_1xx(code) ? unsigned{WRITE_KIND_1XX} : 0u);
  rc = pass_header_line(xfer, kinds, line, len);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (http_should_fail(xfer)) {
    error_report(xfer, "The requested URL returned error: %ld", code);
    return VORNE_HTTP_RETURNED_ERROR;
  }
  http->deduct_bytes = is_1xx(code) ? req.headerbytecount : 0;
  http->header_bytes = 0;
  rc = http_auth_act(xfer);
  if (rc != VORNE_OK) {
    return rc;
  }
  uint8_t kind = req.method;
  bool upload_kind = kind == REQUEST_POST || kind == REQUEST_POST_FORM ||
                     kind == REQUEST_POST_MIME || kind == REQUEST_PUT;
  if (code >= 300 && !http_auth_negotiating(conn) && !conn_closing(conn) && !req.rewind_read &&
      upload_kind) {
    transfer_timer_cancel(xfer, TIMER_EXPECT_100);
    if (!req.upload_done) {
      if (code == 417 && http->expect_sent) {
        if (req.writebytecount || http->exp100 != Expect100::AWAITING) {
          conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
          rc = http_auth_maybe_rewind(xfer, conn);
          if (rc != VORNE_OK) {
            return rc;
          }
        }
        // The same request once more, without Expect.
        HttpOpState *op = http_op_state(xfer);
        if (!op) {
          return VORNE_OUT_OF_MEMORY;
        }
        op->expect_disabled = true;
        char *again = mem_strdup(xfer->url);
        if (!again) {
          return VORNE_OUT_OF_MEMORY;
        }
        mem_free(req.newurl);
        req.newurl = again;
        transfer_upload_done(xfer);
      } else if (!xfer->set.http_keep_sending_on_error) {
        conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
        transfer_upload_done(xfer);
        req.upload_done = true;
        if (http->expect_sent) {
          http->exp100 = Expect100::FAILED;
        }
      } else if (http->exp100 == Expect100::AWAITING) {
        http->exp100 = Expect100::SEND_DATA;
        req.keepon |= KEEP_SEND;
      }
    }
    if (req.rewind_read && conn->sock_write != PLAT_BAD_SOCKET) {
      req.keepon |= KEEP_SEND;
    }
  }
  if (!req.header_expected) {
    const HttpDialect *d = http->dialect;
    if (xfer->set.opt_no_body || req.no_body || req.maxdownload == 0 ||
        (d && d->ends_at_head && d->ends_at_head(xfer))) {
      req.download_done = true;
    }
    growbuf_reset(&xfer->header_buf);
    *head_done = true;
  }
  return VORNE_OK;
}

}  // namespace

VornCode http_parse_status_line(std::string_view line, HttpStatusLine *out,
                                const char **message) {
  *message = nullptr;
  while (!line.empty() && char_is_blank(line.front())) {
    line.remove_prefix(1);
  }
  if (!take(&line, "HTTP/")) {
    return VORNE_BAD_SERVER_REPLY;
  }
  return parse_after_prefix(line, out, message);
}

bool http_take_status_code(std::string_view *in, unsigned *code) {
  if (in->size() < 4 || !char_is_digit((*in)[0]) || !char_is_digit((*in)[1]) ||
      !char_is_digit((*in)[2]) || !char_is_space((*in)[3])) {
    return false;
  }
  *code = static_cast<unsigned>(((*in)[0] - '0') * 100 + ((*in)[1] - '0') * 10 + ((*in)[2] - '0'));
  in->remove_prefix(3);
  return true;
}

int http_check_status_prefix(TransferHandle *xfer, const char *text, size_t len) {
  const HttpTransfer *http = http_transfer_of(xfer);
  if (const HttpDialect *d = http ? http->dialect : nullptr) {
    const std::string_view prefix = d->status_prefix;
    size_t n = len < prefix.size() ? len : prefix.size();
    if (!vorn_strcase_equal_n(prefix.data(), text, n)) {
      return STATUS_PREFIX_NO;
    }
    return len >= prefix.size() ? STATUS_PREFIX_YES : STATUS_PREFIX_UNDECIDED;
  }
  for (const StringList *a = xfer->set.http200aliases; a; a = a->next) {
    size_t n = a->data ? std::strlen(a->data) : 0;
    if (n == 0) {
      continue;
    }
    if (n > len) {
      n = len;
    }
    if (vorn_strcase_equal_n(a->data, text, n)) {
      return len >= 5 ? STATUS_PREFIX_YES : STATUS_PREFIX_UNDECIDED;
    }
  }
  size_t n = len < 5 ? len : 5;
  if (vorn_strcase_equal_n("HTTP/", text, n)) {
    return len >= 5 ? STATUS_PREFIX_YES : STATUS_PREFIX_UNDECIDED;
  }
  return STATUS_PREFIX_NO;
}

void http_handle_status_line(TransferHandle *xfer, Connection *conn, unsigned version,
                             unsigned code) {
  HttpTransfer *http = http_transfer_of(xfer);
  RequestState &req = xfer->req;
  xfer->info.httpcode = static_cast<long>(code);
  xfer->info.httpversion = static_cast<int>(version);
  HttpOpState *op = http_op_state(xfer);
  if (op && (op->lowest_version == 0 || version < op->lowest_version)) {
    op->lowest_version = static_cast<uint8_t>(version);
  }
  if (http) {
    http->bodyless = false;
    http->location_taken = false;
    http->length_seen = false;
  }
  if (req.resume_from && req.method == REQUEST_GET && code == 416) {
    req.ignore_body = true;  // the range was not satisfiable
  }
  if (version == 10) {
    conn_mark_close(conn, CONN_CLOSE);
  }
  if (is_1xx(code) && http) {
    http->bodyless = true;
  }
  if (code == 304 && xfer->set.timecondition) {
    xfer->info.timecond = true;
  }
  if (code == 204 || code == 304) {
    req.size = 0;
    req.maxdownload = 0;
    if (http) {
      http->bodyless = true;
    }
  }
}

int http_content_length_parse(HttpTransfer *http, const char *value, vorn_off_t *out) {
  *out = 0;
  std::string_view rest(value);
  if (!rest.empty() && rest.back() == '\n') {
    rest.remove_suffix(1);
  }
  if (!rest.empty() && rest.back() == '\r') {
    rest.remove_suffix(1);
  }
  // Every member must be the same number; leading zeros do not change it.
  std::string_view digits;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    while (!member.empty() && char_is_blank(member.front())) {
      member.remove_prefix(1);
    }
    while (!member.empty() && char_is_blank(member.back())) {
      member.remove_suffix(1);
    }
    if (!member.empty()) {  // an empty member of a list counts for nothing
      for (char c : member) {
        if (!char_is_digit(c)) {
          return OFFSET_PARSE_INVALID;
        }
      }
      while (member.size() > 1 && member.front() == '0') {
        member.remove_prefix(1);
      }
      if (any && member != digits) {
        return OFFSET_PARSE_INVALID;
      }
      digits = member;
      any = true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  if (!any) {
    return OFFSET_PARSE_INVALID;
  }
  vorn_off_t length = 0;
  for (char c : digits) {
    int d = c - '0';
    if (length > (INT64_MAX - d) / 10) {
      length = -1;
      break;
    }
    length = length * 10 + d;
  }
  if (http->length_seen && http->length_value != length) {
    return OFFSET_PARSE_INVALID;
  }
  http->length_seen = true;
  http->length_value = length;
  if (length < 0) {
    return OFFSET_PARSE_OVERFLOW;
  }
  *out = length;
  return OFFSET_PARSE_OK;
}

namespace {

// ---- The headers the library acts on: one row and one handler each ----

// What a handler is given: the header (NUL-terminated, its continuation
// lines joined, its line end optional) and where its value starts, just
// after the colon.
struct ResponseHeader {
  TransferHandle *xfer;
  Connection *conn;
  HttpTransfer *http;
  const char *line;
  const char *value;
};

// Runs use(value) on a copy of the header's value (http_header_value_copy)
// and frees the copy after.
template <typename Use>
VornCode with_value(const ResponseHeader &h, Use use) {
  char *value = http_header_value_copy(h.line);
  if (!value) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = use(value);
  mem_free(value);
  return rc;
}

// The value read as a date: *when is -1 when it is none.
VornCode value_date(const ResponseHeader &h, time_t *when) {
  return with_value(h, [&](char *value) {
    *when = date_parse(value);
    return VORNE_OK;
  });
}

VornCode on_content_length(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  if (h.http->bodyless || xfer->set.ignorecl) {
    return VORNE_OK;
  }
  vorn_off_t size = 0;
  int r = http_content_length_parse(h.http, h.value, &size);
  if (r == OFFSET_PARSE_OK) {
    xfer->req.size = size;
    xfer->req.maxdownload = size;
    return VORNE_OK;
  }
  if (r == OFFSET_PARSE_OVERFLOW) {
    if (xfer->set.max_filesize) {
      error_report(xfer, "Maximum file size exceeded");
      return VORNE_FILESIZE_EXCEEDED;
    }
    conn_mark_close(h.conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    return VORNE_OK;
  }
  error_report(xfer, "Invalid Content-Length: value");
  return VORNE_BAD_SERVER_REPLY;
}

// A copy of the value for a handler that keeps it; *out is NULL when the
// value is empty.
VornCode value_to_keep(const ResponseHeader &h, char **out) {
  *out = http_header_value_copy(h.line);
  if (!*out) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (!**out) {
    mem_free(*out);
    *out = nullptr;
  }
  return VORNE_OK;
}

VornCode on_content_type(const ResponseHeader &h) {
  char *value = nullptr;
  VornCode rc = value_to_keep(h, &value);
  if (rc != VORNE_OK || !value) {
    return rc;
  }
  mem_free(h.xfer->info.contenttype);
  h.xfer->info.contenttype = value;
  return VORNE_OK;
}

// Only a proxy that is not a tunnel speaks of the connection to it.
VornCode on_proxy_connection(const ResponseHeader &h) {
  if (!http_conn_is_plain_proxy(h.conn)) {
    return VORNE_OK;
  }
  if (h.http->version == 10 && http_value_contains(h.value, "keep-alive")) {
    conn_mark_close(h.conn, CONN_KEEP);
  } else if (h.http->version == 11 && http_value_contains(h.value, "close")) {
    conn_mark_close(h.conn, CONN_CLOSE);
  }
  return VORNE_OK;
}

VornCode on_connection(const ResponseHeader &h) {
  if (h.http->version == 10 && http_value_contains(h.value, "keep-alive")) {
    conn_mark_close(h.conn, CONN_KEEP);
  } else if (http_value_contains(h.value, "close")) {
    conn_mark_close(h.conn, CONN_CLOSE_UNLESS_MULTIPLEX);
  }
  return VORNE_OK;
}

VornCode on_transfer_encoding(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  if (h.http->bodyless) {
    return VORNE_OK;
  }
  HttpConnState *state = http_conn_state(h.conn);
  if (!state) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = with_value(h, [&](char *value) {
    return content_decoders_build(xfer, &state->chunk, value, true, &h.http->chunked);
  });
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!h.http->chunked && xfer->set.http_transfer_encoding) {
    conn_mark_close(h.conn, CONN_CLOSE);
    h.http->ignore_length = true;
  }
  return VORNE_OK;
}

VornCode on_content_encoding(const ResponseHeader &h) {
  if (h.http->bodyless || !h.xfer->set.str[STRING_ENCODING]) {
    return VORNE_OK;
  }
  return with_value(
      h, [&](char *value) { return content_decoders_build(h.xfer, nullptr, value, false, nullptr); });
}

VornCode on_retry_after(const ResponseHeader &h) {
  vorn_off_t seconds = 0;
  if (offset_parse(h.value, nullptr, 10, &seconds) != OFFSET_PARSE_OK || seconds == 0) {
    seconds = 0;
    time_t when = -1;
    VornCode rc = value_date(h, &when);
    if (rc != VORNE_OK) {
      return rc;
    }
    time_t now = std::time(nullptr);
    // A date in the past asks for no wait.
    if (when != static_cast<time_t>(-1) && when > now) {
      seconds = static_cast<vorn_off_t>(when - now);
    }
  }
  h.xfer->info.retry_after = seconds;
  return VORNE_OK;
}

VornCode on_content_range(const ResponseHeader &h) {
  RequestState &req = h.xfer->req;
  if (h.http->bodyless) {
    return VORNE_OK;
  }
  const char *p = h.value;
  while (*p && !char_is_digit(*p) && *p != '*') {
    ++p;
  }
  if (char_is_digit(*p)) {
    vorn_off_t offset = 0;
    if (offset_parse(p, nullptr, 10, &offset) == OFFSET_PARSE_OK && offset == req.resume_from) {
      h.http->content_range = true;
    }
  } else if (h.xfer->info.httpcode < 300) {
    req.resume_from = 0;  // the whole document comes
  }
  return VORNE_OK;
}

VornCode on_set_cookie(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  Connection *conn = h.conn;
  if (!xfer->cookies || !(xfer->flags & XFER_FLAG_COOKIE_ENGINE) ||
      h.http->cookies_taken >= kCookieMaxPerResponse) {
    return VORNE_OK;
  }
  const char *host = xfer->request_headers[REQHDR_COOKIE_HOST]
                         ? xfer->request_headers[REQHDR_COOKIE_HOST]
                         : conn->host.name;
  bool secure = cookie_context_secure((conn->handler->protocol & VORNPROTO_HTTPS) != 0, host);
  share_lock_kind(xfer, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE);
  if (cookie_parse_and_add(xfer, xfer->cookies, true, false, h.value, host, xfer->up.path,
                           secure)) {
    h.http->cookies_taken++;
  }
  share_unlock_kind(xfer, VORN_LOCK_DATA_COOKIE);
  return VORNE_OK;
}

VornCode on_last_modified(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  if (h.http->bodyless || (!xfer->set.timecondition && !xfer->set.get_filetime)) {
    return VORNE_OK;
  }
  time_t when = -1;
  VornCode rc = value_date(h, &when);
  if (rc != VORNE_OK) {
    return rc;
  }
  h.http->document_time = when == static_cast<time_t>(-1) ? 0 : when;
  if (xfer->set.get_filetime) {
    xfer->info.filetime = when == static_cast<time_t>(-1) ? -1 : when;
  }
  return VORNE_OK;
}

// A challenge counts only in the answer that asks for credentials.
VornCode auth_challenge(const ResponseHeader &h, bool proxy) {
  if (h.xfer->info.httpcode != (proxy ? 407 : 401)) {
    return VORNE_OK;
  }
  return with_value(h, [&](char *value) { return http_auth_input(h.xfer, proxy, value); });
}

VornCode on_www_authenticate(const ResponseHeader &h) { return auth_challenge(h, false); }

VornCode on_proxy_authenticate(const ResponseHeader &h) { return auth_challenge(h, true); }

// The first Location of a redirect counts.
VornCode on_location(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  long code = xfer->info.httpcode;
  if (code < 300 || code > 399 || h.http->location_taken) {
    return VORNE_OK;
  }
  char *value = nullptr;
  VornCode rc = value_to_keep(h, &value);
  if (rc != VORNE_OK || !value) {
    return rc;
  }
  h.http->location_taken = true;
  mem_free(xfer->req.location);
  xfer->req.location = value;
  if (xfer->set.http_follow_location) {
    char *follow = mem_strdup(value);
    if (!follow) {
      return VORNE_OUT_OF_MEMORY;
    }
    mem_free(xfer->req.newurl);
    xfer->req.newurl = follow;
    rc = http_auth_maybe_rewind(xfer, h.conn);
    if (rc != VORNE_OK) {
      return rc;
    }
    // The next request follows a redirect: the Host header and credentials
    // rules apply to it.
    xfer->flags |= XFER_FLAG_FOLLOWING;
  }
  return VORNE_OK;
}

// HSTS and alt-svc are learnt only over TLS, and only with a store to learn
// them into.
bool tls_with_store(const ResponseHeader &h, const void *store) {
  return (h.conn->handler->flags & PROTO_FLAG_TLS) && store;
}

VornCode on_strict_transport_security(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  if (!tls_with_store(h, xfer->hsts)) {
    return VORNE_OK;
  }
  return with_value(h, [&](char *value) {
    share_lock_kind(xfer, VORN_LOCK_DATA_HSTS, VORN_LOCK_ACCESS_SINGLE);
    (void)hsts_apply_header(xfer->hsts, h.conn->host.name, value);  // a bad value teaches nothing
    share_unlock_kind(xfer, VORN_LOCK_DATA_HSTS);
    return VORNE_OK;
  });
}

VornCode on_alt_svc(const ResponseHeader &h) {
  TransferHandle *xfer = h.xfer;
  if (!tls_with_store(h, xfer->altsvc)) {
    return VORNE_OK;
  }
  return with_value(h, [&](char *value) {
    return altsvc_apply_header(xfer, xfer->altsvc, value, ALTSVC_H1, h.conn->host.name,
                               narrow_int_to_u16(h.conn->remote_port));
  });
}

struct HeaderRow {
  std::string_view name;  // without the colon; compared without regard to case
  VornCode (*handle)(const ResponseHeader &h);
};

// Names are unique, so at most one row takes a line and the order is only
// that of the search. A header the library learns to act on is one more row.
constexpr HeaderRow kHeaderRows[] = {
    {"Content-Length", on_content_length},
    {"Content-Type", on_content_type},
    {"Proxy-Connection", on_proxy_connection},
    {"Connection", on_connection},
    {"Transfer-Encoding", on_transfer_encoding},
    {"Content-Encoding", on_content_encoding},
    {"Retry-After", on_retry_after},
    {"Content-Range", on_content_range},
    {"Set-Cookie", on_set_cookie},
    {"Last-Modified", on_last_modified},
    {"WWW-Authenticate", on_www_authenticate},
    {"Proxy-Authenticate", on_proxy_authenticate},
    {"Location", on_location},
    {"Strict-Transport-Security", on_strict_transport_security},
    {"Alt-Svc", on_alt_svc},
};

// The row for a header line's name (the text before its first colon).
const HeaderRow *header_row_of(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return nullptr;
  }
  std::string_view name = line.substr(0, colon);
  for (const HeaderRow &row : kHeaderRows) {
    if (text_equal_nocase(name, row.name)) {
      return &row;
    }
  }
  return nullptr;
}

// Whether the library acts on the header a line starts: such a header is
// kept until the lines that continue it are in.
bool header_acted_on(const HttpTransfer *http, std::string_view line) {
  return (http->dialect && http->dialect->header) || header_row_of(line);
}

// Acts on the header kept at the start of the header buffer, its
// continuation lines joined, and forgets it. The bytes after it (the line
// being looked at) stay where they are.
VornCode act_on_kept_header(TransferHandle *xfer, Connection *conn, HttpTransfer *http) {
  if (!http->fold_len) {
    return VORNE_OK;
  }
  char *text = xfer->header_buf.data;
  http_header_unfold(text, http->fold_len);
  http->fold_len = 0;
  return http_handle_header(xfer, conn, text);
}

}  // namespace

size_t http_header_unfold(char *raw, size_t len) {
  size_t out = 0;
  size_t pos = 0;
  while (pos < len) {
    const char *lf = static_cast<const char *>(std::memchr(raw + pos, '\n', len - pos));
    size_t end = lf ? static_cast<size_t>(lf - raw) : len;
    size_t start = pos;
    pos = end + 1;
    if (out) {
      while (start < end && char_is_blank(raw[start])) {
        ++start;
      }
    }
    while (end > start && (raw[end - 1] == '\r' || char_is_blank(raw[end - 1]))) {
      --end;
    }
    if (start == end) {
      continue;  // a blank continuation adds nothing
    }
    if (out) {
      raw[out++] = ' ';
    }
    std::memmove(raw + out, raw + start, end - start);
    out += end - start;
  }
  raw[out] = '\0';
  return out;
}

VornCode http_handle_header(TransferHandle *xfer, Connection *conn, const char *line) {
  HttpTransfer *http = http_transfer_of(xfer);
  const char *colon = std::strchr(line, ':');
  if (!http || !colon) {
    return VORNE_OK;
  }
  if (const HeaderRow *row = header_row_of(line)) {
    return row->handle(ResponseHeader{xfer, conn, http, line, colon + 1});
  }
  // A dialect's own headers share no name with a row.
  if (http->dialect && http->dialect->header) {
    return http->dialect->header(xfer, line);
  }
  return VORNE_OK;
}

VornCode http_apply_response_size(TransferHandle *xfer) {
  HttpTransfer *http = http_transfer_of(xfer);
  RequestState &req = xfer->req;
  if (http && (http->ignore_length || http->chunked)) {
    req.size = -1;
    req.maxdownload = -1;
    return VORNE_OK;
  }
  if (req.size != -1) {
    if (xfer->set.max_filesize && req.size > xfer->set.max_filesize) {
      error_report(xfer, "Maximum file size exceeded");
      return VORNE_FILESIZE_EXCEEDED;
    }
    progress_set_download_size(xfer, req.size);
    req.maxdownload = req.size;
  }
  return VORNE_OK;
}

VornCode http_count_header_bytes(TransferHandle *xfer, size_t len, bool is_connect) {
  HttpTransfer *http = http_transfer_of(xfer);
  size_t response = http ? static_cast<size_t>(http->header_bytes) : 0;
  if (len >= kHttpResponseHeadersMax) {
    error_report(xfer, "Too large response headers: %zu > %u", response + len,
                 static_cast<unsigned>(kHttpResponseHeadersMax));
    return VORNE_RECV_ERROR;
  }
  xfer->info.header_size += static_cast<long>(len);
  response += len;
  if (http) {
    http->header_bytes = static_cast<int64_t>(response);
  }
  if (!is_connect) {
    xfer->req.headerbytecount += static_cast<int64_t>(len);
  }
  if (response > kHttpResponseHeadersMax) {
    error_report(xfer, "Too large response headers: %zu > %u", response,
                 static_cast<unsigned>(kHttpResponseHeadersMax));
    return VORNE_RECV_ERROR;
  }
  size_t total = static_cast<size_t>(xfer->info.header_size);
  if (total > kHttpTransferHeadersMax) {
    error_report(xfer, "Too large response headers: %zu > %u", total,
                 static_cast<unsigned>(kHttpTransferHeadersMax));
    return VORNE_RECV_ERROR;
  }
  return VORNE_OK;
}

VornCode http_parse_response_headers(TransferHandle *xfer, Connection *conn, const char *buf,
                                     size_t len, size_t *consumed) {
  *consumed = 0;
  HttpTransfer *http = http_transfer_of(xfer);
  if (!http || !conn) {
    // Not an HTTP request: there is no head to parse.
    xfer->req.header_expected = false;
    return VORNE_OK;
  }
  GrowBuffer *hb = &xfer->header_buf;
  while (len > 0) {
    const char *lf = static_cast<const char *>(std::memchr(buf, '\n', len));
    size_t piece = lf ? static_cast<size_t>(lf - buf) + 1 : len;
    if (http->header_lines == 0) {
      // Decide on the first bytes whether this is a status line at all,
      // before anything of an HTTP/0.9 body is collected.
      size_t have = growbuf_length(hb);
      char probe[5];
      size_t n = 0;
      for (; n < have && n < sizeof(probe); ++n) {
        probe[n] = growbuf_data(hb)[n];
      }
      for (size_t i = 0; n < sizeof(probe) && i < piece; ++i) {
        probe[n++] = buf[i];
      }
      if (http_check_status_prefix(xfer, probe, n) == STATUS_PREFIX_NO) {
        return take_as_http09(xfer, conn, http);
      }
    }
    VornCode rc = header_buffer_room(xfer, piece);
    if (rc == VORNE_OK) {
      rc = growbuf_append(hb, buf, piece);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    *consumed += piece;
    buf += piece;
    len -= piece;
    if (!lf) {
      return VORNE_OK;  // the line goes on in the next block
    }
    // A header the library acts on may come before the line, kept until
    // this line shows whether it goes on.
    const size_t kept = http->fold_len;
    char *line = hb->data + kept;
    size_t line_len = growbuf_length(hb) - kept;
    if (line[0] == '\r' || line[0] == '\n') {
      rc = act_on_kept_header(xfer, conn, http);
      if (rc != VORNE_OK) {
        return rc;
      }
      bool head_done = false;
      rc = end_of_head(xfer, conn, http, line, line_len, &head_done);
      if (rc != VORNE_OK || head_done) {
        return rc;
      }
      growbuf_reset(hb);
      continue;
    }
    unsigned kinds = WRITE_KIND_HEADER;
    bool first = http->header_lines == 0;
    http->header_lines++;
    if (std::memchr(line, '\0', line_len)) {
      error_report(xfer, "Nul byte in header");
      return VORNE_BAD_SERVER_REPLY;
    }
    bool folded = false;
    if (first) {
      bool is_status = false;
      rc = parse_first_line(xfer, conn, http, line, line_len, &is_status);
      if (rc != VORNE_OK) {
        return rc;
      }
      if (!is_status) {
        http->header_lines = 0;
        return take_as_http09(xfer, conn, http);
      }
      kinds |= WRITE_KIND_STATUS;
    } else {
      // A continuation (a line starting with a blank) may not be the first
      // header: there is nothing to continue.
      folded = char_is_blank(line[0]) && http->header_lines > 2;
      if (!folded && !std::memchr(line, ':', line_len)) {
        error_report(xfer, "Header without colon");
        return VORNE_BAD_SERVER_REPLY;
      }
      if (!folded) {
        // A new header: the one kept before it is complete.
        rc = act_on_kept_header(xfer, conn, http);
        if (rc != VORNE_OK) {
          return rc;
        }
      }
    }
    if (is_1xx(xfer->info.httpcode)) {
      kinds |= WRITE_KIND_1XX;
    }
    rc = pass_header_line(xfer, kinds, line, line_len);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (folded && kept) {
      http->fold_len += line_len;  // joined to the kept header when it is acted on
      continue;
    }
    if (!first && !folded && header_acted_on(http, std::string_view(line, line_len))) {
      // Its value may go on in the next lines: it waits at the buffer's start.
      std::memmove(hb->data, line, line_len);
      rc = growbuf_set_length(hb, line_len);
      if (rc != VORNE_OK) {
        return rc;
      }
      http->fold_len = line_len;
      continue;
    }
    growbuf_reset(hb);
  }
  return VORNE_OK;
}

VornCode http_check_body_start(TransferHandle *xfer, Connection *conn, bool *done) {
  *done = false;
  RequestState &req = xfer->req;
  HttpTransfer *http = http_transfer_of(xfer);
  if (!http) {
    return VORNE_OK;
  }
  if (req.newurl) {
    if (conn_closing(conn)) {
      req.keepon &= ~KEEP_RECV;
      *done = true;
      return VORNE_OK;
    }
    // Read and drop the body so that the connection can be used again.
    req.ignore_body = true;
  }
  bool content_range = http->content_range;
  if (req.resume_from && !content_range && req.method == REQUEST_GET && !req.ignore_body) {
    if (req.size == req.resume_from) {
      conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
      req.keepon &= ~KEEP_RECV;
      *done = true;
      return VORNE_OK;
    }
    error_report(xfer, "HTTP server doesn't seem to support byte ranges. Cannot resume.");
    return VORNE_RANGE_ERROR;
  }
  if (xfer->set.timecondition && !(xfer->flags & XFER_FLAG_RANGE_IN_USE) &&
      !time_condition_met(xfer, static_cast<time_t>(http->document_time))) {
    *done = true;
    xfer->info.httpcode = 304;
    conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    req.keepon &= ~KEEP_RECV;
  }
  return VORNE_OK;
}
