// conn_io.cpp: send and receive over a connection's filter chains.
#include "net/conn_io.h"

#include <algorithm>

#include "engine/transfer.h"
#include "net/connect.h"

// The bad-socket test keeps an unset socket from matching a second slot that is also unset. A null
// connection gives 0, so transfer_recv_raw can call this before it tests the connection itself.
int conn_socket_index(const Connection *conn, plat_socket_t sock) {
  return (sock != PLAT_BAD_SOCKET && conn && sock == conn->sockets[1]) ? 1 : 0;
}

VornCode transfer_send_raw(TransferHandle *xfer, int sockindex, const void *data, size_t len,
                           ssize_t *out_sent) {
  Connection *conn = xfer->conn;
  if (!conn || sockindex < 0 || sockindex > 1 || !conn->send_fn[sockindex]) {
    *out_sent = -1;
    return VORNE_SEND_ERROR;
  }
  VornCode result = VORNE_OK;
  ssize_t n = conn->send_fn[sockindex](xfer, sockindex, data, len, &result);
  if (n >= 0) {
    *out_sent = n;
    return VORNE_OK;
  }
  // The caller sees the same result for a blocked chain as for zero bytes taken, and n may also
  // fall short of len, so it must keep the unsent rest and send it again.
  if (result == VORNE_AGAIN) {
    *out_sent = 0;
    return VORNE_OK;
  }
  *out_sent = -1;
  // A failed send that named no code is still a failure.
  return result != VORNE_OK ? result : VORNE_SEND_ERROR;
}

VornCode transfer_send_socket(TransferHandle *xfer, plat_socket_t sock, const void *data,
                              size_t len, ssize_t *out_sent) {
  return transfer_send_raw(xfer, conn_socket_index(xfer->conn, sock), data, len, out_sent);
}

VornCode transfer_recv_raw(TransferHandle *xfer, plat_socket_t sock, char *buf, size_t len,
                           ssize_t *out_received) {
  *out_received = -1;
  Connection *conn = xfer->conn;
  int sockindex = conn_socket_index(conn, sock);
  if (!conn || !conn->recv_fn[sockindex]) {
    return VORNE_RECV_ERROR;
  }
  // With a buffer_size of 16384, a request for 65536 bytes is cut to 16384, while a smaller
  // request keeps its own length. A buffer_size of 0 sets no cap.
  if (xfer->set.buffer_size > 0) {
    len = std::min(len, static_cast<size_t>(xfer->set.buffer_size));
  }
  VornCode result = VORNE_RECV_ERROR;
  ssize_t n = conn->recv_fn[sockindex](xfer, sockindex, buf, len, &result);
  if (n < 0) {
    return result != VORNE_OK ? result : VORNE_RECV_ERROR;
  }
  *out_received = n;
  return VORNE_OK;
}
