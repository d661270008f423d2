// http_request.cpp: composes one HTTP/1.x request head in the documented
// header order, adds or arranges the body, sends what it can at once and
// leaves the rest to the transfer loop.
#include "web/http_request.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/date.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "util/printf.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conn_io.h"
#include "web/chunked.h"
#include "web/http.h"
#include "auth/http_auth.h"
#include "web/cookie.h"
#include "web/mime.h"

namespace {

// A header of the library's own is left out when the user gave one.
template <size_t N>
bool user_has(TransferHandle *xfer, const char (&name)[N]) {
  return custom_header_find(xfer, name, N - 1) != nullptr;
}

char *&slot(TransferHandle *xfer, int index) { return xfer->request_headers[index]; }

const char *text_or_empty(const char *t) { return t ? t : ""; }

bool http_family(const Connection *conn) {
  return conn->handler && (conn->handler->family & VORNPROTO_HTTP);
}

// Replaces a prepared line with a new one made of the parts (none of them
// NULL); VORNE_OUT_OF_MEMORY leaves the slot empty.
VornCode set_line(TransferHandle *xfer, int index, std::initializer_list<std::string_view> parts) {
  mem_free_clear(slot(xfer, index));
  slot(xfer, index) = str_join(parts);
  return slot(xfer, index) ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

// ---- Host line ----

VornCode make_host_line(TransferHandle *xfer, Connection *conn) {
  const bool following = (xfer->flags & XFER_FLAG_FOLLOWING) != 0;
  HttpOpState *op = http_op_state(xfer);
  if (!op) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (!following) {
    // The first request of an operation: where credentials may go later.
    const char *name = text_or_empty(conn->host.name);
    size_t n = std::strlen(name);
    op->first_host_known = n <= kHttpFirstHostMax;
    if (op->first_host_known) {
      std::memcpy(op->first_host, name, n + 1);
    } else {
      op->first_host[0] = '\0';
    }
    op->first_remote_port = conn->remote_port;
    op->first_protocol = conn->handler ? conn->handler->protocol : 0;
    op->lowest_version = 0;
    op->expect_disabled = false;
    op->auth_problem = false;
  }
  mem_free_clear(slot(xfer, REQHDR_HOST));
  const char *user_host = custom_header_find(xfer, "Host", 4);
  bool same_host = op->first_host_known && conn->host.name &&
                   vorn_strcase_equal(op->first_host, conn->host.name);
  if (user_host && (!following || same_host)) {
    if (user_host[4] == ';') {
      return VORNE_OK;  // "Host;": the user's empty Host header replaces ours
    }
    char *value = http_header_value_copy(user_host);
    if (!value) {
      return VORNE_OUT_OF_MEMORY;
    }
    mem_free_clear(slot(xfer, REQHDR_COOKIE_HOST));
    if (*value) {
      char *cut = value;
      if (*cut == '[') {
        std::memmove(cut, cut + 1, std::strlen(cut));
        char *close = std::strchr(cut, ']');
        if (close) {
          *close = '\0';
        }
      } else {
        char *colon = std::strchr(cut, ':');
        if (colon) {
          *colon = '\0';
        }
      }
      slot(xfer, REQHDR_COOKIE_HOST) = value;
    } else {
      mem_free(value);
    }
    // "Host:" alone: no Host line at all.
    if (std::strcmp(user_host, "Host:") == 0) {
      return VORNE_OK;
    }
    return set_line(xfer, REQHDR_HOST, {"Host:", user_host + 5, "\r\n"});
  }
  const ProtocolHandler *given = conn->given_handler ? conn->given_handler : conn->handler;
  bool ipv6 = (conn->flags & CONN_FLAG_IPV6_IP) != 0;
  const char *name = text_or_empty(conn->host.name);
  bool default_port = given && ((given->protocol == VORNPROTO_HTTPS && conn->remote_port == 443) ||
                                (given->protocol == VORNPROTO_HTTP && conn->remote_port == 80));
  if (default_port) {
    return set_line(xfer, REQHDR_HOST, {"Host: ", ipv6 ? "[" : "", name, ipv6 ? "]" : "", "\r\n"});
  }
  DecimalText port(conn->remote_port);
  return set_line(xfer, REQHDR_HOST,
                  {"Host: ", ipv6 ? "[" : "", name, ipv6 ? "]" : "", ":", port.view(), "\r\n"});
}

// ---- Request target ----

// Appends ";type=a" or ";type=i" to the path unless it already names a type.
VornCode append_type_code(TransferHandle *xfer, GrowBuffer *buf, const char *path) {
  const char *type = path ? std::strstr(path, ";type=") : nullptr;
  bool append = !type;
  if (type) {
    const char *rest = type + 6;
    append = rest[0] && !rest[1] && !std::strchr("aAdDiI", rest[0]);
  }
  if (!append) {
    return VORNE_OK;
  }
  return growbuf_append_str(buf, xfer->req.ascii ? ";type=a" : ";type=i");
}

VornCode write_request_target(TransferHandle *xfer, Connection *conn, GrowBuffer *buf) {
  const char *target = xfer->set.str[STRING_TARGET];
  if (http_conn_is_plain_proxy(conn)) {
    UrlHandle *copy = xfer->uh ? vorn_url_dup(xfer->uh) : nullptr;
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    VornUcode uc = VORNUE_OK;
    if (conn->host.name && conn->host.dispname && std::strcmp(conn->host.name, conn->host.dispname)) {
      uc = vorn_url_set(copy, VORNUPART_HOST, conn->host.name, 0);
    }
    if (uc == VORNUE_OK) {
      uc = vorn_url_set(copy, VORNUPART_FRAGMENT, nullptr, 0);
    }
    char *scheme = nullptr;
    if (uc == VORNUE_OK) {
      uc = vorn_url_get(copy, VORNUPART_SCHEME, &scheme, 0);
    }
    if (uc == VORNUE_OK && vorn_strcase_equal(scheme, "http")) {
      uc = vorn_url_set(copy, VORNUPART_USER, nullptr, 0);
      if (uc == VORNUE_OK) {
        uc = vorn_url_set(copy, VORNUPART_PASSWORD, nullptr, 0);
      }
    }
    char *url = nullptr;
    if (uc == VORNUE_OK) {
      uc = vorn_url_get(copy, VORNUPART_URL, &url, VORNU_NO_DEFAULT_PORT);
    }
    vorn_url_free(copy);
    if (uc != VORNUE_OK) {
      mem_free(scheme);
      mem_free(url);
      return VORNE_OUT_OF_MEMORY;
    }
    VornCode rc = growbuf_append_str(buf, target ? target : url);
    // A scheme of its own that the proxy carries as HTTP (FTP) names the
    // transfer mode in its path.
    const ProtocolHandler *own = scheme ? scheme_lookup(scheme) : nullptr;
    if (rc == VORNE_OK && own && (own->flags & PROTO_FLAG_PROXY_AS_HTTP) &&
        xfer->set.proxy_transfer_mode) {
      rc = append_type_code(xfer, buf, xfer->up.path);
    }
    mem_free(scheme);
    mem_free(url);
    return rc;
  }
  if (target) {
    return growbuf_append_str(buf, target);
  }
  VornCode rc = growbuf_append_str(buf, xfer->up.path ? xfer->up.path : "/");
  if (rc == VORNE_OK && xfer->up.query) {
    rc = growbuf_append_parts(buf, {"?", xfer->up.query});
  }
  return rc;
}

// ---- Body preparation ----

// A form or MIME post: the part's own header lines are made for the form
// strategy and go into the request head; the part gives only its body.
VornCode prepare_mime_body(TransferHandle *xfer, HttpTransfer *http, uint8_t kind) {
  MimePart *part = nullptr;
  VornCode rc = mime_post_request_part(xfer, kind, &part);
  if (rc != VORNE_OK) {
    return rc;
  }
  part->flags |= MIME_PART_BODY_ONLY;
  const char *type = nullptr;
  const char *user_type = custom_header_find(xfer, "Content-Type", 12);
  if (user_type) {
    type = user_type + 13;
    while (*type == ' ') {
      ++type;
    }
  } else if (part->kind == MIME_PART_MULTIPART) {
    type = "multipart/form-data";
  }
  // The user's headers stand in for the part's custom headers while its
  // lines are made, so that a Content-Type among them is honoured.
  StringList *own_headers = part->user_headers;
  unsigned own_flags = part->flags & MIME_PART_OWNS_HEADERS;
  part->user_headers = xfer->set.headers;
  part->flags &= ~static_cast<unsigned>(MIME_PART_OWNS_HEADERS);
  rc = mime_part_build_headers(xfer, part, type, nullptr, MIME_STRATEGY_FORM);
  part->user_headers = own_headers;
  part->flags |= own_flags;
  if (rc == VORNE_OK) {
    rc = mime_part_rewind(part);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  http->body_size = mime_part_encoded_size(part);
  return VORNE_OK;
}

// After prepare_mime_body for a form or MIME post.
VornCode prepare_body(TransferHandle *xfer, Connection *conn, HttpTransfer *http, uint8_t kind) {
  const bool mime = kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME;
  RequestState &req = xfer->req;
  const char *te = custom_header_find(xfer, "Transfer-Encoding", 17);
  if (te) {
    req.upload_chunky = http_compare_header(te, "Transfer-Encoding:", 18, "chunked", 7);
    return VORNE_OK;
  }
  bool unknown_size = ((req.upload || kind == REQUEST_POST) && req.infilesize == -1) ||
                      (mime && http->body_size < 0);
  if (http_family(conn) && unknown_size) {
    if (http_auth_negotiating(conn)) {
      return VORNE_OK;
    }
    if (http_use_1_1_or_later(xfer, conn)) {
      req.upload_chunky = true;
      return VORNE_OK;
    }
    error_report(xfer, "Chunky upload is not supported by HTTP 1.0");
    return VORNE_UPLOAD_FAILED;
  }
  req.upload_chunky = false;
  return VORNE_OK;
}

// ---- Upload resume ----

VornCode resume_upload(TransferHandle *xfer, Connection *conn, uint8_t kind) {
  RequestState &req = xfer->req;
  if ((kind != REQUEST_POST && kind != REQUEST_PUT) || req.resume_from == 0) {
    return VORNE_OK;
  }
  if (req.resume_from < 0) {
    req.resume_from = 0;
    return VORNE_OK;
  }
  if (xfer->flags & XFER_FLAG_FOLLOWING) {
    return VORNE_OK;
  }
  // Seek callback answers: 0 done, 2 cannot seek (read past instead).
  constexpr int kSeekOk = 0;
  constexpr int kSeekCantSeek = 2;
  int answer = kSeekCantSeek;
  if (conn->seek_func) {
    CallbackMark mark(xfer);
    answer = conn->seek_func(conn->seek_client, req.resume_from, SEEK_SET);
  }
  if (answer == kSeekCantSeek) {
    // Skip the offset by reading it, into the receive buffer as it was made.
    int64_t passed = 0;
    size_t chunk_max = xfer->recv_buffer_size;
    while (passed < req.resume_from) {
      int64_t left = req.resume_from - passed;
      size_t ask = static_cast<uint64_t>(left) < chunk_max ? static_cast<size_t>(left) : chunk_max;
      size_t got = 0;
      if (req.fread_func) {
        CallbackMark mark(xfer);
        got = req.fread_func(xfer->recv_buffer, 1, ask, req.fread_in);
      }
      passed += static_cast<int64_t>(got <= ask ? got : 0);
      if (got == 0 || got > ask) {
        error_report(xfer, "Could only read %lld bytes from the input",
                     static_cast<long long>(passed));
        return VORNE_READ_ERROR;
      }
    }
  } else if (answer != kSeekOk) {
    error_report(xfer, "Could not seek stream");
    return VORNE_READ_ERROR;
  }
  if (req.infilesize > 0) {
    req.infilesize -= req.resume_from;
    if (req.infilesize <= 0) {
      error_report(xfer, "File already completely uploaded");
      return VORNE_PARTIAL_FILE;
    }
  }
  return VORNE_OK;
}

// ---- Range line ----

VornCode make_range_line(TransferHandle *xfer, uint8_t kind) {
  // A line of an earlier request must never go out with this one.
  mem_free_clear(slot(xfer, REQHDR_RANGE));
  if (!(xfer->flags & XFER_FLAG_RANGE_IN_USE) || !xfer->req.range) {
    return VORNE_OK;
  }
  RequestState &req = xfer->req;
  if (kind == REQUEST_GET || kind == REQUEST_HEAD) {
    if (user_has(xfer, "Range")) {
      return VORNE_OK;
    }
    return set_line(xfer, REQHDR_RANGE, {"Range: bytes=", req.range, "\r\n"});
  }
  if ((kind != REQUEST_POST && kind != REQUEST_PUT) || user_has(xfer, "Content-Range")) {
    return VORNE_OK;
  }
  long long size = req.infilesize;
  // A size that is not known is never claimed: no range can be stated then,
  // except a given range with an unknown total ("*").
  if (xfer->set.set_resume_from < 0) {
    if (size <= 0) {
      return VORNE_OK;
    }
    return set_line(xfer, REQHDR_RANGE, {"Content-Range: bytes 0-", DecimalText(size - 1).view(),
                                         "/", DecimalText(size).view(), "\r\n"});
  }
  if (req.resume_from) {
    if (size < 0) {
      return VORNE_OK;
    }
    long long total = req.resume_from + size;
    return set_line(xfer, REQHDR_RANGE, {"Content-Range: bytes ", req.range,
                                         DecimalText(total - 1).view(), "/",
                                         DecimalText(total).view(), "\r\n"});
  }
  if (size < 0) {
    return set_line(xfer, REQHDR_RANGE, {"Content-Range: bytes ", req.range, "/*\r\n"});
  }
  return set_line(xfer, REQHDR_RANGE,
                  {"Content-Range: bytes ", req.range, "/", DecimalText(size).view(), "\r\n"});
}

// ---- TE line ----

VornCode make_te_line(TransferHandle *xfer) {
  // A line made for an earlier request never outlives the option.
  mem_free_clear(slot(xfer, REQHDR_TE));
  if (!xfer->set.http_transfer_encoding || user_has(xfer, "TE")) {
    return VORNE_OK;
  }
  const char *user_conn = custom_header_find(xfer, "Connection", 10);
  char *value = nullptr;
  if (user_conn) {
    value = http_header_value_copy(user_conn);
    if (!value) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  bool has_value = value && *value;
  VornCode rc = set_line(xfer, REQHDR_TE, {"Connection: ", has_value ? value : "",
                                           has_value ? ", " : "", "TE\r\nTE: gzip\r\n"});
  mem_free(value);
  return rc;
}

// ---- Cookie header ----

VornCode add_cookie_header(TransferHandle *xfer, Connection *conn, GrowBuffer *buf) {
  // A user Cookie header stops only the option's text: it follows among the
  // custom headers, under their host rule.
  const char *text = user_has(xfer, "Cookie") ? nullptr : xfer->set.str[STRING_COOKIE];
  const char *host = xfer->request_headers[REQHDR_COOKIE_HOST]
                         ? xfer->request_headers[REQHDR_COOKIE_HOST]
                         : conn->host.name;
  bool secure = cookie_context_secure((conn->handler->protocol & VORNPROTO_HTTPS) != 0, host);
  return cookie_append_request_line(xfer, buf, host, xfer->up.path, secure, text);
}

// ---- Expect ----

VornCode append_expect(TransferHandle *xfer, Connection *conn, HttpTransfer *http,
                       GrowBuffer *buf) {
  http->expect_sent = false;
  const char *user = custom_header_find(xfer, "Expect", 6);
  if (user) {
    http->expect_sent = http_compare_header(user, "Expect:", 7, "100-continue", 12);
    return VORNE_OK;
  }
  const HttpOpState *op = http_op_state(xfer);
  bool disabled = op && op->expect_disabled;
  if ((http->body_size > kHttpExpectThreshold || http->body_size < 0) && !disabled &&
      http_use_1_1_or_later(xfer, conn)) {
    http->expect_sent = true;
    return growbuf_append_str(buf, "Expect: 100-continue\r\n");
  }
  return VORNE_OK;
}

// ---- Reader stages ----

// The bytes a stage of this file hands out at once: all it has, at most the
// room, and no more than VORNOPT_MAX_SEND_SPEED when that is less.
size_t piece_size(const TransferHandle *xfer, size_t room, uint64_t left) {
  uint64_t speed = static_cast<uint64_t>(xfer->set.max_send_speed);
  if (xfer->set.max_send_speed > 0 && speed < room && speed < left) {
    return static_cast<size_t>(speed);
  }
  return left < room ? static_cast<size_t>(left) : room;
}

// "http-head" (READER_PHASE_RAW): the part of the request buffer the first
// send left, ahead of every stage that frames or converts the body. Then
// the body's stages, or the end when the request has no body to read.
struct HeadReader {
  ClientReader base;
  size_t sent;    // bytes of http->pending_request handed out (the first send's included)
  bool has_body;  // a body follows through the stages behind
};

VornCode head_read(TransferHandle *xfer, ClientReader *reader, char *buf, size_t room,
                   ReadPiece *out) {
  auto *head = reinterpret_cast<HeadReader *>(reader);
  HttpTransfer *http = http_transfer_of(xfer);
  const size_t total = http ? growbuf_length(&http->pending_request) : 0;
  if (head->sent >= total) {
    if (head->has_body) {
      return reader_read_next(xfer, reader, buf, room, out);
    }
    *out = ReadPiece{buf, 0, true};
    return VORNE_OK;
  }
  size_t n = piece_size(xfer, room, total - head->sent);
  std::memcpy(buf, growbuf_data(&http->pending_request) + head->sent, n);
  head->sent += n;
  if (head->sent == total) {
    http->send_phase = HTTP_SEND_BODY;
  }
  *out = ReadPiece{buf, n, false};
  return VORNE_OK;
}

const ClientReaderType kHttpHeadReaderType = {
    .name = "http-head",
    .flags = 0,
    .init = nullptr,
    .read = head_read,
    .rewind = nullptr,
    .close = nullptr,
    .instance_size = sizeof(HeadReader),
};

// "http-body" (READER_PHASE_CLIENT): a source over the in-memory body of
// VORNOPT_POSTFIELDS that did not go out with the head.
struct BodyReader {
  ClientReader base;
  const char *data;
  size_t left;
};

VornCode body_read(TransferHandle *xfer, ClientReader *reader, char *buf, size_t room,
                   ReadPiece *out) {
  auto *body = reinterpret_cast<BodyReader *>(reader);
  size_t n = piece_size(xfer, room, body->left);
  std::memcpy(buf, body->data, n);
  body->data += n;
  body->left -= n;
  *out = ReadPiece{buf, n, n == 0};
  return VORNE_OK;
}

const ClientReaderType kHttpBodyReaderType = {
    .name = "http-body",
    .flags = 0,
    .init = nullptr,
    .read = body_read,
    .rewind = nullptr,
    .close = nullptr,
    .instance_size = sizeof(BodyReader),
};

// The rest of the request buffer after the first `sent` bytes goes out
// through the loop before the body.
VornCode head_reader_add(TransferHandle *xfer, const HttpTransfer *http, size_t sent) {
  ClientReader *reader = nullptr;
  VornCode rc = reader_add_new(xfer, &kHttpHeadReaderType, READER_PHASE_RAW, &reader);
  if (rc == VORNE_OK) {
    auto *head = reinterpret_cast<HeadReader *>(reader);
    head->sent = sent;
    // A body that went into the buffer is part of the rest already.
    head->has_body = http->body && http->body_size != 0;
  }
  return rc;
}

// The stages of a body that the transfer loop reads: the in-memory body in
// front of the read callback, the chunk framing when the upload is chunked.
VornCode body_readers_add(TransferHandle *xfer, HttpTransfer *http) {
  if (http->body != reinterpret_cast<const char *>(&http->body_size)) {
    ClientReader *reader = nullptr;
    VornCode rc = reader_add_new(xfer, &kHttpBodyReaderType, READER_PHASE_CLIENT, &reader);
    if (rc != VORNE_OK) {
      return rc;
    }
    auto *body = reinterpret_cast<BodyReader *>(reader);
    body->data = http->body;
    body->left = http->body_size > 0 ? static_cast<size_t>(http->body_size) : 0;
  }
  return xfer->req.upload_chunky ? chunked_reader_add(xfer) : VORNE_OK;
}

// ---- Sending with the body ----

// The rest of a form or MIME post's head; the body then comes from the
// part through the transfer loop.
VornCode append_mime_head(TransferHandle *xfer, Connection *conn, HttpTransfer *http,
                          uint8_t kind, GrowBuffer *buf) {
  RequestState &req = xfer->req;
  MimePart *part = nullptr;
  VornCode rc = mime_post_request_part(xfer, kind, &part);
  req.infilesize = http->body_size;
  if (rc == VORNE_OK && http->body_size != -1 && !req.upload_chunky &&
      !user_has(xfer, "Content-Length")) {
    rc = growbuf_append_parts(
        buf, {"Content-Length: ", DecimalText(http->body_size).view(), "\r\n"});
  }
  for (const StringList *h = part ? part->prepared_headers : nullptr; h && rc == VORNE_OK;
       h = h->next) {
    rc = growbuf_append_parts(buf, {h->data, "\r\n"});
  }
  if (rc == VORNE_OK) {
    rc = append_expect(xfer, conn, http, buf);
  }
  if (rc == VORNE_OK) {
    rc = growbuf_append(buf, "\r\n", 2);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  progress_set_upload_size(xfer, http->body_size);
  http->send_phase = HTTP_SEND_BODY;
  if (http->body_size != 0) {
    http->body = reinterpret_cast<const char *>(&http->body_size);
    rc = mime_reader_add(xfer, part);
  }
  return rc;
}

VornCode send_with_body(TransferHandle *xfer, Connection *conn, HttpTransfer *http, uint8_t kind,
                        GrowBuffer *buf) {
  RequestState &req = xfer->req;
  const bool negotiating = http_auth_negotiating(conn);
  int64_t written = 0;
  VornCode rc = VORNE_OK;
  bool writing = false;
  const char *failure = "Failed sending HTTP request";
  size_t included = 0;

  if (kind == REQUEST_PUT) {
    http->body_size = negotiating ? 0 : req.infilesize;
    if (http->body_size != -1 && !req.upload_chunky &&
        (negotiating || !user_has(xfer, "Content-Length"))) {
      rc = growbuf_append_parts(
          buf, {"Content-Length: ", DecimalText(http->body_size).view(), "\r\n"});
    }
    if (rc == VORNE_OK) {
      rc = append_expect(xfer, conn, http, buf);
    }
    if (rc == VORNE_OK) {
      rc = growbuf_append(buf, "\r\n", 2);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    progress_set_upload_size(xfer, http->body_size);
    failure = "Failed sending PUT request";
    if (http->body_size != 0) {
      // The body comes from the read callback through the transfer loop.
      http->body = reinterpret_cast<const char *>(&http->body_size);
      writing = true;
    }
  } else if (kind == REQUEST_POST) {
    http->body_size = negotiating ? 0 : req.infilesize;
    if (http->body_size != -1 && !req.upload_chunky &&
        (negotiating || !user_has(xfer, "Content-Length"))) {
      rc = growbuf_append_parts(
          buf, {"Content-Length: ", DecimalText(http->body_size).view(), "\r\n"});
    }
    if (rc == VORNE_OK && !user_has(xfer, "Content-Type")) {
      rc = growbuf_append_str(buf, "Content-Type: application/x-www-form-urlencoded\r\n");
    }
    if (rc == VORNE_OK) {
      rc = append_expect(xfer, conn, http, buf);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    failure = "Failed sending HTTP POST request";
    const char *fields = static_cast<const char *>(xfer->set.postfields);
    if (fields) {
      if (!http->expect_sent && http->body_size < kHttpInlineBodyMax) {
        // Small bodies go out with the head in one send.
        size_t before = growbuf_length(buf);
        size_t n = static_cast<size_t>(http->body_size);
        rc = growbuf_append(buf, "\r\n", 2);
        if (rc == VORNE_OK && req.upload_chunky) {
          if (n) {
            char size_line[16];
            vorn_snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
            rc = growbuf_append_str(buf, size_line);
            if (rc == VORNE_OK) {
              rc = growbuf_append(buf, fields, n);
            }
            if (rc == VORNE_OK) {
              rc = growbuf_append(buf, "\r\n", 2);
            }
          }
          if (rc == VORNE_OK) {
            rc = growbuf_append(buf, "0\r\n\r\n", 5);
          }
        } else if (rc == VORNE_OK && n) {
          rc = growbuf_append(buf, fields, n);
        }
        if (rc != VORNE_OK) {
          return rc;
        }
        included = growbuf_length(buf) - before - 2;
        progress_set_upload_size(xfer, http->body_size);
      } else {
        rc = growbuf_append(buf, "\r\n", 2);
        if (rc != VORNE_OK) {
          return rc;
        }
        http->body = fields;  // goes out through the "http-body" stage
        http->send_phase = HTTP_SEND_BODY;
        progress_set_upload_size(xfer, http->body_size);
      }
    } else {
      rc = growbuf_append(buf, "\r\n", 2);
      if (rc == VORNE_OK && req.upload_chunky && negotiating) {
        rc = growbuf_append(buf, "0\r\n\r\n", 5);
      } else if (rc == VORNE_OK && req.infilesize != 0) {
        progress_set_upload_size(xfer, http->body_size ? http->body_size : -1);
        if (!negotiating) {
          http->body = reinterpret_cast<const char *>(&http->body_size);
        }
      }
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    writing = http->body != nullptr;
  } else if (kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME) {
    failure = "Failed sending POST request";
    rc = negotiating ? growbuf_append_str(buf, "Content-Length: 0\r\n\r\n")
                     : append_mime_head(xfer, conn, http, kind, buf);
    if (rc != VORNE_OK) {
      return rc;
    }
    writing = !negotiating && http->body_size != 0;
  } else {
    rc = growbuf_append(buf, "\r\n", 2);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (writing) {
    rc = body_readers_add(xfer, http);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  rc = http_send_request_buffer(buf, xfer, http, &written, included, 0);
  xfer->info.request_size += static_cast<long>(written);
  if (rc != VORNE_OK) {
    error_report(xfer, "%s", failure);
    return rc;
  }
  transfer_setup_io(xfer, 0, -1, true, writing ? 0 : -1);
  return VORNE_OK;
}

// After the first send: progress and whether the upload is already done.
VornCode complete_first_send(TransferHandle *xfer, HttpTransfer *http) {
  RequestState &req = xfer->req;
  bool upload_done = http->body_size >= 0 && req.writebytecount >= http->body_size &&
                     http->send_phase != HTTP_SEND_HEAD;
  VornCode rc = VORNE_OK;
  if (req.writebytecount) {
    progress_set_uploaded(xfer, req.writebytecount);
    if (progress_update(xfer)) {
      rc = VORNE_ABORTED_BY_CALLBACK;
    }
  }
  if (http->body_size == 0 && http->send_phase != HTTP_SEND_HEAD) {
    upload_done = true;
    req.keepon &= ~KEEP_SEND;
    http->exp100 = Expect100::SEND_DATA;
    transfer_timer_cancel(xfer, TIMER_EXPECT_100);
  }
  if (upload_done) {
    req.upload_done = true;
    conn_event_send_done(xfer);
  }
  return rc;
}

// The user's header lists for this request, in order.
int user_header_lists(TransferHandle *xfer, const Connection *conn, bool is_connect,
                      const StringList *lists[2]) {
  int n = 0;
  if (is_connect) {
    lists[n++] = xfer->set.sep_headers ? xfer->set.proxyheaders : xfer->set.headers;
    return n;
  }
  lists[n++] = xfer->set.headers;
  if (http_conn_is_plain_proxy(conn) && xfer->set.sep_headers) {
    lists[n++] = xfer->set.proxyheaders;
  }
  return n;
}

bool name_is(const char *entry, const char *name_with_colon) {
  return vorn_strcase_equal_n(entry, name_with_colon, std::strlen(name_with_colon));
}

// Entries that are well formed but must not go out on this request.
bool excluded(TransferHandle *xfer, const Connection *conn, const char *entry) {
  if (name_is(entry, "Host:") && xfer->request_headers[REQHDR_HOST]) {
    return true;
  }
  uint8_t kind = xfer->req.method;
  if (name_is(entry, "Content-Type:") &&
      (kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME)) {
    return true;
  }
  if (name_is(entry, "Content-Length:") && http_auth_negotiating(conn)) {
    return true;
  }
  if (name_is(entry, "Connection:") && xfer->request_headers[REQHDR_TE]) {
    return true;
  }
  if ((name_is(entry, "Authorization:") || name_is(entry, "Cookie:")) &&
      !auth_allowed_to_host(xfer)) {
    return true;
  }
  return false;
}

// A list entry is checked when the option is set, but the list is the
// caller's and may have changed since: an entry holding CR or LF would add
// lines of its own to the request, so the request is refused before any of
// it is sent.
bool entry_refused(TransferHandle *xfer, const char *entry) {
  if (!text_has_line_end(entry)) {
    return false;
  }
  error_report(xfer, "A custom header holds a CR or LF; the request is not sent");
  return true;
}

// Splits an entry: with a colon, the value must hold more than white
// space; with a ';' (and no colon) only white space may follow it, giving an
// empty header. Anything else sends nothing.
struct UserHeader {
  size_t name_len;
  const char *value;  // after the colon with blanks skipped; "" for the ';' form
  bool empty_form;    // "Name;" sends "Name:"
};

bool user_header_parse(const char *entry, UserHeader *out) {
  const char *colon = std::strchr(entry, ':');
  const char *semi = std::strchr(entry, ';');
  if (colon && (!semi || colon < semi)) {
    if (colon == entry) {
      return false;
    }
    const char *v = colon + 1;
    while (*v && char_is_space(*v)) {
      ++v;
    }
    if (!*v) {
      return false;  // only suppresses the library's own header
    }
    *out = UserHeader{static_cast<size_t>(colon - entry), v, false};
    return true;
  }
  if (semi && !colon) {
    if (semi == entry) {
      return false;
    }
    const char *v = semi + 1;
    while (*v && char_is_space(*v)) {
      ++v;
    }
    if (*v) {
      return false;
    }
    *out = UserHeader{static_cast<size_t>(semi - entry), "", true};
    return true;
  }
  return false;
}

}  // namespace

void http_choose_method(TransferHandle *xfer, const Connection *conn, const char **method,
                        uint8_t *kind) {
  uint8_t k = xfer->req.method;
  uint32_t family = handler_family_of(conn ? conn->handler : nullptr);
  if (xfer->req.upload && (family & VORNPROTO_HTTP)) {
    k = REQUEST_PUT;
  }
  *kind = k;
  if (xfer->set.str[STRING_CUSTOMREQUEST]) {
    *method = xfer->set.str[STRING_CUSTOMREQUEST];
    return;
  }
  if (xfer->set.opt_no_body) {
    *method = "HEAD";
    return;
  }
  switch (k) {
    case REQUEST_POST:
    case REQUEST_POST_FORM:
    case REQUEST_POST_MIME:
      *method = "POST";
      break;
    case REQUEST_PUT:
      *method = "PUT";
      break;
    case REQUEST_HEAD:
      *method = "HEAD";
      break;
    default:
      *method = "GET";
      break;
  }
}

VornCode http_append_user_headers(TransferHandle *xfer, bool is_connect, GrowBuffer *buf) {
  const Connection *conn = xfer->conn;
  const StringList *lists[2];
  int num_lists = user_header_lists(xfer, conn, is_connect, lists);
  for (int i = 0; i < num_lists; ++i) {
    for (const StringList *h = lists[i]; h; h = h->next) {
      if (!h->data) {
        continue;
      }
      if (entry_refused(xfer, h->data)) {
        return VORNE_BAD_FUNCTION_ARGUMENT;
      }
      UserHeader uh;
      if (!user_header_parse(h->data, &uh) || excluded(xfer, conn, h->data)) {
        continue;
      }
      VornCode rc;
      if (uh.empty_form) {
        rc = growbuf_append_parts(buf, {std::string_view(h->data, uh.name_len), ":\r\n"});
      } else {
        rc = growbuf_append_parts(buf, {h->data, "\r\n"});
      }
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  return VORNE_OK;
}

VornCode http_list_user_headers(TransferHandle *xfer, bool is_connect, HeaderList *list) {
  const StringList *lists[2];
  int num_lists = user_header_lists(xfer, xfer->conn, is_connect, lists);
  for (int i = 0; i < num_lists; ++i) {
    for (const StringList *h = lists[i]; h; h = h->next) {
      if (h->data && entry_refused(xfer, h->data)) {
        return VORNE_BAD_FUNCTION_ARGUMENT;
      }
      UserHeader uh;
      if (!h->data || !user_header_parse(h->data, &uh)) {
        continue;
      }
      VornCode rc = header_list_add(list, h->data, uh.name_len, uh.value, std::strlen(uh.value));
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  return VORNE_OK;
}

VornCode http_append_time_condition(TransferHandle *xfer, GrowBuffer *buf) {
  static const char *const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int cond = xfer->set.timecondition;
  if (cond == VORN_TIMECOND_NONE) {
    return VORNE_OK;
  }
  struct tm tm {};
  VornCode rc = date_to_utc_fields(static_cast<time_t>(xfer->set.timevalue), &tm);
  if (rc != VORNE_OK) {
    error_report(xfer, "Invalid TIMEVALUE");
    return rc;
  }
  const char *name;
  switch (cond) {
    case VORN_TIMECOND_IFMODSINCE:
      name = "If-Modified-Since";
      break;
    case VORN_TIMECOND_IFUNMODSINCE:
      name = "If-Unmodified-Since";
      break;
    case VORN_TIMECOND_LASTMOD:
      name = "Last-Modified";
      break;
    default:
      return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (custom_header_find(xfer, name, std::strlen(name))) {
    return VORNE_OK;
  }
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    error_report(xfer, "Invalid TIMEVALUE");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  char line[80];
  vorn_snprintf(line, sizeof(line), "%s: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n", name,
                kWeekdays[tm.tm_wday ? tm.tm_wday - 1 : 6], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return growbuf_append_str(buf, line);
}

VornCode http_send_request_buffer(GrowBuffer *buf, TransferHandle *xfer, HttpTransfer *http,
                                  int64_t *bytes_written, size_t included_body,
                                  int sockindex) {
  RequestState &req = xfer->req;
  Connection *conn = xfer->conn;
  size_t total = growbuf_length(buf);
  size_t head = included_body <= total ? total - included_body : 0;
  size_t send_size = total;
  int64_t max_speed = xfer->set.max_send_speed;
  if (max_speed > 0 && static_cast<uint64_t>(included_body) > static_cast<uint64_t>(max_speed)) {
    send_size = total - (included_body - static_cast<size_t>(max_speed));
  }
  const char *from = growbuf_data(buf);
  size_t upload_size = static_cast<size_t>(xfer->set.upload_buffer_size > 0
                                               ? xfer->set.upload_buffer_size
                                               : 1);
  bool tls = (conn->handler->flags & PROTO_FLAG_TLS) ||
             conn->http_proxy.proxytype == VORNPROXY_HTTPS ||
             conn->http_proxy.proxytype == VORNPROXY_HTTPS2;
  if (tls) {
    // A TLS write that must be retried is retried with the same buffer.
    VornCode rc = transfer_alloc_upload_buffer(xfer);
    if (rc != VORNE_OK) {
      growbuf_free(buf);
      return rc;
    }
    upload_size = xfer->upload_buffer_size;
    if (send_size > upload_size) {
      send_size = upload_size;
    }
    if (send_size) {
      std::memcpy(xfer->upload_buffer, from, send_size);
    }
    from = xfer->upload_buffer;
  } else if (http && send_size > upload_size) {
    send_size = upload_size;
  }
  ssize_t sent = 0;
  VornCode rc = transfer_send_raw(xfer, sockindex, from, send_size, &sent);
  if (rc != VORNE_OK || sent < 0) {
    growbuf_free(buf);
    req.pending_header = 0;
    return rc != VORNE_OK ? rc : VORNE_SEND_ERROR;
  }
  size_t n = static_cast<size_t>(sent);
  size_t head_part = n < head ? n : head;
  if (head_part) {
    debug_output(xfer, VORN_DEBUG_HEADER_OUT, growbuf_data(buf), head_part);
  }
  if (n > head_part) {
    debug_output(xfer, VORN_DEBUG_DATA_OUT, growbuf_data(buf) + head_part, n - head_part);
  }
  *bytes_written += static_cast<int64_t>(n);
  if (!http) {
    growbuf_free(buf);
    req.pending_header = 0;
    return n == total ? VORNE_OK : VORNE_SEND_ERROR;
  }
  size_t body_part = n - head_part;
  if (body_part) {
    req.writebytecount += static_cast<int64_t>(body_part);
    progress_set_uploaded(xfer, req.writebytecount);
  }
  if (n < total) {
    // The rest goes out through the transfer loop, head first.
    VornCode rc = head_reader_add(xfer, http, n);
    if (rc != VORNE_OK) {
      growbuf_free(buf);
      req.pending_header = 0;
      return rc;
    }
    http->pending_request = *buf;
    growbuf_init(buf, buf->cap);
    req.pending_header = head - head_part;
    http->send_phase = HTTP_SEND_HEAD;
    return VORNE_OK;
  }
  http->send_phase = HTTP_SEND_BODY;
  growbuf_free(buf);
  req.pending_header = 0;
  return VORNE_OK;
}

VornCode http_append_trailers(const StringList *trailers, GrowBuffer *buf,
                              TransferHandle *xfer) {
  const char *end = xfer->set.crlf ? "\n" : "\r\n";
  for (const StringList *t = trailers; t; t = t->next) {
    const char *colon = t->data ? std::strchr(t->data, ':') : nullptr;
    if (!colon || colon[1] != ' ') {
      continue;
    }
    VornCode rc = growbuf_append_parts(buf, {t->data, end});
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return growbuf_append_str(buf, end);
}

VornCode http_protocol_do(TransferHandle *xfer, bool *done) {
  *done = true;
  Connection *conn = xfer->conn;
  if (!conn || http_transfer_ensure(xfer) != VORNE_OK) {
    return conn ? VORNE_OUT_OF_MEMORY : VORNE_FAILED_INIT;
  }
  HttpTransfer *http = http_transfer_of(xfer);
  VornCode rc = make_host_line(xfer, conn);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (user_has(xfer, "User-Agent")) {
    mem_free_clear(slot(xfer, REQHDR_USERAGENT));
  }
  const char *method = nullptr;
  uint8_t kind = REQUEST_GET;
  http_choose_method(xfer, conn, &method, &kind);
  if (xfer->set.str[STRING_CUSTOMREQUEST] && !text_is_token(method)) {
    // Anything else would break the request line.
    error_report(xfer, "The request method is not a valid HTTP token");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }

  char *path = xfer->up.query ? str_join({text_or_empty(xfer->up.path), "?", xfer->up.query})
                              : mem_strdup(xfer->up.path ? xfer->up.path : "/");
  if (!path) {
    return VORNE_OUT_OF_MEMORY;
  }
  // The body's part is prepared before the signing that may hash it.
  http->body_size = 0;
  if (kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME) {
    rc = prepare_mime_body(xfer, http, kind);
  }
  if (rc == VORNE_OK) {
    rc = http_auth_output(xfer, conn, method, kind, path, false);
  }
  mem_free(path);
  if (rc != VORNE_OK) {
    return rc;
  }

  mem_free_clear(slot(xfer, REQHDR_REFERER));
  if (xfer->referer && !user_has(xfer, "Referer")) {
    rc = set_line(xfer, REQHDR_REFERER, {"Referer: ", xfer->referer, "\r\n"});
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  const char *encoding = xfer->set.str[STRING_ENCODING];
  mem_free_clear(slot(xfer, REQHDR_ACCEPT_ENCODING));
  if (encoding && !user_has(xfer, "Accept-Encoding")) {
    rc = set_line(xfer, REQHDR_ACCEPT_ENCODING, {"Accept-Encoding: ", encoding, "\r\n"});
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  rc = make_te_line(xfer);
  if (rc == VORNE_OK) {
    rc = prepare_body(xfer, conn, http, kind);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  const char *accept = user_has(xfer, "Accept") ? "" : "Accept: */*\r\n";
  rc = resume_upload(xfer, conn, kind);
  if (rc == VORNE_OK) {
    rc = make_range_line(xfer, kind);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  const char *version = http_use_1_1_or_later(xfer, conn) ? "1.1" : "1.0";

  GrowBuffer buf;
  growbuf_init(&buf, kHttpRequestBufferCap);
  growbuf_reset(&xfer->header_buf);
  rc = growbuf_append_parts(&buf, {method, " "});
  if (rc == VORNE_OK) {
    rc = write_request_target(xfer, conn, &buf);
  }
  char *alt_used = nullptr;
  if (rc == VORNE_OK && (conn->flags & CONN_FLAG_ALTUSED) && !user_has(xfer, "Alt-Used")) {
    alt_used = str_join({"Alt-Used: ", text_or_empty(conn->connect_to_host.name), ":",
                         DecimalText(conn->conn_to_port).view(), "\r\n"});
    if (!alt_used) {
      rc = VORNE_OUT_OF_MEMORY;
    }
  }
  if (rc == VORNE_OK) {
    const char *ua = xfer->set.str[STRING_USERAGENT];
    bool proxy_conn = http_conn_is_plain_proxy(conn) && !user_has(xfer, "Proxy-Connection") &&
                      !http_find_proxy_header(xfer, conn, "Proxy-Connection", 16);
    bool own_te = xfer->req.upload_chunky && !custom_header_find(xfer, "Transfer-Encoding", 17);
    rc = growbuf_append_parts(
        &buf,
        {" HTTP/", version, "\r\n", text_or_empty(slot(xfer, REQHDR_HOST)),
         text_or_empty(slot(xfer, REQHDR_PROXY_AUTHORIZATION)),
         text_or_empty(slot(xfer, REQHDR_AUTHORIZATION)),
         (xfer->flags & XFER_FLAG_RANGE_IN_USE) ? text_or_empty(slot(xfer, REQHDR_RANGE)) : "",
         (ua && *ua) ? text_or_empty(slot(xfer, REQHDR_USERAGENT)) : "", accept,
         text_or_empty(slot(xfer, REQHDR_TE)),
         (encoding && *encoding) ? text_or_empty(slot(xfer, REQHDR_ACCEPT_ENCODING)) : "",
         xfer->referer ? text_or_empty(slot(xfer, REQHDR_REFERER)) : "",
         proxy_conn ? "Proxy-Connection: Keep-Alive\r\n" : "",
         own_te ? "Transfer-Encoding: chunked\r\n" : "", text_or_empty(alt_used)});
  }
  // Credentials are made anew for every request; a reused connection never
  // repeats old ones.
  mem_free_clear(slot(xfer, REQHDR_AUTHORIZATION));
  mem_free_clear(slot(xfer, REQHDR_PROXY_AUTHORIZATION));
  mem_free(alt_used);
  if (rc == VORNE_OK && !(conn->handler->flags & PROTO_FLAG_TLS) &&
      xfer->set.httpwant == VORN_HTTP_VERSION_2_0) {
    rc = VORNE_UNSUPPORTED_PROTOCOL;
  }
  if (rc == VORNE_OK) {
    rc = add_cookie_header(xfer, conn, &buf);
  }
  if (rc == VORNE_OK) {
    rc = http_append_time_condition(xfer, &buf);
  }
  if (rc == VORNE_OK) {
    rc = http_append_user_headers(xfer, false, &buf);
  }
  if (rc != VORNE_OK) {
    growbuf_free(&buf);
    return rc;
  }
  http->body = nullptr;
  if (kind == REQUEST_GET || kind == REQUEST_HEAD) {
    progress_set_upload_size(xfer, 0);
  }
  rc = send_with_body(xfer, conn, http, kind, &buf);
  growbuf_free(&buf);
  if (rc != VORNE_OK) {
    return rc;
  }
  return complete_first_send(xfer, http);
}
