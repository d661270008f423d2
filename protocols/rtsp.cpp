// rtsp.cpp: the RTSP handler. Each transfer sends one request of the kind
// VORNOPT_RTSP_REQUEST names (RECEIVE sends nothing); HTTP's parser reads
// the response, with RTSP's status line and RTSP's CSeq, Session and
// Transport headers. Interleaved RTP packets may come before, between and
// after responses; the receive hook cuts them out for the interleave
// callback.
#include "protocols/rtsp.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "auth/http_auth.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "web/http_request.h"
#include "web/http_response.h"

// ---- The interleaved-data reader ----

void rtsp_reader_init(RtspReader *r) {
  std::memset(r, 0, sizeof(*r));
  growbuf_init(&r->packet, kRtpBufferCap);
  r->channel = -1;
}

void rtsp_reader_release(RtspReader *r) { growbuf_free(&r->packet); }

void rtsp_reader_mark(RtspReader *r, unsigned start, unsigned end) {
  for (unsigned c = start; c <= end && c < 256; ++c) {
    r->channels[c / 8] = static_cast<uint8_t>(r->channels[c / 8] | (1u << (c % 8)));
  }
}

bool rtsp_reader_marked(const RtspReader *r, unsigned channel) {
  return channel < 256 && (r->channels[channel / 8] & (1u << (channel % 8)));
}

const char *rtp_state_name(RtpState state) {
  static constexpr const char *kNames[] = {"SKIP", "CHANNEL", "LENGTH", "DATA"};
  static_assert(std::size(kNames) == static_cast<size_t>(RtpState::DATA) + 1);
  return trace_state_name(kNames, state);
}

