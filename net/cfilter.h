// cfilter.h: connection filters. A connection's bytes pass through one chain
// of filters per socket index (0 the primary connection, 1 the secondary one
// that FTP uses for data). Each filter talks only to the one below it (`next`,
// towards the socket); the lowest filter owns the socket. Connecting, sending,
// receiving, polling, liveness checks and events all go through the chain.
//
// A filter type is a constant record of a name, flags and twelve operations.
// Every slot is filled; a type that has nothing of its own to do in a slot
// puts the matching filter_default_* function there, which passes the call
// down the chain.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "util/timevalue.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct Connection;
struct ConnFilter;
struct PollSet;

// FilterType.flags.
enum : uint32_t {
  FILTER_FLAG_IP_CONNECT = 0x1,  // makes the connection at IP level (sockets, proxies)
  FILTER_FLAG_TLS = 0x2,         // does TLS
  FILTER_FLAG_MULTIPLEX = 0x4,   // carries several transfers at once
};

// Events sent through FilterType.control.
enum : int {
  FILTER_EVENT_ATTACH = 1,           // a transfer was attached to the connection
  FILTER_EVENT_DETACH = 2,           // a transfer leaves the connection
  FILTER_EVENT_SETUP = 4,            // a transfer is set up on the (reused) connection
  FILTER_EVENT_IDLE = 5,             // a transfer-loop pass that moved no data
  FILTER_EVENT_RECV_PAUSE = 6,       // argument 1 paused, 0 resumed
  FILTER_EVENT_DONE = 7,             // argument 1 when the transfer ended prematurely
  FILTER_EVENT_SEND_DONE = 8,        // the whole request and upload were sent
  FILTER_EVENT_CONNECTED = 256,      // the chain has just connected
  FILTER_EVENT_RELEASE_SOCKET = 257, // the socket is given up without closing
};

// Queries answered through FilterType.query.
enum : int {
  FILTER_QUERY_MAX_CONCURRENT = 1,  // *pres1: transfers the connection can carry at once
  FILTER_QUERY_REPLY_MS = 2,        // *pres1: ms from connect start to first byte, -1 not yet
  FILTER_QUERY_SOCKET = 3,          // *pres1: the socket
  FILTER_QUERY_CONNECT_TIME = 4,    // pres2 is a TimeValue * filled with the connect time
  FILTER_QUERY_APPCONNECT_TIME = 5, // pres2 is a TimeValue * filled with the TLS handshake end
};

struct FilterType {
  const char *name;  // shown in trace output
  uint32_t flags;    // FILTER_FLAG_*
  int log_level;     // trace level of the type
  // Frees the filter's context (not the filter itself).
  void (*destroy)(ConnFilter *cf, TransferHandle *xfer);
  // Connects the filters below first, then this one; *done once connected.
  VornCode (*connect)(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done);
  // Closes this filter and, as a rule, those below; the filter stays linked.
  void (*close)(ConnFilter *cf, TransferHandle *xfer);
  // The peer this filter talks to. The texts belong to the filter or the connection.
  void (*get_host)(ConnFilter *cf, TransferHandle *xfer, const char **host,
                   const char **display_host, int *port);
  // Adds or changes the sockets and wishes this filter needs now.
  void (*adjust_pollset)(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);
  // True when received data is already buffered here or below.
  bool (*data_pending)(ConnFilter *cf, TransferHandle *xfer);
  // Bytes sent, or -1 with *err set (VORNE_AGAIN when nothing could go yet).
  ssize_t (*send)(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                  VornCode *err);
  // Bytes received, 0 at end of stream, or -1 with *err set.
  ssize_t (*recv)(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len, VornCode *err);
  // Handles one FILTER_EVENT_*.
  VornCode (*control)(ConnFilter *cf, TransferHandle *xfer, int event, int arg1, void *arg2);
  // True while the connection is usable; *input_pending when the peer sent something.
  bool (*is_alive)(ConnFilter *cf, TransferHandle *xfer, bool *input_pending);
  // Keeps an idle connection alive.
  VornCode (*keep_alive)(ConnFilter *cf, TransferHandle *xfer);
  // Answers one FILTER_QUERY_*; VORNE_UNKNOWN_OPTION when nobody does.
  VornCode (*query)(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2);
};

struct ConnFilter {
  const FilterType *type;
  ConnFilter *next;  // the filter below, towards the socket; NULL for the lowest
  void *context;     // owned by the filter, freed by type->destroy
  Connection *conn;  // the connection whose chain holds the filter
  int sockindex;     // 0 or 1
  bool connected;    // this filter and everything below it are connected
};

// ---- Default operations: pass the call to the next filter ----
// get_host without a next filter answers the connection's host name, display
// name and Connection.port.
void filter_default_get_host(ConnFilter *cf, TransferHandle *xfer, const char **host,
                             const char **display_host, int *port);
