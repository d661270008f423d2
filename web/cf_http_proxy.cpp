// cf_http_proxy.cpp: the HTTP proxy tunnel. "HTTP-PROXY" sits above the
// transport (and above TLS to an HTTPS proxy); once everything below it is
// connected it puts an "H1-PROXY" filter beneath itself, which sends the
// CONNECT request, reads the proxy's answer, goes another round when the
// proxy asks for authentication, skips the body of a 407, and reports the
// tunnel connected after a 2xx answer. From then on both filters pass data
// through unchanged.
//
// The answer is read one byte at a time (a known body length in one piece):
// whatever the origin sends after the proxy's empty line belongs to the
// filters above and must stay in the socket.
#include "web/cf_http_proxy.h"

#include <cstring>

#include "auth/http_auth.h"
#include "engine/cwriter.h"
#include "engine/multi_timers.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "net/proxy_filters.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "vorn/mprintf.h"
#include "web/chunked.h"
#include "web/http.h"
#include "web/http_headers.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace {

// The HTTP-PROXY context: the H1-PROXY filter it put below itself.
struct HttpProxyCtx {
  ConnFilter *tunnel;
};

// Body bytes of a 407 skipped per receive call when the length is known.
constexpr size_t kSkipChunk = 4096;
// Bytes of the answer taken per connect call: a proxy that never stops
// sending must not keep the connect phase from checking its time limits.
constexpr size_t kAnswerBytesPerCall = 65536;

ConnectTunnel *tunnel_of(ConnFilter *cf) { return static_cast<ConnectTunnel *>(cf->context); }

bool is_2xx(long code) { return code / 100 == 2; }

// ---- Host and target ----

void http_proxy_filter_host(ConnFilter *cf, TransferHandle *xfer, const char **host,
                            const char **display_host, int *port) {
  proxy_filter_get_host(cf, xfer, cf->conn ? &cf->conn->http_proxy : nullptr, host,
                        display_host, port);
}

// Where the tunnel goes: the peer of an FTP data connection (the secondary
// socket), else the connect-to target when one is in force, else the
// origin. *ipv6 tells that the name must be bracketed.
void tunnel_target(const ConnFilter *cf, const char **host, int *port, bool *ipv6) {
  const Connection *conn = cf->conn;
  if (cf->sockindex == 1 && conn->secondary_host) {
    *host = conn->secondary_host;
    *port = conn->secondary_port;
    *ipv6 = std::strchr(*host, ':') != nullptr;
    return;
  }
  if (conn->flags & CONN_FLAG_CONN_TO_HOST) {
    *host = conn->connect_to_host.name;
    *ipv6 = std::strchr(*host, ':') != nullptr;
  } else {
    *host = conn->host.name;
    *ipv6 = (conn->flags & CONN_FLAG_IPV6_IP) != 0;
  }
  *port = (conn->flags & CONN_FLAG_CONN_TO_PORT) ? conn->conn_to_port : conn->remote_port;
}

// ---- The tunnel state ----

void tunnel_reinit(ConnectTunnel *ts) {
  growbuf_reset(&ts->receive_buffer);
  ts->kept_len = 0;
  growbuf_reset(&ts->request_buffer);
  ts->state = CONNECT_STATE_INIT;
  ts->read_mode = CONNECT_READ_HEADERS;
  ts->skip_length = -1;
  ts->chunked = false;
  ts->proxy_closes = false;
  ts->auth_sent = false;
}

