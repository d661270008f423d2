// send_all.cpp: sending a whole request from a protocol's do operation.
#include "protocols/send_all.h"

#include "engine/cwriter.h"
#include "engine/transfer.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "util/syshelp.h"

VornCode send_all_blocking(TransferHandle *xfer, const char *data, size_t len,
                           SentPieceFunction on_sent) {
  while (len) {
    ssize_t sent = 0;
    VornCode rc = transfer_send_raw(xfer, 0, data, len, &sent);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (sent > 0) {
      if (on_sent && (rc = on_sent(xfer, data, static_cast<size_t>(sent))) != VORNE_OK) {
        return rc;
      }
      data += sent;
      len -= static_cast<size_t>(sent);
      continue;
    }
    int64_t left = transfer_time_left(xfer, nullptr, false);
    if (left < 0) {
      return VORNE_OPERATION_TIMEDOUT;
    }
    int ready = sockets_wait_ready(PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, conn_get_socket(xfer, 0),
                                   left ? left : -1);
    if (ready < 0) {
      return VORNE_SEND_ERROR;
    }
    if (ready == 0 && left) {
      return VORNE_OPERATION_TIMEDOUT;
    }
    // Without a limit, 0 was an interrupted wait: try again.
  }
  return VORNE_OK;
}
