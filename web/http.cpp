// http.cpp: the HTTP and HTTPS handler records, the HTTP request record's
// life, and the header helpers shared by requests, responses and tunnels.
#include "web/http.h"

#include <cstring>

#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/handlers.h"
#include "engine/multi_timers.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "util/clock.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "web/cf_https_connect.h"
#include "web/content_decode.h"
#include "web/http_request.h"

namespace {

bool has_http_records(const Connection *conn) {
  return conn && conn->handler && (conn->handler->traits & PROTO_TRAIT_HTTP_RECORDS);
}

}  // namespace

HttpTransfer *http_transfer_of(TransferHandle *xfer) {
  if (!xfer->req.proto || !has_http_records(xfer->conn)) {
    return nullptr;
  }
  return static_cast<HttpTransfer *>(xfer->req.proto);
}

HttpOpState *http_op_state(TransferHandle *xfer) {
  if (!xfer->op_state) {
    xfer->op_state = mem_calloc(1, sizeof(HttpOpState));
  }
  return static_cast<HttpOpState *>(xfer->op_state);
}

namespace {

void http_conn_state_free(void *state) {
  auto *s = static_cast<HttpConnState *>(state);
  chunked_decoder_free(&s->chunk);
  mem_free(s);
}

}  // namespace

HttpConnState *http_conn_state(Connection *conn) {
  if (conn->proto) {
    // Another protocol's connection record may start with HTTP's.
    return conn->proto_free == http_conn_state_free || has_http_records(conn)
               ? static_cast<HttpConnState *>(conn->proto)
               : nullptr;
  }
  auto *s = static_cast<HttpConnState *>(mem_calloc(1, sizeof(HttpConnState)));
  if (!s) {
    return nullptr;
  }
  conn->proto = s;
  conn->proto_free = http_conn_state_free;
  return s;
}

VornCode http_transfer_ensure(TransferHandle *xfer) {
  if (xfer->req.proto) {
    return VORNE_OK;
  }
  auto *http = static_cast<HttpTransfer *>(mem_calloc(1, sizeof(HttpTransfer)));
  if (!http) {
    return VORNE_OUT_OF_MEMORY;
  }
  growbuf_init(&http->pending_request, kHttpRequestBufferCap);
  xfer->req.proto = http;
  return VORNE_OK;
}

VornCode http_prepare_connection(TransferHandle *xfer, Connection *conn) {
  // The record itself is made by the do operation: the connection set-up
  // may still fail after this point, and then no done operation would free
  // it. A record left from before owns nothing (done frees what it owns).
  mem_free_clear(xfer->req.proto);
  if (!http_op_state(xfer)) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn_mark_close(conn, CONN_KEEP);
  if (xfer->set.httpwant == VORN_HTTP_VERSION_3ONLY) {
    return http3_check_support(xfer, conn);
  }
  return VORNE_OK;
}

VornCode http_protocol_connect(TransferHandle *xfer, bool *done) {
  conn_mark_close(xfer->conn, CONN_KEEP);
  return conn_connect(xfer, 0, false, done);
}

unsigned http_poll_doing(TransferHandle *xfer, Connection *, plat_socket_t *socks) {
  socks[0] = conn_get_socket(xfer, 0);
  return PROTO_POLL_WRITE(0);
}

VornCode http_protocol_done(TransferHandle *xfer, VornCode status, bool premature) {
  Connection *conn = xfer->conn;
  xfer->auth_host.multipass = false;
  xfer->auth_proxy.multipass = false;
  if (conn) {
    conn->seek_func = xfer->set.seek_func;
    conn->seek_client = xfer->set.seek_client;
  }
  HttpTransfer *http = http_transfer_of(xfer);
  if (!http) {
    return VORNE_OK;
  }
  growbuf_free(&http->pending_request);
  growbuf_reset(&xfer->header_buf);
  int64_t deduct = http->deduct_bytes;
  mem_free_clear(xfer->req.proto);
  if (status != VORNE_OK) {
    return status;
  }
  if (!premature && conn && !(conn->flags & CONN_FLAG_RETRY) && !xfer->set.connect_only &&
      xfer->req.bytecount + xfer->req.headerbytecount - deduct <= 0) {
    error_report(xfer, "Empty reply from server");
    conn_mark_close(conn, CONN_CLOSE);
    return VORNE_GOT_NOTHING;
  }
  if (!premature) {
    // The body ended as its framing says; a coded body must end there too.
    return content_decoders_check_end(xfer);
  }
  return VORNE_OK;
}

