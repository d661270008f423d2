// multi.cpp: the multi handle: adding and removing transfers, the perform
// and socket-action drivers, waiting, completion messages and clean-up. The
// timers are in multi_timers.cpp, the socket table in multi_sockets.cpp.
#include "engine/multi.h"

#include <cerrno>
#include <cstdarg>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/syshelp.h"
#include "engine/transfer_loop.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

// Table sizes that vorn_multi_init hands to multi_create; other callers of multi_create choose
// their own.
constexpr size_t kPublicSocketSlots = 911;
constexpr size_t kPublicConnSlots = 97;
constexpr size_t kPublicDnsSlots = 71;
// multi_wait takes its poll records from the stack up to this many and from the heap beyond it.
constexpr unsigned kStackPollRecords = 10;
constexpr long kDefaultConcurrentStreams = 100;
// First descriptor value that vorn_multi_fdset leaves out, so 255 is the highest it reports.
constexpr int kFdsetLimit = 256;

// A list element is linked while it carries its payload.
bool element_linked(const ListElement *e) { return e->payload != nullptr; }

// Does nothing for an element that is not linked, so callers need not know whether, for example, a
// message was ever queued.
void list_unlink(LinkedList *list, ListElement *e) {
  if (element_linked(e)) {
    list_remove(list, e, nullptr);
  }
}

void list_append(LinkedList *list, ListElement *e, void *payload) {
  list_insert_after(list, list->tail, payload, e);
}

// Lets go of everything the transfer holds of the multi: timers, lists,
// socket bookkeeping, caches. Used when the multi goes away under it.
void transfer_release_from_multi(MultiHandle *m, TransferHandle *x) {
  // The caller has already taken x off the run list or the completed list. This call gets nothing
  // but x, so it comes while x->multi is still set.
  transfer_timers_clear(x);
  list_unlink(&m->msglist, &x->msg_node);
  // Just the cache borrowed from the multi is dropped; one that came from elsewhere stays with the
  // transfer.
  if (x->dns_cache_kind == DNS_CACHE_MULTI) {
    x->dns_cache = nullptr;
    x->dns_cache_kind = DNS_CACHE_NONE;
  }
  pollset_init(&x->last_poll);
  x->conn_cache = nullptr;
  x->multi = nullptr;
}

}  // namespace

// ---- Creation ----

MultiHandle *multi_create(size_t socket_slots, size_t conn_slots, size_t dns_slots) {
  // Zeroed memory gives the fields not set below their start values: no callbacks, empty run list,
  // no limits, no spare buffers.
  auto *m = static_cast<MultiHandle *>(mem_calloc(1, sizeof(MultiHandle)));
  if (!m) {
    return nullptr;
  }
  m->magic = MULTI_HANDLE_MAGIC;
  dns_cache_init(&m->dns_cache, dns_slots);
  multi_sockhash_init(m, socket_slots);
  // On failure, what was set up before this point is undone by hand, since vorn_multi_cleanup
  // expects a complete handle.
  if (conncache_init(&m->conn_cache, conn_slots) != 0) {
    dns_cache_destroy(&m->dns_cache);
    hash_destroy(&m->sockhash);
    mem_free(m);
    return nullptr;
  }
  list_init(&m->msglist, nullptr);
  list_init(&m->pending, nullptr);
  list_init(&m->completed, nullptr);
  m->flags = MULTI_FLAG_MULTIPLEX;
  m->max_concurrent_streams = kDefaultConcurrentStreams;
  // Starts at 1 because a transfer's ready_pass of 0 means that nothing was noted.
  m->pass = 1;
  return m;
}

extern "C" MultiHandle *vorn_multi_init(void) noexcept {
  return multi_create(kPublicSocketSlots, kPublicConnSlots, kPublicDnsSlots);
}

// ---- Run list ----

void multi_runlist_append(MultiHandle *m, TransferHandle *x) {
  // x must not be on the run list already: its links are overwritten here without a look at the
  // old neighbours.
  x->next = nullptr;
  x->prev = m->last;
  if (m->last) {
    m->last->next = x;
  } else {
    m->first = x;
  }
  m->last = x;
}

// Works from x's own links, without a search. An x with no predecessor that is not the first
// element is taken as off the list, and nothing changes. That test relies on both links being
// cleared on the way out, as is done at the end.
void multi_runlist_unlink(MultiHandle *m, TransferHandle *x) {
  if (x->prev) {
    x->prev->next = x->next;
  } else if (m->first == x) {
    m->first = x->next;
  } else {
    return;  // not on the list
  }
  if (x->next) {
    x->next->prev = x->prev;
  } else {
    // x was the last element. If it was also the only one, prev is NULL and both ends of the list
    // are now NULL.
    m->last = x->prev;
  }
  x->next = nullptr;
  x->prev = nullptr;
}

