// easy.cpp: the life of a transfer handle: create, duplicate, reset, close,
// the blocking perform over a private multi handle, pause, connect-only
// send and receive, connection upkeep, range texts and the SIGPIPE guard.
#include <csignal>
#include <cstring>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/cwriter.h"
#include "engine/getinfo.h"
#include "engine/global.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/options.h"
#include "util/printf.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/strlist.h"
#include "util/syshelp.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conn_io.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

// The private multi of the blocking perform: one transfer, one socket.
constexpr size_t kEasySocketSlots = 1;
constexpr size_t kEasyConnSlots = 3;
constexpr size_t kEasyDnsSlots = 7;
constexpr int kEasyPollMs = 1000;

// Fields every fresh or duplicated handle starts with.
void handle_init_common(TransferHandle *x) {
  growbuf_init(&x->header_buf, kHeaderBufferCap);
  info_reset(&x->info);
  header_store_init(&x->header_store);
  list_init(&x->timers.pending, nullptr);
  pollset_init(&x->last_poll);
  x->id = -1;
  x->last_conn_id = -1;
  x->prev_conn_id = -1;
  x->req.size = -1;
  x->req.maxdownload = -1;
}

void url_parts_free(UrlParts *up) {
  mem_free_clear(up->scheme);
  mem_free_clear(up->host);
  mem_free_clear(up->port);
  mem_free_clear(up->path);
  mem_free_clear(up->query);
}

void referer_free(TransferHandle *x) {
  if (x->flags & XFER_FLAG_REFERER_ALLOC) {
    mem_free(x->referer);
    x->flags &= ~XFER_FLAG_REFERER_ALLOC;
  }
  x->referer = nullptr;
}

// Everything a handle may own besides its option block; shared by close and
// by a failed duplicate.
void handle_free_owned(TransferHandle *x) {
  request_state_release(x);
  // A protocol record left by a set-up whose transfer never reached done.
  mem_free_clear(x->req.proto);
  mem_free_clear(x->op_state);
  if (x->flags & XFER_FLAG_RANGE_ALLOC) {
    mem_free_clear(x->req.range);
    x->flags &= ~XFER_FLAG_RANGE_ALLOC;
  }
  request_url_free(x);
  referer_free(x);
  vorn_url_free(x->uh);
  x->uh = nullptr;
  url_parts_free(&x->up);
  mem_free_clear(x->recv_buffer);
  growbuf_free(&x->header_buf);
  mem_free_clear(x->upload_buffer);
  for (char *&h : x->request_headers) {
    mem_free_clear(h);
  }
  vorn_strlist_free_all(x->cookie_files);
  x->cookie_files = nullptr;
  vorn_strlist_free_all(x->hsts_files);
  x->hsts_files = nullptr;
  wildcard_state_free(x);
  digest_state_release(x);
  header_store_clear(&x->header_store);
  info_reset(&x->info);
}

}  // namespace

// ---- SIGPIPE guard ----

namespace {

// Scoped guards of this thread that keep SIGPIPE ignored.
thread_local int t_ignoring_guards = 0;

}  // namespace

void signal_guard_enter(TransferHandle *xfer, SignalGuard *saved, bool scoped) {
  saved->active = false;
  saved->counted = false;
  if (!xfer || xfer->set.no_signal || t_ignoring_guards > 0) {
    return;
  }
  if (sigaction(SIGPIPE, nullptr, &saved->saved) != 0) {
    return;
  }
  bool ignoring = false;
  if (saved->saved.sa_handler == SIG_IGN && !(saved->saved.sa_flags & SA_SIGINFO)) {
    ignoring = true;  // already ignored (by the program): nothing to change or undo
  } else {
    struct sigaction ignore = saved->saved;
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags &= ~SA_SIGINFO;
    if (sigaction(SIGPIPE, &ignore, nullptr) == 0) {
      saved->active = true;
      ignoring = true;
    }
  }
  if (ignoring && scoped) {
    saved->counted = true;
    ++t_ignoring_guards;
  }
}

void signal_guard_leave(SignalGuard *saved) {
  if (saved->counted) {
    --t_ignoring_guards;
    saved->counted = false;
  }
  if (saved->active) {
    sigaction(SIGPIPE, &saved->saved, nullptr);
    saved->active = false;
  }
}

// ---- Create and close ----

