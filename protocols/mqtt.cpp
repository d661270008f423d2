// mqtt.cpp: the MQTT handler. A transfer connects with CONNECT and then
// either subscribes to the URL's topic and writes every PUBLISH it gets as
// body data, or publishes its POST data and disconnects. QoS 0 only. The
// whole exchange runs in the doing operation; while subscribed, PINGREQ
// keeps a quiet session inside its keep-alive.
#include "protocols/mqtt.h"

#include <cstring>
#include <iterator>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/multi_timers.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/random.h"
#include "util/syshelp.h"

namespace {

constexpr unsigned char kPingReq[2] = {0xc0, 0x00};
constexpr unsigned char kDisconnect[2] = {0xe0, 0x00};
constexpr size_t kMaxTopic = 65535;

using S = MqttState;

void put16(unsigned char *p, size_t v) { bytes_put_be16(p, static_cast<uint16_t>(v)); }

// Every change goes through here, so that the trace sees it.
void set_state(MqttSession *s, S state, S next = S::NONE) {
  if (state != s->state) {
    s->io.state_changed(s->io.ctx, s->state, state);
  }
  s->state = state;
  if (state == S::FIRST_BYTE) {
    s->next_state = next;
  }
}

VornCode fail(MqttSession *s, VornCode rc, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VornCode fail(MqttSession *s, VornCode rc, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vorn_vsnprintf(s->message, sizeof(s->message), format, args);
  va_end(args);
  return rc;
}

// Queues a packet: an allocated head (taken over) and a body that stays
// the caller's. Nothing may be queued already.
void queue(MqttSession *s, char *head, size_t head_len, size_t secret_from, const char *body,
           size_t body_len) {
  s->out = MqttOut{head, head_len, secret_from, body, body_len, 0};
}

VornCode queue_copy(MqttSession *s, const unsigned char *bytes, size_t len) {
  auto *head = static_cast<char *>(mem_malloc(len));
  if (!head) {
    return VORNE_OUT_OF_MEMORY;
  }
  std::memcpy(head, bytes, len);
  queue(s, head, len, len, nullptr, 0);
  return VORNE_OK;
}

// Sends what the socket takes of the queued packet.
VornCode flush(MqttSession *s) {
  const MqttIo &io = s->io;
  MqttOut &o = s->out;
  while (o.head) {
    const size_t total = o.head_len + o.body_len;
    const char *p;
    size_t n;
    size_t shown;
    VornInfoType kind = VORN_DEBUG_HEADER_OUT;
    if (o.sent < o.head_len) {
      p = o.head + o.sent;
      n = o.head_len - o.sent;
      shown = o.secret_from > o.sent ? o.secret_from - o.sent : 0;
    } else {
      p = o.body + (o.sent - o.head_len);
      n = total - o.sent;
      shown = n;
      kind = VORN_DEBUG_DATA_OUT;
    }
    size_t sent = 0;
    VornCode rc = io.send(io.ctx, p, n, &sent);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!sent) {
      return VORNE_OK;  // the rest goes once the socket is writable
    }
    io.trace(io.ctx, kind, p, sent, shown < sent ? shown : sent);
    o.sent += sent;
    if (o.sent == total) {
      mem_free(o.head);
      o = MqttOut{};
    }
  }
  return VORNE_OK;
}

// A receive that counts against the run's share.
VornCode recv_counted(MqttSession *s, char *buf, size_t len, size_t *got) {
  VornCode rc = s->io.recv(s->io.ctx, buf, len, got);
  if (rc == VORNE_OK) {
    s->round_bytes += *got;
  }
  return rc;
}

// Reads one byte: VORNE_AGAIN while none is there; a closed connection is
// "Connection disconnected".
VornCode read_byte(MqttSession *s, unsigned char *b) {
  size_t got = 0;
  VornCode rc = recv_counted(s, reinterpret_cast<char *>(b), 1, &got);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!got) {
    s->done = true;
    return fail(s, VORNE_RECV_ERROR, "Connection disconnected");
  }
  s->io.trace(s->io.ctx, VORN_DEBUG_HEADER_IN, reinterpret_cast<const char *>(b), 1, 1);
  return VORNE_OK;
}