// ---- Connections ----

void transfer_attach_connection(TransferHandle *x, Connection *conn) {
  // The connection is set and x is on its transfer list before the handler's attach hook runs, so
  // the hook can use both.
  x->conn = conn;
  list_append(&conn->transfers, &x->conn_node, x);
  if (conn->handler && conn->handler->attach) {
    conn->handler->attach(x, conn);
  }
  conn_event_attach(x, conn);
}

void transfer_detach_connection(TransferHandle *x) {
  Connection *conn = x->conn;
  if (conn) {
    // Runs while x->conn is still set, because x is all it is given to find the connection by.
    conn_event_detach(x);
    list_unlink(&conn->transfers, &x->conn_node);
  }
  x->conn = nullptr;
}

// ---- Callbacks ----

bool transfer_in_callback(const TransferHandle *x) {
  // A transfer can be driven by a multi it was added to or by the one in multi_easy; a callback
  // running in either counts.
  return (x->multi && (x->multi->flags & MULTI_FLAG_IN_CALLBACK)) ||
         (x->multi_easy && (x->multi_easy->flags & MULTI_FLAG_IN_CALLBACK));
}

// Keeps a buffer the transfer already has, whatever its size. Otherwise it takes a spare of
// exactly the right size from the multi, and allocates when there is none.
VornCode transfer_alloc_download_buffer(TransferHandle *x) {
  if (!x->recv_buffer) {
    // One byte more than the usable size. A buffer_size of 16384 gives an allocation of 16385 and
    // a recv_buffer_size of 16384; a size of 0 or less gives a single byte.
    size_t size = static_cast<size_t>(x->set.buffer_size > 0 ? x->set.buffer_size : 0) + 1;
    if (x->multi) {
      for (MultiHandle::SpareBuffer &spare : x->multi->spare_buffers) {
        if (spare.data && spare.size == size) {
          x->recv_buffer = spare.data;
          x->recv_buffer_size = size - 1;
          // An empty data pointer marks the slot as free again; ownership has moved to the
          // transfer.
          spare.data = nullptr;
          return VORNE_OK;
        }
      }
    }
    x->recv_buffer = static_cast<char *>(mem_malloc(size));
    if (!x->recv_buffer) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->recv_buffer_size = size - 1;
  }
  return VORNE_OK;
}

// Stamps the bits with the current pass number, which is how they go stale without being cleared.
// Noted by a wait in pass 5, they are good until the next perform or socket action raises the pass
// to 6. Bits of 0 are a valid note as well: nothing was ready.
void transfer_note_readiness(TransferHandle *x, int bits) {
  if (x->multi) {
    x->ready_pass = x->multi->pass;
    x->ready_bits = bits;
  }
}

// Hands out a note once, and just in the pass it was made in; on false, *bits is left untouched.
bool transfer_take_readiness(TransferHandle *x, int *bits) {
  if (!x->multi || x->ready_pass == 0 || x->ready_pass != x->multi->pass) {
    return false;
  }
  *bits = x->ready_bits;
  // Spends the note, so a second round in the same pass has to ask the system itself.
  x->ready_pass = 0;
  return true;
}

// Parks the buffer in a free spare slot for the next transfer to take, and frees it when there is
// no slot or no multi. It can therefore only be parked while x->multi is still set.
void transfer_release_download_buffer(TransferHandle *x) {
  if (x->recv_buffer && x->multi) {
    for (MultiHandle::SpareBuffer &spare : x->multi->spare_buffers) {
      if (!spare.data) {
        spare.data = x->recv_buffer;
        // Stores the allocated size, one more than recv_buffer_size, since that is what
        // transfer_alloc_download_buffer compares with.
        spare.size = x->recv_buffer_size + 1;
        x->recv_buffer = nullptr;
        return;
      }
    }
  }
  mem_free_clear(x->recv_buffer);
}

// Allocated on first use and then shared by the multi's transfers, so its content must not be
// relied on once another transfer may have run. The multi owns it until clean-up; NULL means no
// memory, and a later call tries again.
char *multi_bulk_buffer(MultiHandle *m) {
  if (!m->bulk_buffer) {
    m->bulk_buffer = static_cast<char *>(mem_malloc(kBulkReadSize));
  }
  return m->bulk_buffer;
}

// ---- Pending transfers and limits ----

void multi_process_pending(MultiHandle *m) {
  ListElement *e = m->pending.head;
  if (!e) {
    return;
  }
  auto *x = static_cast<TransferHandle *>(e->payload);
  list_remove(&m->pending, e, nullptr);
  multi_runlist_append(m, x);
  multi_set_state(x, TransferState::XFER_CONNECT);
  // Makes it due at once, so that an application driven by timers and sockets also gets to run it.
  transfer_expire(x, 0, TIMER_RUN_NOW);
  x->req.prev_pending = true;
}

