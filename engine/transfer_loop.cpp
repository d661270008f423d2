// transfer_loop.cpp: the data phase of a transfer. One round of the loop
// receives what the connection has and hands it to the protocol's hooks
// (readwrite, then receive) and the writer stack, and fills and sends the
// upload from the reader stack (a body may wait for the protocol's say).
// What differs per protocol is asked of its handler's hooks. Around it: the
// pre- and post-transfer steps, the data-phase set-up that protocols call,
// following redirects, and the retry of a request whose reused connection
// died.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/clock.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/getinfo.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "net/resolve.h"
#include "engine/share.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "url/url.h"
#include "engine/transfer_loop.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

// One busy transfer must not starve the others.
constexpr int kMaxReadsPerRound = 100;
constexpr int kMaxRetries = 5;

// True while the protocol still sends its request head through the loop.
bool head_pending(TransferHandle *x, const Connection *conn) {
  const ProtocolHandler *h = conn ? conn->handler : nullptr;
  return h && h->request_head_pending && h->request_head_pending(x);
}

// Whether the body waits at this step (BODY_STEP_*); only asked until the
// first body byte is sent, so a body on its way costs no call.
bool body_waits(TransferHandle *x, const Connection *conn, int step) {
  const ProtocolHandler *h = conn ? conn->handler : nullptr;
  return h && h->body_waits && x->req.writebytecount == 0 && h->body_waits(x, step);
}

// The protocol's reason why the data phase that just ended is cut short.
VornCode protocol_data_end(TransferHandle *x, const Connection *conn) {
  const ProtocolHandler *h = conn ? conn->handler : nullptr;
  return h && h->check_data_end ? h->check_data_end(x) : VORNE_OK;
}

// What the answer that asked for the follow changes of the next request.
FollowChange protocol_follow_change(TransferHandle *x) {
  FollowChange next{x->req.method, false};
  const ProtocolHandler *h = x->req.handler;
  if (h && h->follow_change) {
    h->follow_change(x, &next);
  }
  return next;
}

// ---- Receiving ----