namespace {

// One pass of the reader over a block.
struct RtpScan {
  const char *data;
  size_t n;
  size_t i;  // bytes taken so far
  bool in_body;
  bool receive;
  // Whether the '$' being held came in this block (it can then be left
  // where it is instead of handed back).
  bool dollar_here;
  bool stop;  // the bytes from i on are not the reader's
};

void rtp_set_state(RtspReader *r, const RtspReaderIo &io, RtpState state) {
  if (state != r->state) {
    io.state_changed(io.ctx, r->state, state);
  }
  r->state = state;
}

// ---- One function per state; each takes what it can of the block ----

VornCode rtp_skip(RtspReader *r, RtpScan *s, const RtspReaderIo &io) {
  const char c = s->data[s->i];
  if (c != '$') {
    if (s->in_body) {
      s->stop = true;  // the rest is body
      return VORNE_OK;
    }
    if (!s->receive && c == 'R') {
      size_t k = s->n - s->i < 5 ? s->n - s->i : 5;
      if (vorn_strcase_equal_n(s->data + s->i, "RTSP/", k)) {
        r->in_header = true;  // a response: the parser's
        s->stop = true;
        return VORNE_OK;
      }
    }
    ++s->i;  // junk between packets
    return VORNE_OK;
  }
  growbuf_reset(&r->packet);
  if (growbuf_append(&r->packet, "$", 1) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  s->dollar_here = true;
  rtp_set_state(r, io, RtpState::CHANNEL);
  ++s->i;
  return VORNE_OK;
}

VornCode rtp_channel(RtspReader *r, RtpScan *s, const RtspReaderIo &io) {
  const auto channel = static_cast<unsigned char>(s->data[s->i]);
  if (!rtsp_reader_marked(r, channel)) {
    // Not a packet: the '$' was data.
    rtp_set_state(r, io, RtpState::SKIP);
    growbuf_reset(&r->packet);
    if (!s->in_body) {
      return VORNE_OK;  // outside a body the '$' is dropped; this byte is looked at again
    }
    s->stop = true;
    if (s->dollar_here) {
      --s->i;
      return VORNE_OK;
    }
    return io.body(io.ctx, "$", 1);
  }
  if (growbuf_append(&r->packet, s->data + s->i, 1) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  r->channel = channel;
  rtp_set_state(r, io, RtpState::LENGTH);
  ++s->i;
  return VORNE_OK;
}

VornCode rtp_length(RtspReader *r, RtpScan *s, const RtspReaderIo &io) {
  if (growbuf_append(&r->packet, s->data + s->i, 1) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  ++s->i;
  if (growbuf_length(&r->packet) == 4) {
    r->packet_len = 4 + bytes_get_be16(growbuf_data_unsigned(&r->packet) + 2);
    rtp_set_state(r, io, RtpState::DATA);
  }
  return VORNE_OK;
}

VornCode rtp_data(RtspReader *r, RtpScan *s, const RtspReaderIo &) {
  size_t need = r->packet_len - growbuf_length(&r->packet);
  size_t take = need < s->n - s->i ? need : s->n - s->i;
  if (growbuf_append(&r->packet, s->data + s->i, take) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  s->i += take;
  return VORNE_OK;
}

}  // namespace

VornCode rtsp_reader_take(RtspReader *r, const char *data, size_t n, bool in_body, bool receive,
                          const RtspReaderIo &io, size_t *used) {
  RtpScan s{data, n, 0, in_body, receive, false, false};
  while (s.i < n) {
    VornCode rc = VORNE_OK;
    switch (r->state) {
      case RtpState::SKIP:
        rc = rtp_skip(r, &s, io);
        break;
      case RtpState::CHANNEL:
        rc = rtp_channel(r, &s, io);
        break;
      case RtpState::LENGTH:
        rc = rtp_length(r, &s, io);
        break;
      case RtpState::DATA:
        rc = rtp_data(r, &s, io);
        break;
    }
    if (s.stop) {
      *used = s.i;
      return rc;
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    if (r->state == RtpState::DATA && growbuf_length(&r->packet) == r->packet_len) {
      rc = io.packet(io.ctx, growbuf_data(&r->packet), r->packet_len);
      growbuf_reset(&r->packet);
      rtp_set_state(r, io, RtpState::SKIP);
      r->channel = -1;
      if (rc != VORNE_OK) {
        *used = s.i;
        return rc;
      }
    }
  }
  *used = s.i;
  return VORNE_OK;
}

namespace {

// A decimal number 0..255 at *p; false without digits or beyond 255.
bool take_channel(const char **p, unsigned *out) {
  const char *s = *p;
  if (!char_is_digit(*s)) {
    return false;
  }
  unsigned v = 0;
  while (char_is_digit(*s)) {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > 255) {
      return false;
    }
    ++s;
  }
  *p = s;
  *out = v;
  return true;
}

}  // namespace

bool rtsp_transport_channels(const char *value, unsigned *start, unsigned *end) {
  const char *p = value;
  while (*p) {
    p = text_skip_blanks(p);
    if (vorn_strcase_equal_n(p, "interleaved=", 12)) {
      p += 12;
      if (!take_channel(&p, start)) {
        return false;
      }
      *end = *start;
      if (*p == '-') {
        ++p;
        unsigned e = 0;
        if (take_channel(&p, &e)) {
          *end = e;
        }
      }
      return true;
    }
    const char *semi = std::strchr(p, ';');
    if (!semi) {
      break;
    }
    p = semi + 1;
  }
  return false;
}

const char *rtsp_session_id(const char *value, size_t *len) {
  const char *p = text_skip_blanks(value);
  size_t n = 0;
  while (p[n] && p[n] != ';' && !char_is_blank(p[n]) && p[n] != '\r' && p[n] != '\n' &&
         p[n] != '\v' && p[n] != '\f') {
    ++n;
  }
  *len = n;
  return p;
}

namespace {

// The per-transfer record: HTTP's first, so that HTTP's code finds it.
struct RtspTransfer {
  HttpTransfer http;
  long sent_cseq;
  long received_cseq;
};

// The per-connection record: HTTP's (the chunked decoder) first.
struct RtspConnection {
  HttpConnState http;
  RtspReader reader;
};

void rtsp_conn_free(void *proto) {
  auto *c = static_cast<RtspConnection *>(proto);
  chunked_decoder_free(&c->http.chunk);
  rtsp_reader_release(&c->reader);
  mem_free(c);
}

RtspConnection *rtsp_conn_of(Connection *conn) {
  return conn && conn->proto_free == rtsp_conn_free ? static_cast<RtspConnection *>(conn->proto)
                                                     : nullptr;
}

RtspTransfer *rtsp_of(TransferHandle *x) {
  return http_transfer_of(x) ? static_cast<RtspTransfer *>(x->req.proto) : nullptr;
}

// The length of a header line without its line end.
int line_length(const char *line) {
  return static_cast<int>(std::strcspn(line, "\r\n"));
}

bool header_is(const char *line, const char *name) {
  return vorn_strcase_equal_n(line, name, std::strlen(name));
}

VornCode set_slot(TransferHandle *x, int index, const char *format, const char *value) {
  mem_free_clear(x->request_headers[index]);
  x->request_headers[index] = vorn_aprintf(format, value);
  return x->request_headers[index] ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

const char *text_or_empty(const char *t) { return t ? t : ""; }

}  // namespace

bool rtsp_is_describe(const TransferHandle *xfer) {
  return xfer->set.rtspreq == RTSPREQ_DESCRIBE;
}

namespace {

// "RTSP/" digit "." digit, a blank, three digits and white space. The
// version counts as 1.1.
VornCode parse_status_line(std::string_view line, HttpStatusLine *out) {
  unsigned code = 0;
  if (line.size() < 9 || line.substr(0, 5) != "RTSP/" || !char_is_digit(line[5]) ||
      line[6] != '.' || !char_is_digit(line[7]) || !char_is_blank(line[8])) {
    return VORNE_BAD_SERVER_REPLY;
  }
  line.remove_prefix(9);
  if (!http_take_status_code(&line, &code)) {
    return VORNE_BAD_SERVER_REPLY;
  }
  *out = HttpStatusLine{11, code};
  return VORNE_OK;
}

// A DESCRIBE answer without a size has no body.
bool ends_at_head(const TransferHandle *xfer) {
  return rtsp_is_describe(xfer) && xfer->req.size == -1;
}

// How RTSP's answers differ from HTTP's: their status line, their own
// headers (CSeq, Session, Transport), and a body only where a length says.
constexpr HttpDialect kRtspDialect = {
    .status_prefix = "RTSP/",
    .parse_status = parse_status_line,
    .header = rtsp_handle_response_header,
    .ends_at_head = ends_at_head,
    .close_ends_body = false,
};

}  // namespace

VornCode rtsp_handle_response_header(TransferHandle *x, const char *line) {
  RtspTransfer *rt = rtsp_of(x);
  if (!rt) {
    return VORNE_OK;
  }
  if (header_is(line, "CSeq:")) {
    const char *p = text_skip_blanks(line + 5);
    if (!char_is_digit(*p)) {
      error_report(x, "Unable to read the CSeq header: [%.*s]", line_length(line), line);
      return VORNE_RTSP_CSEQ_ERROR;
    }
    long v = std::strtol(p, nullptr, 10);
    rt->received_cseq = v;
    x->info.rtsp_cseq_recv = v;
    return VORNE_OK;
  }
  if (header_is(line, "Session:")) {
    size_t len = 0;
    const char *id = rtsp_session_id(line + 8, &len);
    if (!len) {
      error_report(x, "Got a blank Session ID");
      return VORNE_RTSP_SESSION_ERROR;
    }
    char *&wanted = x->set.str[STRING_RTSP_SESSION_ID];
    if (wanted) {
      if (std::strlen(wanted) != len || std::memcmp(wanted, id, len) != 0) {
        error_report(x, "Got RTSP Session ID Line [%.*s], but wanted ID [%s]", line_length(id), id,
                     wanted);
        return VORNE_RTSP_SESSION_ERROR;
      }
      return VORNE_OK;
    }
    // The server's ID goes into every later request of this handle.
    wanted = str_duplicate_bounded(id, len);
    return wanted ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  if (header_is(line, "Transport:")) {
    unsigned start = 0;
    unsigned end = 0;
    RtspConnection *c = rtsp_conn_of(x->conn);
    if (c && rtsp_transport_channels(line + 10, &start, &end)) {
      rtsp_reader_mark(&c->reader, start, end);
    }
  }
  return VORNE_OK;
}

namespace {

// ---- Handler operations ----

VornCode rtsp_prepare_connection(TransferHandle *x, Connection *conn) {
  // The transfer's record is made by the do operation (which done always
  // follows); the connection's reader lives as long as the connection.
  mem_free_clear(x->req.proto);
  if (!conn->proto) {
    auto *c = static_cast<RtspConnection *>(mem_calloc(1, sizeof(RtspConnection)));
    if (!c) {
      return VORNE_OUT_OF_MEMORY;
    }
    rtsp_reader_init(&c->reader);
    conn->proto = c;
    conn->proto_free = rtsp_conn_free;
  }
  return VORNE_OK;
}

VornCode rtsp_protocol_connect(TransferHandle *x, bool *done) {
  VornCode rc = http_protocol_connect(x, done);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (x->set.rtsp_next_client_cseq == 0) {
    x->set.rtsp_next_client_cseq = 1;
  }
  if (x->set.rtsp_next_server_cseq == 0) {
    x->set.rtsp_next_server_cseq = 1;
  }
  if (RtspConnection *c = rtsp_conn_of(x->conn)) {
    c->reader.channel = -1;
  }
  return VORNE_OK;
}

const char *method_of(uint8_t kind) {
  switch (kind) {
    case RTSPREQ_OPTIONS: return "OPTIONS";
    case RTSPREQ_DESCRIBE: return "DESCRIBE";
    case RTSPREQ_ANNOUNCE: return "ANNOUNCE";
    case RTSPREQ_SETUP: return "SETUP";
    case RTSPREQ_PLAY: return "PLAY";
    case RTSPREQ_PAUSE: return "PAUSE";
    case RTSPREQ_TEARDOWN: return "TEARDOWN";
    case RTSPREQ_GET_PARAMETER: return "GET_PARAMETER";
    case RTSPREQ_SET_PARAMETER: return "SET_PARAMETER";
    case RTSPREQ_RECORD: return "RECORD";
    case RTSPREQ_RECEIVE: return "";
    default: return nullptr;
  }
}

template <size_t N>
bool user_has(TransferHandle *x, const char (&name)[N]) {
  return custom_header_find(x, name, N - 1) != nullptr;
}

void record_first_host(TransferHandle *x, Connection *conn) {
  HttpOpState *op = http_op_state(x);
  if (!op || op->first_host_known) {
    return;
  }
  const char *name = text_or_empty(conn->host.name);
  size_t n = std::strlen(name);
  if (n > kHttpFirstHostMax) {
    return;
  }
  std::memcpy(op->first_host, name, n + 1);
  op->first_host_known = true;
  op->first_remote_port = conn->remote_port;
  op->first_protocol = conn->handler->protocol;
}

// The lines the request carries besides CSeq and Session, in the slots of
// the handle.
VornCode prepare_lines(TransferHandle *x, Connection *conn, uint8_t kind, const char *method,
                       const char *stream_uri) {
  VornCode rc = VORNE_OK;
  mem_free_clear(x->request_headers[REQHDR_RTSP_TRANSPORT]);
  if (!user_has(x, "Transport") && kind == RTSPREQ_SETUP) {
    const char *transport = x->set.str[STRING_RTSP_TRANSPORT];
    if (!transport) {
      error_report(x, "Refusing to issue an RTSP SETUP without a Transport: header.");
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    rc = set_slot(x, REQHDR_RTSP_TRANSPORT, "Transport: %s\r\n", transport);
  }
  mem_free_clear(x->request_headers[REQHDR_ACCEPT_ENCODING]);
  const char *encoding = x->set.str[STRING_ENCODING];
  if (rc == VORNE_OK && kind == RTSPREQ_DESCRIBE && encoding && !user_has(x, "Accept-Encoding")) {
    rc = set_slot(x, REQHDR_ACCEPT_ENCODING, "Accept-Encoding: %s\r\n", encoding);
  }
  if (rc == VORNE_OK && user_has(x, "User-Agent")) {
    mem_free_clear(x->request_headers[REQHDR_USERAGENT]);
  }
  if (rc == VORNE_OK) {
    rc = http_auth_output(x, conn, method, REQUEST_GET, stream_uri, false);
  }
  mem_free_clear(x->request_headers[REQHDR_REFERER]);
  if (rc == VORNE_OK && x->referer && !user_has(x, "Referer")) {
    rc = set_slot(x, REQHDR_REFERER, "Referer: %s\r\n", x->referer);
  }
  if (rc == VORNE_OK && (x->flags & XFER_FLAG_RANGE_IN_USE) && !user_has(x, "Range") &&
      x->req.range) {
    rc = set_slot(x, REQHDR_RANGE, "Range: %s\r\n", x->req.range);
  }
  return rc;
}

VornCode rtsp_protocol_do(TransferHandle *x, bool *done) {
  *done = true;
  Connection *conn = x->conn;
  if (!conn) {
    return VORNE_FAILED_INIT;
  }
  auto *rt = static_cast<RtspTransfer *>(mem_calloc(1, sizeof(RtspTransfer)));
  if (!rt) {
    return VORNE_OUT_OF_MEMORY;
  }
  growbuf_init(&rt->http.pending_request, kHttpRequestBufferCap);
  mem_free(x->req.proto);
  x->req.proto = rt;
  rt->http.dialect = &kRtspDialect;
  rt->sent_cseq = x->set.rtsp_next_client_cseq;
  rt->received_cseq = 0;
  record_first_host(x, conn);

  RequestState &req = x->req;
  const uint8_t kind = x->set.rtspreq;
  req.no_body = !(kind == RTSPREQ_DESCRIBE || kind == RTSPREQ_GET_PARAMETER ||
                  kind == RTSPREQ_RECEIVE);
  const char *method = method_of(kind);
  if (!method) {
    error_report(x, "Got invalid RTSP request");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (kind == RTSPREQ_RECEIVE) {
    transfer_setup_io(x, 0, -1, true, -1);
    return VORNE_OK;
  }
  const char *session = x->set.str[STRING_RTSP_SESSION_ID];
  if (!session && (kind == RTSPREQ_GET_PARAMETER || kind == RTSPREQ_SET_PARAMETER ||
                   kind == RTSPREQ_RECORD)) {
    error_report(x, "Refusing to issue an RTSP request [%s] without a session ID.", method);
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  const char *stream_uri =
      x->set.str[STRING_RTSP_STREAM_URI] ? x->set.str[STRING_RTSP_STREAM_URI] : "*";
  VornCode rc = prepare_lines(x, conn, kind, method, stream_uri);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (user_has(x, "CSeq")) {
    error_report(x, "CSeq cannot be set as a custom header.");
    return VORNE_RTSP_CSEQ_ERROR;
  }
  if (user_has(x, "Session")) {
    error_report(x, "Session ID cannot be set as a custom header.");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  const char *accept =
      kind == RTSPREQ_DESCRIBE && !user_has(x, "Accept") ? "Accept: application/sdp\r\n" : "";
  const char *ua = x->set.str[STRING_USERAGENT];
  char **slots = x->request_headers;
  GrowBuffer buf;
  growbuf_init(&buf, kHttpRequestBufferCap);
  growbuf_reset(&x->header_buf);
  rc = growbuf_append_printf(&buf, "%s %s RTSP/1.0\r\nCSeq: %ld\r\n", method, stream_uri,
                             rt->sent_cseq);
  if (rc == VORNE_OK && session) {
    rc = growbuf_append_printf(&buf, "Session: %s\r\n", session);
  }
  if (rc == VORNE_OK) {
    rc = growbuf_append_printf(
        &buf, "%s%s%s%s%s%s%s%s", text_or_empty(slots[REQHDR_RTSP_TRANSPORT]), accept,
        kind == RTSPREQ_DESCRIBE ? text_or_empty(slots[REQHDR_ACCEPT_ENCODING]) : "",
        (x->flags & XFER_FLAG_RANGE_IN_USE) ? text_or_empty(slots[REQHDR_RANGE]) : "",
        x->referer ? text_or_empty(slots[REQHDR_REFERER]) : "",
        (ua && *ua) ? text_or_empty(slots[REQHDR_USERAGENT]) : "",
        text_or_empty(slots[REQHDR_PROXY_AUTHORIZATION]),
        text_or_empty(slots[REQHDR_AUTHORIZATION]));
  }
  mem_free_clear(slots[REQHDR_AUTHORIZATION]);
  mem_free_clear(slots[REQHDR_PROXY_AUTHORIZATION]);
  if (rc == VORNE_OK && (kind == RTSPREQ_SETUP || kind == RTSPREQ_DESCRIBE)) {
    rc = http_append_time_condition(x, &buf);
  }
  if (rc == VORNE_OK) {
    rc = http_append_user_headers(x, false, &buf);
  }
  int64_t put_size = 0;
  int64_t post_size = 0;
  if (rc == VORNE_OK && (kind == RTSPREQ_ANNOUNCE || kind == RTSPREQ_SET_PARAMETER ||
                         kind == RTSPREQ_GET_PARAMETER)) {
    int64_t size = 0;
    if (req.upload) {
      put_size = req.infilesize;
      size = put_size;
      req.method = REQUEST_PUT;
    } else {
      const char *fields = static_cast<const char *>(x->set.postfields);
      post_size = !fields ? 0 : req.infilesize >= 0 ? req.infilesize
                                                    : static_cast<int64_t>(std::strlen(fields));
      size = post_size;
      req.method = REQUEST_POST;
    }
    if (size > 0) {
      if (!user_has(x, "Content-Length")) {
        rc = growbuf_append_printf(&buf, "Content-Length: %lld\r\n", static_cast<long long>(size));
      }
      if (rc == VORNE_OK && !user_has(x, "Content-Type")) {
        rc = growbuf_append_str(&buf, kind == RTSPREQ_ANNOUNCE
                                          ? "Content-Type: application/sdp\r\n"
                                          : "Content-Type: text/parameters\r\n");
      }
    } else if (kind == RTSPREQ_GET_PARAMETER) {
      req.method = REQUEST_HEAD;  // a keep-alive request without body either way
      req.no_body = true;
    }
  }
  req.upload_chunky = false;  // never chunked
  if (rc == VORNE_OK) {
    rc = growbuf_append(&buf, "\r\n", 2);
  }
  if (rc == VORNE_OK && post_size > 0) {
    rc = growbuf_append(&buf, x->set.postfields, static_cast<size_t>(post_size));
  }
  if (rc != VORNE_OK) {
    growbuf_free(&buf);
    return rc;
  }
  if (put_size) {
    // The body comes from the read callback behind the head.
    rt->http.body_size = put_size;
    rt->http.body = reinterpret_cast<const char *>(&rt->http.body_size);
    progress_set_upload_size(x, put_size);
  } else if (post_size) {
    progress_set_upload_size(x, post_size);
  }
  int64_t written = 0;
  rc = http_send_request_buffer(&buf, x, &rt->http, &written, static_cast<size_t>(post_size), 0);
  x->info.request_size += static_cast<long>(written);
  if (rc != VORNE_OK) {
    error_report(x, "Failed sending RTSP request");
    return rc;
  }
  transfer_setup_io(x, 0, -1, true, put_size ? 0 : -1);
  x->set.rtsp_next_client_cseq++;
  if (req.writebytecount) {
    progress_set_uploaded(x, req.writebytecount);
    if (progress_update(x)) {
      return VORNE_ABORTED_BY_CALLBACK;
    }
  }
  return VORNE_OK;
}

VornCode rtsp_protocol_done(TransferHandle *x, VornCode status, bool premature) {
  const bool receive = x->set.rtspreq == RTSPREQ_RECEIVE;
  RtspTransfer *rt = rtsp_of(x);
  const bool checked = rt != nullptr;
  const long sent = rt ? rt->sent_cseq : 0;
  const long received = rt ? rt->received_cseq : 0;
  // RECEIVE counts as premature: an empty reply is no error there.
  VornCode rc = http_protocol_done(x, status, premature || receive);
  if (rc == VORNE_OK && status == VORNE_OK && !receive && checked && sent != received) {
    error_report(x, "The CSeq of this request %ld did not match the response %ld", sent,
                 received);
    return VORNE_RTSP_CSEQ_ERROR;
  }
  return rc;
}

unsigned rtsp_connection_check(TransferHandle *x, Connection *conn, int mode) {
  // Interleaved data may wait on an idle connection: that is no sign of death.
  bool input = false;
  if ((mode & CONNCHECK_DEAD) && !conn_is_alive(x, conn, &input)) {
    return CONNRESULT_DEAD;
  }
  return 0;
}

// ---- Receiving ----

VornCode deliver_packet(void *ctx, const char *data, size_t len) {
  auto *x = static_cast<TransferHandle *>(ctx);
  size_t written;
  {
    CallbackMark mark(x);
    written = x->set.fwrite_rtp
                  ? x->set.fwrite_rtp(const_cast<char *>(data), 1, len, x->set.rtp_out)
                  : x->set.fwrite_func(const_cast<char *>(data), 1, len, x->set.out);
  }
  if (written == VORN_WRITE_PAUSE) {
    error_report(x, "Cannot pause RTP");
    return VORNE_WRITE_ERROR;
  }
  if (written != len) {
    error_report(x, "Failed writing RTP data");
    return VORNE_WRITE_ERROR;
  }
  return VORNE_OK;
}

VornCode write_body(TransferHandle *x, Connection *conn, const char *data, size_t len) {
  RequestState &req = x->req;
  if (req.no_body) {
    conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    return VORNE_BAD_SERVER_REPLY;  // data although the request wants none
  }
  if (req.body_writes == 0) {
    bool done = false;
    VornCode rc = http_check_body_start(x, conn, &done);
    if (rc != VORNE_OK || done) {
      return rc;
    }
  }
  return writers_write(x, WRITE_KIND_BODY, data, len);
}

VornCode deliver_held_body(void *ctx, const char *data, size_t len) {
  auto *x = static_cast<TransferHandle *>(ctx);
  return write_body(x, x->conn, data, len);
}

void trace_rtp_state(void *ctx, RtpState from, RtpState to) {
  debug_state_change(static_cast<TransferHandle *>(ctx), "RTP", rtp_state_name(from),
                     rtp_state_name(to));
}

// Body bytes are due: a head was parsed, none is being parsed, and the
// size it gave is not reached yet.
bool in_body(const TransferHandle *x, const RtspTransfer *rt, const RtspReader *r) {
  const RequestState &req = x->req;
  return rt && rt->http.header_lines > 0 && !req.header_expected && !r->in_header &&
         req.size >= 0 && req.bytecount < req.size;
}

VornCode rtsp_receive(TransferHandle *x, Connection *conn, RecvBlock *block) {
  RtspConnection *c = rtsp_conn_of(conn);
  RtspTransfer *rt = rtsp_of(x);
  if (!c || !rt) {
    return transfer_receive_body(x, conn, block);
  }
  RequestState &req = x->req;
  RtspReader *r = &c->reader;
  const bool receive = x->set.rtspreq == RTSPREQ_RECEIVE;
  const RtspReaderIo io{deliver_packet, deliver_held_body, trace_rtp_state, x};
  if (!req.header_expected) {
    r->in_header = false;
  }
  const char *p = block->data;
  size_t n = block->len;
  while (n) {
    const bool body = in_body(x, rt, r);
    if (!r->in_header) {
      size_t used = 0;
      VornCode rc = rtsp_reader_take(r, p, n, body, receive, io, &used);
      if (rc != VORNE_OK) {
        return rc;
      }
      p += used;
      n -= used;
      if (!n) {
        break;
      }
    }
    if (req.header_expected && (r->in_header || !receive)) {
      r->in_header = true;
      size_t used = 0;
      VornCode rc = http_parse_response_headers(x, conn, p, n, &used);
      if (rc != VORNE_OK) {
        return rc;
      }
      used = used < n ? used : n;
      p += used;
      n -= used;
      if (req.header_expected) {
        break;  // the head goes on in the next block
      }
      r->in_header = false;
      continue;  // what follows is filtered anew
    }
    if (in_body(x, rt, r)) {
      size_t take = static_cast<size_t>(req.size - req.bytecount) < n
                        ? static_cast<size_t>(req.size - req.bytecount)
                        : n;
      VornCode rc = write_body(x, conn, p, take);
      if (rc != VORNE_OK) {
        return rc;
      }
      p += take;
      n -= take;
      continue;
    }
    // A status line with no request waiting for it: nothing takes it.
    r->in_header = false;
    break;
  }
  block->data = p + n;
  block->len = 0;
  if (!req.header_expected && !in_body(x, rt, r)) {
    req.download_done = true;
  }
  if (receive && r->state == RtpState::SKIP) {
    req.download_done = true;  // RECEIVE reads one block of network data
  }
  if (req.download_done) {
    req.keepon &= ~KEEP_RECV;
  }
  return VORNE_OK;
}

bool rtsp_may_retry(TransferHandle *x) { return x->set.rtspreq != RTSPREQ_RECEIVE; }

}  // namespace

const ProtocolHandler kRtspHandler = {
    .scheme = "RTSP",
    .setup_connection = rtsp_prepare_connection,
    .do_request = rtsp_protocol_do,
    .done = rtsp_protocol_done,
    .connect = rtsp_protocol_connect,
    .doing_pollset = http_poll_doing,
    .connection_check = rtsp_connection_check,
    .receive = rtsp_receive,
    .request_head_pending = http_request_head_pending,
    .check_data_end = http_check_data_end,
    .follow_change = http_follow_change,
    .may_retry = rtsp_may_retry,
    .default_port = 554,
    .protocol = VORNPROTO_RTSP,
    .family = VORNPROTO_RTSP,
    .flags = 0,
    .traits = PROTO_TRAIT_RETRY_UPLOAD | PROTO_TRAIT_HTTP_RECORDS,
};
