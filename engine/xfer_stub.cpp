// xfer_stub.cpp: the data phase as far as the engine core needs it before
// the HTTP layer is built: the pre- and post-transfer steps, the data-phase
// set-up, a transfer loop that moves received bytes to the writer stack,
// retries on a fresh connection and following a URL as a whole. Uploads,
// chunked framing and relative redirects are not built in yet.
#include <cstring>

#include "engine/clock.h"
#include "engine/conncache.h"
#include "engine/connect.h"
#include "engine/cwriter.h"
#include "engine/getinfo.h"
#include "engine/memory.h"
#include "engine/multi.h"
#include "engine/printf.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/xfer.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

constexpr int kMaxReadsPerRound = 100;
constexpr int kMaxRetries = 5;

bool all_keepon_clear(unsigned keepon) {
  return (keepon & (KEEP_RECV_BITS | KEEP_SEND_BITS)) == 0;
}

}  // namespace

VornCode transfer_pre(TransferHandle *x) {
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
  hsts_store_load_queued_files(x);

  x->req.first_request = true;
  if (!x->pre_guard.active) {
    signal_guard_enter(x, &x->pre_guard);
  }
  info_reset(&x->info);
  progress_reset_sizes(x);
  progress_start(x);
  x->auth_host.picked &= x->auth_host.want;
  x->auth_proxy.picked &= x->auth_proxy.want;
  VornCode rc = hsts_store_load_callback(x, x->hsts);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (x->set.str[STRING_USERAGENT]) {
    mem_free(x->request_headers[REQHDR_USERAGENT]);
    x->request_headers[REQHDR_USERAGENT] =
        vorn_aprintf("User-Agent: %s\r\n", x->set.str[STRING_USERAGENT]);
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
  header_store_clear(&x->header_store);
  return VORNE_OK;
}

void transfer_post(TransferHandle *x) { signal_guard_leave(&x->pre_guard); }

void transfer_setup_io(TransferHandle *x, int read_index, int64_t size, bool want_header,
                       int write_index) {
  Connection *conn = x->conn;
  conn->sock_read = read_index >= 0 ? conn->sockets[read_index] : PLAT_BAD_SOCKET;
  conn->sock_write = write_index >= 0 ? conn->sockets[write_index] : PLAT_BAD_SOCKET;
  x->req.header_expected = want_header;
  x->req.size = size;
  if (!want_header && size > 0) {
    progress_set_download_size(x, size);
  }
  if (want_header || !x->req.no_body) {
    if (read_index >= 0) {
      x->req.keepon |= KEEP_RECV;
    }
    if (write_index >= 0) {
      x->req.keepon |= KEEP_SEND;
    }
  }
}

VornCode transfer_readwrite(Connection *conn, TransferHandle *x, bool *done, bool *come_back) {
  *done = false;
  *come_back = false;
  RequestState &req = x->req;
  conn->cselect_bits = 0;
  if ((req.keepon & KEEP_RECV_BITS) == KEEP_RECV) {
    int reads = 0;
    for (; reads < kMaxReadsPerRound; ++reads) {
      size_t want = static_cast<size_t>(x->set.buffer_size);
      if (req.size >= 0) {
        int64_t left = req.size - req.bytecount;
        want = left <= 0 ? 0 : (static_cast<uint64_t>(left) < want ? static_cast<size_t>(left) : want);
      }
      ssize_t got = 0;
      VornCode rc = VORNE_OK;
      if (want) {
        rc = transfer_recv_raw(x, conn->sock_read, x->recv_buffer, want, &got);
      }
      if (rc == VORNE_AGAIN) {
        break;
      }
      if (rc != VORNE_OK) {
        return rc;
      }
      if (got > 0 && req.bytecount == 0) {
        progress_stamp_now(x, PROGRESS_TIME_START_TRANSFER);
      }
      if (got == 0) {
        req.keepon &= ~KEEP_RECV;
        break;
      }
      rc = writers_write(x, WRITE_KIND_BODY, x->recv_buffer, static_cast<size_t>(got));
      if (rc != VORNE_OK) {
        return rc;
      }
      if (req.download_done) {
        req.keepon &= ~KEEP_RECV;
        break;
      }
      if ((req.keepon & KEEP_RECV_BITS) != KEEP_RECV || !conn_data_pending(x, 0)) {
        break;
      }
    }
    if (reads == kMaxReadsPerRound) {
      *come_back = true;
    }
  }
  if ((req.keepon & KEEP_SEND_BITS) == KEEP_SEND) {
    transfer_upload_done(x);  // uploads are not built in yet
  }
  if (progress_update(x)) {
    return VORNE_ABORTED_BY_CALLBACK;
  }
  VornCode rc = speedcheck_check(x, time_now());
  if (rc != VORNE_OK) {
    return rc;
  }
  if (all_keepon_clear(req.keepon) && req.size >= 0 && req.size != req.bytecount &&
      !req.newurl) {
    error_report(x, "transfer closed with %lld bytes remaining to read",
                 static_cast<long long>(req.size - req.bytecount));
    return VORNE_PARTIAL_FILE;
  }
  *done = all_keepon_clear(req.keepon);
  return VORNE_OK;
}

VornCode transfer_follow(TransferHandle *x, const char *new_url, FollowKind kind) {
  if (kind != FOLLOW_KIND_RECORD_ONLY) {
    x->req.requests++;
  }
  bool limit_reached = false;
  if (kind == FOLLOW_KIND_REDIRECT) {
    if (x->set.maxredirs != -1 && x->req.follows >= x->set.maxredirs) {
      kind = FOLLOW_KIND_RECORD_ONLY;
      limit_reached = true;
    } else {
      x->req.follows++;
    }
  }
  if (kind == FOLLOW_KIND_RECORD_ONLY) {
    char *copy = mem_strdup(new_url);
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    mem_free(x->info.wouldredirect);
    x->info.wouldredirect = copy;
    if (limit_reached) {
      error_report(x, "Maximum (%ld) redirects followed", x->set.maxredirs);
      return VORNE_TOO_MANY_REDIRECTS;
    }
    return VORNE_OK;
  }
  char *copy = mem_strdup(new_url);
  if (!copy) {
    return VORNE_OUT_OF_MEMORY;
  }
  request_url_free(x);
  x->url = copy;
  x->flags |= XFER_FLAG_URL_ALLOC;
  if (kind == FOLLOW_KIND_REDIRECT) {
    x->flags |= XFER_FLAG_FOLLOWING;
    progress_stamp_now(x, PROGRESS_TIME_REDIRECT);
  }
  progress_reset_sizes(x);
  return VORNE_OK;
}

VornCode transfer_retry_check(TransferHandle *x, char **new_url) {
  *new_url = nullptr;
  Connection *conn = x->conn;
  if (!conn) {
    return VORNE_OK;
  }
  const uint32_t http_family = VORNPROTO_HTTP | VORNPROTO_HTTPS;
  const uint32_t family = handler_family_of(conn->handler);
  if (x->req.upload && !(conn->handler->protocol & (http_family | VORNPROTO_RTSP))) {
    return VORNE_OK;
  }
  bool nothing_received = x->req.bytecount + x->req.headerbytecount == 0;
  bool retry = nothing_received && (conn->flags & CONN_FLAG_REUSE) &&
               (!x->req.no_body || (family & http_family));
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
  if ((family & http_family) && x->req.writebytecount) {
    x->req.rewind_read = true;
  }
  return VORNE_OK;
}

VornCode upload_fill_buffer(TransferHandle *, size_t, size_t *out_count) {
  *out_count = 0;
  return VORNE_NOT_BUILT_IN;
}

VornCode transfer_alloc_upload_buffer(TransferHandle *x) {
  if (!x->upload_buffer) {
    size_t size = static_cast<size_t>(x->set.upload_buffer_size > 0 ? x->set.upload_buffer_size : 1);
    x->upload_buffer = static_cast<char *>(mem_malloc(size));
    if (!x->upload_buffer) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  return VORNE_OK;
}

void transfer_upload_done(TransferHandle *x) {
  x->req.keepon &= ~KEEP_SEND;
  conn_event_send_done(x);
}

bool time_condition_met(TransferHandle *x, time_t document_time) {
  if (document_time == 0 || x->set.timevalue == 0) {
    return true;
  }
  bool met = x->set.timecondition == VORN_TIMECOND_IFUNMODSINCE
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

// ---- Per-transfer state of later parts: nothing is built yet ----

void doh_state_free(TransferHandle *) {}
void wildcard_state_free(TransferHandle *) {}
bool wildcard_more_files(TransferHandle *) { return false; }
bool wildcard_skip_or_done(TransferHandle *) { return false; }
void wildcard_set_done(TransferHandle *) {}
void digest_state_release(TransferHandle *) {}