VornCode transfer_handle_create(TransferHandle **out) {
  *out = nullptr;
  auto *x = static_cast<TransferHandle *>(mem_calloc(1, sizeof(TransferHandle)));
  if (!x) {
    return VORNE_OUT_OF_MEMORY;
  }
  x->magic = TRANSFER_HANDLE_MAGIC;
  VornCode rc = options_set_defaults(x);
  if (rc != VORNE_OK) {
    options_free_strings(&x->set);
    mem_free(x);
    return rc;
  }
  handle_init_common(x);
  x->progress.flags |= PROGRESS_FLAG_HIDE;
  *out = x;
  return VORNE_OK;
}

void request_url_free(TransferHandle *xfer) {
  if (xfer->flags & XFER_FLAG_URL_ALLOC) {
    mem_free(xfer->url);
    xfer->flags &= ~XFER_FLAG_URL_ALLOC;
  }
  xfer->url = nullptr;
}

void request_state_release(TransferHandle *xfer) {
  mem_free_clear(xfer->req.newurl);
  mem_free_clear(xfer->req.location);
  mem_free_clear(xfer->req.retry_url);
  doh_state_free(xfer);
  client_writers_free(xfer);
  client_readers_free(xfer);
}

void transfer_handle_close(TransferHandle **handle) {
  if (!handle || !*handle) {
    return;
  }
  TransferHandle *x = *handle;
  *handle = nullptr;

  transfer_timers_clear(x);
  transfer_detach_connection(x);
  if (!(x->flags & XFER_FLAG_INTERNAL)) {
    if (x->multi) {
      vorn_multi_remove_handle(x->multi, x);
    }
    if (x->multi_easy) {
      vorn_multi_cleanup(x->multi_easy);
      x->multi_easy = nullptr;
    }
  }
  x->magic = 0;

  // The web-state stores are saved to their files before they go. A failed
  // save reaches the error buffer even after a failed transfer.
  error_report_rearm(x);
  cookie_jar_flush(x, true);
  x->cookies = nullptr;
  if (x->altsvc) {
    altsvc_store_save(x, x->altsvc, x->set.str[STRING_ALTSVC]);
    altsvc_store_destroy(&x->altsvc);
  }
  if (x->hsts) {
    hsts_store_save(x, x->hsts, x->set.str[STRING_HSTS]);
    if (!x->share || x->share->hsts != x->hsts) {
      hsts_store_destroy(&x->hsts);
    }
    x->hsts = nullptr;
  }
  // The resolve list is the caller's: never freed here.
  x->resolve = nullptr;

  // The session table may be the share's; only the handle's own is freed.
  if (!x->share || x->share->tls_sessions != x->tls_sessions) {
    tls_session_table_free(x->tls_sessions, x->num_tls_sessions);
  }
  x->tls_sessions = nullptr;
  x->num_tls_sessions = 0;
  if (x->share) {
    share_lock_kind(x, VORN_LOCK_DATA_SHARE, VORN_LOCK_ACCESS_SINGLE);
    if (x->share->dirty > 0) {
      x->share->dirty--;
    }
    share_unlock_kind(x, VORN_LOCK_DATA_SHARE);
    x->share = nullptr;
  }
  mime_post_free(x);
  handle_free_owned(x);
  options_free_strings(&x->set);
  mem_free(x);
}

// ---- Public life cycle ----

extern "C" TransferHandle *vorn_easy_init(void) noexcept {
  if (global_use_count() == 0 && global_init_core(3, true) != VORNE_OK) {
    return nullptr;
  }
  TransferHandle *x = nullptr;
  if (transfer_handle_create(&x) != VORNE_OK) {
    return nullptr;
  }
  return x;
}

extern "C" void vorn_easy_cleanup(TransferHandle *handle) noexcept {
  if (!transfer_is_good(handle)) {
    return;
  }
  SignalGuard guard;
  signal_guard_enter(handle, &guard);
  transfer_handle_close(&handle);
  signal_guard_leave(&guard);
}

