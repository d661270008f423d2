// tftp.cpp: the TFTP handler. One file goes down or up over an unconnected
// UDP socket: the request goes to the server's port, and the first answer's
// sender port carries the rest of the exchange. The whole exchange runs in
// the request states: the do operation sends the request, the doing
// operation takes one datagram (or one retry tick) per call.
#include "protocols/tftp.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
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
#include "net/conncache.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

enum : uint16_t { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5, OP_OACK = 6 };

// Appends text and its NUL at *pos when that fits within limit bytes.
bool put_word(unsigned char *out, size_t *pos, size_t limit, const char *text) {
  size_t n = std::strlen(text) + 1;
  if (*pos + n > limit) {
    return false;
  }
  std::memcpy(out + *pos, text, n);
  *pos += n;
  return true;
}

// Copies at most size - 1 bytes of a peer's text, printable ASCII only.
void shown_text(const char *text, char *out, size_t size) {
  size_t i = 0;
  for (; text[i] && i + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

// A size as the server wrote it: decimal digits only.
bool parse_size(const char *text, int64_t *out) {
  if (!char_is_digit(*text)) {
    return false;
  }
  int64_t v = 0;
  for (const char *p = text; *p; ++p) {
    if (!char_is_digit(*p) || v > (INT64_MAX - (*p - '0')) / 10) {
      return false;
    }
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

void tftp_state_free(void *proto);

TftpState *state_of(TransferHandle *x) {
  Connection *conn = x->conn;
  return conn && conn->proto_free == tftp_state_free ? static_cast<TftpState *>(conn->proto)
                                                      : nullptr;
}

// Every change goes through here, so that the trace sees it.
void set_state(TftpState *st, TftpMachine state) {
  debug_state_change(st->xfer, "TFTP", tftp_state_name(st->state), tftp_state_name(state));
  st->state = state;
}

int64_t now_seconds() { return static_cast<int64_t>(time_now().seconds); }

// Reports the system error of a failed send and answers VORNE_SEND_ERROR.
VornCode send_failed(TftpState *st, int err) {
  char buf[128];
  error_report(st->xfer, "%s", system_error_text(err, buf, sizeof(buf)));
  return VORNE_SEND_ERROR;
}

// Sends to the server: its transfer port once it answered, the port the
// request went to before.
bool send_packet(TftpState *st, const unsigned char *data, size_t len, int *err) {
  const Connection *conn = st->xfer->conn;
  const struct sockaddr *to = reinterpret_cast<const struct sockaddr *>(&st->remote_addr);
  socklen_t to_len = st->remote_addrlen;
  if (!to_len) {
    to = reinterpret_cast<const struct sockaddr *>(conn->socket_addr.addr);
    to_len = static_cast<socklen_t>(conn->socket_addr.addrlen);
  }
  ssize_t n = plat_sendto(st->sock, data, len, 0, to, to_len);
  *err = n < 0 ? errno : 0;
  return n == static_cast<ssize_t>(len);
}

VornCode send_ack(TftpState *st) {
  bytes_put_be16(st->spacket, OP_ACK);
  bytes_put_be16(st->spacket + 2, st->block);
  int err = 0;
  return send_packet(st, st->spacket, 4, &err) ? VORNE_OK : send_failed(st, err);
}

// The 4-byte error packet that tells the server the exchange is over.
void send_error_packet(TftpState *st) {
  bytes_put_be16(st->spacket, OP_ERROR);
  bytes_put_be16(st->spacket + 2, st->block);
  int err = 0;
  (void)send_packet(st, st->spacket, 4, &err);
}

// The last data packet again (or the request, in the start state).
VornCode resend_last(TftpState *st) {
  int err = 0;
  return send_packet(st, st->spacket, 4 + st->sbytes, &err) ? VORNE_OK : send_failed(st, err);
}

VornCode set_timeouts(TftpState *st) {
  int64_t ms = transfer_time_left(st->xfer, nullptr, st->state == TftpMachine::START);
  if (ms < 0) {
    error_report(st->xfer, "Connection time-out");
    return VORNE_OPERATION_TIMEDOUT;
  }
  tftp_retry_plan(ms, &st->retry_max, &st->retry_time);
  st->rx_time = now_seconds();
  return VORNE_OK;
}

VornCode send_first(TftpState *st) {
  TransferHandle *x = st->xfer;
  if (++st->retries > st->retry_max) {
    st->error = TFTP_ERR_NORESPONSE;
    set_state(st, TftpMachine::FIN);
    return VORNE_OK;
  }
  const bool upload = x->req.upload;
  if (upload) {
    x->req.upload_fromhere = reinterpret_cast<char *>(st->spacket + 4);
    if (x->req.infilesize != -1) {
      progress_set_upload_size(x, x->req.infilesize);
    }
  }
  const char *path = x->up.path && x->up.path[0] ? x->up.path + 1 : "";
  char *name = nullptr;
  VornCode rc = percent_decode(path, 0, &name, nullptr, UNESCAPE_REJECT_NUL);
  if (rc != VORNE_OK) {
    return rc;
  }
  TftpRequest req{upload,
                  name,
                  x->req.ascii,
                  !x->set.tftp_no_options,
                  upload ? x->req.infilesize : -1,
                  st->requested_blksize,
                  st->retry_time};
  size_t len = 0;
  const char *message = nullptr;
  rc = tftp_build_request(req, st->spacket, &len, &message);
  mem_free(name);
  if (rc != VORNE_OK) {
    error_report(x, "%s", message);
    return rc;
  }
  // Until data goes, the last packet is the request.
  st->sbytes = len - 4;
  int err = 0;
  if (!send_packet(st, st->spacket, len, &err)) {
    // The retry tick sends it again.
    char buf[128];
    error_report(x, "%s", system_error_text(err, buf, sizeof(buf)));
  }
  return VORNE_OK;
}

VornCode tftp_rx(TftpState *st, int event) {
  switch (event) {
    case TFTP_EV_DATA: {
      uint16_t rblock = bytes_get_be16(st->rpacket + 2);
      if (rblock == static_cast<uint16_t>(st->block + 1)) {
        st->retries = 0;
      } else if (rblock != st->block) {
        return VORNE_OK;  // neither the next block nor a repeat
      }
      st->block = rblock;
      VornCode rc = send_ack(st);
      if (rc != VORNE_OK) {
        return rc;
      }
      // A short block is the last one.
      set_state(st, st->rbytes < static_cast<size_t>(st->blksize) + 4 ? TftpMachine::FIN
                                                                      : TftpMachine::RX);
      st->rx_time = now_seconds();
      return VORNE_OK;
    }
    case TFTP_EV_OACK: {
      st->block = 0;
      st->retries = 0;
      VornCode rc = send_ack(st);
      if (rc != VORNE_OK) {
        return rc;
      }
      set_state(st, TftpMachine::RX);
      st->rx_time = now_seconds();
      return VORNE_OK;
    }
    case TFTP_EV_TIMEOUT:
      if (++st->retries > st->retry_max) {
        st->error = TFTP_ERR_TIMEOUT;
        set_state(st, TftpMachine::FIN);
        return VORNE_OK;
      }
      return send_ack(st);
    case TFTP_EV_ERROR:
      send_error_packet(st);
      set_state(st, TftpMachine::FIN);
      return VORNE_OK;
    default:
      error_report(st->xfer, "%s", "tftp_rx: internal error");
      return VORNE_TFTP_ILLEGAL;
  }
}

VornCode send_next_block(TftpState *st) {
  TransferHandle *x = st->xfer;
  st->retries = 0;
  bytes_put_be16(st->spacket, OP_DATA);
  bytes_put_be16(st->spacket + 2, st->block);
  // A short block was the last one. (Block numbers wrap, so what counts is
  // whether data went out before, not the number.)
  if (st->data_sent && st->sbytes < static_cast<size_t>(st->blksize)) {
    set_state(st, TftpMachine::FIN);
    return VORNE_OK;
  }
  st->sbytes = 0;
  size_t got = 0;
  do {
    char *dest = reinterpret_cast<char *>(st->spacket + 4 + st->sbytes);
    x->req.upload_fromhere = dest;
    VornCode rc = upload_fill_buffer(x, static_cast<size_t>(st->blksize) - st->sbytes, &got);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (got && x->req.upload_fromhere != dest) {
      std::memmove(dest, x->req.upload_fromhere, got);  // a stage handed its own bytes
    }
    st->sbytes += got;
  } while (st->sbytes < static_cast<size_t>(st->blksize) && got);
  st->data_sent = true;
  VornCode rc = resend_last(st);
  if (rc != VORNE_OK) {
    return rc;
  }
  x->req.writebytecount += static_cast<int64_t>(st->sbytes);
  progress_set_uploaded(x, x->req.writebytecount);
  return VORNE_OK;
}

VornCode tftp_tx(TftpState *st, int event) {
  TransferHandle *x = st->xfer;
  switch (event) {
    case TFTP_EV_ACK: {
      uint16_t rblock = bytes_get_be16(st->rpacket + 2);
      if (rblock == st->block) {
        st->rx_time = now_seconds();
        st->block = static_cast<uint16_t>(st->block + 1);
        return send_next_block(st);
      }
      if (++st->retries > st->retry_max) {
        error_report(x, "tftp_tx: giving up waiting for block %d ack", st->block);
        return VORNE_SEND_ERROR;
      }
      return resend_last(st);
    }
    case TFTP_EV_OACK:
      st->block = 1;
      return send_next_block(st);
    case TFTP_EV_TIMEOUT: {
      if (++st->retries > st->retry_max) {
        st->error = TFTP_ERR_TIMEOUT;
        set_state(st, TftpMachine::FIN);
        return VORNE_OK;
      }
      VornCode rc = resend_last(st);
      if (rc == VORNE_OK) {
        progress_set_uploaded(x, x->req.writebytecount);
      }
      return rc;
    }
    case TFTP_EV_ERROR:
      set_state(st, TftpMachine::FIN);
      send_error_packet(st);
      return VORNE_OK;
    default:
      error_report(x, "tftp_tx: internal error, event: %i", event);
      return VORNE_OK;
  }
}

// START: the request goes out (again on a retry tick) until the first
// answer says which way the data flows.
VornCode tftp_start(TftpState *st, int event) {
  switch (event) {
    case TFTP_EV_INIT:
    case TFTP_EV_TIMEOUT:
      return send_first(st);
    case TFTP_EV_DATA:
    case TFTP_EV_ACK:
    case TFTP_EV_OACK: {
      const bool tx = event == TFTP_EV_ACK || (event == TFTP_EV_OACK && st->xfer->req.upload);
      set_state(st, tx ? TftpMachine::TX : TftpMachine::RX);
      VornCode rc = set_timeouts(st);
      if (rc != VORNE_OK) {
        return rc;
      }
      return tx ? tftp_tx(st, event) : tftp_rx(st, event);
    }
    case TFTP_EV_ERROR:
      set_state(st, TftpMachine::FIN);
      return VORNE_OK;
    default:
      error_report(st->xfer, "tftp_send_first: internal error");
      return VORNE_OK;
  }
}

VornCode tftp_state_machine(TftpState *st, int event) {
  st->event = event;
  switch (st->state) {
    case TftpMachine::START:
      return tftp_start(st, event);
    case TftpMachine::RX:
      return tftp_rx(st, event);
    case TftpMachine::TX:
      return tftp_tx(st, event);
    case TftpMachine::FIN:
      return VORNE_OK;
  }
  error_report(st->xfer, "%s", "Internal state machine error");
  return VORNE_TFTP_ILLEGAL;
}

bool same_host(const struct sockaddr_storage &a, const SocketAddr &b) {
  const auto *sa = reinterpret_cast<const struct sockaddr_in *>(&a);
  if (sa->sin_family != AF_INET || b.family != AF_INET ||
      b.addrlen < sizeof(struct sockaddr_in)) {
    return false;
  }
  struct sockaddr_in sb;
  std::memcpy(&sb, b.addr, sizeof(sb));
  return sa->sin_addr.s_addr == sb.sin_addr.s_addr;
}

bool same_peer(const struct sockaddr_storage &a, const struct sockaddr_storage &b) {
  const auto *sa = reinterpret_cast<const struct sockaddr_in *>(&a);
  const auto *sb = reinterpret_cast<const struct sockaddr_in *>(&b);
  return sa->sin_family == sb->sin_family && sa->sin_addr.s_addr == sb->sin_addr.s_addr &&
         sa->sin_port == sb->sin_port;
}

// Takes one datagram when there is one. *event is TFTP_EV_NONE when nothing
// (or nothing from the server) came.
VornCode receive_one(TftpState *st, int *event) {
  TransferHandle *x = st->xfer;
  *event = TFTP_EV_NONE;
  struct sockaddr_storage from;
  std::memset(&from, 0, sizeof(from));
  socklen_t from_len = sizeof(from);
  ssize_t n = plat_recvfrom(st->sock, st->rpacket, static_cast<size_t>(st->blksize) + 4, 0,
                            reinterpret_cast<struct sockaddr *>(&from), &from_len);
  if (n < 0 && plat_errno_is_again(errno)) {
    return VORNE_OK;
  }
  if (n >= 0) {
    if (!st->remote_addrlen) {
      // The first answer must come from the host the request went to; its
      // port becomes the server's for the rest of the exchange.
      if (!same_host(from, x->conn->socket_addr)) {
        return VORNE_OK;
      }
      st->remote_addr = from;
      st->remote_addrlen = from_len;
    } else if (!same_peer(from, st->remote_addr)) {
      return VORNE_OK;
    }
  }
  st->rbytes = n > 0 ? static_cast<size_t>(n) : 0;
  if (n < 4) {
    error_report(x, "Received too short packet");
    *event = TFTP_EV_TIMEOUT;  // handled as a retry
    return VORNE_OK;
  }
  TftpPacket pkt = tftp_read_packet(*st, x->req.upload, st->rpacket, st->rbytes);
  *event = pkt.event;
  switch (pkt.event) {
    case TFTP_EV_DATA:
      if (pkt.body_len) {
        VornCode rc = writers_write(x, WRITE_KIND_BODY, reinterpret_cast<const char *>(pkt.body),
                                    pkt.body_len);
        if (rc != VORNE_OK) {
          (void)tftp_state_machine(st, TFTP_EV_ERROR);
          *event = TFTP_EV_NONE;
          return rc;
        }
      }
      break;
    case TFTP_EV_ERROR:
      st->error = pkt.error_code;
      break;
    case TFTP_EV_OACK: {
      TftpOptionAck ack;
      char message[160];
      VornCode rc = tftp_parse_oack(st->rpacket + 2, st->rbytes - 2, x->req.upload,
                                    st->requested_blksize, &ack, message, sizeof(message));
      if (rc != VORNE_OK) {
        error_report(x, "%s", message);
        *event = TFTP_EV_NONE;
        return rc;
      }
      st->blksize = ack.blksize;
      if (ack.tsize >= 0) {
        progress_set_download_size(x, ack.tsize);
      }
      break;
    }
    case TFTP_EV_ACK:
      break;
    default:
      error_report(x, "%s", "Internal error: Unexpected packet");
      break;
  }
  if (progress_update(x)) {
    (void)tftp_state_machine(st, TFTP_EV_ERROR);
    *event = TFTP_EV_NONE;
    return VORNE_ABORTED_BY_CALLBACK;
  }
  return VORNE_OK;
}

// Wakes the transfer for the next retry tick, which comes once the clock is
// past the last packet's second plus the interval.
void arm_retry_tick(TftpState *st) {
  if (st->state == TftpMachine::FIN) {
    return;
  }
  TimeValue now = time_now();
  int64_t ms = (st->rx_time + st->retry_time + 1 - now.seconds) * 1000 -
               now.microseconds / 1000;
  transfer_expire(st->xfer, ms > 0 ? ms : 0, TIMER_RUN_NOW);
}

VornCode tftp_step(TftpState *st, bool *done) {
  TransferHandle *x = st->xfer;
  int event = TFTP_EV_NONE;
  if (transfer_time_left(x, nullptr, st->state == TftpMachine::START) < 0) {
    st->error = TFTP_ERR_TIMEOUT;
    set_state(st, TftpMachine::FIN);
  } else {
    int64_t now = now_seconds();
    if (now > st->rx_time + st->retry_time) {
      event = TFTP_EV_TIMEOUT;
      st->rx_time = now;
    }
  }
  *done = false;
  VornCode rc = VORNE_OK;
  if (event == TFTP_EV_NONE && st->state != TftpMachine::FIN) {
    rc = receive_one(st, &event);
  }
  if (rc == VORNE_OK && event != TFTP_EV_NONE) {
    rc = tftp_state_machine(st, event);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  *done = st->state == TftpMachine::FIN;
  if (*done) {
    transfer_setup_io(x, -1, -1, false, -1);
  } else {
    arm_retry_tick(st);
  }
  return VORNE_OK;
}

// ---- Handler operations ----

VornCode tftp_setup_connection(TransferHandle *x, Connection *conn) {
  conn->transport = TRANSPORT_UDP;
  char *mode = x->up.path ? std::strstr(x->up.path, ";mode=") : nullptr;
  if (mode) {
    *mode = '\0';
    char c = char_to_upper(mode[6]);
    x->req.ascii = c == 'A' || c == 'N';
  }
  return VORNE_OK;
}

void tftp_state_free(void *proto) {
  auto *st = static_cast<TftpState *>(proto);
  mem_free(st->rpacket);
  mem_free(st->spacket);
  mem_free(st);
}

VornCode tftp_connect(TransferHandle *x, bool *done) {
  *done = false;
  Connection *conn = x->conn;
  auto *st = static_cast<TftpState *>(mem_calloc(1, sizeof(TftpState)));
  if (!st) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn->proto = st;
  conn->proto_free = tftp_state_free;
  st->requested_blksize =
      x->set.tftp_blksize ? static_cast<int>(x->set.tftp_blksize) : kTftpDefaultBlksize;
  size_t need = static_cast<size_t>(st->requested_blksize > kTftpDefaultBlksize
                                        ? st->requested_blksize
                                        : kTftpDefaultBlksize) +
                4;
  st->rpacket = static_cast<unsigned char *>(mem_calloc(1, need));
  st->spacket = static_cast<unsigned char *>(mem_calloc(1, need));
  if (!st->rpacket || !st->spacket) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn_mark_close(conn, CONN_CLOSE);
  st->xfer = x;
  st->sock = conn->sockets[0];
  st->blksize = kTftpDefaultBlksize;
  st->state = TftpMachine::START;
  st->error = TFTP_ERR_NONE;
  (void)set_timeouts(st);
  // Bound to any address unless the socket is bound already (a local
  // interface or port asked for).
  struct sockaddr_in local;
  std::memset(&local, 0, sizeof(local));
  socklen_t local_len = sizeof(local);
  if (plat_getsockname(st->sock, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0 ||
      local.sin_port == 0) {
    std::memset(&local, 0, sizeof(local));
    local.sin_family = static_cast<sa_family_t>(conn->socket_addr.family);
    if (plat_bind(st->sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
      char buf[128];
      error_report(x, "bind() failed; %s", system_error_text(errno, buf, sizeof(buf)));
      return VORNE_COULDNT_CONNECT;
    }
  }
  progress_start(x);
  *done = true;
  return VORNE_OK;
}

VornCode tftp_do(TransferHandle *x, bool *done) {
  *done = false;
  TftpState *st = state_of(x);
  if (!st) {
    bool connected = false;
    VornCode rc = tftp_connect(x, &connected);
    if (rc != VORNE_OK) {
      return rc;
    }
    st = state_of(x);
    if (!st) {
      return VORNE_TFTP_ILLEGAL;
    }
  }
  VornCode rc = tftp_state_machine(st, TFTP_EV_INIT);
  if (rc == VORNE_OK && st->state != TftpMachine::FIN) {
    // An answer that came at once and failed (a bad option acknowledgement)
    // fails the transfer now: nothing else would report it.
    rc = tftp_step(st, done);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  return tftp_translate_error(st->error);
}

VornCode tftp_doing(TransferHandle *x, bool *done) {
  TftpState *st = state_of(x);
  if (!st) {
    return VORNE_TFTP_ILLEGAL;
  }
  VornCode rc = tftp_step(st, done);
  if (rc != VORNE_OK || *done) {
    return rc;
  }
  if (progress_update(x)) {
    return VORNE_ABORTED_BY_CALLBACK;
  }
  return speedcheck_check(x, time_now());
}

unsigned tftp_pollset(TransferHandle *x, Connection *, plat_socket_t *socks) {
  socks[0] = conn_get_socket(x, 0);
  return PROTO_POLL_READ(0);
}

VornCode tftp_done(TransferHandle *x, VornCode, bool) {
  // The last progress call is the engine's, right after this.
  TftpState *st = state_of(x);
  return st ? tftp_translate_error(st->error) : VORNE_OK;
}

}  // namespace

const char *tftp_state_name(TftpMachine state) {
  static constexpr const char *kNames[] = {"START", "RX", "TX", "FIN"};
  static_assert(std::size(kNames) == static_cast<size_t>(TftpMachine::FIN) + 1);
  return trace_state_name(kNames, state);
}

VornCode tftp_build_request(const TftpRequest &req, unsigned char *out, size_t *out_len,
                            const char **message) {
  *out_len = 0;
  const char *mode = req.netascii ? "netascii" : "octet";
  const size_t limit = kTftpDefaultBlksize;
  if (std::strlen(req.name) > limit - std::strlen(mode) - 4) {
    *message = "TFTP file name too long";
    return VORNE_TFTP_ILLEGAL;
  }
  bytes_put_be16(out, req.upload ? OP_WRQ : OP_RRQ);
  size_t pos = 2;
  (void)put_word(out, &pos, limit, req.name);
  (void)put_word(out, &pos, limit, mode);
  if (req.options) {
    char tsize[24];
    char blksize[16];
    char timeout[16];
    vorn_snprintf(tsize, sizeof(tsize), "%lld",
                  static_cast<long long>(req.upload && req.tsize >= 0 ? req.tsize : 0));
    vorn_snprintf(blksize, sizeof(blksize), "%d", req.blksize);
    vorn_snprintf(timeout, sizeof(timeout), "%d", req.timeout);
    for (const char *word : {"tsize", static_cast<const char *>(tsize), "blksize",
                             static_cast<const char *>(blksize), "timeout",
                             static_cast<const char *>(timeout)}) {
      if (!put_word(out, &pos, limit, word)) {
        *message = "TFTP buffer too small for options";
        return VORNE_TFTP_ILLEGAL;
      }
    }
  }
  *out_len = pos;
  return VORNE_OK;
}

VornCode tftp_parse_oack(const unsigned char *data, size_t len, bool upload,
                         int requested_blksize, TftpOptionAck *out, char *message,
                         size_t message_size) {
  out->blksize = kTftpDefaultBlksize;
  out->tsize = -1;
  const auto *p = reinterpret_cast<const char *>(data);
  const char *end = p + len;
  while (p < end) {
    const char *name = p;
    const char *name_end = static_cast<const char *>(std::memchr(p, '\0', end - p));
    if (!name_end || name_end + 1 >= end) {
      vorn_snprintf(message, message_size, "Malformed ACK packet, rejecting");
      return VORNE_TFTP_ILLEGAL;
    }
    const char *value = name_end + 1;
    const char *value_end = static_cast<const char *>(std::memchr(value, '\0', end - value));
    if (!value_end) {
      vorn_snprintf(message, message_size, "Malformed ACK packet, rejecting");
      return VORNE_TFTP_ILLEGAL;
    }
    p = value_end + 1;
    if (vorn_strcase_equal_n(name, "blksize", 7)) {
      long v = std::strtol(value, nullptr, 10);
      if (v == 0) {
        vorn_snprintf(message, message_size, "invalid blocksize value in OACK packet");
        return VORNE_TFTP_ILLEGAL;
      }
      if (v > kTftpMaxBlksize) {
        vorn_snprintf(message, message_size, "%s (%d)", "blksize is larger than max supported",
                      kTftpMaxBlksize);
        return VORNE_TFTP_ILLEGAL;
      }
      if (v < kTftpMinBlksize) {
        vorn_snprintf(message, message_size, "%s (%d)", "blksize is smaller than min supported",
                      kTftpMinBlksize);
        return VORNE_TFTP_ILLEGAL;
      }
      if (v > requested_blksize) {
        vorn_snprintf(message, message_size, "%s (%ld)",
                      "server requested blksize larger than allocated", v);
        return VORNE_TFTP_ILLEGAL;
      }
      out->blksize = static_cast<int>(v);
    } else if (vorn_strcase_equal_n(name, "tsize", 5) && !upload) {
      // "0" is an empty file; only text that is no size is refused.
      int64_t size = 0;
      if (!parse_size(value, &size)) {
        char shown[40];
        shown_text(value, shown, sizeof(shown));
        vorn_snprintf(message, message_size, "invalid tsize -:%s:- value in OACK packet", shown);
        return VORNE_TFTP_ILLEGAL;
      }
      out->tsize = size;
    }
  }
  return VORNE_OK;
}

TftpPacket tftp_read_packet(const TftpState &st, bool upload, const unsigned char *data,
                            size_t len) {
  TftpPacket pkt{};
  pkt.event = TFTP_EV_UNKNOWN;
  if (len < 4) {
    pkt.event = TFTP_EV_TIMEOUT;
    return pkt;
  }
  switch (bytes_get_be16(data)) {
    case OP_DATA:
      pkt.event = TFTP_EV_DATA;
      pkt.block = bytes_get_be16(data + 2);
      // Only a download's next block is new data; a repeat was written.
      if (!upload && len > 4 && pkt.block == static_cast<uint16_t>(st.block + 1)) {
        pkt.body = data + 4;
        pkt.body_len = len - 4;
      }
      break;
    case OP_ACK:
      pkt.event = TFTP_EV_ACK;
      pkt.block = bytes_get_be16(data + 2);
      break;
    case OP_ERROR:
      pkt.event = TFTP_EV_ERROR;
      pkt.error_code = bytes_get_be16(data + 2);
      break;
    case OP_OACK:
      pkt.event = TFTP_EV_OACK;
      break;
    default:
      break;
  }
  return pkt;
}

void tftp_retry_plan(int64_t ms_left, int *retry_max, int *retry_time) {
  int64_t seconds = ms_left > 0 ? (ms_left + 500) / 1000 : 3600;
  int64_t max = seconds / 5;
  max = max < 3 ? 3 : max > 50 ? 50 : max;
  int64_t interval = seconds / max;
  *retry_max = static_cast<int>(max);
  *retry_time = static_cast<int>(interval < 1 ? 1 : interval);
}

VornCode tftp_translate_error(int error) {
  switch (error) {
    case TFTP_ERR_NONE: return VORNE_OK;
    case 0: return VORNE_TFTP_ILLEGAL;  // not defined
    case 1: return VORNE_TFTP_NOT_FOUND;
    case 2: return VORNE_TFTP_PERMISSION;
    case 3: return VORNE_REMOTE_DISK_FULL;
    case 4: return VORNE_TFTP_ILLEGAL;
    case 5: return VORNE_TFTP_UNKNOWN_ID;
    case 6: return VORNE_REMOTE_FILE_EXISTS;
    case 7: return VORNE_TFTP_NO_SUCH_USER;
    case TFTP_ERR_TIMEOUT: return VORNE_OPERATION_TIMEDOUT;
    case TFTP_ERR_NORESPONSE: return VORNE_COULDNT_CONNECT;
    default: return VORNE_ABORTED_BY_CALLBACK;
  }
}

const ProtocolHandler kTftpHandler = {
    .scheme = "TFTP",
    .setup_connection = tftp_setup_connection,
    .do_request = tftp_do,
    .done = tftp_done,
    .connect = tftp_connect,
    .connecting = tftp_doing,
    .doing = tftp_doing,
    .connecting_pollset = tftp_pollset,
    .doing_pollset = tftp_pollset,
    .default_port = 69,
    .protocol = VORNPROTO_TFTP,
    .family = VORNPROTO_TFTP,
    .flags = PROTO_FLAG_NO_QUERY | PROTO_FLAG_NO_TUNNEL,
};