// Reads until the acknowledgement buffer holds n bytes, never beyond.
VornCode read_ack(MqttSession *s, size_t n) {
  while (s->ack_len < n) {
    size_t got = 0;
    VornCode rc =
        recv_counted(s, reinterpret_cast<char *>(s->ack + s->ack_len), n - s->ack_len, &got);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!got) {
      s->done = true;
      return fail(s, VORNE_RECV_ERROR, "Connection disconnected");
    }
    s->io.trace(s->io.ctx, VORN_DEBUG_HEADER_IN,
                reinterpret_cast<const char *>(s->ack + s->ack_len), got, got);
    s->ack_len += got;
  }
  return VORNE_OK;
}

VornCode queue_subscribe(MqttSession *s) {
  ++s->packet_id;
  unsigned char len[4];
  const size_t remaining = 2 + 2 + s->topic_len + 1;
  size_t n = mqtt_encode_length(remaining, len);
  size_t total = 1 + n + remaining;
  auto *p = static_cast<unsigned char *>(mem_malloc(total));
  if (!n || !p) {
    mem_free(p);
    return n ? VORNE_OUT_OF_MEMORY : VORNE_BAD_URL;
  }
  p[0] = 0x82;
  std::memcpy(p + 1, len, n);
  unsigned char *q = p + 1 + n;
  put16(q, s->packet_id);
  put16(q + 2, s->topic_len);
  std::memcpy(q + 4, s->topic, s->topic_len);
  q[4 + s->topic_len] = 0;  // QoS 0
  queue(s, reinterpret_cast<char *>(p), total, total, nullptr, 0);
  return VORNE_OK;
}

VornCode queue_publish(MqttSession *s) {
  unsigned char len[4];
  const size_t remaining = 2 + s->topic_len + s->payload_len;
  size_t n = s->payload_len <= kMqttMaxRemaining ? mqtt_encode_length(remaining, len) : 0;
  if (!n) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "Too large MQTT payload: [%zu]", s->payload_len);
  }
  size_t head_len = 1 + n + 2 + s->topic_len;
  auto *p = static_cast<unsigned char *>(mem_malloc(head_len));
  if (!p) {
    return VORNE_OUT_OF_MEMORY;
  }
  p[0] = 0x30;
  std::memcpy(p + 1, len, n);
  put16(p + 1 + n, s->topic_len);
  std::memcpy(p + 3 + n, s->topic, s->topic_len);
  // The payload goes out from the caller's POST data, not from a copy.
  queue(s, reinterpret_cast<char *>(p), head_len, head_len, s->payload, s->payload_len);
  return VORNE_OK;
}

// ---- One function per state; VORNE_AGAIN while it waits for data ----

VornCode mqtt_first_byte(MqttSession *s) {
  VornCode rc = read_byte(s, &s->first_byte);
  if (rc != VORNE_OK) {
    return rc;
  }
  s->length_count = 0;
  set_state(s, S::REMAINING_LENGTH);
  return VORNE_OK;
}

VornCode mqtt_remaining_length(MqttSession *s) {
  while (s->length_count == 0 || (s->length_bytes[s->length_count - 1] & 0x80)) {
    if (s->length_count == 4) {
      return fail(s, VORNE_BAD_SERVER_REPLY, "Bad MQTT remaining length");
    }
    VornCode rc = read_byte(s, &s->length_bytes[s->length_count]);
    if (rc != VORNE_OK) {
      return rc;
    }
    ++s->length_count;
  }
  size_t value = 0;
  for (size_t i = s->length_count; i-- > 0;) {
    value = value << 7 | (s->length_bytes[i] & 0x7f);
  }
  s->remaining = value;
  if (value) {
    set_state(s, s->next_state);
  } else {
    set_state(s, S::FIRST_BYTE, s->next_state);
    if (s->first_byte == 0xe0) {
      s->done = true;  // DISCONNECT
    }
  }
  return VORNE_OK;
}

