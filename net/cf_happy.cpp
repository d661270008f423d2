// cf_happy.cpp: the "HAPPY-EYEBALLS" filter. Each address family gets one
// attempt that walks its addresses one socket filter at a time; the second
// family's attempt starts when the first is done or after the configured
// delay. The first attempt to connect wins and its socket filter becomes the
// next filter; the others are dropped.
#include "net/cf_happy.h"

#include <cerrno>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "net/resolve.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// With more time than this left, an address that has a successor gets
// only half of it, so the successor still gets a fair chance.
constexpr int64_t kSplitTimeAboveMs = 600;

HappyEyeballsCtx *ctx_of(ConnFilter *cf) { return static_cast<HappyEyeballsCtx *>(cf->context); }

void attempt_free(ConnectAttempt *a, TransferHandle *xfer) {
  if (a) {
    filter_chain_destroy(&a->sub, xfer);
    mem_free(a);
  }
}

// Ownership of an attempt is held either by its slot in attempts or by ctx->winner, not by both,
// so each is freed once. The pointers are cleared afterwards, which lets happy_init, happy_won,
// happy_close and happy_destroy all call this on whatever is left, including an empty context.
void attempts_free(HappyEyeballsCtx *ctx, TransferHandle *xfer) {
  for (ConnectAttempt *&a : ctx->attempts) {
    attempt_free(a, xfer);
    a = nullptr;
  }
  attempt_free(ctx->winner, xfer);
  ctx->winner = nullptr;
}

// On failure *out is NULL and the caller's slot stays empty. The address list is borrowed: first
// and current point into it, and first is kept so that a repeat round can return to the beginning.
VornCode attempt_create(ConnectAttempt **out, const AddrInfo *first, int family,
                        TransportCreateFunction create, const ConnectAttempt *after,
                        int64_t delay_ms, int64_t timeout_ms, int timer_id) {
  auto *a = static_cast<ConnectAttempt *>(mem_calloc(1, sizeof(ConnectAttempt)));
  *out = a;
  if (!a) {
    return VORNE_OUT_OF_MEMORY;
  }
  a->name = family == AF_INET ? "ipv4" : "ip";
  a->first = a->current = first;
  a->family = family;
  a->create = create;
  a->after = after;
  a->delay_ms = delay_ms;
  a->timeout_ms = timeout_ms;
  a->timer_id = timer_id;
  // Starting out as a failure keeps attempt_connect from calling into a sub that does not exist
  // yet; the result turns to VORNE_OK in attempt_start, together with a sub to connect.
  a->result = VORNE_COULDNT_CONNECT;
  return VORNE_OK;
}

// Starts the attempt at its current address, moving on past addresses whose
// socket filter cannot be made. No address left: the attempt is done.
VornCode attempt_start(ConnectAttempt *a, ConnFilter *cf, TransferHandle *xfer,
                       int64_t time_left) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  a->flags = static_cast<uint8_t>((a->flags & ~ATTEMPT_CONNECTED) | ATTEMPT_STARTED);
  a->error = 0;
  while (a->current) {
    a->started = time_now();
    const AddrInfo *further = addrinfo_next_family(a->current, a->family);
    a->timeout_ms = time_left;
    // With 2000 ms left and three addresses, the first gets 1000. If it uses that up, 1000 are
    // left and the second gets 500, then the last gets the remaining 500. The comparison is
    // strict, so exactly 600 ms is not split.
    if (further && time_left > kSplitTimeAboveMs) {
      a->timeout_ms = time_left / 2;
    }
    ConnFilter *sub = nullptr;
    VornCode rc = a->create(&sub, xfer, cf->conn, a->current, ctx->transport);
    // The filter of the previous address goes only after the new one has been made, so while both
    // exist the new one cannot be given a resource the old one still holds, such as its descriptor
    // number.
    filter_chain_destroy(&a->sub, xfer);
    a->result = rc;
    if (rc == VORNE_OK && sub) {
      // The new chain hangs off the attempt and not off the connection, so its filters are given
      // the connection and socket index here.
      for (ConnFilter *f = sub; f; f = f->next) {
        f->conn = cf->conn;
        f->sockindex = cf->sockindex;
      }
      a->sub = sub;
      // The timer brings the transfer back when this address has used up its share, even if its
      // socket stays silent. The last address needs none here, as its allowance is all the time
      // that was left.
      if (further) {
        transfer_expire(xfer, a->timeout_ms, a->timer_id);
      }
      return VORNE_OK;
    }
    // A create function that reports success without a filter counts as a failed address.
    // Otherwise an attempt that ends here would carry VORNE_OK, and happy_connecting would find no
    // failure code in it.
    if (rc == VORNE_OK) {
      a->result = VORNE_COULDNT_CONNECT;
    }
    filter_chain_destroy(&sub, xfer);
    a->current = further;
  }
  a->flags |= ATTEMPT_DONE;
  return a->result;
}