void tunnel_set_state(ConnectTunnel *ts, ConnectTunnelState next, TransferHandle *xfer) {
  if (ts->state == next) {
    return;
  }
  if (ts->state == CONNECT_STATE_SEND && xfer) {
    xfer->req.ignore_body = false;
  }
  switch (next) {
    case CONNECT_STATE_INIT:
      tunnel_reinit(ts);
      return;
    case CONNECT_STATE_SEND:
      ts->read_mode = CONNECT_READ_HEADERS;
      growbuf_reset(&ts->receive_buffer);
      ts->kept_len = 0;
      break;
    case CONNECT_STATE_ESTABLISHED:
      if (xfer) {
        xfer->auth_proxy.done = true;
        xfer->auth_proxy.multipass = false;
      }
      [[fallthrough]];
    case CONNECT_STATE_FAILED:
      growbuf_reset(&ts->receive_buffer);
      ts->kept_len = 0;
      growbuf_reset(&ts->request_buffer);
      if (xfer) {
        // It held the proxy's code; the origin's answer brings its own.
        xfer->info.httpcode = 0;
        // The proxy's credentials must never reach the origin.
        mem_free_clear(xfer->request_headers[REQHDR_PROXY_AUTHORIZATION]);
      }
      break;
    default:
      break;
  }
  ts->state = next;
}

void tunnel_free(ConnFilter *cf, TransferHandle *xfer) {
  ConnectTunnel *ts = tunnel_of(cf);
  if (!ts) {
    return;
  }
  // A connection may be taken down by another transfer than its own: that
  // one's codes and headers are not the tunnel's to reset.
  tunnel_set_state(ts, CONNECT_STATE_FAILED, xfer && xfer->conn == cf->conn ? xfer : nullptr);
  growbuf_free(&ts->receive_buffer);
  chunked_decoder_free(&ts->chunk);
  // The request may hold the proxy's credentials.
  if (ts->request_buffer.data) {
    std::memset(ts->request_buffer.data, 0, ts->request_buffer.allocated);
  }
  growbuf_free(&ts->request_buffer);
  mem_free(ts);
  cf->context = nullptr;
}

// ---- The request ----

VornCode build_request(ConnFilter *cf, TransferHandle *xfer, ConnectTunnel *ts) {
  HttpRequest *req = nullptr;
  VornCode rc = http_proxy_make_connect_request(&req, cf, xfer, 1);
  if (rc == VORNE_OK) {
    growbuf_reset(&ts->request_buffer);
    ts->bytes_sent = 0;
    ts->lines_received = 0;
    const int minor = cf->conn->http_proxy.proxytype == VORNPROXY_HTTP_1_0 ? 0 : 1;
    rc = http1_head_write(req, minor, &ts->request_buffer);
    for (size_t i = 0; i < req->headers.count; ++i) {
      if (vorn_strcase_equal(req->headers.entries[i]->name, "Proxy-Authorization")) {
        ts->auth_sent = true;
      }
    }
    http_request_destroy(req);
  }
  if (rc != VORNE_OK) {
    error_report(xfer, "Failed sending CONNECT to proxy");
  }
  return rc;
}

// Sends the unsent rest. True once all of it went.
VornCode send_request(ConnFilter *cf, TransferHandle *xfer, ConnectTunnel *ts, bool *all_sent) {
  *all_sent = false;
  const char *data = growbuf_data(&ts->request_buffer) + ts->bytes_sent;
  const size_t left = growbuf_length(&ts->request_buffer) - ts->bytes_sent;
  VornCode rc = VORNE_OK;
  ssize_t n = filter_send(cf->next, xfer, data, left, &rc);
  if (n < 0) {
    if (rc == VORNE_AGAIN) {
      return VORNE_OK;
    }
    error_report(xfer, "Failed sending CONNECT to proxy");
    return rc;
  }
  if (n > 0) {
    debug_output(xfer, VORN_DEBUG_HEADER_OUT, data, static_cast<size_t>(n));
    xfer->info.request_size += static_cast<long>(n);
    ts->bytes_sent += static_cast<size_t>(n);
  }
  *all_sent = ts->bytes_sent == growbuf_length(&ts->request_buffer);
  return VORNE_OK;
}

// ---- The answer ----

bool line_is(const char *line, const char *name) {
  return vorn_strcase_equal_n(line, name, std::strlen(name));
}

// A body length as the framing needs it: digits, blanks around them at
// most. -1 for anything else ("5 0", a length folded over two lines,
// included).
int64_t skip_length_of(const char *value) {
  vorn_off_t size = 0;
  const char *end = nullptr;
  if (offset_parse(value, &end, 10, &size) != OFFSET_PARSE_OK) {
    return -1;
  }
  while (char_is_space(*end)) {
    ++end;
  }
  return *end ? -1 : size;
}