bool http_use_1_1_or_later(TransferHandle *xfer, const Connection *conn) {
  const HttpOpState *op = http_op_state(xfer);
  if (op && op->lowest_version == 10) {
    return false;
  }
  if (conn && conn->http_version == 10) {
    return false;
  }
  return xfer->set.httpwant != VORN_HTTP_VERSION_1_0;
}

bool http_request_head_pending(TransferHandle *xfer) {
  const HttpTransfer *http = http_transfer_of(xfer);
  return http && http->send_phase == HTTP_SEND_HEAD;
}

namespace {

// The head is out: the body waits for the 100 (or the timer).
void start_continue_wait(TransferHandle *xfer, HttpTransfer *http) {
  http->exp100 = Expect100::AWAITING;
  http->start100 = time_now();
  transfer_expire(xfer, xfer->set.expect_100_timeout_ms, TIMER_EXPECT_100);
}

}  // namespace

bool http_body_waits(TransferHandle *xfer, int step) {
  HttpTransfer *http = http_transfer_of(xfer);
  if (!http) {
    return false;
  }
  const bool head_out = http->send_phase != HTTP_SEND_HEAD;
  switch (step) {
    case BODY_STEP_SETUP:
      if (!http->expect_sent) {
        return false;
      }
      if (!head_out) {
        http->exp100 = Expect100::SENDING_REQUEST;  // the wait starts after the head
        return false;
      }
      start_continue_wait(xfer, http);
      return true;
    case BODY_STEP_TOP_UP:
      return http->exp100 == Expect100::SENDING_REQUEST && head_out;
    case BODY_STEP_FILL:
      if (http->exp100 != Expect100::SENDING_REQUEST || !head_out) {
        return false;
      }
      start_continue_wait(xfer, http);
      return true;
    default:
      if (http->exp100 != Expect100::AWAITING ||
          time_diff_ms(time_now(), http->start100) < xfer->set.expect_100_timeout_ms) {
        return http->exp100 == Expect100::AWAITING;
      }
      // No 100 came in time: send the body anyway.
      http->exp100 = Expect100::SEND_DATA;
      xfer->req.keepon |= KEEP_SEND;
      transfer_timer_cancel(xfer, TIMER_EXPECT_100);
      return false;
  }
}

VornCode http_check_data_end(TransferHandle *xfer) {
  const RequestState &req = xfer->req;
  if (req.header_expected && req.headerbytecount > 0) {
    // Header lines came, the line that ends them never did.
    error_report(xfer, "transfer closed before the response header was complete");
    return VORNE_PARTIAL_FILE;
  }
  const HttpTransfer *http = http_transfer_of(xfer);
  if (!req.no_body && http && http->chunked && !req.download_done) {
    error_report(xfer, "transfer closed with outstanding read data remaining");
    return VORNE_PARTIAL_FILE;
  }
  return VORNE_OK;
}

void http_follow_change(TransferHandle *xfer, FollowChange *next) {
  const long code = xfer->info.httpcode;
  const uint8_t method = next->method;
  const uint8_t keep_post = xfer->set.keep_post;
  const bool post = method == REQUEST_POST || method == REQUEST_POST_FORM ||
                    method == REQUEST_POST_MIME;
  switch (code) {
    case 301:
      if (post && !(keep_post & VORN_REDIR_POST_301)) {
        next->method = REQUEST_GET;
      }
      break;
    case 302:
      if (post && !(keep_post & VORN_REDIR_POST_302)) {
        next->method = REQUEST_GET;
      }
      break;
    case 303:
      if (method != REQUEST_GET && !(post && (keep_post & VORN_REDIR_POST_303))) {
        next->method = REQUEST_GET;
      }
      break;
    case 401:
    case 407:
      next->same_request = true;  // authentication answers repeat the request
      break;
    default:
      break;
  }
}

bool http_reuse_match(TransferHandle *xfer, const Connection *fresh, const Connection *cached,
                      ReuseCheck *check) {
  // HTTP/2 with prior knowledge over plain text: a connection whose version
  // is still unknown may turn out to multiplex.
  if (xfer->set.httpwant == VORN_HTTP_VERSION_2_PRIOR_KNOWLEDGE &&
      !(fresh->handler->flags & PROTO_FLAG_TLS) && cached->http_version == 0 &&
      check->can_multiplex) {
    check->wait = xfer->set.pipewait;
    return false;
  }
  if (cached->http_version == 20 && xfer->set.httpwant < VORN_HTTP_VERSION_2_0) {
    return false;
  }
  return !(cached->http_version == 30 && xfer->set.httpwant != VORN_HTTP_VERSION_3 &&
           xfer->set.httpwant != VORN_HTTP_VERSION_3ONLY);
}