// Queues PUBLISH or SUBSCRIBE once the broker took the session.
VornCode mqtt_connack(MqttSession *s) {
  VornCode rc = read_ack(s, 2);
  if (rc != VORNE_OK) {
    return rc;
  }
  s->ack_len = 0;
  if (s->ack[0] || s->ack[1]) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "Expected %02x%02x but got %02x%02x", 0, 0, s->ack[0],
                s->ack[1]);
  }
  if (s->publish) {
    rc = queue_publish(s);
    if (rc == VORNE_OK) {
      set_state(s, S::PUBLISHING);
    }
    return rc;
  }
  rc = queue_subscribe(s);
  if (rc == VORNE_OK) {
    set_state(s, S::FIRST_BYTE, S::SUBACK);
  }
  return rc;
}

// SUBACK and PUBLISH_WAIT: a packet's header is in; its type says what
// comes next.
VornCode mqtt_packet_type(MqttSession *s) {
  switch (s->first_byte & 0xf0) {
    case 0x30:
      if (s->max_filesize > 0 && static_cast<int64_t>(s->remaining) > s->max_filesize) {
        return fail(s, VORNE_FILESIZE_EXCEEDED, "Maximum file size exceeded");
      }
      s->payload_left = s->remaining;
      s->io.publish_starts(s->io.ctx, static_cast<int64_t>(s->remaining));
      set_state(s, S::PUBLISH_BODY);
      return VORNE_OK;
    case 0x90:
      set_state(s, S::SUBACK_BODY);
      return VORNE_OK;
    case 0xe0:
      s->done = true;
      return VORNE_OK;
    default:
      return fail(s, VORNE_BAD_SERVER_REPLY, "Unexpected MQTT packet type %02x", s->first_byte);
  }
}

VornCode mqtt_suback_body(MqttSession *s) {
  VornCode rc = read_ack(s, 3);
  if (rc != VORNE_OK) {
    return rc;
  }
  s->ack_len = 0;
  if (s->ack[0] != (s->packet_id >> 8) || s->ack[1] != (s->packet_id & 0xff) || s->ack[2]) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "Got a bad SUBACK");
  }
  set_state(s, S::FIRST_BYTE, S::PUBLISH_WAIT);
  return VORNE_OK;
}

VornCode mqtt_publish_body(MqttSession *s) {
  size_t want = s->payload_left < s->body_room ? s->payload_left : s->body_room;
  size_t got = 0;
  VornCode rc = recv_counted(s, s->body_buf, want, &got);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!got) {
    s->done = true;
    return fail(s, VORNE_PARTIAL_FILE, "Connection closed inside a PUBLISH");
  }
  s->payload_left -= got;
  rc = s->io.deliver(s->io.ctx, s->body_buf, got);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!s->payload_left) {
    set_state(s, S::FIRST_BYTE, S::PUBLISH_WAIT);
  }
  return VORNE_OK;
}

// The PUBLISH is out whole: only now may DISCONNECT follow it.
VornCode mqtt_publishing(MqttSession *s) {
  VornCode rc = queue_copy(s, kDisconnect, sizeof(kDisconnect));
  if (rc == VORNE_OK) {
    set_state(s, S::DISCONNECTING);
  }
  return rc;
}

VornCode mqtt_disconnecting(MqttSession *s) {
  s->done = true;
  return VORNE_OK;
}

VornCode mqtt_step(MqttSession *s) {
  switch (s->state) {
    case S::FIRST_BYTE:
      return mqtt_first_byte(s);
    case S::REMAINING_LENGTH:
      return mqtt_remaining_length(s);
    case S::CONNACK:
      return mqtt_connack(s);
    case S::SUBACK:
    case S::PUBLISH_WAIT:
      return mqtt_packet_type(s);
    case S::SUBACK_BODY:
      return mqtt_suback_body(s);
    case S::PUBLISH_BODY:
      return mqtt_publish_body(s);
    case S::PUBLISHING:
      return mqtt_publishing(s);
    case S::DISCONNECTING:
      return mqtt_disconnecting(s);
    case S::NONE:
      break;
  }
  s->done = true;
  return fail(s, VORNE_OK, "State not handled yet");
}

}  // namespace

const char *mqtt_state_name(MqttState state) {
  static constexpr const char *kNames[] = {
      "FIRST_BYTE",   "REMAINING_LENGTH", "CONNACK", "SUBACK",     "SUBACK_BODY",
      "PUBLISH_WAIT", "PUBLISH_BODY",     "NONE",    "PUBLISHING", "DISCONNECTING",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(MqttState::DISCONNECTING) + 1);
  return trace_state_name(kNames, state);
}

