// cfilter.cpp: connection-filter chains, their default operations, the
// connect driver, events, queries and poll sets.
#include "net/cfilter.h"

#include "util/clock.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/progress.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// Keeps a connection's filters in a singly linked chain per socket index and passes each operation
// to the right filter in it. The filter_* calls act on one filter and tolerate NULL. The conn_*
// calls find the chain through the transfer or the connection, then use its head, or for sending,
// receiving and pending data its first connected filter. conn_connect drives the head until it
// reports done; the connected flag that filter_connect then sets decides how later calls pick a
// filter, a socket or a poll start. Events walk the chain filter by filter, whereas the default
// operations, events and poll sets aside, hand a call on to the next filter below.
Connection *xfer_conn(TransferHandle *xfer) { return xfer ? xfer->conn : nullptr; }

// A missing connection, an index outside 0..1 and an empty chain all come back as NULL, so callers
// need just one check.
ConnFilter *chain_head(const Connection *conn, int sockindex) {
  if (!conn || sockindex < 0 || sockindex > 1) {
    return nullptr;
  }
  return conn->filters[sockindex];
}

// The first filter from the head down that is connected.
ConnFilter *first_connected(ConnFilter *cf) {
  while (cf && !cf->connected) {
    cf = cf->next;
  }
  return cf;
}

// Destroys one filter that is no longer linked anywhere.
void filter_destroy_one(ConnFilter *cf, TransferHandle *xfer) {
  // The link is cut before the type's destroy runs, so that callback cannot reach the filters
  // below through it. Callers must therefore have saved or relinked next beforehand.
  cf->next = nullptr;
  if (cf->type && cf->type->destroy) {
    cf->type->destroy(cf, xfer);
  }
  mem_free(cf);
}

}  // namespace

// ---- Default operations ----

void filter_default_get_host(ConnFilter *cf, TransferHandle *xfer, const char **host,
                             const char **display_host, int *port) {
  if (cf->next) {
    cf->next->type->get_host(cf->next, xfer, host, display_host, port);
    return;
  }
  // The bottom of the chain answers with conn->port, while conn_get_host on an empty chain answers
  // with remote_port. conn is NULL for a filter that has been created but not yet put in a chain.
  const Connection *conn = cf->conn;
  *host = conn ? conn->host.name : nullptr;
  *display_host = conn ? conn->host.dispname : nullptr;
  *port = conn ? conn->port : -1;
}

// Does not pass the call on, unlike most defaults: filter_chain_adjust_pollset visits the lower
// filters itself, so forwarding here would make them add their wishes more than once.
void filter_default_adjust_pollset(ConnFilter *, TransferHandle *, PollSet *) {}

bool filter_default_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  return cf->next ? cf->next->type->data_pending(cf->next, xfer) : false;
}

ssize_t filter_default_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                            VornCode *err) {
  if (cf->next) {
    return cf->next->type->send(cf->next, xfer, buf, len, err);
  }
  *err = VORNE_SEND_ERROR;
  return -1;
}

ssize_t filter_default_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                            VornCode *err) {
  if (cf->next) {
    return cf->next->type->recv(cf->next, xfer, buf, len, err);
  }
  *err = VORNE_RECV_ERROR;
  return -1;
}

// Does not forward either. filter_chain_broadcast recognises this function by its address and
// walks the chain on its own.
VornCode filter_default_control(ConnFilter *, TransferHandle *, int, int, void *) {
  return VORNE_OK;
}

bool filter_default_is_alive(ConnFilter *cf, TransferHandle *xfer, bool *input_pending) {
  // At the bottom the answer is false and *input_pending is left as the caller set it.
  return cf->next ? cf->next->type->is_alive(cf->next, xfer, input_pending) : false;
}

VornCode filter_default_keep_alive(ConnFilter *cf, TransferHandle *xfer) {
  return cf->next ? cf->next->type->keep_alive(cf->next, xfer) : VORNE_OK;
}

VornCode filter_default_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                              void *pres2) {
  return cf->next ? cf->next->type->query(cf->next, xfer, query, pres1, pres2)
                  : VORNE_UNKNOWN_OPTION;
}

// ---- Creation and chain shape ----

