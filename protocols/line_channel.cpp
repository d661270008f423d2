// line_channel.cpp: sending command lines, splitting server lines out of the
// transfer's receive buffer, the per-response time limit and one step of a
// line protocol's state machine.
#include "protocols/line_channel.h"

#include <cerrno>
#include <cstring>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/multi_timers.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "tls/tls.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/syshelp.h"

namespace {

// The transfer's receive buffer and the bytes it may hold, as it was made
// (one more is allocated for a terminating NUL).
char *recv_buf(TransferHandle *x) { return x->recv_buffer; }
size_t recv_size(const TransferHandle *x) { return x->recv_buffer ? x->recv_buffer_size : 0; }

void clear_pending(LineChannel *ch) {
  ch->send_left = 0;
  ch->send_size = 0;
}

bool holds_line_break(const char *text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') {
      return true;
    }
  }
  return false;
}

// Copies len bytes into a new cache (the old one is gone by now).
VornCode cache_keep(LineChannel *ch, const char *from, size_t len) {
  mem_free(ch->cache);
  ch->cache = nullptr;
  ch->cache_size = 0;
  if (!len) {
    return VORNE_OK;
  }
  ch->cache = static_cast<char *>(mem_malloc(len));
  if (!ch->cache) {
    return VORNE_OUT_OF_MEMORY;
  }
  std::memcpy(ch->cache, from, len);
  ch->cache_size = len;
  return VORNE_OK;
}

}  // namespace

void line_channel_setup(LineChannel *ch) { growbuf_init(&ch->send_buffer, kLineSendCap); }

VornCode line_channel_free(LineChannel *ch) {
  growbuf_free(&ch->send_buffer);
  mem_free(ch->cache);
  ch->cache = nullptr;
  ch->cache_size = 0;
  clear_pending(ch);
  return VORNE_OK;
}

void line_channel_start_response(TransferHandle *, LineChannel *ch) {
  ch->bytes_read = 0;
  ch->line_start = 0;
  // Kept bytes belong to the reply to come.
  ch->reply_bytes = ch->cache_size;
  ch->response_pending = true;
  ch->response_timer = time_now();
}