void mqtt_session_init(MqttSession *s, const MqttIo &io, char *topic, size_t topic_len,
                       char *body_buf, size_t body_room) {
  std::memset(s, 0, sizeof(*s));
  s->io = io;
  s->state = S::NONE;
  s->next_state = S::NONE;
  s->topic = topic;
  s->topic_len = topic_len;
  s->body_buf = body_buf;
  s->body_room = body_room;
}

void mqtt_session_release(MqttSession *s) {
  mem_free(s->out.head);
  s->out = MqttOut{};
  mem_free(s->topic);
  s->topic = nullptr;
}

size_t mqtt_encode_length(size_t value, unsigned char out[4]) {
  if (value > kMqttMaxRemaining) {
    return 0;
  }
  size_t n = 0;
  do {
    unsigned char b = value & 0x7f;
    value >>= 7;
    out[n++] = static_cast<unsigned char>(value ? b | 0x80 : b);
  } while (value);
  return n;
}

VornCode mqtt_queue_connect(MqttSession *s, const char *client_id, const char *user,
                            const char *passwd, unsigned keepalive) {
  const size_t ulen = user ? std::strlen(user) : 0;
  const size_t plen = passwd ? std::strlen(passwd) : 0;
  if (ulen > 65535) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "Username is too large: [%zu]", ulen);
  }
  if (plen > 65535) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "Password is too large: [%zu]", plen);
  }
  const size_t payload = 2 + kMqttClientIdLength + ulen + plen + (ulen ? 2 : 0) + (plen ? 2 : 0);
  const size_t remaining = payload + 10;
  unsigned char len[4];
  size_t n = mqtt_encode_length(remaining, len);
  if (!n) {
    return fail(s, VORNE_BAD_SERVER_REPLY, "MQTT CONNECT packet too large");
  }
  const size_t total = 1 + n + remaining;
  auto *p = static_cast<unsigned char *>(mem_calloc(1, total));
  if (!p) {
    return VORNE_OUT_OF_MEMORY;
  }
  p[0] = 0x10;
  std::memcpy(p + 1, len, n);
  unsigned char *q = p + 1 + n;
  std::memcpy(q, "\0\4MQTT\4", 7);
  q[7] = static_cast<unsigned char>(0x02 | (ulen ? 0x80 : 0) | (plen ? 0x40 : 0));
  put16(q + 8, keepalive > 65535 ? 65535 : keepalive);
  q += 10;
  put16(q, kMqttClientIdLength);
  std::memcpy(q + 2, client_id, kMqttClientIdLength);
  q += 2 + kMqttClientIdLength;
  if (ulen) {
    put16(q, ulen);
    std::memcpy(q + 2, user, ulen);
    q += 2 + ulen;
  }
  size_t secret_from = total;
  if (plen) {
    put16(q, plen);
    std::memcpy(q + 2, passwd, plen);
    secret_from = static_cast<size_t>(q + 2 - p);
  }
  queue(s, reinterpret_cast<char *>(p), total, secret_from, nullptr, 0);
  set_state(s, S::FIRST_BYTE, S::CONNACK);
  return VORNE_OK;
}

bool mqtt_queue_ping(MqttSession *s) {
  return !s->out.head && queue_copy(s, kPingReq, sizeof(kPingReq)) == VORNE_OK;
}