void multi_flag_changed(MultiHandle *m) { m->flags |= MULTI_FLAG_CONN_CHANGED; }

bool multi_changed_test_clear(MultiHandle *m, bool clear) {
  // Read before the clearing below, so the caller learns what the flag was.
  bool set = (m->flags & MULTI_FLAG_CONN_CHANGED) != 0;
  if (clear) {
    m->flags &= ~MULTI_FLAG_CONN_CHANGED;
  }
  return set;
}

// This and the next three accept a NULL multi, for a transfer that is in none, and then answer 0
// or false.
long multi_max_host_connections(const MultiHandle *m) { return m ? m->max_host_connections : 0; }
long multi_max_total_connections(const MultiHandle *m) { return m ? m->max_total_connections : 0; }
long multi_max_concurrent_streams(const MultiHandle *m) {
  return m ? m->max_concurrent_streams : 0;
}
bool multi_multiplexing_allowed(const MultiHandle *m) {
  return m && (m->flags & MULTI_FLAG_MULTIPLEX);
}

// ---- Add and remove ----

extern "C" VornMCode vorn_multi_add_handle(MultiHandle *m, TransferHandle *x) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (!transfer_is_good(x)) {
    return VORNM_BAD_EASY_HANDLE;
  }
  if (x->multi) {
    return VORNM_ADDED_ALREADY;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  // A multi marked dead takes no new transfer while old ones are still alive; once they are gone
  // the mark is lifted and it can be used again.
  if (m->flags & MULTI_FLAG_DEAD) {
    if (m->num_alive) {
      return VORNM_ABORTED_BY_CALLBACK;
    }
    m->flags &= ~MULTI_FLAG_DEAD;
  }
  list_init(&x->timers.pending, nullptr);
  x->timers.expire = TimeValue{0, 0};
  if (x->set.errorbuffer) {
    x->set.errorbuffer[0] = '\0';
  }
  error_report_rearm(x);
  x->multi = m;
  pollset_init(&x->last_poll);
  x->mstate = TransferState::XFER_SETUP;
  // A cache set beforehand is kept. The kind records that this one is borrowed from the multi, so
  // that removal and clean-up know to take it back.
  if (!x->dns_cache) {
    x->dns_cache = &m->dns_cache;
    x->dns_cache_kind = DNS_CACHE_MULTI;
  }
  // With a share that covers connections, the transfer uses the share's cache and can reuse
  // connections made under other multis.
  bool shared_conns = share_has(x->share, VORN_LOCK_DATA_CONNECT) && x->share->conn_cache;
  x->conn_cache = shared_conns ? x->share->conn_cache : &m->conn_cache;
  x->last_conn_id = -1;
  x->flags &= ~XFER_FLAG_DONE;
  multi_runlist_append(m, x);
  m->num_easy++;
  m->num_alive++;

  // The cache may belong to a share, so its settings and its id counter are touched under the
  // connection lock. Taking the id from the cache keeps the ids of all transfers using that cache
  // apart, even across multis.
  share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
  ConnCache *cache = x->conn_cache;
  conncache_closer_settings(cache, x);
  x->id = cache->next_transfer_id++;
  if (cache->next_transfer_id < 0) {
    cache->next_transfer_id = 0;
  }
  share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);

  // The timer callback runs last: when it fails the transfer is fully added,
  // so a later remove or clean-up finds it where it expects it.
  transfer_expire(x, 0, TIMER_RUN_NOW);
  m->timer_lastcall = TimeValue{0, 0};
  return multi_update_timer_callback(m);
}

