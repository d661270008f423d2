// multi.h: MultiHandle, which runs many transfers side by side on one
// thread: the run list, message, pending and completed lists, the timer
// tree, the socket table told to the socket callback, and the DNS and
// connection caches. Also the internal calls that the state machine, the
// filters and the protocols use on it. The calls that arm timers and report
// sockets have their own headers (multi_timers.h, multi_sockets.h), included
// here for every user of the multi handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/conncache.h"
#include "util/hash.h"
#include "util/llist.h"
#include "util/splay.h"
#include "util/timevalue.h"
#include "engine/multi_sockets.h"
#include "engine/multi_timers.h"
#include "engine/transfer.h"
#include "vorn/vorn.h"

// MultiHandle.flags.
enum : uint8_t {
  MULTI_FLAG_MULTIPLEX = 0x01,     // multiplexing allowed
  MULTI_FLAG_CONN_CHANGED = 0x02,  // pending transfers should try again
  MULTI_FLAG_IN_CALLBACK = 0x04,
  MULTI_FLAG_DEAD = 0x08,          // a socket or timer callback answered -1
};

struct MultiHandle {
  uint32_t magic;  // MULTI_HANDLE_MAGIC; cleared first by clean-up
  TransferHandle *first;  // run list
  TransferHandle *last;
  int num_easy;   // transfers added
  int num_alive;  // transfers not yet completed
  LinkedList msglist;    // completion messages
  LinkedList pending;    // transfers in XFER_WAIT_CONNECTION
  LinkedList completed;  // transfers in XFER_REPORTED
  vorn_socket_callback socket_cb;
  void *socket_userp;
  vorn_push_callback push_cb;
  void *push_userp;
  HashTable dns_cache;
  SplayNode *timetree;
  void *tls_multi;  // the TLS backend's per-multi data
  HashTable sockhash;  // SocketEntry by socket number
  ConnCache conn_cache;
  long max_host_connections;   // 0 = no limit
  long max_total_connections;
  vorn_timer_callback timer_cb;
  void *timer_userp;
  TimeValue timer_lastcall;  // last time told to the timer callback; zero = none
  long max_concurrent_streams;
  long maxconnects;  // VORNMOPT_MAX_CACHED_CONNECTIONS, 0 = automatic
  // Where a large body is read in bulk (kBulkReadSize bytes, made on first
  // need): one for all transfers, each using it only within its own reads.
  char *bulk_buffer;
  // Receive buffers of finished transfers, kept for the next ones (each
  // with the size its maker asked for).
  struct SpareBuffer {
    char *data;
    size_t size;
  } spare_buffers[4];
  uint64_t pass;     // number of the next perform pass, from 1
  uint8_t flags;     // MULTI_FLAG_*
};

// The read size for a body that proved large: a quarter megabyte takes as
// few calls as a megabyte, within a few percent, and stays in a core's
// second-level cache, where the next piece is read from.
inline constexpr size_t kBulkReadSize = size_t{1} << 18;

// Tells the transfer's data phase what the sockets it reads and writes are
// ready for as of now (VORN_CSELECT_IN/OUT bits, 0 for neither), so that
// its round in this or the next perform pass need not ask again.
void transfer_note_readiness(TransferHandle *x, int bits);
// The readiness noted for the transfer in the current pass, taken once:
// true with *bits set, false when nothing is noted.
bool transfer_take_readiness(TransferHandle *x, int *bits);

// Frees the transfer's receive buffer, or keeps it for the next transfer
// of its multi that asks for one of the same size.
void transfer_release_download_buffer(TransferHandle *x);

// The multi's bulk read buffer, made when first asked for; NULL when it
// cannot be made (the transfer then reads into its own buffer).
char *multi_bulk_buffer(MultiHandle *m);

inline bool multi_is_good(const MultiHandle *m) { return m && m->magic == MULTI_HANDLE_MAGIC; }

// A multi handle with the given hash sizes, or NULL.
MultiHandle *multi_create(size_t socket_slots, size_t conn_slots, size_t dns_slots);

// ---- Connections ----
void transfer_attach_connection(TransferHandle *xfer, Connection *conn);
void transfer_detach_connection(TransferHandle *xfer);

// ---- Pending transfers and limits ----
// Moves the first pending transfer back to XFER_CONNECT.
void multi_process_pending(MultiHandle *multi);
void multi_flag_changed(MultiHandle *multi);
// True when connections changed; clear resets the bit.
bool multi_changed_test_clear(MultiHandle *multi, bool clear);
long multi_max_host_connections(const MultiHandle *multi);
long multi_max_total_connections(const MultiHandle *multi);
long multi_max_concurrent_streams(const MultiHandle *multi);
bool multi_multiplexing_allowed(const MultiHandle *multi);

// ---- Callbacks ----
// True while the transfer's multi (or private multi) runs a callback.
bool transfer_in_callback(const TransferHandle *xfer);
// The multi whose mark the transfer's callbacks set: the one that runs it
// now, else its private one; NULL when it has neither (or xfer is NULL).
inline MultiHandle *transfer_callback_multi(const TransferHandle *xfer) {
  if (!xfer) {
    return nullptr;
  }
  return xfer->multi ? xfer->multi : xfer->multi_easy;
}
// Every user callback that must not re-enter the multi runs inside one:
// while it lives the multi refuses the calls that would change it under
// the callback. Its end leaves the mark as it found it, so a callback run
// from inside another (held data that a resume in a callback delivers)
// keeps the outer one marked. No multi: nothing is marked.
class CallbackMark {
 public:
  explicit CallbackMark(MultiHandle *multi)
      : multi_(multi), was_marked_(multi && (multi->flags & MULTI_FLAG_IN_CALLBACK)) {
    if (multi_) {
      multi_->flags |= MULTI_FLAG_IN_CALLBACK;
    }
  }
  explicit CallbackMark(const TransferHandle *xfer) : CallbackMark(transfer_callback_multi(xfer)) {}
  ~CallbackMark() {
    if (multi_ && !was_marked_) {
      multi_->flags &= ~MULTI_FLAG_IN_CALLBACK;
    }
  }
  CallbackMark(const CallbackMark &) = delete;
  CallbackMark &operator=(const CallbackMark &) = delete;

 private:
  MultiHandle *multi_;
  bool was_marked_;
};

// Allocates the receive buffer once (VORNOPT_BUFFERSIZE + 1 bytes) and
// records its size in recv_buffer_size.
VornCode transfer_alloc_download_buffer(TransferHandle *xfer);

// ---- State machine (multistate.cpp) ----
// Runs the transfer's state machine until it waits. now is the caller's
// clock value; states that stamp times store the new time into it.
VornMCode multi_run_transfer(MultiHandle *multi, TimeValue *now, TransferHandle *xfer);
void multi_set_state(TransferHandle *xfer, TransferState state);
// Ends the transfer's use of its connection. Idempotent.
VornCode multi_transfer_done(TransferHandle *xfer, VornCode status, bool premature);
// True when a time-out fired; *result and *stream_error are set then.
bool transfer_check_timeout(TransferHandle *xfer, TimeValue now, bool *stream_error,
                            VornCode *result, bool connecting);
const char *multi_state_name(TransferState state);
// Run-list maintenance shared by multi.cpp and multistate.cpp.
void multi_runlist_append(MultiHandle *multi, TransferHandle *xfer);
void multi_runlist_unlink(MultiHandle *multi, TransferHandle *xfer);
