// cf_https_connect.cpp: the "HTTPS-CONNECT" filter at the head of a new
// HTTPS connection that wants ALPN. It runs connection attempts, each a
// SETUP chain of its own, and once one has connected it installs that chain
// below itself and passes everything through. There is room for an "h3"
// attempt over QUIC and an "h21" attempt over the connection's transport;
// this build has no HTTP/3, so only "h21" is ever enabled and the race
// between the two is not built.
#include "web/cf_https_connect.h"

#include "engine/transfer.h"
#include "net/cf_setup.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/memory.h"
#include "web/http.h"

namespace {

HttpsConnectContext *ctx_of(ConnFilter *cf) {
  return static_cast<HttpsConnectContext *>(cf->context);
}

bool running(const HttpsConnectAttempt &a) {
  return a.enabled && a.chain && a.result == VORNE_OK;
}

bool time_is_zero(const TimeValue &t) { return t.seconds == 0 && t.microseconds == 0; }

bool time_later(const TimeValue &a, const TimeValue &b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.microseconds > b.microseconds);
}

void attempt_reset(HttpsConnectAttempt *a, TransferHandle *xfer) {
  if (a->chain) {
    filter_close(a->chain, xfer);
    filter_chain_destroy(&a->chain, xfer);
  }
  a->result = VORNE_OK;
  a->reply_ms = -1;
}

void context_reset(HttpsConnectContext *ctx, TransferHandle *xfer) {
  attempt_reset(&ctx->h3, xfer);
  attempt_reset(&ctx->h21, xfer);
  ctx->state = HTTPS_CONNECT_ST_INIT;
  ctx->result = VORNE_OK;
  const long wait = xfer ? xfer->set.happy_eyeballs_timeout_ms : 0;
  ctx->hard_wait_ms = wait;
  ctx->soft_wait_ms = wait / 2;
}

// The attempt's SETUP chain is made below this filter, with the filter's
// own next filter set aside meanwhile.
void attempt_start(ConnFilter *cf, HttpsConnectAttempt *a, const char *name, uint8_t transport) {
  HttpsConnectContext *ctx = ctx_of(cf);
  a->name = name;
  a->started = time_now();
  ConnFilter *saved = cf->next;
  cf->next = nullptr;
  a->result = setup_filter_insert_after(cf, ctx->remote, transport, SETUP_TLS_ALWAYS);
  a->chain = cf->next;
  cf->next = saved;
}

// One connect step of an attempt, with its chain hung below this filter
// for the duration, so that sends through the connection reach it.
bool attempt_step(ConnFilter *cf, TransferHandle *xfer, HttpsConnectAttempt *a) {
  ConnFilter *saved = cf->next;
  cf->next = a->chain;
  bool done = false;
  a->result = filter_connect(a->chain, xfer, false, &done);
  a->chain = cf->next;
  cf->next = saved;
  return a->result == VORNE_OK && done;
}

VornCode install_winner(ConnFilter *cf, TransferHandle *xfer, HttpsConnectAttempt *winner) {
  HttpsConnectContext *ctx = ctx_of(cf);
  attempt_reset(winner == &ctx->h3 ? &ctx->h21 : &ctx->h3, xfer);
  ctx->state = HTTPS_CONNECT_ST_SUCCESS;
  cf->next = winner->chain;
  winner->chain = nullptr;
  cf->connected = true;
  filter_chain_broadcast(cf->next, xfer, true, FILTER_EVENT_CONNECTED, 0, nullptr);
  return VORNE_OK;
}

VornCode https_connect_connect(ConnFilter *cf, TransferHandle *xfer, bool, bool *done) {
  *done = false;
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  HttpsConnectContext *ctx = ctx_of(cf);
  const TimeValue now = time_now();
  const uint8_t transport = cf->conn ? cf->conn->transport : uint8_t{TRANSPORT_TCP};
  switch (ctx->state) {
    case HTTPS_CONNECT_ST_INIT:
      // An "h3" attempt would start here over QUIC and "h21" after the
      // soft wait; with no HTTP/3 in this build "h21" starts alone.
      ctx->started = now;
      if (ctx->h21.enabled) {
        attempt_start(cf, &ctx->h21, "h21", transport);
      }
      ctx->state = HTTPS_CONNECT_ST_RACING;
      break;
    case HTTPS_CONNECT_ST_RACING:
      break;
    case HTTPS_CONNECT_ST_SUCCESS:
      cf->connected = true;
      *done = true;
      return VORNE_OK;
    case HTTPS_CONNECT_ST_FAILURE:
      cf->connected = false;
      return ctx->result;
    default:
      return VORNE_OK;
  }

  if (running(ctx->h3) && attempt_step(cf, xfer, &ctx->h3)) {
    *done = true;
    return install_winner(cf, xfer, &ctx->h3);
  }
  if (running(ctx->h21) && attempt_step(cf, xfer, &ctx->h21)) {
    *done = true;
    return install_winner(cf, xfer, &ctx->h21);
  }
  if ((ctx->h3.enabled && ctx->h3.result == VORNE_OK) ||
      (ctx->h21.enabled && ctx->h21.result == VORNE_OK)) {
    return VORNE_OK;
  }
  ctx->result = ctx->h3.enabled ? ctx->h3.result : ctx->h21.result;
  ctx->state = HTTPS_CONNECT_ST_FAILURE;
  return ctx->result;
}