extern "C" VornMCode vorn_multi_remove_handle(MultiHandle *m, TransferHandle *x) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (!transfer_is_good(x)) {
    return VORNM_BAD_EASY_HANDLE;
  }
  if (!x->multi) {
    // Removing a transfer that is in no multi is no error; being in a different multi is.
    return VORNM_OK;
  }
  if (x->multi != m) {
    return VORNM_BAD_EASY_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  doh_state_free(x);  // its probes leave with it
  // Kept because the steps below may change mstate, and both the count and the choice of list
  // depend on where the transfer stood on entry.
  TransferState state = x->mstate;
  // num_alive covers transfers that are not past the finish state, so a later one must not be
  // taken off here again.
  bool premature = state <= TransferState::XFER_FINISH;
  if (premature && m->num_alive > 0) {
    m->num_alive--;
  }
  if (x->conn) {
    // Between these states a request has gone out and its answer may be unread. The connection
    // cannot serve another request then, unless it is multiplexed and only this stream is lost.
    if (state >= TransferState::XFER_REQUEST_WAIT && state <= TransferState::XFER_FINISH) {
      conn_mark_close(x->conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    }
    multi_transfer_done(x, x->result, premature);
  }
  // A transfer removed half-way never ran its post-transfer step.
  transfer_post(x);
  transfer_timers_clear(x);
  // The state tells which list holds the transfer: waiting for a connection means pending,
  // reported means completed, and the others are on the run list.
  if (state == TransferState::XFER_WAIT_CONNECTION) {
    list_unlink(&m->pending, &x->list_node);
  } else if (state == TransferState::XFER_REPORTED) {
    list_unlink(&m->completed, &x->list_node);
  } else {
    multi_runlist_unlink(m, x);
  }
  if (x->dns_cache_kind == DNS_CACHE_MULTI) {
    x->dns_cache = nullptr;
    x->dns_cache_kind = DNS_CACHE_NONE;
  }
  wildcard_state_free(x);
  // Set before the socket sync, which therefore looks at a completed transfer rather than one in
  // the middle of its work. The connection is detached only after that.
  x->mstate = TransferState::XFER_COMPLETE;
  multi_sync_sockets(m, x);
  transfer_detach_connection(x);

  // A connect-only transfer leaves its connection open for the application. Once the transfer
  // leaves the multi nobody would close it, so it is taken out of the cache and disconnected here,
  // while x->conn_cache is still set. A transfer with its own multi_easy is exempt.
  if (x->set.connect_only && !x->multi_easy) {
    Connection *c = nullptr;
    if (transfer_last_socket(x, &c) != PLAT_BAD_SOCKET && c) {
      conncache_remove(x, c, true);
      conn_disconnect(x, c, false);
    }
  }
  x->conn_cache = nullptr;
  x->multi = nullptr;
  // The message is stored inside the transfer, so a queued one must go too; vorn_multi_info_read
  // would otherwise hand out a transfer that has left.
  list_unlink(&m->msglist, &x->msg_node);
  m->num_easy--;
  // The removal may have made room under a connection limit, so one waiting transfer gets another
  // try.
  multi_process_pending(m);
  return multi_update_timer_callback(m);
}

// ---- Driving ----

namespace {

// Keeps SIGPIPE ignored across a pass, following each transfer's no-signal
// option.
struct PassGuard {
  SignalGuard guard{};
  bool entered = false;
  bool no_signal = false;

  // Leaves and enters again only when the no-signal option differs from that of the transfer
  // before, so a run of like transfers costs one entry. There is no destructor: the loop's owner
  // must call leave() when it ends.
  void use(TransferHandle *x) {
    if (entered && x->set.no_signal == no_signal) {
      return;
    }
    leave();
    signal_guard_enter(x, &guard);
    no_signal = x->set.no_signal;
    entered = true;
  }
  void leave() {
    if (entered) {
      signal_guard_leave(&guard);
      entered = false;
    }
  }
};

}  // namespace

// Gives each transfer on the run list one round, whether or not its timer is due, then tidies the
// timers and tells the application the next time-out. An error from one transfer does not stop the
// others; the last code that is not VORNM_OK is the one returned.
extern "C" VornMCode vorn_multi_perform(MultiHandle *m, int *running) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  TimeValue now = time_now();
  VornMCode result = VORNM_OK;
  PassGuard pass;
  for (TransferHandle *x = m->first; x;) {
    TransferHandle *next = x->next;  // x may leave the list
    pass.use(x);
    VornMCode rc = multi_run_transfer(m, &now, x);
    if (rc != VORNM_OK) {
      result = rc;
    }
    x = next;
  }
  pass.leave();
  // What a wait noted holds for this pass only.
  m->pass++;
  // The loop above has already run the transfers, so timers due by now are just taken out and
  // rescheduled, without another round.
  while (TransferHandle *x = multi_timer_take_due(m, now)) {
    transfer_timers_reschedule(now, m, x);
  }
  if (running) {
    *running = m->num_alive;
  }
  // Codes at or below VORNM_OK are no errors and give way to the timer callback's result; a real
  // error is kept and the callback is not called.
  if (result <= VORNM_OK) {
    result = multi_update_timer_callback(m);
  }
  return result;
}

