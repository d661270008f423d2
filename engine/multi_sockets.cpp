// multi_sockets.cpp: the multi handle's socket table. Each socket some
// transfer waits on has one entry, with the transfers using it and the
// counts of readers and writers; what changes is told to the socket
// callback.
#include "engine/multi_sockets.h"

#include <cstring>

#include "net/connect.h"
#include "util/hash.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/protocol.h"

namespace {

constexpr size_t kSocketEntryTransferSlots = 13;

size_t socket_hash(const void *key, size_t key_len, size_t num_slots) {
  plat_socket_t s = 0;
  if (key_len != sizeof(s) || num_slots == 0) {
    return 0;
  }
  std::memcpy(&s, key, sizeof(s));
  return static_cast<size_t>(static_cast<unsigned>(s)) % num_slots;
}

void socket_entry_free(void *value) {
  auto *entry = static_cast<SocketEntry *>(value);
  hash_destroy(&entry->transfers);
  mem_free(entry);
}

SocketEntry *socket_entry_create(MultiHandle *m, plat_socket_t s) {
  auto *entry = static_cast<SocketEntry *>(mem_calloc(1, sizeof(SocketEntry)));
  if (!entry) {
    return nullptr;
  }
  hash_init(&entry->transfers, kSocketEntryTransferSlots, hash_string_default,
            hash_key_compare_default, nullptr);
  if (!hash_add(&m->sockhash, &s, sizeof(s), entry)) {
    socket_entry_free(entry);
    return nullptr;
  }
  return entry;
}

uint8_t pollset_wishes(const PollSet *ps, plat_socket_t s) {
  for (unsigned i = 0; i < ps->count; ++i) {
    if (ps->sockets[i] == s) {
      return ps->actions[i];
    }
  }
  return 0;
}

// Calls the socket callback inside the in-callback mark; -1 kills the multi.
bool socket_callback(MultiHandle *m, plat_socket_t s, unsigned action, void *socketp) {
  if (!m->socket_cb || (m->flags & MULTI_FLAG_DEAD)) {
    return true;
  }
  int rc;
  {
    CallbackMark mark(m);
    rc = m->socket_cb(m, s, static_cast<int>(action), m->socket_userp, socketp);
  }
  if (rc == -1) {
    m->flags |= MULTI_FLAG_DEAD;
    return false;
  }
  return true;
}

}  // namespace

void multi_sockhash_init(MultiHandle *m, size_t slots) {
  hash_init(&m->sockhash, slots, socket_hash, hash_key_compare_default, socket_entry_free);
}

SocketEntry *multi_socket_entry(MultiHandle *m, plat_socket_t s) {
  return static_cast<SocketEntry *>(hash_find(&m->sockhash, &s, sizeof(s)));
}

void transfer_collect_pollset(TransferHandle *x, PollSet *ps) {
  pollset_init(ps);
  Connection *conn = x->conn;
  if (!conn) {
    return;
  }
  const ProtocolHandler *h = conn->handler;
  switch (x->mstate) {
    case TransferState::XFER_RESOLVE:
    case TransferState::XFER_RATE_WAIT:
      return;
    case TransferState::XFER_PROTOCOL_CONNECT:
    case TransferState::XFER_PROTOCOL_CONNECT_WAIT:
      pollset_add_handler_sockets(x, ps, h ? h->connecting_pollset : nullptr);
      break;
    case TransferState::XFER_REQUEST:
    case TransferState::XFER_REQUEST_WAIT:
      pollset_add_handler_sockets(x, ps, h ? h->doing_pollset : nullptr);
      break;
    case TransferState::XFER_REQUEST_MORE:
      pollset_add_handler_sockets(x, ps, h ? h->domore_pollset : nullptr);
      break;
    case TransferState::XFER_REQUEST_SENT:
    case TransferState::XFER_TRANSFER:
      if (h && h->perform_pollset) {
        pollset_add_handler_sockets(x, ps, h->perform_pollset);
      } else {
        unsigned keep = x->req.keepon;
        if ((keep & KEEP_RECV_BITS) == KEEP_RECV) {
          pollset_change(ps, conn->sock_read, POLLSET_IN, 0);
        }
        if ((keep & KEEP_SEND_BITS) == KEEP_SEND) {
          pollset_change(ps, conn->sock_write, POLLSET_OUT, 0);
        }
      }
      break;
    default:
      break;
  }
  conn_adjust_pollset(x, ps);
}