void filter_default_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);
bool filter_default_data_pending(ConnFilter *cf, TransferHandle *xfer);
// Without a next filter: -1 with VORNE_SEND_ERROR / VORNE_RECV_ERROR.
ssize_t filter_default_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                            VornCode *err);
ssize_t filter_default_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                            VornCode *err);
// Returns 0. A filter whose control slot holds this function gets no events.
VornCode filter_default_control(ConnFilter *cf, TransferHandle *xfer, int event, int arg1,
                                void *arg2);
bool filter_default_is_alive(ConnFilter *cf, TransferHandle *xfer, bool *input_pending);
VornCode filter_default_keep_alive(ConnFilter *cf, TransferHandle *xfer);
VornCode filter_default_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                              void *pres2);

// ---- Creation and chain shape ----
// A new unconnected filter without connection or next, owning `context`. On
// VORNE_OUT_OF_MEMORY *out is NULL and the context is still the caller's.
VornCode filter_create(ConnFilter **out, const FilterType *type, void *context);
// Makes cf the head of conn's chain of that index.
void conn_filters_push(TransferHandle *xfer, Connection *conn, int sockindex, ConnFilter *cf);
// Inserts cf, or the sub-chain it heads, right after `at`; every inserted
// filter takes at's connection and index.
void filter_insert_after(ConnFilter *at, ConnFilter *cf);
// Looks for cf among the filters after start; when found it is unlinked and
// destroyed. When not found it is destroyed only with destroy_always.
// Returns whether it was found.
bool filter_chain_discard(ConnFilter *start, ConnFilter *cf, TransferHandle *xfer,
                          bool destroy_always);
// Takes the chain off *head (which becomes NULL) and destroys every filter,
// head first. NULL or empty is fine.
void filter_chain_destroy(ConnFilter **head, TransferHandle *xfer);
void conn_filters_destroy(TransferHandle *xfer, Connection *conn, int sockindex);

// ---- Calls into one filter (a NULL filter is tolerated) ----
// NULL: VORNE_FAILED_INIT.
VornCode filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done);
void filter_close(ConnFilter *cf, TransferHandle *xfer);
// NULL: -1 with VORNE_SEND_ERROR / VORNE_RECV_ERROR.
ssize_t filter_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                    VornCode *err);
ssize_t filter_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len, VornCode *err);
// FILTER_QUERY_SOCKET; -1 for NULL or a failed query.
plat_socket_t filter_get_socket(ConnFilter *cf, TransferHandle *xfer);
// The other slots, for filters that call the one below them.
VornCode filter_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2);
bool filter_data_pending(ConnFilter *cf, TransferHandle *xfer);
void filter_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);

// ---- A connection's chains ----
// The close operation of the head of the transfer's connection's chain.
void conn_filters_close(TransferHandle *xfer, int sockindex);
// The first connected filter from the head down does the work. With none
// connected: "recv: no filter connected" / "send: no filter connected",
// VORNE_FAILED_INIT and -1. These are the connection's receive and send
// functions for both indexes.
ssize_t conn_filters_recv(TransferHandle *xfer, int sockindex, char *buf, size_t len,
                          VornCode *err);
ssize_t conn_filters_send(TransferHandle *xfer, int sockindex, const void *buf, size_t len,
                          VornCode *err);
// The head's connected bit (false for an empty chain or no connection).
bool conn_filters_is_connected(const Connection *conn, int sockindex);
// A connected filter is met before or at the first FILTER_FLAG_IP_CONNECT one.
bool conn_filters_is_ip_connected(const Connection *conn, int sockindex);
// A TLS filter comes before or at the first IP-connect filter.
bool filter_chain_has_tls(const ConnFilter *cf);
bool conn_is_tls(const Connection *conn, int sockindex);
// A multiplexing filter comes before the first IP-connect or TLS filter.
bool conn_is_multiplexed(const Connection *conn, int sockindex);
// data_pending of the first connected filter; false when none is connected.
bool conn_data_pending(TransferHandle *xfer, int sockindex);
// get_host of the head; an empty chain answers the connection's host name,
// display name and Connection.remote_port.
void conn_get_host(TransferHandle *xfer, int sockindex, const char **host,
                   const char **display_host, int *port);