namespace {

// Shared by the three socket-action calls. With `all` set it performs every transfer on the run
// list and then syncs their sockets. Otherwise it marks the transfers using socket s as due and
// runs whatever is due, including transfers whose own timers have run out. A socket that is not in
// the table marks nothing, but due timers are still served.
VornMCode multi_socket(MultiHandle *m, bool all, plat_socket_t s, int readiness, int *running) {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  if (all) {
    VornMCode rc = vorn_multi_perform(m, running);
    if (rc == VORNM_BAD_HANDLE) {
      return rc;
    }
    // Entered only after a clean perform, and left at the first sync that fails.
    for (TransferHandle *x = m->first; x && rc == VORNM_OK; x = x->next) {
      rc = multi_sync_sockets(m, x);
    }
    return rc;
  }
  TimeValue now = time_now();
  if (s == VORN_SOCKET_TIMEOUT) {
    m->timer_lastcall = TimeValue{0, 0};
  } else if (SocketEntry *entry = multi_socket_entry(m, s)) {
    HashIterator it;
    hash_iter_start(&entry->transfers, &it);
    while (HashEntry *he = hash_iter_next(&it)) {
      auto *x = static_cast<TransferHandle *>(he->value);
      if (x->conn) {
        // The round that follows can take the reported readiness from here instead of polling. A
        // readiness of 0, as vorn_multi_socket passes, tells it nothing.
        x->conn->cselect_bits = static_cast<uint8_t>(readiness);
      }
      transfer_expire(x, 0, TIMER_RUN_NOW);
    }
    // Read again because the transfers were made due after the first reading; against the older
    // time they could still seem to lie in the future.
    now = time_now();
  }
  VornMCode result = VORNM_OK;
  PassGuard pass;
  while (TransferHandle *x = multi_timer_take_due(m, now)) {
    pass.use(x);
    VornMCode rc = multi_run_transfer(m, &now, x);
    // The run may have taken the transfer out of this multi, so its membership is checked before
    // the socket sync and again before the timers.
    if (rc <= VORNM_OK && x->multi == m) {
      rc = multi_sync_sockets(m, x);
    }
    if (x->multi == m) {
      transfer_timers_reschedule(now, m, x);
    }
    // The first code other than VORNM_OK ends the loop; transfers still due keep their timers and
    // are found by the next call.
    if (rc != VORNM_OK) {
      result = rc;
      break;
    }
  }
  pass.leave();
  m->pass++;
  if (running) {
    *running = m->num_alive;
  }
  return result;
}

// Tells the application the next time-out unless the run failed. The callers filter out a bad
// handle first, so m can be used here.
VornMCode socket_public_result(MultiHandle *m, VornMCode rc) {
  if (rc > VORNM_OK) {
    return rc;
  }
  return multi_update_timer_callback(m);
}

}  // namespace

extern "C" VornMCode vorn_multi_socket_action(MultiHandle *m, int s, int readiness,
                                              int *running) noexcept {
  VornMCode rc = multi_socket(m, false, s, readiness, running);
  return rc == VORNM_BAD_HANDLE || rc == VORNM_RECURSIVE_API_CALL ? rc
                                                                  : socket_public_result(m, rc);
}

extern "C" VornMCode vorn_multi_socket(MultiHandle *m, int s, int *running) noexcept {
  VornMCode rc = multi_socket(m, false, s, 0, running);
  return rc == VORNM_BAD_HANDLE || rc == VORNM_RECURSIVE_API_CALL ? rc
                                                                  : socket_public_result(m, rc);
}

extern "C" VornMCode vorn_multi_socket_all(MultiHandle *m, int *running) noexcept {
  VornMCode rc = multi_socket(m, true, VORN_SOCKET_TIMEOUT, 0, running);
  return rc == VORNM_BAD_HANDLE || rc == VORNM_RECURSIVE_API_CALL ? rc
                                                                  : socket_public_result(m, rc);
}

// ---- Waiting ----

extern "C" VornMCode vorn_multi_fdset(MultiHandle *m, fd_set *read_set, fd_set *write_set,
                                      fd_set *, int *max_fd) noexcept {
  // The sets are added to and not cleared, so the caller empties them beforehand. The fourth
  // parameter, the exception set, is not touched.
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  // Stays -1 when there is no socket to report. With sockets 5 and 9 the answer is 9, even if the
  // caller passed no set for them.
  int highest = -1;
  for (TransferHandle *x = m->first; x; x = x->next) {
    PollSet ps;
    transfer_collect_pollset(x, &ps);
    for (unsigned i = 0; i < ps.count; ++i) {
      plat_socket_t s = ps.sockets[i];
      if (s < 0 || s >= kFdsetLimit) {
        continue;
      }
      if ((ps.actions[i] & POLLSET_IN) && read_set) {
        FD_SET(s, read_set);
      }
      if ((ps.actions[i] & POLLSET_OUT) && write_set) {
        FD_SET(s, write_set);
      }
      if (s > highest) {
        highest = s;
      }
    }
  }
  if (max_fd) {
    *max_fd = highest;
  }
  return VORNM_OK;
}