VornCode filter_create(ConnFilter **out, const FilterType *type, void *context) {
  // Zeroed memory supplies the rest of the initial state: no next, no connection, index 0 and not
  // connected.
  ConnFilter *cf = static_cast<ConnFilter *>(mem_calloc(1, sizeof(ConnFilter)));
  *out = cf;
  if (!cf) {
    return VORNE_OUT_OF_MEMORY;
  }
  cf->type = type;
  cf->context = context;
  return VORNE_OK;
}

// cf must be a single filter: its next is overwritten, so anything already hanging below it would
// drop out of reach. The index is not checked here and must be 0 or 1.
void conn_filters_push(TransferHandle *, Connection *conn, int sockindex, ConnFilter *cf) {
  cf->next = conn->filters[sockindex];
  cf->conn = conn;
  cf->sockindex = sockindex;
  conn->filters[sockindex] = cf;
}

void filter_insert_after(ConnFilter *at, ConnFilter *cf) {
  // After the loop, tail is the last filter of the inserted sub-chain. With at -> X and cf heading
  // A -> B, the result is at -> A -> B -> X.
  ConnFilter *tail = cf;
  for (ConnFilter *f = cf; f; f = f->next) {
    f->conn = at->conn;
    f->sockindex = at->sockindex;
    tail = f;
  }
  // The old successor has to be hooked to the tail before at->next is overwritten, or the rest of
  // the chain would be lost.
  tail->next = at->next;
  at->next = cf;
}

bool filter_chain_discard(ConnFilter *start, ConnFilter *cf, TransferHandle *xfer,
                          bool destroy_always) {
  if (!cf) {
    return false;
  }
  bool found = false;
  if (start) {
    // pp points at the link that leads to the current filter, so unlinking needs no separate
    // previous pointer. The search begins below start, so start itself is never matched.
    for (ConnFilter **pp = &start->next; *pp; pp = &(*pp)->next) {
      if (*pp == cf) {
        *pp = cf->next;
        found = true;
        break;
      }
    }
  }
  // When cf is not found and destroy_always is false, it is left untouched and the caller still
  // has it to deal with. destroy_always is meant for a filter that may not have been linked yet.
  if (found || destroy_always) {
    filter_destroy_one(cf, xfer);
  }
  return found;
}

void filter_chain_destroy(ConnFilter **head, TransferHandle *xfer) {
  // The head is cleared before any filter is destroyed, so a destroy callback that looks at the
  // chain finds it empty instead of half freed.
  ConnFilter *cf = *head;
  *head = nullptr;
  while (cf) {
    // next must be read first, because filter_destroy_one clears the link and frees the filter.
    ConnFilter *next = cf->next;
    filter_destroy_one(cf, xfer);
    cf = next;
  }
}

void conn_filters_destroy(TransferHandle *xfer, Connection *conn, int sockindex) {
  if (conn && sockindex >= 0 && sockindex <= 1) {
    filter_chain_destroy(&conn->filters[sockindex], xfer);
  }
}

// ---- Calls into one filter ----

VornCode filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  *done = false;
  if (!cf) {
    return VORNE_FAILED_INIT;
  }
  VornCode result = cf->type->connect(cf, xfer, blocking, done);
  // VORNE_OK with *done still false means the connect is in progress and has to be called again.
  // Only the two together mark the filter as connected.
  if (result == VORNE_OK && *done) {
    cf->connected = true;
  }
  return result;
}

// Leaves the connected flag alone; any change to it is up to the type's close operation.
void filter_close(ConnFilter *cf, TransferHandle *xfer) {
  if (cf) {
    cf->type->close(cf, xfer);
  }
}

ssize_t filter_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                    VornCode *err) {
  if (!cf) {
    *err = VORNE_SEND_ERROR;
    return -1;
  }
  return cf->type->send(cf, xfer, buf, len, err);
}

ssize_t filter_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len, VornCode *err) {
  if (!cf) {
    *err = VORNE_RECV_ERROR;
    return -1;
  }
  return cf->type->recv(cf, xfer, buf, len, err);
}

VornCode filter_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2) {
  return cf ? cf->type->query(cf, xfer, query, pres1, pres2) : VORNE_UNKNOWN_OPTION;
}