// The driver: whatever is queued goes first, then the state functions run
// until one waits, the exchange ends or the run had its share.
VornCode mqtt_session_run(MqttSession *s) {
  s->message[0] = '\0';
  s->round_bytes = 0;
  for (;;) {
    VornCode rc = flush(s);
    if (rc != VORNE_OK || s->out.head) {
      return rc;
    }
    if (s->done || mqtt_round_full(s)) {
      return VORNE_OK;
    }
    rc = mqtt_step(s);
    if (rc == VORNE_AGAIN) {
      return VORNE_OK;
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
}

// ---- Handler ----

namespace {

struct MqttTransfer {
  MqttSession session;
  TransferHandle *xfer;
  unsigned keepalive;   // seconds announced; 0: none
  TimeValue last_sent;  // the last byte the broker got from us
};

MqttTransfer *mqtt_of(TransferHandle *x) { return static_cast<MqttTransfer *>(x->req.proto); }

VornCode io_recv(void *ctx, char *buf, size_t len, size_t *got) {
  auto *m = static_cast<MqttTransfer *>(ctx);
  ssize_t n = 0;
  VornCode rc = transfer_recv_raw(m->xfer, conn_get_socket(m->xfer, 0), buf, len, &n);
  *got = n > 0 ? static_cast<size_t>(n) : 0;
  return rc;
}

VornCode io_send(void *ctx, const char *data, size_t len, size_t *sent) {
  auto *m = static_cast<MqttTransfer *>(ctx);
  ssize_t n = 0;
  VornCode rc = transfer_send_raw(m->xfer, 0, data, len, &n);
  *sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (*sent) {
    m->last_sent = time_now();
  }
  return rc;
}

VornCode io_deliver(void *ctx, const char *data, size_t len) {
  return writers_write(static_cast<MqttTransfer *>(ctx)->xfer, WRITE_KIND_BODY, data, len);
}

void io_publish_starts(void *ctx, int64_t size) {
  TransferHandle *x = static_cast<MqttTransfer *>(ctx)->xfer;
  x->req.size = size;
  x->req.bytecount = 0;
  progress_set_download_size(x, size);
}

void io_trace(void *ctx, VornInfoType kind, const char *data, size_t len, size_t public_len) {
  TransferHandle *x = static_cast<MqttTransfer *>(ctx)->xfer;
  debug_output_secret(x, kind, data, len, public_len);
}

void io_state_changed(void *ctx, MqttState from, MqttState to) {
  TransferHandle *x = static_cast<MqttTransfer *>(ctx)->xfer;
  debug_state_change(x, "MQTT", mqtt_state_name(from), mqtt_state_name(to));
}

void free_transfer(TransferHandle *x) {
  if (MqttTransfer *m = mqtt_of(x)) {
    mqtt_session_release(&m->session);
    mem_free_clear(x->req.proto);
  }
}

bool has_topic(const TransferHandle *x) {
  return x->up.path && x->up.path[0] == '/' && x->up.path[1];
}

VornCode mqtt_setup(TransferHandle *x, Connection *) {
  // The session record is made by the do operation, which the done
  // operation always follows.
  mem_free_clear(x->req.proto);
  if (!has_topic(x)) {
    error_report(x, "No MQTT topic found. Forgot to URL encode it?");
    return VORNE_BAD_URL;
  }
  return VORNE_OK;
}

// The keep-alive the CONNECT announces, from the keep-alive idle time
// (60 s unless set).
unsigned keepalive_of(const TransferHandle *x) {
  long v = x->set.tcp_keepidle;
  return v <= 0 ? 0 : v > 65535 ? 65535 : static_cast<unsigned>(v);
}

VornCode mqtt_report(TransferHandle *x, VornCode rc) {
  MqttTransfer *m = mqtt_of(x);
  if (m && m->session.message[0]) {
    error_report(x, "%s", m->session.message);
  }
  return rc;
}

VornCode mqtt_connect(TransferHandle *x, bool *done) {
  *done = false;
  if (!has_topic(x)) {
    error_report(x, "No MQTT topic found. Forgot to URL encode it?");
    return VORNE_BAD_URL;
  }
  char *topic = nullptr;
  size_t topic_len = 0;
  VornCode rc = percent_decode(x->up.path + 1, 0, &topic, &topic_len, UNESCAPE_ALLOW_ALL);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (topic_len > kMaxTopic) {
    mem_free(topic);
    error_report(x, "Too long MQTT topic");
    return VORNE_BAD_URL;
  }
  auto *m = static_cast<MqttTransfer *>(mem_calloc(1, sizeof(MqttTransfer)));
  if (!m) {
    mem_free(topic);
    return VORNE_OUT_OF_MEMORY;
  }
  mqtt_session_init(&m->session,
                    MqttIo{io_recv, io_send, io_deliver, io_publish_starts, io_trace,
                           io_state_changed, m},
                    topic, topic_len, x->recv_buffer, x->recv_buffer_size);
  m->xfer = x;
  m->keepalive = keepalive_of(x);
  m->last_sent = time_now();
  x->req.proto = m;
  MqttSession *s = &m->session;
  const uint8_t method = x->req.method;
  if (method == REQUEST_POST || method == REQUEST_POST_FORM || method == REQUEST_POST_MIME) {
    if (!x->set.postfields) {
      error_report(x, "No MQTT payload: a POST needs POST data");
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    s->publish = true;
    s->payload = static_cast<const char *>(x->set.postfields);
    s->payload_len = x->set.postfieldsize >= 0 ? static_cast<size_t>(x->set.postfieldsize)
                                               : std::strlen(s->payload);
  }
  s->max_filesize = x->set.max_filesize;
  // A session lives and ends with its transfer.
  conn_mark_close(x->conn, CONN_CLOSE);
  char client_id[kMqttClientIdLength + 1] = "vorn";
  rc = random_alnum(x, client_id + 4, sizeof(client_id) - 4);
  if (rc != VORNE_OK) {
    return rc;
  }
  const char *user = x->req.user ? x->req.user : "";
  const char *passwd = x->req.passwd ? x->req.passwd : "";
  rc = mqtt_queue_connect(s, client_id, user, passwd, m->keepalive);
  if (rc != VORNE_OK) {
    return mqtt_report(x, rc);
  }
  rc = mqtt_session_run(s);
  if (rc != VORNE_OK) {
    mqtt_report(x, rc);
    error_report(x, "Error %d sending MQTT CONNECT request", rc);
  }
  return rc;
}

// Sends PINGREQ once half the keep-alive passed without a packet from us,
// and wakes the transfer for the next one.
VornCode keep_alive(MqttTransfer *m) {
  MqttSession *s = &m->session;
  if (!m->keepalive || s->publish || !s->packet_id) {
    return VORNE_OK;  // not subscribed (yet)
  }
  const int64_t interval_ms = m->keepalive > 1 ? m->keepalive * 500L : 1000;
  int64_t idle = time_diff_ms(time_now(), m->last_sent);
  if (idle >= interval_ms && mqtt_queue_ping(s)) {
    VornCode rc = mqtt_session_run(s);
    if (rc != VORNE_OK || s->done) {
      return rc;
    }
    idle = 0;
  }
  transfer_expire(m->xfer, idle < interval_ms ? interval_ms - idle : 0, TIMER_RUN_NOW);
  return VORNE_OK;
}

VornCode mqtt_doing(TransferHandle *x, bool *done) {
  *done = false;
  MqttTransfer *m = mqtt_of(x);
  if (!m) {
    return VORNE_FAILED_INIT;
  }
  MqttSession *s = &m->session;
  VornCode rc = mqtt_session_run(s);
  const bool more = mqtt_round_full(s);
  if (rc == VORNE_OK && !s->done) {
    rc = keep_alive(m);
  }
  if (rc == VORNE_OK && !s->done && more) {
    // More may wait where the socket does not show it: come back at once.
    transfer_expire(x, 0, TIMER_RUN_NOW);
  }
  if (rc != VORNE_OK) {
    return mqtt_report(x, rc);
  }
  if (s->done) {
    if (s->message[0]) {
      error_report(x, "%s", s->message);
    }
    *done = true;
    transfer_setup_io(x, -1, -1, false, -1);
  }
  return VORNE_OK;
}

unsigned mqtt_pollset(TransferHandle *x, Connection *, plat_socket_t *socks) {
  socks[0] = conn_get_socket(x, 0);
  MqttTransfer *m = mqtt_of(x);
  return PROTO_POLL_READ(0) | (m && mqtt_wants_write(&m->session) ? PROTO_POLL_WRITE(0) : 0);
}

VornCode mqtt_done(TransferHandle *x, VornCode status, bool) {
  free_transfer(x);
  return status;
}

}  // namespace

const ProtocolHandler kMqttHandler = {
    .scheme = "MQTT",
    .setup_connection = mqtt_setup,
    .do_request = mqtt_connect,
    .done = mqtt_done,
    .doing = mqtt_doing,
    .doing_pollset = mqtt_pollset,
    .default_port = 1883,
    .protocol = VORNPROTO_MQTT,
    .family = VORNPROTO_MQTT,
    .flags = 0,
};