namespace {

// Translates bit by bit, because the public flags need not have the system's values; other bits
// are dropped.
short wait_events_to_poll(short events) {
  short e = 0;
  if (events & VORN_WAIT_POLLIN) {
    e |= POLLIN;
  }
  if (events & VORN_WAIT_POLLPRI) {
    e |= POLLPRI;
  }
  if (events & VORN_WAIT_POLLOUT) {
    e |= POLLOUT;
  }
  return e;
}

// The way back. Errors and hang-ups have no public flag here, so an extra socket with nothing else
// to report gets 0.
short poll_to_wait_events(short revents) {
  short e = 0;
  if (revents & POLLIN) {
    e |= VORN_WAIT_POLLIN;
  }
  if (revents & POLLPRI) {
    e |= VORN_WAIT_POLLPRI;
  }
  if (revents & POLLOUT) {
    e |= VORN_WAIT_POLLOUT;
  }
  return e;
}

// After a wait: each transfer in its data phase learns what its sockets
// were found ready for, so that its next round need not ask the system
// again. Only a plain answer counts; errors, hang-ups and sockets waited on
// for other reasons leave the round to look for itself.
void note_data_readiness(MultiHandle *m, const struct pollfd *records, unsigned count) {
  for (TransferHandle *x = m->first; x; x = x->next) {
    Connection *conn = x->conn;
    // Skips a transfer that already has an answer or must look again (select_again, cselect_bits),
    // one whose handler picks its own sockets, and one whose noted range reaches past the filled
    // records.
    if (x->mstate != TransferState::XFER_TRANSFER || !conn || x->req.select_again ||
        conn->cselect_bits || (conn->handler && conn->handler->perform_pollset) ||
        x->wait_first + x->wait_count > count) {
      continue;
    }
    // True when KEEP_RECV is set and no other bit of the mask is, so a direction that is held back
    // in some way does not count; the same goes for sending.
    const bool recv = (x->req.keepon & KEEP_RECV_BITS) == KEEP_RECV;
    const bool send = (x->req.keepon & KEEP_SEND_BITS) == KEEP_SEND;
    // A direction that is not wanted counts as answered from the start; a wanted one must be found
    // among the records.
    bool read_seen = !recv;
    bool write_seen = !send;
    bool plain = true;
    int bits = 0;
    for (unsigned i = x->wait_first; i < x->wait_first + x->wait_count; ++i) {
      const struct pollfd &r = records[i];
      if (r.revents & ~(POLLIN | POLLOUT)) {
        plain = false;
      }
      if (recv && r.fd == conn->sock_read && (r.events & POLLIN)) {
        read_seen = true;
        // The socket was asked about, so silence is an answer too. For a transfer that only
        // receives, POLLIN asked and revents 0 gives read_seen with bits 0, and its next round
        // knows there is nothing to read.
        bits |= (r.revents & POLLIN) ? VORN_CSELECT_IN : 0;
      }
      if (send && r.fd == conn->sock_write && (r.events & POLLOUT)) {
        write_seen = true;
        bits |= (r.revents & POLLOUT) ? VORN_CSELECT_OUT : 0;
      }
    }
    if (plain && read_seen && write_seen) {
      transfer_note_readiness(x, bits);
    }
  }
}

// Counts the sockets, shortens the wait to the next timer, builds one record array with the
// transfers' sockets first and the caller's extras behind them, polls, and hands the answers back
// to both groups. No transfer is run here; that is left to the next perform.
VornMCode multi_wait(MultiHandle *m, WaitFd *extra, unsigned num_extra, int timeout_ms,
                     int *out_ready, bool sleep_when_idle) {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  if (timeout_ms < 0 || (num_extra && !extra)) {
    return VORNM_BAD_FUNCTION_ARGUMENT;
  }
  unsigned num_sockets = 0;
  for (TransferHandle *x = m->first; x; x = x->next) {
    PollSet ps;
    transfer_collect_pollset(x, &ps);
    num_sockets += ps.count;
  }
  int64_t wait_ms = timeout_ms;
  // A timer due sooner cuts the wait: 1000 ms asked and a timer in 200 ms waits 200. A negative
  // answer means no timer, and 0 makes the poll return at once.
  long next = multi_next_timeout_ms(m);
  if (next >= 0 && next < wait_ms) {
    wait_ms = next;
  }
  unsigned total = num_sockets + num_extra;
  struct pollfd stack_records[kStackPollRecords];
  struct pollfd *records = stack_records;
  if (total > kStackPollRecords) {
    records = static_cast<struct pollfd *>(mem_malloc(total * sizeof(struct pollfd)));
    if (!records) {
      return VORNM_OUT_OF_MEMORY;
    }
  }
  unsigned n = 0;
  // The sockets are collected a second time and could differ from the count, so both loops stop at
  // num_sockets; the array has no room for more.
  for (TransferHandle *x = m->first; x && n < num_sockets; x = x->next) {
    PollSet ps;
    transfer_collect_pollset(x, &ps);
    // Remembers which records belong to this transfer, so that note_data_readiness can go straight
    // to them.
    x->wait_first = n;
    x->wait_count = ps.count;
    for (unsigned i = 0; i < ps.count && n < num_sockets; ++i) {
      records[n].fd = ps.sockets[i];
      records[n].events = static_cast<short>(((ps.actions[i] & POLLSET_IN) ? POLLIN : 0) |
                                             ((ps.actions[i] & POLLSET_OUT) ? POLLOUT : 0));
      records[n].revents = 0;
      ++n;
    }
  }
  // Taken from n and not num_sockets, since the second collection may have filled fewer records.
  unsigned first_extra = n;
  for (unsigned i = 0; i < num_extra; ++i) {
    // Cleared up front, so the extras read 0 after a time-out or a failed poll as well.
    extra[i].revents = 0;
    records[n].fd = extra[i].fd;
    records[n].events = wait_events_to_poll(extra[i].events);
    records[n].revents = 0;
    ++n;
  }
  VornMCode result = VORNM_OK;
  int ready = 0;
  if (n > 0) {
    int rc = socket_poll(records, n, wait_ms);
    if (rc < 0) {
      result = VORNM_UNRECOVERABLE_POLL;
    } else {
      // Also done after a time-out, when rc is 0: that nothing was ready is worth noting too.
      note_data_readiness(m, records, first_extra);
      if (rc > 0) {
        for (unsigned i = 0; i < num_extra; ++i) {
          extra[i].revents = poll_to_wait_events(records[first_extra + i].revents);
        }
        ready = rc;
      }
    }
  } else if (sleep_when_idle && wait_ms > 0) {
    sleep_ms(wait_ms);
  }
  if (records != stack_records) {
    mem_free(records);
  }
  if (out_ready) {
    *out_ready = ready;
  }
  return result;
}

}  // namespace