// After a failed address: the next one of the family, or, for an attempt
// that ran out of time without a clear answer, one more round from the
// start. A secondary (data) connection gets no second address.
void attempt_start_next(ConnectAttempt *a, ConnFilter *cf, TransferHandle *xfer,
                        int64_t time_left) {
  if (cf->sockindex == 1) {
    a->result = VORNE_COULDNT_CONNECT;
    a->flags |= ATTEMPT_DONE;
    filter_chain_destroy(&a->sub, xfer);
    return;
  }
  a->current = a->current ? addrinfo_next_family(a->current, a->family) : nullptr;
  // ATTEMPT_RETRIED limits this to one extra round. An attempt over addresses A and B thus tries
  // at most A, B, A, B before it is done.
  if (!a->current && (a->flags & ATTEMPT_INCONCLUSIVE) && !(a->flags & ATTEMPT_RETRIED)) {
    a->current = a->first;
    a->flags |= ATTEMPT_RETRIED;
  }
  if (!a->current) {
    filter_chain_destroy(&a->sub, xfer);
    a->flags |= ATTEMPT_DONE;
    return;
  }
  (void)attempt_start(a, cf, xfer, time_left);
}

// One step of a started attempt. VORNE_OK with ATTEMPT_CONNECTED once its
// socket filter is connected; VORNE_OK without it while it is still under
// way; a failure code when the current address failed.
VornCode attempt_connect(ConnectAttempt *a, TransferHandle *xfer, TimeValue now) {
  if (a->result != VORNE_OK || (a->flags & ATTEMPT_CONNECTED)) {
    return a->result;
  }
  bool done = false;
  a->result = filter_connect(a->sub, xfer, false, &done);
  if (a->result == VORNE_OK) {
    if (done) {
      // The time check comes second, so a connection that completes in the same step in which its
      // time runs out still wins. A timeout_ms of 0 means no limit for the address.
      a->flags |= ATTEMPT_CONNECTED;
    } else if (a->timeout_ms != 0 && time_diff_ms(now, a->started) >= a->timeout_ms) {
      a->error = ETIMEDOUT;
      a->result = VORNE_OPERATION_TIMEDOUT;
    }
  } else if (a->result == VORNE_BAD_SERVER_REPLY) {
    // The failure still counts against this address. The flag stays set across later addresses and
    // is looked at in attempt_start_next once the list is exhausted.
    a->flags |= ATTEMPT_INCONCLUSIVE;
  }
  return a->result;
}

// The name the failure message gives: the first proxy in the way, else the
// connect-to host, else the host.
const char *target_name(const Connection *conn) {
  if (!conn) {
    return "";
  }
  if ((conn->flags & CONN_FLAG_SOCKS_PROXY) && conn->socks_proxy.host.name) {
    return conn->socks_proxy.host.name;
  }
  if ((conn->flags & CONN_FLAG_HTTP_PROXY) && conn->http_proxy.host.name) {
    return conn->http_proxy.host.name;
  }
  if ((conn->flags & CONN_FLAG_CONN_TO_HOST) && conn->connect_to_host.name) {
    return conn->connect_to_host.name;
  }
  return conn->host.name ? conn->host.name : "";
}

// Counted from the transfer's single_start and not from ctx->started, so the times in the error
// messages are those of the transfer and not just of the race.
int64_t ms_since_transfer_start(TransferHandle *xfer, TimeValue now) {
  return time_diff_ms(now, xfer->progress.single_start);
}