VornMCode multi_sync_sockets(MultiHandle *m, TransferHandle *x) {
  PollSet cur;
  transfer_collect_pollset(x, &cur);
  VornMCode result = VORNM_OK;

  for (unsigned i = 0; i < cur.count;) {
    plat_socket_t s = cur.sockets[i];
    uint8_t wish = cur.actions[i];
    SocketEntry *entry = multi_socket_entry(m, s);
    bool fresh = false;
    if (!entry) {
      entry = socket_entry_create(m, s);
      if (!entry) {
        // Left out of the stored set, so the books stay right.
        pollset_change(&cur, s, 0, POLLSET_IN | POLLSET_OUT);
        result = VORNM_OUT_OF_MEMORY;
        continue;
      }
      fresh = true;
    }
    // A socket whose entry was dropped (closed and maybe reopened) counts as new.
    uint8_t old = fresh ? 0 : pollset_wishes(&x->last_poll, s);
    if (old == 0) {
      TransferHandle *key = x;
      if (!hash_add(&entry->transfers, &key, sizeof(key), x)) {
        if (entry->users == 0) {
          hash_delete(&m->sockhash, &s, sizeof(s));
        }
        pollset_change(&cur, s, 0, POLLSET_IN | POLLSET_OUT);
        result = VORNM_OUT_OF_MEMORY;
        continue;
      }
      entry->users++;
      entry->readers += (wish & POLLSET_IN) ? 1 : 0;
      entry->writers += (wish & POLLSET_OUT) ? 1 : 0;
    } else if (old != wish) {
      if ((old & POLLSET_IN) && !(wish & POLLSET_IN) && entry->readers) {
        entry->readers--;
      } else if (!(old & POLLSET_IN) && (wish & POLLSET_IN)) {
        entry->readers++;
      }
      if ((old & POLLSET_OUT) && !(wish & POLLSET_OUT) && entry->writers) {
        entry->writers--;
      } else if (!(old & POLLSET_OUT) && (wish & POLLSET_OUT)) {
        entry->writers++;
      }
    }
    unsigned action = (entry->readers ? VORN_POLL_IN : 0) | (entry->writers ? VORN_POLL_OUT : 0);
    if (old == 0 || action != entry->action) {
      if (!socket_callback(m, s, action, entry->socketp)) {
        result = VORNM_ABORTED_BY_CALLBACK;
      }
      entry->action = action;
    }
    ++i;
  }

  for (unsigned i = 0; i < x->last_poll.count; ++i) {
    plat_socket_t s = x->last_poll.sockets[i];
    if (pollset_wishes(&cur, s)) {
      continue;
    }
    SocketEntry *entry = multi_socket_entry(m, s);
    if (!entry) {
      continue;
    }
    uint8_t old = x->last_poll.actions[i];
    if (entry->users) {
      entry->users--;
    }
    if ((old & POLLSET_IN) && entry->readers) {
      entry->readers--;
    }
    if ((old & POLLSET_OUT) && entry->writers) {
      entry->writers--;
    }
    if (entry->users) {
      TransferHandle *key = x;
      hash_delete(&entry->transfers, &key, sizeof(key));
    } else {
      if (!socket_callback(m, s, VORN_POLL_REMOVE, entry->socketp)) {
        result = VORNM_ABORTED_BY_CALLBACK;
      }
      hash_delete(&m->sockhash, &s, sizeof(s));
    }
  }
  x->last_poll = cur;
  return result;
}

VornCode transfer_sync_sockets(TransferHandle *x) {
  if (!x->multi) {
    return VORNE_OK;
  }
  return multi_sync_sockets(x->multi, x) == VORNM_OK ? VORNE_OK : VORNE_ABORTED_BY_CALLBACK;
}

void multi_socket_closed(TransferHandle *x, plat_socket_t s) {
  MultiHandle *m = x ? x->multi : nullptr;
  if (!m || s == PLAT_BAD_SOCKET) {
    return;
  }
  SocketEntry *entry = multi_socket_entry(m, s);
  if (!entry) {
    return;
  }
  socket_callback(m, s, VORN_POLL_REMOVE, entry->socketp);
  hash_delete(&m->sockhash, &s, sizeof(s));
}