extern "C" VornMCode vorn_multi_wait(MultiHandle *m, WaitFd *extra, unsigned int num_extra,
                                     int timeout_ms, int *out_ready) noexcept {
  return multi_wait(m, extra, num_extra, timeout_ms, out_ready, false);
}

extern "C" VornMCode vorn_multi_poll(MultiHandle *m, WaitFd *extra, unsigned int num_extra,
                                     int timeout_ms, int *out_ready) noexcept {
  return multi_wait(m, extra, num_extra, timeout_ms, out_ready, true);
}

extern "C" VornMCode vorn_multi_wakeup(MultiHandle *m) noexcept {
  return multi_is_good(m) ? VORNM_WAKEUP_FAILURE : VORNM_BAD_HANDLE;
}

// ---- Messages, options, time-out, assign ----

extern "C" VornMsg *vorn_multi_info_read(MultiHandle *m, int *remaining) noexcept {
  // Set first, so the caller also reads 0 when the call is refused or the queue is empty.
  if (remaining) {
    *remaining = 0;
  }
  if (!multi_is_good(m) || (m->flags & MULTI_FLAG_IN_CALLBACK)) {
    return nullptr;
  }
  ListElement *e = m->msglist.head;
  if (!e) {
    return nullptr;
  }
  auto *x = static_cast<TransferHandle *>(e->payload);
  // Each message is handed out once. It is part of the transfer, so the pointer holds only while
  // the transfer exists, and the count left is read after this removal.
  list_remove(&m->msglist, e, nullptr);
  if (remaining) {
    *remaining = static_cast<int>(m->msglist.count);
  }
  return &x->msg;
}

extern "C" VornMCode vorn_multi_setopt(MultiHandle *m, int option, ...) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  va_list args;
  va_start(args, option);
  VornMCode rc = VORNM_OK;
  // Each case reads its argument with the type the option takes, which the caller must match
  // exactly (a long, not an int). No case returns, so va_end is reached on every path.
  switch (option) {
    case VORNMOPT_MULTIPLEXING:
      if (va_arg(args, long) & VORNPIPE_MULTIPLEX) {
        m->flags |= MULTI_FLAG_MULTIPLEX;
      } else {
        m->flags &= ~MULTI_FLAG_MULTIPLEX;
      }
      break;
    case VORNMOPT_MAX_CACHED_CONNECTIONS:
      m->maxconnects = va_arg(args, long);
      break;
    case VORNMOPT_MAX_HOST_CONNECTIONS:
      m->max_host_connections = va_arg(args, long);
      break;
    case VORNMOPT_MAX_TOTAL_CONNECTIONS:
      m->max_total_connections = va_arg(args, long);
      break;
    case VORNMOPT_MAX_CONCURRENT_STREAMS: {
      long v = va_arg(args, long);
      // Values below 1 fall back to the default of 100.
      m->max_concurrent_streams = v < 1 ? kDefaultConcurrentStreams : v;
      break;
    }
    case VORNMOPT_MAX_PIPELINE_LENGTH:
      (void)va_arg(args, long);
      break;
    case VORNMOPT_SOCKET_DATA:
      m->socket_userp = va_arg(args, void *);
      break;
    case VORNMOPT_TIMER_DATA:
      m->timer_userp = va_arg(args, void *);
      break;
    case VORNMOPT_PUSH_DATA:
      m->push_userp = va_arg(args, void *);
      break;
    // From here and the other cases that discard their argument, the option is accepted for
    // callers that set it but changes nothing.
    case VORNMOPT_PIPELINING_SITE_BL:
    case VORNMOPT_PIPELINING_SERVER_BL:
      (void)va_arg(args, void *);
      break;
    case VORNMOPT_SOCKET_CALLBACK:
      m->socket_cb = va_arg(args, vorn_socket_callback);
      break;
    case VORNMOPT_TIMER_CALLBACK:
      m->timer_cb = va_arg(args, vorn_timer_callback);
      break;
    case VORNMOPT_PUSH_CALLBACK:
      m->push_cb = va_arg(args, vorn_push_callback);
      break;
    case VORNMOPT_CONTENT_LENGTH_PENALTY_SIZE:
    case VORNMOPT_CHUNK_LENGTH_PENALTY_SIZE:
      (void)va_arg(args, vorn_off_t);
      break;
    default:
      rc = VORNM_UNKNOWN_OPTION;
      break;
  }
  va_end(args);
  return rc;
}