bool http_multiplex_wanted(TransferHandle *xfer) {
  return xfer->set.httpwant >= VORN_HTTP_VERSION_2_0;
}

VornCode http3_check_support(TransferHandle *, Connection *) { return VORNE_NOT_BUILT_IN; }

char *http_header_value_copy(const char *line) {
  const char *p = std::strchr(line, ':');
  if (!p) {
    return nullptr;
  }
  ++p;
  while (*p && char_is_space(*p)) {
    ++p;
  }
  const char *end = std::strchr(p, '\r');
  if (!end) {
    end = std::strchr(p, '\n');
  }
  if (!end) {
    end = p + std::strlen(p);
  }
  while (end > p && char_is_space(end[-1])) {
    --end;
  }
  return str_duplicate_bounded(p, static_cast<size_t>(end - p));
}

bool http_compare_header(const char *line, const char *header_name, size_t name_len,
                         const char *token, size_t token_len) {
  return vorn_strcase_equal_n(line, header_name, name_len) &&
         http_value_contains(line + name_len, std::string_view(token, token_len));
}

bool http_value_contains(const char *value, std::string_view token) {
  const char *p = value;
  while (*p && char_is_space(*p) && *p != '\r' && *p != '\n') {
    ++p;
  }
  size_t len = std::strcspn(p, "\r\n");
  if (token.empty()) {
    return true;
  }
  for (size_t i = 0; i + token.size() <= len; ++i) {
    if (vorn_strcase_equal_n(p + i, token.data(), token.size())) {
      return true;
    }
  }
  return false;
}

const char *http_find_proxy_header(TransferHandle *xfer, const Connection *conn,
                                   const char *name, size_t name_len) {
  if (!conn || !(conn->flags & CONN_FLAG_PROXY) || !xfer->set.sep_headers) {
    return custom_header_find(xfer, name, name_len);
  }
  for (const StringList *h = xfer->set.proxyheaders; h; h = h->next) {
    if (h->data && vorn_strcase_equal_n(h->data, name, name_len) &&
        (h->data[name_len] == ':' || h->data[name_len] == ';')) {
      return h->data;
    }
  }
  return nullptr;
}

bool http_conn_is_plain_proxy(const Connection *conn) {
  return conn && (conn->flags & CONN_FLAG_HTTP_PROXY) && !(conn->flags & CONN_FLAG_TUNNEL_PROXY);
}

namespace {

// What the engine does for HTTP beyond the handler operations.
constexpr uint32_t kHttpTraits = PROTO_TRAIT_HEADER_STORE | PROTO_TRAIT_CONN_AUTH |
                                 PROTO_TRAIT_RETRY_UPLOAD | PROTO_TRAIT_RETRY_NO_BODY |
                                 PROTO_TRAIT_RETRY_REWIND | PROTO_TRAIT_HTTP_RECORDS;

}  // namespace

const ProtocolHandler kHttpHandler = {
    .scheme = "HTTP",
    .setup_connection = http_prepare_connection,
    .do_request = http_protocol_do,
    .done = http_protocol_done,
    .connect = http_protocol_connect,
    .doing_pollset = http_poll_doing,
    .receive = http_receive,
    .request_head_pending = http_request_head_pending,
    .body_waits = http_body_waits,
    .check_data_end = http_check_data_end,
    .follow_change = http_follow_change,
    .reuse_match = http_reuse_match,
    .multiplex_wanted = http_multiplex_wanted,
    .default_port = 80,
    .protocol = VORNPROTO_HTTP,
    .family = VORNPROTO_HTTP,
    .flags = PROTO_FLAG_CREDS_PER_REQUEST | PROTO_FLAG_CTRL_IN_CREDS,
    .traits = kHttpTraits,
};

const ProtocolHandler kHttpsHandler = {
    .scheme = "HTTPS",
    .setup_connection = http_prepare_connection,
    .do_request = http_protocol_do,
    .done = http_protocol_done,
    .connect = http_protocol_connect,
    .doing_pollset = http_poll_doing,
    .receive = http_receive,
    .request_head_pending = http_request_head_pending,
    .body_waits = http_body_waits,
    .check_data_end = http_check_data_end,
    .follow_change = http_follow_change,
    .reuse_match = http_reuse_match,
    .multiplex_wanted = http_multiplex_wanted,
    .chain_head = https_connect_setup,
    .default_port = 443,
    .protocol = VORNPROTO_HTTPS,
    .family = VORNPROTO_HTTP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CREDS_PER_REQUEST | PROTO_FLAG_ALPN |
             PROTO_FLAG_CTRL_IN_CREDS,
    .traits = kHttpTraits,
};