// The receiving part of a round. *finished: the round ends here with the
// transfer done (the protocol decided so).
VornCode recv_part(Connection *conn, TransferHandle *x, bool *did, bool *finished,
                   bool *come_back) {
  RequestState &req = x->req;
  const ProtocolHandler *h = conn->handler;
  VornCode (*receive)(TransferHandle *, Connection *, RecvBlock *) =
      h->receive ? h->receive : transfer_receive_body;
  const int index = conn_socket_index(conn, conn->sock_read);
  // The buffer keeps the size it was made with, whatever the option says now.
  const size_t own_len = x->recv_buffer_size;
  // A body that proves large is read in bulk into the multi's buffer, since
  // a read costs mostly the call, not the bytes. Not when a buffer smaller
  // than a delivered piece was asked for, nor under a receive rate limit.
  const bool may_bulk = x->multi && own_len >= kClientWritePieceMax && own_len < kBulkReadSize &&
                        x->set.max_recv_speed == 0;
  int64_t allowance = x->set.max_recv_speed > 0 ? x->set.max_recv_speed : INT64_MAX;
  bool limited = false;
  for (int reads = 1;; ++reads) {
    char *buffer = x->recv_buffer;
    size_t buffer_len = own_len;
    if (may_bulk && !req.header_expected) {
      if (req.size != -1 && req.size - req.bytecount >= static_cast<int64_t>(kBulkReadSize)) {
        req.bulk = true;
      }
      char *bulk = req.bulk ? multi_bulk_buffer(x->multi) : nullptr;
      if (bulk) {
        buffer = bulk;
        buffer_len = kBulkReadSize;
      }
    }
    size_t want = buffer_len;
    if (req.size != -1 && !req.header_expected) {
      const int64_t left = req.size - req.bytecount;
      if (left <= 0) {
        want = 0;
      } else if (static_cast<uint64_t>(left) < want) {
        want = static_cast<size_t>(left);
      }
    }
    ssize_t got = 0;
    if (want) {
      VornCode rc = buffer == x->recv_buffer
                        ? transfer_recv_raw(x, conn->sock_read, buffer, want, &got)
                        : transfer_recv_any(x, conn->sock_read, buffer, want, &got);
      if (rc == VORNE_AGAIN) {
        break;
      }
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    *did = true;
    if (req.bytecount == 0) {
      progress_stamp_now(x, PROGRESS_TIME_START_TRANSFER);
    }
    const bool empty = got == 0 && req.body_writes == 0;
    if (got == 0 && !empty) {
      req.keepon &= ~KEEP_RECV;  // end of stream
      break;
    }
    allowance -= got;

    RecvBlock block{buffer, static_cast<size_t>(got), empty, false, false};
    if (h->readwrite && block.len) {
      VornCode rc = transfer_run_readwrite(x, conn, &block);
      if (rc != VORNE_OK) {
        return rc;
      }
      if (block.stop) {
        break;
      }
    }
    VornCode rc = receive(x, conn, &block);
    if (block.finished) {
      *finished = true;
      return rc;
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    if (block.stop) {
      break;
    }
    if (empty) {
      req.keepon &= ~KEEP_RECV;
      req.download_done = true;
    }

    if ((req.keepon & KEEP_RECV_BITS) != KEEP_RECV) {
      break;
    }
    if (allowance <= 0 || reads >= kMaxReadsPerRound) {
      limited = true;
      break;
    }
    // A read that filled the buffer, or gave at least a whole piece (what a
    // TLS record holds, when a filter hands out a record per read), says
    // more may be waiting: the next read finds out (a try-again ends the
    // round) without a readiness check per piece. Filling the transfer's
    // own buffer with body says the body is large.
    const size_t enough = std::min(buffer_len, kClientWritePieceMax);
    if (static_cast<size_t>(got) < enough && !conn_data_pending(x, index)) {
      break;
    }
    if (may_bulk && static_cast<size_t>(got) == own_len && !req.header_expected) {
      req.bulk = true;
    }
  }
  if (limited && (req.keepon & KEEP_RECV_BITS) == KEEP_RECV) {
    req.select_again = VORN_CSELECT_IN;
    *come_back = true;
  }
  return VORNE_OK;
}

// ---- Uploading ----

// The sending part of a round.
VornCode send_part(Connection *conn, TransferHandle *x, bool *did) {
  RequestState &req = x->req;
  VornCode rc = transfer_alloc_upload_buffer(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  // The buffer keeps the size it was made with, whatever the option says now.
  const size_t bufsize = x->upload_buffer_size;
  const bool framed = readers_have_flag(x, READER_FLAG_FRAMED);
  size_t offset = 0;
  bool fill = true;
  if (req.upload_present) {
    // A small rest is topped up rather than sent on its own; a head whose
    // body is to wait is never topped up with body.
    if (req.upload_present < bufsize / 32 && !framed && !req.upload_done &&
        req.writebytecount + static_cast<int64_t>(req.upload_present) -
                static_cast<int64_t>(req.pending_header) !=
            req.infilesize &&
        !body_waits(x, conn, BODY_STEP_TOP_UP)) {
      offset = req.upload_present;
    } else {
      fill = false;
    }
  }
  if (fill) {
    if (offset && req.upload_fromhere != x->upload_buffer) {
      std::memmove(x->upload_buffer, req.upload_fromhere, offset);
    }
    req.upload_fromhere = x->upload_buffer + offset;
    req.upload_present = offset;
    if (offset == 0 && body_waits(x, conn, BODY_STEP_FILL)) {
      // The whole head is out and the body waits for the protocol.
      req.keepon &= ~KEEP_SEND;
      return VORNE_OK;
    }
    ReadPiece piece{req.upload_fromhere, 0, false};
    if (!req.upload_done) {
      rc = readers_add_line_ends(x);
      if (rc == VORNE_OK) {
        rc = readers_read(x, req.upload_fromhere, bufsize - offset, &piece);
      }
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    if (offset + piece.len == 0) {
      if (req.keepon & KEEP_SEND_PAUSE) {
        return VORNE_OK;
      }
      if (!framed && req.infilesize > 0 && req.writebytecount < req.infilesize && piece.eos) {
        // The server waits for the announced size: ending here would hang it.
        error_report(x, "Upload source ended after %lld of %lld bytes",
                     static_cast<long long>(req.writebytecount),
                     static_cast<long long>(req.infilesize));
        return VORNE_READ_ERROR;
      }
      transfer_upload_done(x);
      return VORNE_OK;
    }
    if (piece.eos && piece.len) {
      req.upload_done = true;  // the last bytes of a framed body
    }
    if (offset) {
      // The rest goes in front of the new bytes.
      if (piece.data != req.upload_fromhere) {
        std::memmove(req.upload_fromhere, piece.data, piece.len);
      }
      req.upload_fromhere = x->upload_buffer;
    } else {
      req.upload_fromhere = piece.data;
    }
    req.upload_present = offset + piece.len;
  }

  ssize_t sent = 0;
  rc = transfer_send_socket(x, conn->sock_write, req.upload_fromhere, req.upload_present, &sent);
  if (rc != VORNE_OK) {
    return rc;
  }
  size_t n = static_cast<size_t>(sent);
  if (n) {
    *did = true;
    size_t head = std::min(n, req.pending_header);
    if (head) {
      debug_output(x, VORN_DEBUG_HEADER_OUT, req.upload_fromhere, head);
    }
    if (n > head) {
      debug_output(x, VORN_DEBUG_DATA_OUT, req.upload_fromhere + head, n - head);
    }
    req.pending_header -= head;
    req.writebytecount += static_cast<int64_t>(n - head);
    progress_set_uploaded(x, req.writebytecount);
    if (!framed && req.writebytecount == req.infilesize) {
      req.upload_done = true;
    }
  }
  if (n < req.upload_present) {
    req.upload_fromhere += n;
    req.upload_present -= n;
    return VORNE_OK;
  }
  req.upload_fromhere = x->upload_buffer;
  req.upload_present = 0;
  if (req.upload_done) {
    transfer_upload_done(x);
  }
  return VORNE_OK;
}

// ---- Following ----

// A handle on the current URL: a copy of the parsed one, or a parse of the
// text. NULL when memory runs out or nothing parses.
UrlHandle *current_url_copy(TransferHandle *x, VornUcode *uc) {
  *uc = VORNUE_OK;
  if (x->uh) {
    UrlHandle *u = vorn_url_dup(x->uh);
    if (!u) {
      *uc = VORNUE_OUT_OF_MEMORY;
    }
    return u;
  }
  UrlHandle *u = vorn_url_new();
  if (!u) {
    *uc = VORNUE_OUT_OF_MEMORY;
    return nullptr;
  }
  if (x->url) {
    *uc = vorn_url_set(u, VORNUPART_URL, x->url, VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME);
    if (*uc != VORNUE_OK) {
      vorn_url_free(u);
      return nullptr;
    }
  }
  return u;
}

// Where a URL goes, for the credentials rule.
struct Origin {
  Owned<char> scheme;
  Owned<char> host;
  long port = -1;
};

// Only running out of memory fails; a part the URL lacks stays absent, which
// never compares equal.
VornUcode origin_of(const UrlHandle *u, Origin *o) {
  char *scheme = nullptr;
  char *host = nullptr;
  char *port = nullptr;
  const VornUcode codes[] = {
      vorn_url_get(u, VORNUPART_SCHEME, &scheme, 0),
      vorn_url_get(u, VORNUPART_HOST, &host, 0),
      vorn_url_get(u, VORNUPART_PORT, &port, VORNU_DEFAULT_PORT),
  };
  o->scheme.reset(scheme);
  o->host.reset(host);
  Owned<char> port_text(port);
  if (port) {
    o->port = std::strtol(port, nullptr, 10);
  }
  for (VornUcode uc : codes) {
    if (uc == VORNUE_OUT_OF_MEMORY) {
      return uc;
    }
  }
  return VORNUE_OK;
}

bool same_protocol(const char *a, const char *b) {
  const ProtocolHandler *ha = a ? scheme_lookup(a) : nullptr;
  const ProtocolHandler *hb = b ? scheme_lookup(b) : nullptr;
  if (ha && hb) {
    return ha->protocol == hb->protocol;
  }
  return a && b && vorn_strcase_equal(a, b);
}

// The referer of an automatic redirect: the URL being left, without its
// fragment and credentials.
VornCode make_auto_referer(TransferHandle *x) {
  VornUcode uc = VORNUE_OK;
  UrlHandle *u = current_url_copy(x, &uc);
  char *referer = nullptr;
  if (u) {
    uc = vorn_url_set(u, VORNUPART_FRAGMENT, nullptr, 0);
    if (uc == VORNUE_OK) {
      uc = vorn_url_set(u, VORNUPART_USER, nullptr, 0);
    }
    if (uc == VORNUE_OK) {
      uc = vorn_url_set(u, VORNUPART_PASSWORD, nullptr, 0);
    }
    if (uc == VORNUE_OK) {
      uc = vorn_url_get(u, VORNUPART_URL, &referer, 0);
    }
    vorn_url_free(u);
  }
  if (uc != VORNUE_OK || !referer) {
    mem_free(referer);
    return VORNE_OUT_OF_MEMORY;
  }
  if (x->flags & XFER_FLAG_REFERER_ALLOC) {
    mem_free(x->referer);
  }
  x->referer = referer;
  x->flags |= XFER_FLAG_REFERER_ALLOC;
  return VORNE_OK;
}

}  // namespace

// ---- Pre- and post-transfer steps ----

VornCode transfer_pre(TransferHandle *x) {
  error_report_rearm(x);
  if (x->set.uh) {
    char *text = nullptr;
    VornUcode uc = vorn_url_get(x->set.uh, VORNUPART_URL, &text, 0);
    if (uc != VORNUE_OK) {
      return url_result_to_transfer_result(uc);
    }
    request_url_free(x);
    x->url = text;
    x->flags |= XFER_FLAG_URL_ALLOC;
  } else {
    request_url_free(x);
    x->url = x->set.str[STRING_SET_URL];
  }
  if (!x->url) {
    error_report(x, "No URL set");
    return VORNE_BAD_URL;
  }
  if (x->set.postfields && x->set.set_resume_from) {
    error_report(x, "cannot mix POSTFIELDS with RESUME_FROM");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  x->req.method = x->set.method;
  x->req.ascii = x->set.prefer_ascii;
  x->req.list_only = x->set.list_only;
  if (!share_has(x->share, VORN_LOCK_DATA_TLS_SESSION) && !x->tls_sessions &&
      x->set.tls_session_cache_size > 0) {
    x->num_tls_sessions = static_cast<size_t>(x->set.tls_session_cache_size);
    x->tls_sessions = tls_session_table_create(x->num_tls_sessions);
    if (!x->tls_sessions) {
      x->num_tls_sessions = 0;
      return VORNE_OUT_OF_MEMORY;
    }
  }
  x->auth_host.want = x->set.httpauth;
  x->auth_proxy.want = x->set.proxyauth;
  x->req.follows = 0;
  x->flags &= ~(XFER_FLAG_FOLLOWING | XFER_FLAG_PORT_FORBIDDEN);
  mem_free_clear(x->info.wouldredirect);
  // An automatic referer of an earlier operation gives way to the option's.
  if (x->flags & XFER_FLAG_REFERER_ALLOC) {
    mem_free(x->referer);
    x->flags &= ~XFER_FLAG_REFERER_ALLOC;
  }
  x->referer = x->set.str[STRING_SET_REFERER];

  switch (x->req.method) {
    case REQUEST_GET:
    case REQUEST_HEAD:
      x->req.infilesize = 0;
      break;
    case REQUEST_PUT:
      x->req.infilesize = x->set.filesize;
      break;
    default:
      x->req.infilesize = x->set.postfieldsize;
      if (x->req.infilesize == -1 && x->set.postfields) {
        x->req.infilesize =
            static_cast<int64_t>(std::strlen(static_cast<const char *>(x->set.postfields)));
      }
      break;
  }
  cookie_jar_load_queued_files(x);
  if (x->resolve) {
    VornCode rc = dns_load_resolve_list(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  hsts_store_load_queued_files(x);

  x->req.first_request = true;
  if (!x->pre_guard.active) {
    signal_guard_enter(x, &x->pre_guard, false);
  }
  info_reset(&x->info);
  progress_reset_sizes(x);
  progress_start(x);
  x->auth_host.picked &= x->auth_host.want;
  x->auth_proxy.picked &= x->auth_proxy.want;
  VornCode rc = wildcard_transfer_start(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = hsts_store_load_callback(x, x->hsts);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (x->set.str[STRING_USERAGENT]) {
    mem_free(x->request_headers[REQHDR_USERAGENT]);
    x->request_headers[REQHDR_USERAGENT] =
        str_join({"User-Agent: ", x->set.str[STRING_USERAGENT], "\r\n"});
    if (!x->request_headers[REQHDR_USERAGENT]) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  x->req.user = x->set.str[STRING_USERNAME];
  x->req.passwd = x->set.str[STRING_PASSWORD];
  x->req.proxyuser = x->set.str[STRING_PROXYUSERNAME];
  x->req.proxypasswd = x->set.str[STRING_PROXYPASSWORD];
  x->req.requests = 0;
  // The limit on retries over dead reused connections counts per operation.
  x->req.retry_count = 0;
  header_store_reset(&x->header_store);
  return VORNE_OK;
}

void transfer_post(TransferHandle *x) { signal_guard_leave(&x->pre_guard); }

// ---- Data phase ----

void transfer_setup_io(TransferHandle *x, int read_index, int64_t size, bool want_header,
                       int write_index) {
  Connection *conn = x->conn;
  RequestState &req = x->req;
  const bool pending = head_pending(x, conn);
  if (conn_is_multiplexed(conn, 0) || pending) {
    // One stream for both directions.
    int index = read_index >= 0 ? read_index : write_index;
    conn->sock_read = index >= 0 ? conn->sockets[index] : PLAT_BAD_SOCKET;
    conn->sock_write = conn->sock_read;
    if (pending) {
      write_index = 0;
    }
  } else {
    conn->sock_read = read_index >= 0 ? conn->sockets[read_index] : PLAT_BAD_SOCKET;
    conn->sock_write = write_index >= 0 ? conn->sockets[write_index] : PLAT_BAD_SOCKET;
  }
  req.handler = conn->handler;
  req.header_expected = want_header;
  req.size = size;
  if (!want_header && size > 0) {
    progress_set_download_size(x, size);
  }
  if (!want_header && req.no_body) {
    return;
  }
  if (read_index >= 0) {
    req.keepon |= KEEP_RECV;
  }
  if (write_index >= 0 && !body_waits(x, conn, BODY_STEP_SETUP)) {
    req.keepon |= KEEP_SEND;
  }
}

VornCode transfer_readwrite(Connection *conn, TransferHandle *x, bool *done, bool *come_back) {
  *done = false;
  *come_back = false;
  RequestState &req = x->req;
  const bool receiving = (req.keepon & KEEP_RECV_BITS) == KEEP_RECV;
  const bool sending = (req.keepon & KEEP_SEND_BITS) == KEEP_SEND;

  int bits = 0;
  if (req.select_again) {
    if (((req.select_again & VORN_CSELECT_IN) && (req.keepon & KEEP_RECV_PAUSE)) ||
        ((req.select_again & VORN_CSELECT_OUT) && (req.keepon & KEEP_SEND_PAUSE))) {
      return VORNE_OK;  // kept for when the transfer is unpaused
    }
    bits = req.select_again;
    req.select_again = 0;
  } else if (conn->cselect_bits) {
    bits = conn->cselect_bits;
    conn->cselect_bits = 0;
  } else if (transfer_take_readiness(x, &bits)) {
    // Known from the wait just done, or from the request that just went out.
  } else {
    bits = sockets_wait_ready(receiving ? conn->sock_read : PLAT_BAD_SOCKET, PLAT_BAD_SOCKET,
                              sending ? conn->sock_write : PLAT_BAD_SOCKET, 0);
    if (bits < 0 || bits == VORN_CSELECT_ERR) {
      error_report(x, "select/poll returned error");
      return VORNE_SEND_ERROR;
    }
  }
  // Bytes a filter already holds do not show on the socket.
  if (receiving && !(bits & VORN_CSELECT_IN) &&
      conn_data_pending(x, conn_socket_index(conn, conn->sock_read))) {
    bits |= VORN_CSELECT_IN;
  }

  bool did = false;
  if (receiving && (bits & VORN_CSELECT_IN)) {
    bool finished = false;
    VornCode rc = recv_part(conn, x, &did, &finished, come_back);
    if (finished) {
      *done = true;
      return rc;
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if ((req.keepon & KEEP_SEND_BITS) == KEEP_SEND && (bits & VORN_CSELECT_OUT)) {
    VornCode rc = send_part(conn, x, &did);
    if (rc != VORNE_OK) {
      return rc;
    }
  }

  TimeValue now = time_now();
  if (!did) {
    (void)body_waits(x, conn, BODY_STEP_IDLE);  // a wait may end by its time
    VornCode rc = conn_event_idle(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }

  if (progress_update(x)) {
    return VORNE_ABORTED_BY_CALLBACK;
  }
  VornCode rc = speedcheck_check(x, now);
  if (rc != VORNE_OK) {
    return rc;
  }

  if (req.keepon) {
    if (transfer_time_left(x, &now, false) < 0) {
      // The total time counts from the start of the whole operation.
      long long elapsed = time_diff_ms(now, x->progress.operation_start);
      if (req.size != -1) {
        error_report(x,
                     "Operation timed out after %lld milliseconds with %lld out of %lld bytes "
                     "received",
                     elapsed, static_cast<long long>(req.bytecount),
                     static_cast<long long>(req.size));
      } else {
        error_report(x, "Operation timed out after %lld milliseconds with %lld bytes received",
                     elapsed, static_cast<long long>(req.bytecount));
      }
      return VORNE_OPERATION_TIMEDOUT;
    }
  } else {
    rc = protocol_data_end(x, conn);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!req.no_body) {
      if (req.size != -1 && req.size != req.bytecount && !req.newurl) {
        error_report(x, "transfer closed with %lld bytes remaining to read",
                     static_cast<long long>(req.size - req.bytecount));
        return VORNE_PARTIAL_FILE;
      }
      if (progress_update(x)) {
        return VORNE_ABORTED_BY_CALLBACK;
      }
    }
  }
  *done = (req.keepon & (KEEP_RECV_BITS | KEEP_SEND_BITS)) == 0;
  return VORNE_OK;
}

// ---- For receive hooks ----

VornCode transfer_run_readwrite(TransferHandle *x, Connection *conn, RecvBlock *block) {
  size_t used = 0;
  bool more = false;
  VornCode rc = conn->handler->readwrite(x, conn, block->data, block->len, &used, &more);
  if (rc != VORNE_OK) {
    return rc;
  }
  used = std::min(used, block->len);
  block->data += used;
  block->len -= used;
  if (x->req.download_done) {
    x->req.keepon &= ~KEEP_RECV;
  }
  block->stop = more;
  return VORNE_OK;
}

VornCode transfer_refuse_body(TransferHandle *x, Connection *conn, RecvBlock *block) {
  error_report(x, "Received body data for a request that expects none");
  conn_mark_close(conn, CONN_CLOSE_UNLESS_MULTIPLEX);
  block->finished = true;
  return VORNE_BAD_SERVER_REPLY;
}

VornCode transfer_receive_body(TransferHandle *x, Connection *conn, RecvBlock *block) {
  RequestState &req = x->req;
  req.header_expected = false;  // no head to parse here
  if (!block->len && !block->empty) {
    return VORNE_OK;
  }
  if (block->len) {
    if (req.no_body) {
      return transfer_refuse_body(x, conn, block);
    }
    VornCode rc = writers_write(x, WRITE_KIND_BODY, block->data, block->len);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (req.download_done) {
    req.keepon &= ~KEEP_RECV;
  }
  return VORNE_OK;
}

// ---- Redirects and retries ----

VornCode transfer_follow(TransferHandle *x, const char *new_url, FollowKind kind) {
  RequestState &req = x->req;
  if (kind != FOLLOW_KIND_RECORD_ONLY) {
    req.requests++;
  }
  bool limit_reached = false;
  FollowChange next{req.method, false};
  if (kind == FOLLOW_KIND_REDIRECT) {
    if (x->set.maxredirs != -1 && req.follows >= x->set.maxredirs) {
      kind = FOLLOW_KIND_RECORD_ONLY;
      limit_reached = true;
    } else {
      req.follows++;
      if (x->set.http_auto_referer) {
        VornCode rc = make_auto_referer(x);
        if (rc != VORNE_OK) {
          return rc;
        }
      }
      next = protocol_follow_change(x);
    }
  }
  // A port set by option was meant for the URL the user gave, not for an
  // absolute redirect target; a request asked for once more keeps it.
  const bool disallow_port = kind != FOLLOW_KIND_RETRY && !next.same_request &&
                             url_scheme_length(new_url, nullptr, false) > 0;

  VornUcode uc = VORNUE_OK;
  UrlHandle *u = current_url_copy(x, &uc);
  if (!u) {
    return uc == VORNUE_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : url_result_to_transfer_result(uc);
  }
  Origin from;
  if (kind != FOLLOW_KIND_RECORD_ONLY && !x->set.allow_auth_to_other_hosts) {
    uc = origin_of(u, &from);
    if (uc != VORNUE_OK) {
      vorn_url_free(u);
      return url_result_to_transfer_result(uc);
    }
  }
  unsigned flags = 0;
  switch (kind) {
    case FOLLOW_KIND_RECORD_ONLY:
      flags = VORNU_NON_SUPPORT_SCHEME;
      break;
    case FOLLOW_KIND_REDIRECT:
      flags = VORNU_URLENCODE | VORNU_ALLOW_SPACE;
      break;
    default:
      // The URL being retried passed set-up already, its scheme included.
      flags = VORNU_ALLOW_SPACE | VORNU_NON_SUPPORT_SCHEME;
      break;
  }
  if (kind != FOLLOW_KIND_RECORD_ONLY && x->set.path_as_is) {
    flags |= VORNU_PATH_AS_IS;
  }
  char *target = nullptr;
  uc = vorn_url_set(u, VORNUPART_URL, new_url, flags);
  if (uc != VORNUE_OK) {
    vorn_url_free(u);
    if (kind != FOLLOW_KIND_RECORD_ONLY) {
      error_report(x, "The redirect target URL could not be parsed: %s", vorn_url_strerror(uc));
      return url_result_to_transfer_result(uc);
    }
    // Only recorded: keep the text as it came.
    target = mem_strdup(new_url);
    if (!target) {
      return VORNE_OUT_OF_MEMORY;
    }
  } else {
    uc = vorn_url_get(u, VORNUPART_URL, &target, 0);
    Origin to;
    if (uc == VORNUE_OK && kind != FOLLOW_KIND_RECORD_ONLY && !x->set.allow_auth_to_other_hosts) {
      uc = origin_of(u, &to);
    }
    vorn_url_free(u);
    if (uc != VORNUE_OK) {
      mem_free(target);
      return url_result_to_transfer_result(uc);
    }
    if (kind != FOLLOW_KIND_RECORD_ONLY && !x->set.allow_auth_to_other_hosts) {
      const bool port_applied = x->set.use_port && !(x->flags & XFER_FLAG_PORT_FORBIDDEN);
      const long from_port = port_applied ? x->set.use_port : from.port;
      const long to_port = port_applied && !disallow_port ? x->set.use_port : to.port;
      const bool same_host =
          from.host && to.host && vorn_strcase_equal(from.host.get(), to.host.get());
      if (!same_host || from_port != to_port ||
          !same_protocol(from.scheme.get(), to.scheme.get())) {
        // Credentials stay with the host, port and scheme they were given for.
        req.user = nullptr;
        req.passwd = nullptr;
      }
    }
  }

  if (kind == FOLLOW_KIND_RECORD_ONLY) {
    mem_free(x->info.wouldredirect);
    x->info.wouldredirect = target;
    if (limit_reached) {
      error_report(x, "Maximum (%ld) redirects followed", x->set.maxredirs);
      return VORNE_TOO_MANY_REDIRECTS;
    }
    return VORNE_OK;
  }
  if (disallow_port) {
    x->flags |= XFER_FLAG_PORT_FORBIDDEN;
  }
  request_url_free(x);
  x->url = target;
  x->flags |= XFER_FLAG_URL_ALLOC;
  if (kind == FOLLOW_KIND_REDIRECT) {
    x->flags |= XFER_FLAG_FOLLOWING;
    req.method = next.method;
  }
  progress_stamp_now(x, PROGRESS_TIME_REDIRECT);
  progress_reset_sizes(x);
  return VORNE_OK;
}

VornCode transfer_retry_check(TransferHandle *x, char **new_url) {
  *new_url = nullptr;
  Connection *conn = x->conn;
  if (!conn || !conn->handler) {
    return VORNE_OK;
  }
  const ProtocolHandler *h = conn->handler;
  if (x->req.upload && !(h->traits & PROTO_TRAIT_RETRY_UPLOAD)) {
    return VORNE_OK;
  }
  const bool nothing_received = x->req.bytecount + x->req.headerbytecount == 0;
  bool retry = nothing_received && (conn->flags & CONN_FLAG_REUSE) &&
               (!x->req.no_body || (h->traits & PROTO_TRAIT_RETRY_NO_BODY)) &&
               (!h->may_retry || h->may_retry(x));
  if (!retry && x->req.refused_stream && nothing_received) {
    x->req.refused_stream = false;
    retry = true;
  }
  if (!retry) {
    return VORNE_OK;
  }
  if (x->req.retry_count >= kMaxRetries) {
    error_report(x, "Connection died, tried %d times before giving up", kMaxRetries);
    x->req.retry_count = 0;
    return VORNE_SEND_ERROR;
  }
  x->req.retry_count++;
  *new_url = mem_strdup(x->url);
  if (!*new_url) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn_mark_close(conn, CONN_CLOSE);
  conn->flags |= CONN_FLAG_RETRY;
  if ((h->traits & PROTO_TRAIT_RETRY_REWIND) && x->req.writebytecount) {
    x->req.rewind_read = true;
  }
  return VORNE_OK;
}

// ---- Upload buffer ----

VornCode upload_fill_buffer(TransferHandle *x, size_t room, size_t *out_count) {
  *out_count = 0;
  ReadPiece piece;
  VornCode rc = readers_read(x, x->req.upload_fromhere, room, &piece);
  if (rc != VORNE_OK) {
    return rc;
  }
  x->req.upload_fromhere = piece.data;
  *out_count = piece.len;
  if (piece.eos && piece.len) {
    x->req.upload_done = true;
  }
  return VORNE_OK;
}

VornCode transfer_alloc_upload_buffer(TransferHandle *x) {
  if (!x->upload_buffer) {
    const size_t size = static_cast<size_t>(x->set.upload_buffer_size);
    x->upload_buffer = static_cast<char *>(mem_malloc(size));
    if (!x->upload_buffer) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->upload_buffer_size = size;
  }
  return VORNE_OK;
}

void transfer_upload_done(TransferHandle *x) {
  x->req.keepon &= ~KEEP_SEND;
  conn_event_send_done(x);
}

// ---- Helpers for the protocols ----

bool time_condition_met(TransferHandle *x, time_t document_time) {
  if (document_time == 0 || x->set.timevalue == 0) {
    return true;
  }
  const bool met = x->set.timecondition == VORN_TIMECOND_IFUNMODSINCE
                       ? document_time < x->set.timevalue
                       : document_time > x->set.timevalue;
  if (!met) {
    x->info.timecond = true;
  }
  return met;
}

const char *custom_header_find(TransferHandle *x, const char *name, size_t name_len) {
  for (const StringList *h = x->set.headers; h; h = h->next) {
    if (h->data && vorn_strcase_equal_n(h->data, name, name_len) &&
        (h->data[name_len] == ':' || h->data[name_len] == ';')) {
      return h->data;
    }
  }
  return nullptr;
}