bool filter_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  return cf ? cf->type->data_pending(cf, xfer) : false;
}

void filter_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (cf) {
    cf->type->adjust_pollset(cf, xfer, ps);
  }
}

plat_socket_t filter_get_socket(ConnFilter *cf, TransferHandle *xfer) {
  // The query answers through an int, and the -1 start value is what the caller gets if a filter
  // reports success without filling it.
  int sock = -1;
  if (!cf || filter_query(cf, xfer, FILTER_QUERY_SOCKET, &sock, nullptr) != VORNE_OK) {
    return -1;
  }
  return sock;
}

// ---- A connection's chains ----

void conn_filters_close(TransferHandle *xfer, int sockindex) {
  filter_close(chain_head(xfer_conn(xfer), sockindex), xfer);
}

ssize_t conn_filters_recv(TransferHandle *xfer, int sockindex, char *buf, size_t len,
                          VornCode *err) {
  // While upper filters are still connecting, this skips them and reads from the first connected
  // one below. With an unconnected A over a connected B, the data comes straight from B and A
  // never sees it.
  ConnFilter *cf = first_connected(chain_head(xfer_conn(xfer), sockindex));
  if (!cf) {
    error_report(xfer, "recv: no filter connected");
    *err = VORNE_FAILED_INIT;
    return -1;
  }
  return cf->type->recv(cf, xfer, buf, len, err);
}

ssize_t conn_filters_send(TransferHandle *xfer, int sockindex, const void *buf, size_t len,
                          VornCode *err) {
  ConnFilter *cf = first_connected(chain_head(xfer_conn(xfer), sockindex));
  if (!cf) {
    error_report(xfer, "send: no filter connected");
    *err = VORNE_FAILED_INIT;
    return -1;
  }
  return cf->type->send(cf, xfer, buf, len, err);
}

bool conn_filters_is_connected(const Connection *conn, int sockindex) {
  const ConnFilter *cf = chain_head(conn, sockindex);
  return cf && cf->connected;
}

bool conn_filters_is_ip_connected(const Connection *conn, int sockindex) {
  for (const ConnFilter *cf = chain_head(conn, sockindex); cf; cf = cf->next) {
    // The connected test comes before the flag test, so a connected IP-connect filter counts. An
    // unconnected one ends the search with false, even if a filter below it is connected.
    if (cf->connected) {
      return true;
    }
    if (cf->type->flags & FILTER_FLAG_IP_CONNECT) {
      return false;
    }
  }
  return false;
}

bool filter_chain_has_tls(const ConnFilter *cf) {
  for (; cf; cf = cf->next) {
    // TLS is tested first, so a filter carrying both flags counts as TLS. From the head down, TLS
    // over IP-connect gives true, while IP-connect over TLS gives false because the walk stops
    // before reaching the TLS filter.
    if (cf->type->flags & FILTER_FLAG_TLS) {
      return true;
    }
    if (cf->type->flags & FILTER_FLAG_IP_CONNECT) {
      return false;
    }
  }
  return false;
}

bool conn_is_tls(const Connection *conn, int sockindex) {
  return conn && filter_chain_has_tls(chain_head(conn, sockindex));
}

bool conn_is_multiplexed(const Connection *conn, int sockindex) {
  for (const ConnFilter *cf = chain_head(conn, sockindex); cf; cf = cf->next) {
    // Tested before the stop flags, so a filter that multiplexes and also does TLS or IP-connect
    // still counts.
    if (cf->type->flags & FILTER_FLAG_MULTIPLEX) {
      return true;
    }
    if (cf->type->flags & (FILTER_FLAG_IP_CONNECT | FILTER_FLAG_TLS)) {
      return false;
    }
  }
  return false;
}

bool conn_data_pending(TransferHandle *xfer, int sockindex) {
  ConnFilter *cf = first_connected(chain_head(xfer_conn(xfer), sockindex));
  return cf ? cf->type->data_pending(cf, xfer) : false;
}

void conn_get_host(TransferHandle *xfer, int sockindex, const char **host,
                   const char **display_host, int *port) {
  Connection *conn = xfer_conn(xfer);
  ConnFilter *cf = chain_head(conn, sockindex);
  if (cf) {
    cf->type->get_host(cf, xfer, host, display_host, port);
    return;
  }
  *host = conn ? conn->host.name : nullptr;
  *display_host = conn ? conn->host.dispname : nullptr;
  *port = conn ? conn->remote_port : -1;
}