// "HTTP/1.0 " or "HTTP/1.1 ", three digits and a non-digit: the code.
bool status_code(const char *line, size_t len, int *code) {
  if (len < 13 || std::strncmp(line, "HTTP/1.", 7) != 0 || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !char_is_digit(line[9]) || !char_is_digit(line[10]) || !char_is_digit(line[11]) ||
      char_is_digit(line[12])) {
    return false;
  }
  *code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

VornCode auth_challenge(TransferHandle *xfer, bool proxy, const char *line) {
  char *value = http_header_value_copy(line);
  if (!value) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = http_auth_input(xfer, proxy, value);
  mem_free(value);
  return rc;
}

// One header line of the answer (not the empty one).
VornCode header_line(TransferHandle *xfer, ConnectTunnel *ts, const char *line, size_t len) {
  const long code = xfer->info.httpproxycode;
  if ((code == 401 && line_is(line, "WWW-Authenticate:")) ||
      (code == 407 && line_is(line, "Proxy-authenticate:"))) {
    return auth_challenge(xfer, code == 407, line);
  }
  if (line_is(line, "Content-Length:")) {
    if (!is_2xx(code)) {
      // A length that cannot be read counts as none: the body then ends
      // with the connection.
      ts->skip_length = skip_length_of(line + 15);
    }
    return VORNE_OK;
  }
  if (http_compare_header(line, "Connection:", 11, "close", 5) ||
      http_compare_header(line, "Proxy-Connection:", 17, "close", 5)) {
    ts->proxy_closes = true;
    return VORNE_OK;
  }
  if (http_compare_header(line, "Transfer-Encoding:", 18, "chunked", 7)) {
    if (!is_2xx(code)) {
      ts->chunked = true;
      chunked_decoder_reset(&ts->chunk);
    }
    return VORNE_OK;
  }
  int status = 0;
  if (status_code(line, len, &status)) {
    xfer->info.httpcode = status;
    xfer->info.httpproxycode = status;
  }
  return VORNE_OK;
}

// The empty line: for a 407 that authentication may answer, the body is
// skipped so that the next CONNECT can go on the same connection.
void headers_end(TransferHandle *xfer, ConnectTunnel *ts) {
  const HttpOpState *op = http_op_state(xfer);
  if (xfer->info.httpproxycode != 407 || (op && op->auth_problem)) {
    ts->read_mode = CONNECT_READ_DONE;
    return;
  }
  if (ts->skip_length >= 0) {
    ts->read_mode = ts->skip_length ? CONNECT_READ_SKIP : CONNECT_READ_DONE;
  } else if (ts->chunked) {
    xfer->req.ignore_body = true;
    ts->read_mode = CONNECT_READ_SKIP;
  } else {
    // Neither length nor chunks: the body ends with the connection, so the
    // next round needs a new one. Reading on would take the body as the
    // next answer.
    ts->proxy_closes = true;
    ts->read_mode = CONNECT_READ_DONE;
  }
}

// A header line the answer may not hold: one the header store and the
// header callback could not take as a header.
VornCode check_header_line(TransferHandle *xfer, const char *line, size_t len, bool may_fold) {
  if (std::memchr(line, '\0', len)) {
    error_report(xfer, "Nul byte in header of the CONNECT response");
    return VORNE_BAD_SERVER_REPLY;
  }
  // A continuation needs a header before it to continue.
  if (char_is_blank(line[0]) ? !may_fold : !std::memchr(line, ':', len)) {
    error_report(xfer, "Header without colon in the CONNECT response");
    return VORNE_BAD_SERVER_REPLY;
  }
  return VORNE_OK;
}

// Acts on the header kept before the line just completed, its
// continuations joined, and forgets it.
VornCode act_on_kept_header(TransferHandle *xfer, ConnectTunnel *ts) {
  if (!ts->kept_len) {
    return VORNE_OK;
  }
  char *text = ts->receive_buffer.data;
  size_t len = http_header_unfold(text, ts->kept_len);
  ts->kept_len = 0;
  return header_line(xfer, ts, text, len);
}

VornCode complete_line(TransferHandle *xfer, ConnectTunnel *ts) {
  GrowBuffer *rb = &ts->receive_buffer;
  const size_t kept = ts->kept_len;
  char *line = rb->data + kept;
  const size_t len = growbuf_length(rb) - kept;
  ++ts->lines_received;
  debug_output(xfer, VORN_DEBUG_HEADER_IN, line, len);
  const bool end = line[0] == '\r' || line[0] == '\n';
  // Any line that reads as one is a status line (a proxy may send a second
  // one, whose code then counts); the first line is taken as one always.
  int code = 0;
  const bool status = !end && (ts->lines_received == 1 || status_code(line, len, &code));
  const bool folded = !end && !status && char_is_blank(line[0]);
  VornCode rc = VORNE_OK;
  if (!end && !status) {
    rc = check_header_line(xfer, line, len, kept > 0);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  unsigned kinds = WRITE_KIND_HEADER | WRITE_KIND_CONNECT;
  if (status) {
    kinds |= WRITE_KIND_STATUS;
  }
  rc = writers_write(xfer, kinds, line, len);
  if (rc == VORNE_OK) {
    rc = http_count_header_bytes(xfer, len, true);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  if (folded) {
    ts->kept_len += len;  // part of the kept header's value
    return VORNE_OK;
  }
  rc = act_on_kept_header(xfer, ts);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!end && !status) {
    // Its value may go on in the next lines: it waits at the buffer's start.
    std::memmove(rb->data, line, len);
    ts->kept_len = len;
    return growbuf_set_length(rb, len);
  }
  if (end) {
    headers_end(xfer, ts);
  } else {
    rc = header_line(xfer, ts, line, len);
  }
  growbuf_reset(rb);
  return rc;
}

// Skips body bytes of a 407, counting them in *taken. *again when the
// socket has nothing more now.
VornCode skip_body(ConnFilter *cf, TransferHandle *xfer, ConnectTunnel *ts, bool *again,
                   size_t *taken) {
  char buf[kSkipChunk];
  size_t want = 1;
  if (!ts->chunked) {
    want = ts->skip_length < static_cast<int64_t>(sizeof(buf))
               ? static_cast<size_t>(ts->skip_length)
               : sizeof(buf);
  }
  VornCode rc = VORNE_OK;
  ssize_t n = filter_recv(cf->next, xfer, buf, want, &rc);
  if (n < 0) {
    *again = rc == VORNE_AGAIN;
    return *again ? VORNE_OK : rc;
  }
  *taken += static_cast<size_t>(n);
  if (n == 0) {
    // The proxy ended the body by closing: the next round reconnects.
    ts->proxy_closes = true;
    ts->read_mode = CONNECT_READ_DONE;
    return VORNE_OK;
  }
  if (!ts->chunked) {
    ts->skip_length -= n;
    if (ts->skip_length <= 0) {
      ts->read_mode = CONNECT_READ_DONE;
    }
    return VORNE_OK;
  }
  size_t used = 0;
  VornCode writer_rc = VORNE_OK;
  ChunkResult r = http_chunked_decode(xfer, &ts->chunk, buf, static_cast<size_t>(n), &used,
                                      &writer_rc);
  if (r == CHUNK_END) {
    ts->read_mode = CONNECT_READ_DONE;
  } else if (r == CHUNK_WRITER_FAILED) {
    return writer_rc;
  } else if (r != CHUNK_MORE) {
    error_report(xfer, "%s in chunked-encoding", http_chunked_error_text(r));
    return VORNE_RECV_ERROR;
  }
  return VORNE_OK;
}

// The end of the stream while the answer's head is read.
VornCode head_cut_off(TransferHandle *xfer, ConnectTunnel *ts) {
  ts->read_mode = CONNECT_READ_DONE;
  if (xfer->set.proxyauth && xfer->auth_proxy.avail && ts->auth_sent) {
    ts->proxy_closes = true;
    return VORNE_OK;
  }
  error_report(xfer, "Proxy CONNECT aborted");
  return VORNE_RECV_ERROR;
}

// Reads what is there of the answer. *complete once it is all in.
VornCode read_answer(ConnFilter *cf, TransferHandle *xfer, ConnectTunnel *ts, bool *complete) {
  *complete = false;
  VornCode rc = VORNE_OK;
  size_t taken = 0;
  while (ts->read_mode != CONNECT_READ_DONE && rc == VORNE_OK) {
    if (taken >= kAnswerBytesPerCall) {
      // The rest on the next call, which comes at once.
      transfer_expire(xfer, 0, TIMER_RUN_NOW);
      return VORNE_OK;
    }
    if (ts->read_mode == CONNECT_READ_SKIP) {
      bool again = false;
      rc = skip_body(cf, xfer, ts, &again, &taken);
      if (again) {
        return VORNE_OK;
      }
      continue;
    }
    char byte;
    ++taken;
    ssize_t n = filter_recv(cf->next, xfer, &byte, 1, &rc);
    if (n < 0) {
      if (rc == VORNE_AGAIN) {
        return VORNE_OK;
      }
      ts->read_mode = CONNECT_READ_DONE;
      break;
    }
    if (n == 0) {
      rc = head_cut_off(xfer, ts);
      break;
    }
    if (growbuf_length(&ts->receive_buffer) + 1 >= kConnectLineCap) {
      error_report(xfer, "CONNECT response too large");
      rc = VORNE_RECV_ERROR;
      break;
    }
    rc = growbuf_append(&ts->receive_buffer, &byte, 1);
    if (rc != VORNE_OK) {
      break;
    }
    if (byte == '\n') {
      rc = complete_line(xfer, ts);
    }
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  *complete = true;
  if (!is_2xx(xfer->info.httpproxycode)) {
    rc = http_auth_act(xfer);
    if (rc != VORNE_OK) {
      // Refused credentials under VORNOPT_FAIL come back without a message
      // of their own; an earlier one stays first.
      error_report(xfer, "CONNECT tunnel failed, response %ld", xfer->info.httpproxycode);
    }
  }
  return rc;
}

// ---- H1-PROXY ----

// Runs the tunnel as far as the bytes allow. *done once it is established.
VornCode tunnel_run(ConnFilter *cf, TransferHandle *xfer, ConnectTunnel *ts, bool *done) {
  VornCode rc = VORNE_OK;
  do {
    TimeValue now = time_now();
    if (transfer_time_left(xfer, &now, true) < 0) {
      error_report(xfer, "Proxy CONNECT aborted due to timeout");
      return VORNE_OPERATION_TIMEDOUT;
    }
    switch (ts->state) {
      case CONNECT_STATE_INIT:
        mem_free_clear(xfer->req.newurl);
        rc = build_request(cf, xfer, ts);
        if (rc != VORNE_OK) {
          return rc;
        }
        tunnel_set_state(ts, CONNECT_STATE_SEND, xfer);
        [[fallthrough]];
      case CONNECT_STATE_SEND: {
        bool all_sent = false;
        rc = send_request(cf, xfer, ts, &all_sent);
        if (rc != VORNE_OK || !all_sent) {
          return rc;
        }
        tunnel_set_state(ts, CONNECT_STATE_RECEIVE, xfer);
        [[fallthrough]];
      }
      case CONNECT_STATE_RECEIVE: {
        bool complete = false;
        rc = read_answer(cf, xfer, ts, &complete);
        if (progress_update(xfer)) {
          return VORNE_ABORTED_BY_CALLBACK;
        }
        if (rc != VORNE_OK || !complete) {
          return rc;
        }
        tunnel_set_state(ts, CONNECT_STATE_RESPONSE, xfer);
        [[fallthrough]];
      }
      case CONNECT_STATE_RESPONSE:
        if (xfer->req.newurl) {
          // Another round, for authentication.
          if (ts->proxy_closes || (cf->conn->flags & CONN_FLAG_CLOSE)) {
            filter_close(cf, xfer);
            conn_mark_close(cf->conn, CONN_KEEP);
            bool below = false;
            return filter_connect(cf->next, xfer, false, &below);
          }
          tunnel_set_state(ts, CONNECT_STATE_INIT, xfer);
        }
        break;
      default:
        return VORNE_OK;
    }
  } while (xfer->req.newurl);

  if (!is_2xx(xfer->info.httpproxycode)) {
    mem_free_clear(xfer->req.newurl);
    conn_mark_close(cf->conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    tunnel_set_state(ts, CONNECT_STATE_FAILED, xfer);
    error_report(xfer, "CONNECT tunnel failed, response %ld", xfer->info.httpproxycode);
    return VORNE_RECV_ERROR;
  }
  tunnel_set_state(ts, CONNECT_STATE_ESTABLISHED, xfer);
  *done = true;
  return VORNE_OK;
}

VornCode h1_tunnel_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking,
                                  bool *done) {
  VornCode rc = VORNE_OK;
  if (!proxy_filter_lower_connected(cf, xfer, blocking, done, &rc)) {
    return rc;
  }
  ConnectTunnel *ts = tunnel_of(cf);
  if (!ts) {
    const ProtocolHandler *handler = cf->conn->handler;
    if (handler && (handler->flags & PROTO_FLAG_NO_TUNNEL)) {
      error_report(xfer, "%s cannot be done over CONNECT", handler->scheme);
      return VORNE_UNSUPPORTED_PROTOCOL;
    }
    ts = static_cast<ConnectTunnel *>(mem_calloc(1, sizeof(ConnectTunnel)));
    if (!ts) {
      return VORNE_OUT_OF_MEMORY;
    }
    growbuf_init(&ts->receive_buffer, kConnectLineCap);
    growbuf_init(&ts->request_buffer, kConnectRequestCap);
    cf->context = ts;
    conn_mark_close(cf->conn, CONN_KEEP);
    tunnel_reinit(ts);
  }
  if (ts->state == CONNECT_STATE_ESTABLISHED) {
    rc = VORNE_OK;
  } else if (ts->state == CONNECT_STATE_FAILED) {
    return VORNE_RECV_ERROR;
  } else {
    bool established = false;
    rc = tunnel_run(cf, xfer, ts, &established);
    if (rc != VORNE_OK) {
      if (tunnel_of(cf)) {
        tunnel_set_state(tunnel_of(cf), CONNECT_STATE_FAILED, xfer);
      }
      return rc;
    }
    if (!established) {
      return VORNE_OK;
    }
  }
  mem_free_clear(xfer->request_headers[REQHDR_PROXY_AUTHORIZATION]);
  tunnel_free(cf, xfer);
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

void h1_tunnel_filter_close(ConnFilter *cf, TransferHandle *xfer) {
  cf->connected = false;
  if (ConnectTunnel *ts = tunnel_of(cf)) {
    tunnel_set_state(ts, CONNECT_STATE_INIT, xfer);
  }
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void h1_tunnel_filter_destroy(ConnFilter *cf, TransferHandle *xfer) { tunnel_free(cf, xfer); }

void h1_tunnel_filter_poll(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (cf->connected) {
    return;
  }
  const ConnectTunnel *ts = tunnel_of(cf);
  plat_socket_t sock = filter_get_socket(cf, xfer);
  if (!ts || ts->state == CONNECT_STATE_SEND) {
    pollset_change(ps, sock, POLLSET_OUT, POLLSET_IN);
  } else {
    pollset_change(ps, sock, POLLSET_IN, POLLSET_OUT);
  }
}

// ---- HTTP-PROXY ----

HttpProxyCtx *proxy_ctx_of(ConnFilter *cf) { return static_cast<HttpProxyCtx *>(cf->context); }

VornCode http_proxy_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking,
                                   bool *done) {
  *done = false;
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  HttpProxyCtx *ctx = proxy_ctx_of(cf);
  for (;;) {
    bool below = false;
    VornCode rc = filter_connect(cf->next, xfer, blocking, &below);
    if (rc != VORNE_OK || !below) {
      return rc;
    }
    if (ctx->tunnel) {
      break;
    }
    rc = h1_tunnel_filter_insert_after(cf, xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
    ctx->tunnel = cf->next;
  }
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

void http_proxy_filter_close(ConnFilter *cf, TransferHandle *xfer) {
  cf->connected = false;
  HttpProxyCtx *ctx = proxy_ctx_of(cf);
  if (ctx->tunnel) {
    filter_chain_discard(cf, ctx->tunnel, xfer, false);
    ctx->tunnel = nullptr;
  }
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void http_proxy_filter_destroy(ConnFilter *cf, TransferHandle *) {
  mem_free(cf->context);
  cf->context = nullptr;
}

}  // namespace

const FilterType kHttpProxyFilterType = {
    .name = "HTTP-PROXY",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = http_proxy_filter_destroy,
    .connect = http_proxy_filter_connect,
    .close = http_proxy_filter_close,
    .get_host = http_proxy_filter_host,
    .adjust_pollset = filter_default_adjust_pollset,
    .data_pending = filter_default_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

const FilterType kH1TunnelFilterType = {
    .name = "H1-PROXY",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = h1_tunnel_filter_destroy,
    .connect = h1_tunnel_filter_connect,
    .close = h1_tunnel_filter_close,
    .get_host = http_proxy_filter_host,
    .adjust_pollset = h1_tunnel_filter_poll,
    .data_pending = filter_default_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

VornCode http_proxy_filter_insert_after(ConnFilter *at, TransferHandle *) {
  auto *ctx = static_cast<HttpProxyCtx *>(mem_calloc(1, sizeof(HttpProxyCtx)));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kHttpProxyFilterType, ctx);
  if (rc != VORNE_OK) {
    mem_free(ctx);
    return rc;
  }
  filter_insert_after(at, cf);
  return VORNE_OK;
}

VornCode h1_tunnel_filter_insert_after(ConnFilter *at, TransferHandle *) {
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kH1TunnelFilterType, nullptr);
  if (rc == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return rc;
}

const ProxyTunnelType kHttpProxyTunnel = {.insert_after = http_proxy_filter_insert_after};

VornCode http_proxy_make_connect_request(HttpRequest **out, ConnFilter *cf,
                                         TransferHandle *xfer, int major_version) {
  *out = nullptr;
  const char *host = nullptr;
  int port = 0;
  bool ipv6 = false;
  tunnel_target(cf, &host, &port, &ipv6);
  char *authority = vorn_aprintf("%s%s%s:%d", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
  if (!authority) {
    return VORNE_OUT_OF_MEMORY;
  }
  HttpRequest *req = nullptr;
  VornCode rc = http_request_create(&req, "CONNECT", 7, nullptr, 0, authority,
                                    std::strlen(authority), nullptr, 0);
  char *auth_line = nullptr;
  if (rc == VORNE_OK) {
    rc = http_auth_connect_line(xfer, cf->conn, authority, &auth_line);
  }
  const Connection *conn = cf->conn;
  HeaderList *h = req ? &req->headers : nullptr;
  if (rc == VORNE_OK && major_version == 1 && !http_find_proxy_header(xfer, conn, "Host", 4)) {
    rc = header_list_add_text(h, "Host", authority);
  }
  if (rc == VORNE_OK && auth_line) {
    rc = header_list_add_http1_text(h, auth_line);
  }
  const char *agent = xfer->set.str[STRING_USERAGENT];
  if (rc == VORNE_OK && agent && !http_find_proxy_header(xfer, conn, "User-Agent", 10)) {
    rc = header_list_add_text(h, "User-Agent", agent);
  }
  if (rc == VORNE_OK && major_version == 1 &&
      !http_find_proxy_header(xfer, conn, "Proxy-Connection", 16)) {
    rc = header_list_add_text(h, "Proxy-Connection", "Keep-Alive");
  }
  if (rc == VORNE_OK) {
    rc = http_list_user_headers(xfer, true, h);
  }
  if (auth_line) {
    std::memset(auth_line, 0, std::strlen(auth_line));
    mem_free(auth_line);
  }
  mem_free(authority);
  if (rc != VORNE_OK) {
    http_request_destroy(req);
    return rc;
  }
  *out = req;
  return VORNE_OK;
}