namespace {

// Undoes a duplicate that failed half-way.
void duplicate_fail(TransferHandle *x) {
  if (x->cookies) {
    cookie_jar_destroy(x->cookies);
    x->cookies = nullptr;
  }
  altsvc_store_destroy(&x->altsvc);
  hsts_store_destroy(&x->hsts);
  mime_post_free(x);
  handle_free_owned(x);
  options_free_strings(&x->set);
  mem_free(x);
}

VornCode duplicate_into(TransferHandle *x, const TransferHandle *src) {
  // The block copy still points at the source's strings and blobs.
  for (char *&s : x->set.str) {
    s = nullptr;
  }
  for (OptionBlob *&b : x->set.blobs) {
    b = nullptr;
  }
  for (int i = 0; i < kStringSlotsDuplicated; ++i) {
    VornCode rc = setopt_copy_string(&x->set.str[i], src->set.str[i]);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  for (int i = 0; i < BLOB_SLOT_LAST; ++i) {
    VornCode rc = setopt_copy_blob(&x->set.blobs[i], src->set.blobs[i]);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  const char *post = src->set.str[STRING_COPYPOSTFIELDS];
  if (post) {
    if (src->set.postfieldsize == -1) {
      x->set.str[STRING_COPYPOSTFIELDS] = mem_strdup(post);
    } else {
      // Exactly the POST size, which may hold NUL bytes.
      size_t n = narrow_off_to_size(src->set.postfieldsize);
      auto *copy = static_cast<char *>(mem_malloc(n ? n : 1));
      if (copy && n) {
        std::memcpy(copy, post, n);
      }
      x->set.str[STRING_COPYPOSTFIELDS] = copy;
    }
    if (!x->set.str[STRING_COPYPOSTFIELDS]) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->set.postfields = x->set.str[STRING_COPYPOSTFIELDS];
  }
  x->resolve = src->set.resolve;
  x->progress.flags = src->progress.flags;
  VornCode mime_rc = mime_post_duplicate(x, src);
  if (mime_rc != VORNE_OK) {
    return mime_rc;
  }

  if (src->cookies && (src->flags & XFER_FLAG_COOKIE_ENGINE)) {
    x->cookies = cookie_jar_create_or_load(x, nullptr, nullptr, x->set.cookiesession);
    if (!x->cookies) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->flags |= XFER_FLAG_COOKIE_ENGINE;
  }
  if (src->cookie_files) {
    x->cookie_files = strlist_duplicate(src->cookie_files);
    if (!x->cookie_files) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (src->url) {
    x->url = mem_strdup(src->url);
    if (!x->url) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->flags |= XFER_FLAG_URL_ALLOC;
  }
  if (src->referer) {
    x->referer = mem_strdup(src->referer);
    if (!x->referer) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->flags |= XFER_FLAG_REFERER_ALLOC;
  }
  if (x->set.str[STRING_SSL_ENGINE]) {
    VornCode rc = tls_set_engine(x, x->set.str[STRING_SSL_ENGINE]);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (src->altsvc) {
    x->altsvc = altsvc_store_create();
    if (!x->altsvc) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (x->set.str[STRING_ALTSVC]) {
      VornCode rc = altsvc_store_load_file(x, x->altsvc, x->set.str[STRING_ALTSVC]);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  if (src->hsts) {
    x->hsts = hsts_store_create();
    if (!x->hsts) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (x->set.str[STRING_HSTS]) {
      VornCode rc = hsts_store_load_file(x, x->hsts, x->set.str[STRING_HSTS]);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    VornCode rc = hsts_store_load_callback(x, x->hsts);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

}  // namespace

extern "C" TransferHandle *vorn_easy_duplicate(TransferHandle *src) noexcept {
  if (!transfer_is_good(src)) {
    return nullptr;
  }
  auto *x = static_cast<TransferHandle *>(mem_calloc(1, sizeof(TransferHandle)));
  if (!x) {
    return nullptr;
  }
  x->set = src->set;
  handle_init_common(x);
  if (duplicate_into(x, src) != VORNE_OK) {
    duplicate_fail(x);
    return nullptr;
  }
  x->magic = TRANSFER_HANDLE_MAGIC;
  return x;
}

extern "C" void vorn_easy_reset(TransferHandle *x) noexcept {
  if (!transfer_is_good(x)) {
    return;
  }
  request_state_release(x);
  mime_post_free(x);
  // The URL and referer in use may point into option strings freed below.
  request_url_free(x);
  referer_free(x);
  options_free_strings(&x->set);
  std::memset(&x->set, 0, sizeof(x->set));
  options_set_defaults(x);
  std::memset(&x->progress, 0, sizeof(x->progress));
  x->progress.flags |= PROGRESS_FLAG_HIDE;
  info_reset(&x->info);
  x->req.size = -1;
  x->req.maxdownload = -1;
  x->auth_host = AuthPick{};
  x->auth_proxy = AuthPick{};
  digest_state_release(x);
}

// ---- Blocking perform ----

extern "C" VornCode vorn_easy_perform(TransferHandle *x) noexcept {
  if (!transfer_is_good(x)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (x->set.errorbuffer) {
    x->set.errorbuffer[0] = '\0';
  }
  error_report_rearm(x);
  if (x->multi) {
    error_report(x, "easy handle already used in multi handle");
    return VORNE_FAILED_INIT;
  }
  MultiHandle *m = x->multi_easy;
  if (!m) {
    m = multi_create(kEasySocketSlots, kEasyConnSlots, kEasyDnsSlots);
    if (!m) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->multi_easy = m;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNE_RECURSIVE_API_CALL;
  }
  m->maxconnects = x->set.maxconnects;
  VornMCode mc = vorn_multi_add_handle(m, x);
  if (mc != VORNM_OK) {
    x->multi_easy = nullptr;
    vorn_multi_cleanup(m);
    return mc == VORNM_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : VORNE_FAILED_INIT;
  }

  SignalGuard guard;
  signal_guard_enter(x, &guard);
  VornCode result = VORNE_OK;
  for (;;) {
    int running = 0;
    int ready = 0;
    mc = vorn_multi_poll(m, nullptr, 0, kEasyPollMs, &ready);
    if (mc == VORNM_OK) {
      mc = vorn_multi_perform(m, &running);
    }
    if (mc != VORNM_OK) {
      result = mc == VORNM_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : VORNE_BAD_FUNCTION_ARGUMENT;
      break;
    }
    if (running) {
      continue;
    }
    int remaining = 0;
    VornMsg *msg = vorn_multi_info_read(m, &remaining);
    if (msg) {
      result = msg->result;
      break;
    }
  }
  vorn_multi_remove_handle(m, x);
  signal_guard_leave(&guard);
  return result;
}

// ---- Pause ----

extern "C" VornCode vorn_easy_pause(TransferHandle *x, int bits) noexcept {
  if (!transfer_is_good(x) || !x->conn) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  unsigned old_bits = x->req.keepon;
  unsigned new_bits = old_bits & ~(KEEP_RECV_PAUSE | KEEP_SEND_PAUSE);
  if (bits & VORNPAUSE_RECV) {
    new_bits |= KEEP_RECV_PAUSE;
  }
  if (bits & VORNPAUSE_SEND) {
    new_bits |= KEEP_SEND_PAUSE;
  }
  if (new_bits == old_bits) {
    return VORNE_OK;
  }
  x->req.keepon = new_bits;
  if ((old_bits & KEEP_SEND_PAUSE) && !(new_bits & KEEP_SEND_PAUSE)) {
    mime_post_resume_paused(x);
  }
  if (!(new_bits & KEEP_RECV_PAUSE)) {
    conn_event_recv_pause(x, false);
    VornCode rc = client_write_flush_paused(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  const unsigned both = KEEP_RECV_PAUSE | KEEP_SEND_PAUSE;
  if ((x->req.keepon & both) != both) {
    transfer_expire(x, 0, TIMER_RUN_NOW);
    speedcheck_reset(x);
    // Data the socket delivered while paused may already be waiting.
    if (x->conn && !client_write_has_paused(&x->writers)) {
      x->conn->cselect_bits = VORN_CSELECT_IN | VORN_CSELECT_OUT;
    }
    if (x->multi && multi_update_timer_callback(x->multi) != VORNM_OK) {
      return VORNE_ABORTED_BY_CALLBACK;
    }
  }
  // Callbacks run from here (held data, socket and timer news) leave the
  // in-callback mark of a pause from inside a callback as it was.
  if (x->flags & XFER_FLAG_DONE) {
    return VORNE_OK;
  }
  return transfer_sync_sockets(x);
}

// ---- Connect-only send and receive ----

namespace {

// The checks both calls make, then the socket of the connect-only
// connection in *sock; *count (what the call moved) is 0 once it succeeds.
VornCode easy_connection(TransferHandle *x, size_t *count, plat_socket_t *sock) {
  if (!transfer_is_good(x) || !count) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (transfer_in_callback(x)) {
    return VORNE_RECURSIVE_API_CALL;
  }
  if (!x->set.connect_only) {
    error_report(x, "CONNECT_ONLY is required");
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  Connection *conn = nullptr;
  *sock = transfer_last_socket(x, &conn);
  if (*sock == PLAT_BAD_SOCKET || !conn) {
    error_report(x, "Failed to get recent socket");
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  if (!x->conn) {
    transfer_attach_connection(x, conn);
  }
  *count = 0;
  return VORNE_OK;
}

}  // namespace

extern "C" VornCode vorn_easy_recv(TransferHandle *x, void *buffer, size_t length,
                                   size_t *out_received) noexcept {
  plat_socket_t sock = PLAT_BAD_SOCKET;
  VornCode rc = easy_connection(x, out_received, &sock);
  if (rc != VORNE_OK) {
    return rc;
  }
  ssize_t got = 0;
  rc = transfer_recv_raw(x, sock, static_cast<char *>(buffer), length, &got);
  if (rc == VORNE_OK) {
    *out_received = static_cast<size_t>(got);
  }
  return rc;
}

extern "C" VornCode vorn_easy_send(TransferHandle *x, const void *buffer, size_t length,
                                   size_t *out_sent) noexcept {
  plat_socket_t sock = PLAT_BAD_SOCKET;
  VornCode rc = easy_connection(x, out_sent, &sock);
  if (rc != VORNE_OK) {
    return rc;
  }
  ssize_t sent = 0;
  SignalGuard guard;
  signal_guard_enter(x, &guard);
  rc = transfer_send_socket(x, sock, buffer, length, &sent);
  signal_guard_leave(&guard);
  if (sent == -1) {
    return VORNE_SEND_ERROR;
  }
  if (rc == VORNE_OK && sent == 0) {
    return VORNE_AGAIN;
  }
  *out_sent = static_cast<size_t>(sent);
  return rc;
}

// ---- Upkeep ----

namespace {

struct UpkeepWalk {
  TimeValue now;
};

int upkeep_one(TransferHandle *x, Connection *conn, void *data) {
  const auto *walk = static_cast<const UpkeepWalk *>(data);
  if (time_diff_ms(walk->now, conn->keepalive) <= x->set.upkeep_interval_ms) {
    return 0;
  }
  Connection *saved = x->conn;
  if (saved) {
    transfer_detach_connection(x);
  }
  transfer_attach_connection(x, conn);
  if (conn->handler && conn->handler->connection_check) {
    conn->handler->connection_check(x, conn, CONNCHECK_KEEPALIVE);
  } else {
    conn_keep_alive(x, conn, 0);
  }
  transfer_detach_connection(x);
  if (saved) {
    transfer_attach_connection(x, saved);
  }
  conn->keepalive = walk->now;
  return 0;
}

}  // namespace

extern "C" VornCode vorn_easy_upkeep(TransferHandle *x) noexcept {
  if (!transfer_is_good(x)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (!x->multi_easy) {
    return VORNE_OK;
  }
  UpkeepWalk walk{time_now()};
  conncache_foreach(x, &x->multi_easy->conn_cache, &walk, upkeep_one);
  return VORNE_OK;
}

// ---- Range ----

VornCode request_build_range(TransferHandle *xfer) {
  xfer->req.resume_from = xfer->set.set_resume_from;
  if (xfer->flags & XFER_FLAG_RANGE_ALLOC) {
    mem_free_clear(xfer->req.range);
    xfer->flags &= ~XFER_FLAG_RANGE_ALLOC;
  }
  xfer->req.range = nullptr;
  if (xfer->req.resume_from == 0 && !xfer->set.str[STRING_SET_RANGE]) {
    xfer->flags &= ~XFER_FLAG_RANGE_IN_USE;
    return VORNE_OK;
  }
  if (xfer->req.resume_from) {
    xfer->req.range = vorn_aprintf("%lld-", static_cast<long long>(xfer->req.resume_from));
  } else {
    xfer->req.range = mem_strdup(xfer->set.str[STRING_SET_RANGE]);
  }
  if (!xfer->req.range) {
    xfer->flags &= ~XFER_FLAG_RANGE_IN_USE;
    return VORNE_OUT_OF_MEMORY;
  }
  xfer->flags |= XFER_FLAG_RANGE_ALLOC | XFER_FLAG_RANGE_IN_USE;
  return VORNE_OK;
}

VornCode transfer_parse_range(TransferHandle *xfer) {
  if (!(xfer->flags & XFER_FLAG_RANGE_IN_USE) || !xfer->req.range) {
    return VORNE_OK;
  }
  vorn_off_t from = 0;
  vorn_off_t limit = xfer->req.maxdownload;
  VornCode rc = range_parse(xfer->req.range, &from, &limit);
  if (rc != VORNE_OK) {
    return rc;
  }
  xfer->req.resume_from = from;
  xfer->req.maxdownload = limit;
  return VORNE_OK;
}