plat_socket_t conn_get_socket(TransferHandle *xfer, int sockindex) {
  Connection *conn = xfer_conn(xfer);
  if (!conn || sockindex < 0 || sockindex > 1) {
    return -1;
  }
  ConnFilter *cf = conn->filters[sockindex];
  if (cf && !cf->connected) {
    return filter_get_socket(cf, xfer);
  }
  return conn->sockets[sockindex];
}

void conn_release_socket(TransferHandle *xfer, int sockindex) {
  Connection *conn = xfer_conn(xfer);
  if (!conn || sockindex < 0 || sockindex > 1) {
    return;
  }
  // Filters hear of the release while the slot still holds the socket. Their results are ignored,
  // so the slot is cleared in every case.
  filter_chain_broadcast(conn->filters[sockindex], xfer, true, FILTER_EVENT_RELEASE_SOCKET, 0,
                         nullptr);
  conn->sockets[sockindex] = -1;
}

bool conn_is_alive(TransferHandle *xfer, Connection *conn, bool *input_pending) {
  // These early exits do not write *input_pending, so a caller that reads it after a false result
  // must have initialised it.
  if (!conn || (conn->flags & CONN_FLAG_CLOSE) || !conn->filters[0]) {
    return false;
  }
  ConnFilter *cf = conn->filters[0];
  return cf->type->is_alive(cf, xfer, input_pending);
}

VornCode conn_keep_alive(TransferHandle *xfer, Connection *conn, int sockindex) {
  ConnFilter *cf = chain_head(conn, sockindex);
  return cf ? cf->type->keep_alive(cf, xfer) : VORNE_OK;
}

int conn_max_concurrent(TransferHandle *xfer, Connection *conn, int sockindex) {
  int n = 1;
  ConnFilter *cf = chain_head(conn, sockindex);
  // n is examined only after a successful query. An answer of 100 is returned as it is, while 0 or
  // -1 becomes 1, so callers can rely on at least one transfer.
  if (!cf || filter_query(cf, xfer, FILTER_QUERY_MAX_CONCURRENT, &n, nullptr) != VORNE_OK ||
      n < 1) {
    return 1;
  }
  return n;
}

void conn_record_connect_times(TransferHandle *xfer, Connection *conn) {
  ConnFilter *cf = chain_head(conn, 0);
  if (!cf) {
    return;
  }
  static constexpr struct {
    int query;
    int progress_id;
  } kTimes[] = {
      {FILTER_QUERY_CONNECT_TIME, PROGRESS_TIME_CONNECT},
      {FILTER_QUERY_APPCONNECT_TIME, PROGRESS_TIME_APP_CONNECT},
  };
  for (const auto &t : kTimes) {
    // Starts at zero on each pass, so one query's answer cannot leak into the next. A value still
    // zero means there is no time to record, and a failed query skips just its own entry.
    TimeValue when{};
    if (filter_query(cf, xfer, t.query, nullptr, &when) == VORNE_OK &&
        (when.seconds || when.microseconds)) {
      progress_record_time(xfer, t.progress_id, when);
    }
  }
}

VornCode conn_connect(TransferHandle *xfer, int sockindex, bool blocking, bool *done) {
  *done = false;
  Connection *conn = xfer_conn(xfer);
  ConnFilter *cf = chain_head(conn, sockindex);
  if (!cf) {
    return VORNE_FAILED_INIT;
  }
  // This early return keeps repeated calls on a connected chain from sending the connected event
  // and adding the times again.
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  // The recorded times are those of chain 0 and they add up over a
  // transfer's connects, so only chain 0's own connect records them: a
  // secondary (data) connection would count the primary one twice.
  VornCode result = filter_connect(cf, xfer, blocking, done);
  if (result != VORNE_OK) {
    // A failed connect may still have got part of the way, for instance past the IP connect but
    // not the TLS handshake, so whatever times the filters know are recorded here too.
    if (sockindex == 0) {
      conn_record_connect_times(xfer, conn);
    }
    return result;
  }
  if (*done) {
    // filter_connect has already set the head's connected flag, so handlers of this event see the
    // chain as connected. Their results do not affect the outcome.
    conn_broadcast(xfer, conn, true, FILTER_EVENT_CONNECTED, 0, nullptr);
    if (sockindex == 0) {
      conn_record_connect_times(xfer, conn);
    }
    conn->keepalive = time_now();
  }
  return VORNE_OK;
}

