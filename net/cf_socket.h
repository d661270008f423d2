// cf_socket.h: the socket filters, the lowest filters of every chain. Each
// owns one non-blocking socket: "TCP" connects a stream socket, "UDP" opens a
// datagram socket, "UNIX" is the local-socket variant of TCP (no caller makes
// one), and "TCP-ACCEPT" wraps the listening socket of an active-mode data
// connection until the peer's connection is accepted into it. All four share
// one context and every operation except connect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "util/chunkq.h"
#include "net/connect.h"
#include "util/timevalue.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct AddrInfo;

// Room for an address text (the same as the information block's).
inline constexpr size_t kSocketIpTextSize = 46;
// The receive queue: one chunk of this size at most.
inline constexpr size_t kSocketRecvChunkSize = 65536;

// SocketFilterCtx.flags.
enum : uint8_t {
  SOCKET_FLAG_GOT_FIRST_BYTE = 0x1,
  SOCKET_FLAG_ACCEPTED = 0x2,   // an accepted socket: closed without the close callback
  SOCKET_FLAG_PUBLISHED = 0x4,  // the addresses were handed to the connection
};

struct SocketFilterCtx {
  uint8_t transport;  // TRANSPORT_*
  SocketAddr addr;    // where to connect
  plat_socket_t sock;  // -1 when none
  ChunkQueue recvq;    // reset on close
  char remote_ip[kSocketIpTextSize];
  int remote_port;
  char local_ip[kSocketIpTextSize];
  int local_port;
  TimeValue started_at;    // connect start
  TimeValue connected_at;
  TimeValue first_byte_at;
  int error;  // last system error number seen
  uint8_t flags;  // SOCKET_FLAG_*
};

extern const FilterType kTcpFilterType;
extern const FilterType kUdpFilterType;
extern const FilterType kUnixFilterType;
extern const FilterType kTcpAcceptFilterType;

// Fills *out from one address node: TRANSPORT_TCP gives a stream socket with
// protocol 6, TRANSPORT_UNIX a stream socket with protocol 0, anything else a
// datagram socket with protocol 17. At most 132 address bytes are copied.
void sockaddr_from_addrinfo(SocketAddr *out, const AddrInfo *ai, uint8_t transport);

// Opens a socket for the address: through the open-socket callback when one
// is set (purpose VORNSOCKTYPE_IPCXN), else with the socket layer. -1 from
// either is VORNE_COULDNT_CONNECT (*out is -1 then).
VornCode socket_open(TransferHandle *xfer, SocketAddr *addr, plat_socket_t *out);
// Fills addr (a local record when NULL) from the node and opens a socket for it.
VornCode socket_open_addr(TransferHandle *xfer, const AddrInfo *ai, SocketAddr *addr,
                          uint8_t transport, plat_socket_t *out);

// Closes a socket. The multi handle forgets it first (when there is a
// connection). With use_callback and a connection that has a close-socket
// callback, that callback closes it and its answer is returned; otherwise
// the socket layer closes it and the result is 0.
int socket_close_with(TransferHandle *xfer, Connection *conn, bool use_callback,
                      plat_socket_t sock);
// socket_close_with without the callback.
int socket_close(TransferHandle *xfer, Connection *conn, plat_socket_t sock);

// Reads the pending error of a connecting socket into *error (SO_ERROR, or
// the errno of a failing query). True when it is 0 or EISCONN.
bool socket_connect_finished(plat_socket_t sock, int *error);
// Turns the errno of a failed connect() into a result: "in progress" numbers
// are VORNE_OK; any other is stored as the transfer's last system error and
// gives VORNE_COULDNT_CONNECT.
VornCode socket_connect_error(TransferHandle *xfer, int err);

// The transport create functions: a new unconnected "TCP" or "UDP" filter
// for one address (its connection and index are set when it is linked).
// VORNE_OUT_OF_MEMORY leaves nothing allocated and *out NULL.
VornCode tcp_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn,
                           const AddrInfo *ai, uint8_t transport);
VornCode udp_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn,
                           const AddrInfo *ai, uint8_t transport);

// Replaces the chain of that index with a connected "TCP-ACCEPT" filter
// around the listening socket *sock, which becomes the connection's socket of
// that index. On failure the socket is still the caller's.
VornCode conn_add_listen_socket(TransferHandle *xfer, Connection *conn, int sockindex,
                                plat_socket_t *sock);
// Swaps the accepted socket *sock into the "TCP-ACCEPT" filter at the head
// of that chain (VORNE_FAILED_INIT when the head is something else). The
// listening socket is closed.
VornCode conn_accept_socket(TransferHandle *xfer, Connection *conn, int sockindex,
                            plat_socket_t *sock);