extern "C" VornMCode vorn_multi_timeout(MultiHandle *m, long *out_ms) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  if (!out_ms) {
    return VORNM_BAD_FUNCTION_ARGUMENT;
  }
  *out_ms = multi_next_timeout_ms(m);
  return VORNM_OK;
}

extern "C" VornMCode vorn_multi_assign(MultiHandle *m, int s, void *socketp) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  // There is no refusal inside a callback here, unlike in most calls around it, so a socket
  // callback can attach its pointer to the socket it is being told about.
  SocketEntry *entry = multi_socket_entry(m, s);
  if (!entry) {
    return VORNM_BAD_SOCKET;
  }
  entry->socketp = socketp;
  return VORNM_OK;
}

extern "C" TransferHandle **vorn_multi_get_handles(MultiHandle *m) noexcept {
  if (!multi_is_good(m)) {
    return nullptr;
  }
  // Counts first, then fills an array of that size plus the closing NULL; with no transfers the
  // caller still gets an array holding just the NULL. Transfers the library made for itself are
  // left out. The array belongs to the caller, the handles in it do not change owner.
  size_t n = 0;
  for (TransferHandle *x = m->first; x; x = x->next) {
    n += (x->flags & XFER_FLAG_INTERNAL) ? 0 : 1;
  }
  auto **out = static_cast<TransferHandle **>(mem_malloc((n + 1) * sizeof(TransferHandle *)));
  if (!out) {
    return nullptr;
  }
  size_t i = 0;
  for (TransferHandle *x = m->first; x; x = x->next) {
    if (!(x->flags & XFER_FLAG_INTERNAL)) {
      out[i++] = x;
    }
  }
  out[i] = nullptr;
  return out;
}

// ---- Clean-up ----

extern "C" VornMCode vorn_multi_cleanup(MultiHandle *m) noexcept {
  if (!multi_is_good(m)) {
    return VORNM_BAD_HANDLE;
  }
  if (m->flags & MULTI_FLAG_IN_CALLBACK) {
    return VORNM_RECURSIVE_API_CALL;
  }
  // Cleared first, so that public calls made with this handle during the teardown are refused as a
  // bad handle.
  m->magic = 0;
  while (ListElement *e = m->completed.head) {
    auto *x = static_cast<TransferHandle *>(e->payload);
    list_remove(&m->completed, e, nullptr);
    transfer_release_from_multi(m, x);
  }
  // Every pending transfer, not only the first, must let go of the multi:
  // their later clean-up would otherwise reach into freed memory.
  while (m->pending.head) {
    multi_process_pending(m);
  }
  while (TransferHandle *x = m->first) {
    multi_runlist_unlink(m, x);
    // A transfer still at work is ended as premature, so its connection is let go of properly; one
    // already marked done must not be ended twice.
    if (!(x->flags & XFER_FLAG_DONE) && x->conn) {
      multi_transfer_done(x, VORNE_OK, true);
    }
    transfer_detach_connection(x);
    if (x->dns_cache_kind == DNS_CACHE_MULTI) {
      dns_cache_clear(&m->dns_cache);
    }
    transfer_release_from_multi(m, x);
  }
  // The connections are closed while the socket table still exists, and only then are the table
  // and the caches destroyed.
  conncache_close_all(&m->conn_cache);
  hash_destroy(&m->sockhash);
  conncache_destroy(&m->conn_cache);
  dns_cache_destroy(&m->dns_cache);
  tls_free_multi_data(m->tls_multi);
  mem_free(m->bulk_buffer);
  // Freed after the transfers were ended, since ending one may still park its download buffer
  // here.
  for (MultiHandle::SpareBuffer &spare : m->spare_buffers) {
    mem_free(spare.data);
  }
  mem_free(m);
  return VORNM_OK;
}