// ---- Events ----

VornCode filter_chain_broadcast(ConnFilter *start, TransferHandle *xfer, bool ignore_results,
                                int event, int arg1, void *arg2) {
  VornCode result = VORNE_OK;
  // cf->next is read after the control call returns, so a handler must not destroy its own filter.
  for (ConnFilter *cf = start; cf; cf = cf->next) {
    if (!cf->type->control || cf->type->control == filter_default_control) {
      continue;
    }
    // Each call overwrites the previous result. With ignore_results, an error from one filter
    // followed by VORNE_OK from a lower one is returned as VORNE_OK.
    result = cf->type->control(cf, xfer, event, arg1, arg2);
    if (!ignore_results && result != VORNE_OK) {
      break;
    }
  }
  return result;
}

VornCode conn_broadcast(TransferHandle *xfer, Connection *conn, bool ignore_results, int event,
                        int arg1, void *arg2) {
  if (!conn) {
    return VORNE_OK;
  }
  VornCode result =
      filter_chain_broadcast(conn->filters[0], xfer, ignore_results, event, arg1, arg2);
  // With ignore_results the value returned is that of chain 1, which is VORNE_OK when that chain
  // is empty, whatever chain 0 answered.
  if (ignore_results || result == VORNE_OK) {
    result = filter_chain_broadcast(conn->filters[1], xfer, ignore_results, event, arg1, arg2);
  }
  return result;
}

void conn_event_attach(TransferHandle *xfer, Connection *conn) {
  conn_broadcast(xfer, conn, true, FILTER_EVENT_ATTACH, 0, nullptr);
}

void conn_event_connected(TransferHandle *xfer) {
  conn_broadcast(xfer, xfer_conn(xfer), true, FILTER_EVENT_CONNECTED, 0, nullptr);
}

void conn_event_detach(TransferHandle *xfer) {
  conn_broadcast(xfer, xfer_conn(xfer), true, FILTER_EVENT_DETACH, 0, nullptr);
}

VornCode conn_event_setup(TransferHandle *xfer) {
  // Results count for this event: the first filter that fails stops the walk, and its code goes
  // back to the caller.
  return conn_broadcast(xfer, xfer_conn(xfer), false, FILTER_EVENT_SETUP, 0, nullptr);
}

VornCode conn_event_idle(TransferHandle *xfer) {
  return conn_broadcast(xfer, xfer_conn(xfer), false, FILTER_EVENT_IDLE, 0, nullptr);
}

void conn_event_send_done(TransferHandle *xfer) {
  conn_broadcast(xfer, xfer_conn(xfer), true, FILTER_EVENT_SEND_DONE, 0, nullptr);
}

void conn_event_done(TransferHandle *xfer, bool premature) {
  conn_broadcast(xfer, xfer_conn(xfer), true, FILTER_EVENT_DONE, premature ? 1 : 0, nullptr);
}

VornCode conn_event_recv_pause(TransferHandle *xfer, bool paused) {
  return conn_broadcast(xfer, xfer_conn(xfer), false, FILTER_EVENT_RECV_PAUSE, paused ? 1 : 0,
                        nullptr);
}

// ---- Poll sets ----

void pollset_init(PollSet *ps) {
  // Must run before any other use of the set, since pollset_change trusts count and the slots
  // beyond it are expected to hold -1.
  for (unsigned i = 0; i < kPollSetMax; ++i) {
    ps->sockets[i] = -1;
    ps->actions[i] = 0;
  }
  ps->count = 0;
}

