// multi_sockets.h: the multi handle's socket table, which tells the socket
// callback what to wait for. Each socket some transfer waits on has one
// entry with the transfers using it; the action told is the union of their
// wishes (VORN_POLL_IN/OUT), VORN_POLL_REMOVE once the last one lets go or
// the socket is closed. A callback answering -1 kills the multi.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "util/hash.h"
#include "vorn/vorn.h"

struct PollSet;

// One socket any transfer of the multi waits on.
struct SocketEntry {
  HashTable transfers;  // the transfers using it, keyed by handle address
  unsigned action;      // last VORN_POLL_* told to the socket callback
  unsigned users;
  void *socketp;        // from vorn_multi_assign
  unsigned readers;
  unsigned writers;
};

// An empty table of `slots` buckets (keyed by socket number).
void multi_sockhash_init(MultiHandle *multi, size_t slots);
// The entry of that socket, or NULL.
SocketEntry *multi_socket_entry(MultiHandle *multi, plat_socket_t sock);

// Tells the socket callback what changed in the transfer's poll set.
VornMCode multi_sync_sockets(MultiHandle *multi, TransferHandle *xfer);
// The same for the transfer's multi; a failure is VORNE_ABORTED_BY_CALLBACK.
VornCode transfer_sync_sockets(TransferHandle *xfer);
// Called before a socket is closed: VORN_POLL_REMOVE goes to the socket
// callback and the socket is forgotten.
void multi_socket_closed(TransferHandle *xfer, plat_socket_t sock);
// The sockets the transfer waits on in its current state.
void transfer_collect_pollset(TransferHandle *xfer, PollSet *ps);