void https_connect_close(ConnFilter *cf, TransferHandle *xfer) {
  context_reset(ctx_of(cf), xfer);
  cf->connected = false;
  if (cf->next) {
    filter_close(cf->next, xfer);
    filter_chain_destroy(&cf->next, xfer);
  }
}

void https_connect_destroy(ConnFilter *cf, TransferHandle *xfer) {
  if (HttpsConnectContext *ctx = ctx_of(cf)) {
    context_reset(ctx, xfer);
    mem_free(ctx);
    cf->context = nullptr;
  }
}

void https_connect_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (cf->connected) {
    return;
  }
  HttpsConnectContext *ctx = ctx_of(cf);
  for (HttpsConnectAttempt *a : {&ctx->h3, &ctx->h21}) {
    if (running(*a)) {
      filter_chain_adjust_pollset(a->chain, xfer, ps);
    }
  }
}

bool https_connect_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  if (cf->connected) {
    return filter_default_data_pending(cf, xfer);
  }
  HttpsConnectContext *ctx = ctx_of(cf);
  for (HttpsConnectAttempt *a : {&ctx->h3, &ctx->h21}) {
    if (a->chain && a->result == VORNE_OK && filter_data_pending(a->chain, xfer)) {
      return true;
    }
  }
  return false;
}

// Before the connection is made, the connect and TLS times are the latest
// that an attempt reports.
VornCode https_connect_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                             void *pres2) {
  if (cf->connected ||
      (query != FILTER_QUERY_CONNECT_TIME && query != FILTER_QUERY_APPCONNECT_TIME)) {
    return filter_default_query(cf, xfer, query, pres1, pres2);
  }
  HttpsConnectContext *ctx = ctx_of(cf);
  TimeValue best{};
  for (HttpsConnectAttempt *a : {&ctx->h21, &ctx->h3}) {
    if (!a->enabled || !a->chain) {
      continue;
    }
    TimeValue t{};
    if (filter_query(a->chain, xfer, query, nullptr, &t) == VORNE_OK && !time_is_zero(t) &&
        (time_is_zero(best) || time_later(t, best))) {
      best = t;
    }
  }
  *static_cast<TimeValue *>(pres2) = best;
  return VORNE_OK;
}

}  // namespace

const FilterType kHttpsConnectFilterType = {
    .name = "HTTPS-CONNECT",
    .flags = 0, .log_level = 0,
    .destroy = https_connect_destroy,
    .connect = https_connect_connect,
    .close = https_connect_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = https_connect_adjust_pollset,
    .data_pending = https_connect_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = https_connect_query,
};

VornCode https_connect_setup(TransferHandle *xfer, Connection *conn, int sockindex,
                             DnsEntry *remote) {
  if (!(conn->flags & CONN_FLAG_ALPN_WANTED)) {
    return VORNE_OK;
  }
  bool h3 = false;
  bool h21 = true;
  const uint8_t want = xfer->set.httpwant;
  if (want == VORN_HTTP_VERSION_3ONLY) {
    VornCode rc = http3_check_support(xfer, conn);
    if (rc != VORNE_OK) {
      return rc;
    }
    h3 = true;
    h21 = false;
  } else if (want >= VORN_HTTP_VERSION_3) {
    h3 = http3_check_support(xfer, conn) == VORNE_OK;
  }
  auto *ctx = static_cast<HttpsConnectContext *>(mem_calloc(1, sizeof(HttpsConnectContext)));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ctx->remote = remote;
  ctx->h3.enabled = h3;
  ctx->h21.enabled = h21;
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kHttpsConnectFilterType, ctx);
  if (rc != VORNE_OK) {
    mem_free(ctx);
    return rc;
  }
  context_reset(ctx, xfer);
  conn_filters_push(xfer, conn, sockindex, cf);
  return VORNE_OK;
}