void pollset_change(PollSet *ps, plat_socket_t sock, uint8_t add, uint8_t remove) {
  if (sock < 0) {
    return;
  }
  // Unknown bits are dropped so that they cannot keep a socket in the set without a real wish.
  add &= POLLSET_IN | POLLSET_OUT;
  for (unsigned i = 0; i < ps->count; ++i) {
    if (ps->sockets[i] != sock) {
      continue;
    }
    // Removal comes first, so a bit given in both add and remove ends up set. For a socket holding
    // 3 (in and out), add 2 with remove 1 gives (3 & ~1) | 2 = 2, out only.
    ps->actions[i] = static_cast<uint8_t>((ps->actions[i] & ~remove) | add);
    if (ps->actions[i] == 0) {
      // Closes the gap while keeping the order: sockets 7, 8, 9 become 7, 9 when 8 loses its last
      // wish. The vacated last slot is then reset to -1 and 0.
      for (unsigned j = i + 1; j < ps->count; ++j) {
        ps->sockets[j - 1] = ps->sockets[j];
        ps->actions[j - 1] = ps->actions[j];
      }
      --ps->count;
      ps->sockets[ps->count] = -1;
      ps->actions[ps->count] = 0;
    }
    return;
  }
  // A call that only removes wishes from a socket not in the set adds nothing.
  if (add && ps->count < kPollSetMax) {
    ps->sockets[ps->count] = sock;
    ps->actions[ps->count] = add;
    ++ps->count;
  }
}

void pollset_add_bitmap(PollSet *ps, unsigned bitmap, const plat_socket_t *socks) {
  for (unsigned i = 0; i < kPollSetMax; ++i) {
    // A bitmap of 0x10001 has bits 0 and 16 set, so socks[0] is wanted for both reading and
    // writing.
    bool readable = bitmap & (1u << i);
    bool writable = bitmap & (1u << (16 + i));
    // Slots must be filled without gaps. With 0x5 (slots 0 and 2 readable) the walk ends at slot 1
    // and socks[2] is never added.
    if ((!readable && !writable) || socks[i] < 0) {
      break;
    }
    // Nothing is removed, so wishes already held for the same socket are kept and merged with
    // these.
    pollset_change(ps, socks[i],
                   static_cast<uint8_t>((readable ? POLLSET_IN : 0) | (writable ? POLLSET_OUT : 0)),
                   0);
  }
}

void pollset_add_handler_sockets(TransferHandle *xfer, PollSet *ps, HandlerPollsetFunction fn) {
  if (!fn) {
    return;
  }
  // Preset to -1 so that a slot the function leaves unfilled ends the walk. The initialiser must
  // keep as many entries as kPollSetMax, because omitted ones would become 0, which is not
  // negative and would pass as a socket.
  plat_socket_t socks[kPollSetMax] = {-1, -1, -1, -1, -1};
  // The function has filled socks by the time pollset_add_bitmap runs, since arguments are
  // evaluated before the call.
  pollset_add_bitmap(ps, fn(xfer, xfer_conn(xfer), socks), socks);
}

void pollset_add_sockets_of(TransferHandle *xfer, PollSet *ps, SocketsOfFunction fn) {
  if (!fn) {
    return;
  }
  plat_socket_t socks[kPollSetMax] = {-1, -1, -1, -1, -1};
  pollset_add_bitmap(ps, fn(xfer, socks), socks);
}

void filter_chain_adjust_pollset(ConnFilter *start, TransferHandle *xfer, PollSet *ps) {
  // Filters above the one still connecting have nothing to wait for yet.
  ConnFilter *cf = start;
  // Stops at the lowest filter of the unconnected run at the top. With A and B unconnected over a
  // connected C, it moves from A to B and stops there, so B and C are polled. A connected start
  // stays where it is.
  while (cf && !cf->connected && cf->next && !cf->next->connected) {
    cf = cf->next;
  }
  // Runs from top to bottom on one shared set, so a lower filter can see and change the wishes
  // added above it.
  for (; cf; cf = cf->next) {
    cf->type->adjust_pollset(cf, xfer, ps);
  }
}

void conn_adjust_pollset(TransferHandle *xfer, PollSet *ps) {
  Connection *conn = xfer_conn(xfer);
  if (!conn) {
    return;
  }
  // Both chains write into the same set, so they share its five slots, and chain 0 gets them
  // first.
  for (int i = 0; i < 2; ++i) {
    filter_chain_adjust_pollset(conn->filters[i], xfer, ps);
  }
}