// Prepares the attempts without starting them; happy_connecting does that. The state moves to
// CONNECTING as the last step, so after a failure the next call comes back here and begins again
// with empty slots.
VornCode happy_init(ConnFilter *cf, TransferHandle *xfer) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  attempts_free(ctx, xfer);  // of an earlier call that ran out of memory
  int64_t left = transfer_time_left(xfer, nullptr, true);
  if (left < 0) {
    error_report(xfer, "Connection time-out");
    return VORNE_OPERATION_TIMEDOUT;
  }
  ctx->started = time_now();
  const AddrInfo *list = ctx->remote ? ctx->remote->addr : nullptr;
  const uint8_t ipver = cf->conn ? cf->conn->ip_version : VORN_IPRESOLVE_WHATEVER;
  int family0 = 0;
  if (ipver == VORN_IPRESOLVE_V4) {
    family0 = AF_INET;
  } else if (ipver == VORN_IPRESOLVE_WHATEVER && list) {
    family0 = list->family;
  }
  int family1 = 0;
  const AddrInfo *addr0 = addrinfo_find_family(list, family0);
  const AddrInfo *addr1 = family0 == family1 ? nullptr : addrinfo_find_family(list, family1);
  // When only the second lookup finds an address, it takes the first slot and so starts at once,
  // with no delay and no other attempt to wait for.
  if (!addr0 && addr1) {
    addr0 = addr1;
    family0 = family1;
    addr1 = nullptr;
  }
  if (!addr0) {
    return VORNE_COULDNT_CONNECT;
  }
  VornCode rc = attempt_create(&ctx->attempts[0], addr0, family0, ctx->create, nullptr, 0, left,
                               TIMER_FIRST_FAMILY_ATTEMPT);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (addr1) {
    // A negative setting counts as 0, which makes the second attempt due in the same pass as the
    // first.
    long delay = xfer->set.happy_eyeballs_timeout_ms < 0 ? 0 : xfer->set.happy_eyeballs_timeout_ms;
    rc = attempt_create(&ctx->attempts[1], addr1, family1, ctx->create, ctx->attempts[0], delay,
                        left, TIMER_SECOND_FAMILY_ATTEMPT);
    if (rc != VORNE_OK) {
      return rc;
    }
    // Without this timer a silent first attempt would leave nothing to wake the transfer when the
    // second one becomes due.
    transfer_expire(xfer, delay, TIMER_HAPPY_EYEBALLS);
  }
  ctx->state = HAPPY_STATE_CONNECTING;
  return VORNE_OK;
}