VornCode line_channel_vsend(TransferHandle *x, LineChannel *ch, size_t shown_len,
                            const char *format, va_list args) {
  clear_pending(ch);
  if (!x->conn) {
    return VORNE_SEND_ERROR;
  }
  GrowBuffer *buf = &ch->send_buffer;
  growbuf_reset(buf);
  VornCode rc = growbuf_append_vprintf(buf, format, args);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A line break inside a value would end the command early and start one
  // the caller never asked for.
  if (holds_line_break(growbuf_data(buf), growbuf_length(buf))) {
    growbuf_reset(buf);
    error_report(x, "command line holds a CR, LF or NUL byte");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  rc = growbuf_append(buf, "\r\n", 2);
  if (rc != VORNE_OK) {
    return rc;
  }
  line_channel_start_response(x, ch);
  const char *line = growbuf_data(buf);
  const size_t len = growbuf_length(buf);
  ssize_t sent = 0;
  rc = transfer_send_raw(x, 0, line, len, &sent);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (sent > 0) {
    debug_output_secret(x, VORN_DEBUG_HEADER_OUT, line, static_cast<size_t>(sent), shown_len);
  }
  if (static_cast<size_t>(sent) < len) {
    ch->send_size = len;
    ch->send_left = len - static_cast<size_t>(sent);
  } else {
    ch->response_timer = time_now();
  }
  return VORNE_OK;
}

VornCode line_channel_send(TransferHandle *x, LineChannel *ch, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = line_channel_vsend(x, ch, SIZE_MAX, format, args);
  va_end(args);
  return rc;
}

VornCode line_channel_send_secret(TransferHandle *x, LineChannel *ch, size_t shown_len,
                                  const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = line_channel_vsend(x, ch, shown_len, format, args);
  va_end(args);
  return rc;
}

VornCode line_channel_flush(TransferHandle *x, LineChannel *ch) {
  if (!ch->send_left) {
    return VORNE_OK;
  }
  const char *rest = growbuf_data(&ch->send_buffer) + (ch->send_size - ch->send_left);
  ssize_t sent = 0;
  VornCode rc = transfer_send_raw(x, 0, rest, ch->send_left, &sent);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (static_cast<size_t>(sent) >= ch->send_left) {
    clear_pending(ch);
    ch->response_timer = time_now();
  } else {
    ch->send_left -= static_cast<size_t>(sent);
  }
  return VORNE_OK;
}

VornCode line_channel_read_response(TransferHandle *x, int sockindex, LineChannel *ch,
                                    int *code, size_t *size) {
  *code = 0;
  *size = 0;
  char *const b = recv_buf(x);
  const size_t n = recv_size(x);
  Connection *conn = x->conn;
  if (!b || !conn || !n) {
    ch->response_pending = false;
    return VORNE_RECV_ERROR;
  }
  // Offsets into b: the write position and the line being assembled.
  size_t pos = ch->bytes_read;
  size_t line_start = ch->line_start;
  VornCode rc = VORNE_OK;
  bool ended = false;
  while (ch->bytes_read < n && !ended) {
    size_t got = 0;
    if (ch->cache) {
      if (pos + ch->cache_size > n + 1) {
        error_report(x, "cached response data too big to handle");
        rc = VORNE_BAD_SERVER_REPLY;
        break;
      }
      std::memcpy(b + pos, ch->cache, ch->cache_size);
      got = ch->cache_size;
      mem_free(ch->cache);
      ch->cache = nullptr;
      ch->cache_size = 0;
    } else {
      if (line_channel_round_full(ch)) {
        break;  // the caller checks its time limits before more is read
      }
      ssize_t received = 0;
      rc = transfer_recv_raw(x, conn->sockets[sockindex], b + pos, n - ch->bytes_read,
                             &received);
      if (rc == VORNE_AGAIN) {
        rc = VORNE_OK;
        break;
      }
      if (rc != VORNE_OK) {
        break;
      }
      if (received <= 0) {
        // The peer closed: no system error stands behind it.
        error_report(x, "response reading failed (errno: %d)", received < 0 ? errno : 0);
        rc = VORNE_RECV_ERROR;
        break;
      }
      got = static_cast<size_t>(received);
      // Kept bytes were counted when they arrived.
      x->req.headerbytecount += static_cast<int64_t>(got);
      ch->round_bytes += got;
      ch->reply_bytes += got;
    }
    ch->bytes_read += got;
    const size_t read_start = pos;
    const size_t read_end = pos + got;
    for (size_t i = read_start; i < read_end; ++i) {
      if (b[i] != '\n') {
        continue;
      }
      const size_t line_len = i + 1 - line_start;
      const char *line = b + line_start;
      debug_output(x, VORN_DEBUG_HEADER_IN, line, line_len);
      rc = writers_write(x, WRITE_KIND_INFO, line, line_len);
      if (rc != VORNE_OK) {
        ch->response_pending = false;
        return rc;
      }
      if (ch->end_of_response(x, conn, line, line_len, code)) {
        // The reply's last line, without its LF, goes to the front.
        std::memmove(b, line, line_len - 1);
        b[line_len - 1] = '\0';
        *size = ch->bytes_read;
        ch->bytes_read = 0;
        line_start = i + 1;
        // What this read holds beyond the end is the start of the next reply.
        ch->reply_bytes = read_end - line_start;
        ended = true;
        break;
      }
      line_start = i + 1;
    }
    if (!ended && ch->reply_bytes > kLineReplyCap) {
      // Every byte since the last end belongs to this reply; memory stays
      // flat, but a reply this long is no answer to a command.
      error_report(x, "Too large server response: %zu > %zu", ch->reply_bytes, kLineReplyCap);
      rc = VORNE_BAD_SERVER_REPLY;
      break;
    }
    const size_t line_len = read_end - line_start;
    bool restart = false;
    if (ended) {
      if (line_start < read_end) {
        rc = cache_keep(ch, b + line_start, read_end - line_start);
      }
      restart = true;
    } else if (line_start == read_start && got > n / 2) {
      // One line longer than half the buffer without its end: keep its head.
      rc = cache_keep(ch, b + line_start,
                      kLineKeptHeadLen < line_len ? kLineKeptHeadLen : line_len);
      restart = true;
    } else if (ch->bytes_read > n / 2) {
      // Make room: the lines before this one were delivered already.
      rc = cache_keep(ch, b + line_start, line_len);
      restart = true;
    } else {
      pos = read_end;
    }
    if (rc != VORNE_OK) {
      break;
    }
    if (restart) {
      ch->bytes_read = 0;
      pos = 0;
      line_start = 0;
    }
  }
  ch->line_start = line_start;
  ch->response_pending = false;
  return rc;
}

bool line_channel_has_cached(const LineChannel *ch) {
  return !ch->send_left && ch->cache && ch->bytes_read < ch->cache_size;
}

int64_t line_channel_time_left(TransferHandle *x, const LineChannel *ch, bool disconnecting) {
  const TimeValue now = time_now();
  const int64_t limit = x->set.server_response_timeout_ms > 0 ? x->set.server_response_timeout_ms
                                                             : ch->response_time_limit_ms;
  int64_t left = limit - time_diff_ms(now, ch->response_timer);
  if (x->set.timeout_ms > 0 && x->conn) {
    // The goodbye comes after the operation, often through the cache's
    // closing handle: the total time bounds it from its own command on.
    const TimeValue from = disconnecting ? ch->response_timer : x->conn->connect_start;
    const int64_t total = x->set.timeout_ms - time_diff_ms(now, from);
    if (total < left) {
      left = total;
    }
  }
  return left;
}

VornCode line_channel_run(TransferHandle *x, LineChannel *ch, bool block, bool disconnecting) {
  const int64_t left = line_channel_time_left(x, ch, disconnecting);
  if (left <= 0) {
    error_report(x, "server response timeout");
    return VORNE_OPERATION_TIMEDOUT;
  }
  const int64_t wait = block ? (left < kLineBlockingWaitMs ? left : kLineBlockingWaitMs) : 0;
  line_channel_new_round(ch);
  int ready = 1;
  if (!conn_data_pending(x, 0) && !line_channel_has_cached(ch)) {
    const plat_socket_t sock = x->conn->sockets[0];
    ready = ch->send_left ? sockets_wait_ready(PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, sock, wait)
                          : sockets_wait_ready(sock, PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, wait);
  }
  if (block) {
    if (progress_update(x)) {
      return VORNE_ABORTED_BY_CALLBACK;
    }
    VornCode rc = speedcheck_check(x, time_now());
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (ready == -1) {
    error_report(x, "select/poll error");
    return VORNE_OUT_OF_MEMORY;
  }
  if (!ready) {
    return VORNE_OK;
  }
  VornCode rc = ch->step(x, x->conn);
  if (rc == VORNE_OK && !block && line_channel_round_full(ch)) {
    transfer_expire(x, 0, TIMER_RUN_NOW);
  }
  return rc;
}

unsigned line_channel_poll_set(TransferHandle *x, Connection *conn, plat_socket_t *socks) {
  const auto *ch = static_cast<const LineChannel *>(conn->proto);
  socks[0] = conn_get_socket(x, 0);
  if (ch && ch->send_left) {
    return PROTO_POLL_WRITE(0);
  }
  return PROTO_POLL_READ(0);
}

VornCode line_channel_upgrade_tls(TransferHandle *x, LineChannel *ch, bool blocking,
                                  bool *done) {
  *done = false;
  Connection *conn = x->conn;
  if (!conn) {
    return VORNE_USE_TLS_FAILED;
  }
  if (!conn_is_tls(conn, 0)) {
    if (ch->cache_size || conn_data_pending(x, 0)) {
      // Whatever came after the agreement came in the clear.
      error_report(x, "unexpected data after the TLS agreement");
      return VORNE_BAD_SERVER_REPLY;
    }
    if (tls_filter_add(x, conn, 0) != VORNE_OK) {
      return VORNE_USE_TLS_FAILED;
    }
  }
  return conn_connect(x, 0, blocking, done);
}