// -1 without a connection; the head's FILTER_QUERY_SOCKET answer while it is
// unconnected; else Connection.sockets of that index.
plat_socket_t conn_get_socket(TransferHandle *xfer, int sockindex);
// FILTER_EVENT_RELEASE_SOCKET to the chain, then the socket slot becomes -1.
void conn_release_socket(TransferHandle *xfer, int sockindex);
// False for a connection marked for closing or with an empty chain 0.
bool conn_is_alive(TransferHandle *xfer, Connection *conn, bool *input_pending);
// keep_alive of the head; VORNE_OK for an empty chain.
VornCode conn_keep_alive(TransferHandle *xfer, Connection *conn, int sockindex);
// FILTER_QUERY_MAX_CONCURRENT of the head; 1 for an empty chain, a failed
// query or an answer below 1.
int conn_max_concurrent(TransferHandle *xfer, Connection *conn, int sockindex);
// Records chain 0's non-zero connect and TLS-connect times into the progress.
void conn_record_connect_times(TransferHandle *xfer, Connection *conn);
// The connect driver for the transfer's connection. An empty chain is
// VORNE_FAILED_INIT. On success *done tells that the chain is connected; the
// moment it becomes so, FILTER_EVENT_CONNECTED goes to both chains, the
// connect times are recorded and the keep-alive stamp is set.
VornCode conn_connect(TransferHandle *xfer, int sockindex, bool blocking, bool *done);

// ---- Events ----
// From start down, every filter whose control is not the default one gets the
// event; unless results are ignored the walk stops at the first non-zero
// result. Returns the last result.
VornCode filter_chain_broadcast(ConnFilter *start, TransferHandle *xfer, bool ignore_results,
                                int event, int arg1, void *arg2);
// Chain 0, then chain 1 unless chain 0 failed and results count. NULL conn: VORNE_OK.
VornCode conn_broadcast(TransferHandle *xfer, Connection *conn, bool ignore_results, int event,
                        int arg1, void *arg2);
// Wrappers on the transfer's connection (nothing without one).
void conn_event_attach(TransferHandle *xfer, Connection *conn);
void conn_event_connected(TransferHandle *xfer);
void conn_event_detach(TransferHandle *xfer);
VornCode conn_event_setup(TransferHandle *xfer);
VornCode conn_event_idle(TransferHandle *xfer);
void conn_event_send_done(TransferHandle *xfer);
void conn_event_done(TransferHandle *xfer, bool premature);
VornCode conn_event_recv_pause(TransferHandle *xfer, bool paused);

// ---- Poll sets ----
enum : uint8_t { POLLSET_IN = 0x1, POLLSET_OUT = 0x2 };
inline constexpr unsigned kPollSetMax = 5;

struct PollSet {
  plat_socket_t sockets[kPollSetMax];  // -1 beyond count
  uint8_t actions[kPollSetMax];        // POLLSET_* wishes of each socket
  unsigned count;
};

void pollset_init(PollSet *ps);
// Clears `remove` and sets `add` on the socket's wishes. A socket left without
// wishes leaves the set (later ones move up); a new one is appended while
// fewer than five are held, else dropped. Negative sockets are ignored.
void pollset_change(PollSet *ps, plat_socket_t sock, uint8_t add, uint8_t remove);
inline void pollset_set(PollSet *ps, plat_socket_t sock, bool want_in, bool want_out) {
  pollset_change(ps, sock, static_cast<uint8_t>((want_in ? POLLSET_IN : 0) | (want_out ? POLLSET_OUT : 0)),
                 static_cast<uint8_t>((want_in ? 0 : POLLSET_IN) | (want_out ? 0 : POLLSET_OUT)));
}
// Bit i: socks[i] readable, bit 16 + i: writable, for i in 0..4; the walk ends
// at the first slot with neither bit or a negative socket.
void pollset_add_bitmap(PollSet *ps, unsigned bitmap, const plat_socket_t *socks);
// Asks a protocol handler's poll-set operation (NULL: nothing) for the
// transfer's connection and adds its answer.
using HandlerPollsetFunction = unsigned (*)(TransferHandle *xfer, Connection *conn,
                                            plat_socket_t *socks);
void pollset_add_handler_sockets(TransferHandle *xfer, PollSet *ps, HandlerPollsetFunction fn);
// The same for a function of the transfer alone.
using SocketsOfFunction = unsigned (*)(TransferHandle *xfer, plat_socket_t *socks);
void pollset_add_sockets_of(TransferHandle *xfer, PollSet *ps, SocketsOfFunction fn);
// The filters from the lowest one still connecting downwards add their
// wishes; unconnected filters above it are skipped. A connected chain polls whole.
void filter_chain_adjust_pollset(ConnFilter *start, TransferHandle *xfer, PollSet *ps);
// Both chains of the transfer's connection.
void conn_adjust_pollset(TransferHandle *xfer, PollSet *ps);

// The connection's per-index receive and send functions have these shapes.
using ConnRecvFunction = ssize_t (*)(TransferHandle *xfer, int sockindex, char *buf, size_t len,
                                     VornCode *err);
using ConnSendFunction = ssize_t (*)(TransferHandle *xfer, int sockindex, const void *buf,
                                     size_t len, VornCode *err);