// Drives the attempts. *done with ctx->winner set once one has connected.
VornCode happy_connecting(ConnFilter *cf, TransferHandle *xfer, bool *done) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  int ongoing = 0;
  TimeValue now{};
  // Each round steps the started attempts, then starts those that are due. A new start leads to
  // another round, so a fresh socket gets its first connect step in this same call. The loop ends
  // because a started attempt does not count as waiting again.
  for (;;) {
    now = time_now();
    ongoing = 0;
    int waiting = 0;
    // The loop variable is a reference because the winner is moved out of its slot. Clearing a
    // copy would leave the attempt owned twice and attempts_free would free it twice.
    for (ConnectAttempt *&a : ctx->attempts) {
      if (!a || (a->flags & ATTEMPT_DONE)) {
        continue;
      }
      if (!(a->flags & ATTEMPT_STARTED)) {
        ++waiting;
        continue;
      }
      if (attempt_connect(a, xfer, now) == VORNE_OK) {
        if (a->flags & ATTEMPT_CONNECTED) {
          ctx->winner = a;
          a = nullptr;
          break;
        }
        ++ongoing;
        continue;
      }
      // Only attempt_connect sets a->error, for its own timeout. The value must be published
      // before attempt_start_next, since attempt_start resets it to 0.
      if (a->error) {
        xfer->info.os_errno = a->error;
        errno = a->error;
      }
      attempt_start_next(a, cf, xfer, transfer_time_left(xfer, &now, true));
      if (!(a->flags & ATTEMPT_DONE)) {
        ++ongoing;
        // The next address has a socket filter but has not been stepped yet, so the transfer asks
        // to be run again at once instead of waiting for socket activity.
        transfer_expire(xfer, 0, TIMER_RUN_NOW);
      }
    }
    if (ctx->winner) {
      *done = true;
      return VORNE_OK;
    }
    // This is the limit of the whole transfer, apart from the share given to one address. It is
    // checked after the winner, so a connection made in this round is kept.
    if ((ongoing || waiting) && transfer_time_left(xfer, &now, true) < 0) {
      error_report(xfer, "Connection timeout after %lld ms",
                   static_cast<long long>(ms_since_transfer_start(xfer, now)));
      return VORNE_OPERATION_TIMEDOUT;
    }
    if (!waiting) {
      break;
    }
    int added = 0;
    for (ConnectAttempt *a : ctx->attempts) {
      if (!a || (a->flags & ATTEMPT_STARTED)) {
        continue;
      }
      // With a delay of 200 ms the second attempt starts at 200 ms while the first is still
      // trying, or at 50 ms if the first ran out of addresses by then. The slots are visited in
      // order, so a first attempt that fails right here already releases the second.
      if ((a->after && (a->after->flags & ATTEMPT_DONE)) ||
          time_diff_ms(now, ctx->started) >= a->delay_ms) {
        (void)attempt_start(a, cf, xfer, transfer_time_left(xfer, &now, true));
        if (!(a->flags & ATTEMPT_DONE)) {
          ++ongoing;
          ++added;
        }
      }
    }
    if (!added) {
      break;
    }
  }
  // No attempt under way means that all of them are done, because a waiting one is started as soon
  // as the one before it is done. What follows is the final failure.
  if (ongoing) {
    return VORNE_OK;
  }
  // The first slot with a failure decides the code, so when both families fail the error of the
  // first one is reported.
  VornCode result = VORNE_COULDNT_CONNECT;
  for (const ConnectAttempt *a : ctx->attempts) {
    if (a && (a->flags & ATTEMPT_STARTED) && a->result != VORNE_OK) {
      result = a->result;
      break;
    }
  }
  const Connection *conn = cf->conn;
  const char *name = target_name(conn);
  unsigned port = conn ? static_cast<unsigned>(conn->port) : 0u;
  if (conn && cf->sockindex == 1 && conn->secondary_host &&
      !(conn->flags & (CONN_FLAG_SOCKS_PROXY | CONN_FLAG_HTTP_PROXY))) {
    // A secondary connection (FTP data) goes where the server told it to.
    name = conn->secondary_host;
    port = static_cast<unsigned>(conn->secondary_port);
  }
  error_report(xfer, "Failed to connect to %s port %u after %lld ms: %s", name, port,
               static_cast<long long>(ms_since_transfer_start(xfer, now)),
               vorn_easy_strerror(result));
  // ETIMEDOUT also gets here through a->error, so an address that used up its share ends in the
  // same code as a timeout given by the system.
  if (xfer->info.os_errno == ETIMEDOUT) {
    result = VORNE_OPERATION_TIMEDOUT;
  }
  return result;
}

// The winner's socket filter becomes the next filter and learns that it is
// connected; the race is over.
void happy_won(ConnFilter *cf, TransferHandle *xfer) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  ConnFilter *sub = ctx->winner->sub;
  // Detaching the chain first keeps it alive, since attempts_free destroys the sub of the winner
  // along with those of the losers.
  ctx->winner->sub = nullptr;
  attempts_free(ctx, xfer);
  ctx->state = HAPPY_STATE_DONE;
  cf->connected = true;
  if (sub) {
    filter_insert_after(cf, sub);
    // The event starts at cf->next, so it goes to the adopted chain and not to this filter. It is
    // sent after the insertion, when the chain has its final place.
    filter_chain_broadcast(cf->next, xfer, true, FILTER_EVENT_CONNECTED, 0, nullptr);
  }
  ++xfer->info.numconnects;
}

// ---- Operations ----

VornCode happy_connect(ConnFilter *cf, TransferHandle *xfer, bool, bool *done) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  *done = false;
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  if (ctx->state == HAPPY_STATE_INIT) {
    VornCode rc = happy_init(cf, xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (ctx->state == HAPPY_STATE_CONNECTING) {
    VornCode rc = happy_connecting(cf, xfer, done);
    if (rc != VORNE_OK || !*done) {
      return rc;
    }
    happy_won(cf, xfer);
  }
  *done = ctx->state == HAPPY_STATE_DONE;
  return VORNE_OK;
}

// Returns the filter to its initial state, whether it was racing or connected. A later connect
// runs a new race over ctx->remote, so that entry must still exist then.
void happy_close(ConnFilter *cf, TransferHandle *xfer) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  attempts_free(ctx, xfer);
  cf->connected = false;
  ctx->state = HAPPY_STATE_INIT;
  if (cf->next) {
    filter_close(cf->next, xfer);
    filter_chain_destroy(&cf->next, xfer);
  }
}

