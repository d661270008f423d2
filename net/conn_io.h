// conn_io.h: moving bytes over a connection's filter chains. Protocols and
// the transfer loop send and receive through these calls, which pick the
// chain of the socket index (0 primary, 1 secondary) and turn a filter's
// try-again into "nothing moved".
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/platform.h"
#include "vorn/vorn.h"

struct Connection;

// The chain index a transfer-loop socket belongs to: 1 when sock is the
// connection's second socket, else 0.
int conn_socket_index(const Connection *conn, plat_socket_t sock);
// Sends over the connection's chain of that index. VORNE_AGAIN becomes 0
// bytes sent and VORNE_OK; any other failure gives *out_sent -1.
VornCode transfer_send_raw(TransferHandle *xfer, int sockindex, const void *data, size_t len,
                           ssize_t *out_sent);
// transfer_send_raw over the chain conn_socket_index picks.
VornCode transfer_send_socket(TransferHandle *xfer, plat_socket_t sock, const void *data,
                              size_t len, ssize_t *out_sent);
// Receives at most VORNOPT_BUFFERSIZE bytes. VORNE_OK with *out_received 0 or
// more (0 at end of stream), else the filter's code (VORNE_AGAIN when
// nothing is there yet).
VornCode transfer_recv_raw(TransferHandle *xfer, plat_socket_t sock, char *buf, size_t len,
                           ssize_t *out_received);