// The attempts have to go before the context, which holds the only pointers to their socket
// filters. The filter below is left alone here.
void happy_destroy(ConnFilter *cf, TransferHandle *xfer) {
  HappyEyeballsCtx *ctx = ctx_of(cf);
  if (ctx) {
    attempts_free(ctx, xfer);
    mem_free(ctx);
  }
  cf->context = nullptr;
}

// During the race the sockets hang off the attempts, outside the chain, so each running attempt
// must add its own or the transfer would not wake for it.
void happy_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (cf->connected) {
    return;
  }
  for (ConnectAttempt *a : ctx_of(cf)->attempts) {
    if (a && a->sub) {
      filter_chain_adjust_pollset(a->sub, xfer, ps);
    }
  }
}

bool happy_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  if (cf->connected) {
    return filter_default_data_pending(cf, xfer);
  }
  for (ConnectAttempt *a : ctx_of(cf)->attempts) {
    if (a && a->sub && filter_data_pending(a->sub, xfer)) {
      return true;
    }
  }
  return false;
}

// Microseconds count only between equal seconds: 5 s 10 us is later than 4 s 900000 us. Equal
// times give false.
bool time_later(const TimeValue &a, const TimeValue &b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.microseconds > b.microseconds);
}

// While racing, some questions are answered from the attempts: the shortest reply time, so 40 and
// 25 ms give 25 and no answer gives -1, and the latest connect time, where all zero means not
// reached. Other queries, and all of them once connected, take the default path.
VornCode happy_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2) {
  if (!cf->connected) {
    HappyEyeballsCtx *ctx = ctx_of(cf);
    switch (query) {
      case FILTER_QUERY_REPLY_MS: {
        int best = -1;
        for (ConnectAttempt *a : ctx->attempts) {
          int ms = -1;
          if (a && a->sub && filter_query(a->sub, xfer, query, &ms, nullptr) == VORNE_OK &&
              ms >= 0 && (best < 0 || ms < best)) {
            best = ms;
          }
        }
        *pres1 = best;
        return VORNE_OK;
      }
      case FILTER_QUERY_CONNECT_TIME:
      case FILTER_QUERY_APPCONNECT_TIME: {
        TimeValue latest{};
        for (ConnectAttempt *a : ctx->attempts) {
          TimeValue t{};
          if (a && a->sub && filter_query(a->sub, xfer, query, nullptr, &t) == VORNE_OK &&
              (t.seconds || t.microseconds) && time_later(t, latest)) {
            latest = t;
          }
        }
        *static_cast<TimeValue *>(pres2) = latest;
        return VORNE_OK;
      }
      default:
        break;
    }
  }
  return filter_default_query(cf, xfer, query, pres1, pres2);
}

}  // namespace

const FilterType kHappyEyeballsFilterType = {
    .name = "HAPPY-EYEBALLS",
    .flags = 0, .log_level = 0,
    .destroy = happy_destroy,
    .connect = happy_connect,
    .close = happy_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = happy_adjust_pollset,
    .data_pending = happy_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = happy_query,
};

VornCode happy_eyeballs_insert_after(ConnFilter *at, TransferHandle *,
                                     TransportCreateFunction create, uint8_t transport,
                                     const DnsEntry *remote) {
  // The zeroed memory matters: happy_init begins by freeing the attempts and the winner, which
  // must be NULL on the first call.
  auto *ctx = static_cast<HappyEyeballsCtx *>(mem_calloc(1, sizeof(HappyEyeballsCtx)));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ctx->transport = transport;
  ctx->create = create;
  ctx->remote = remote;
  ctx->state = HAPPY_STATE_INIT;
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, &kHappyEyeballsFilterType, ctx) != VORNE_OK) {
    // A failed filter_create leaves the context with this function, so it is freed here. The chain
    // at `at` has not been touched by then.
    mem_free(ctx);
    return VORNE_OUT_OF_MEMORY;
  }
  filter_insert_after(at, cf);
  return VORNE_OK;
}
