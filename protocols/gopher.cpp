// gopher.cpp: the GOPHER and GOPHERS handlers. The do operation sends the
// selector and a line end, and the answer is read until the server closes.
#include "protocols/gopher.h"

#include <cstring>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "protocols/send_all.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/text.h"

namespace {

// What was sent also reaches the header callback (and a header dump).
VornCode show_sent(TransferHandle *x, const char *piece, size_t len) {
  return writers_write(x, WRITE_KIND_HEADER, piece, len);
}

VornCode gopher_do(TransferHandle *x, bool *done) {
  *done = true;
  char *selector = nullptr;
  size_t len = 0;
  VornCode rc = gopher_selector(x->up.path, x->up.query, &selector, &len);
  if (rc == VORNE_BAD_URL) {
    error_report(x, "The gopher selector holds a NUL, CR or LF byte");
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = send_all_blocking(x, selector, len, show_sent);
  mem_free(selector);
  if (rc == VORNE_OK) {
    rc = send_all_blocking(x, "\r\n", 2, nullptr);
    if (rc == VORNE_OK) {
      // A failure to show the line end is the writer's own.
      rc = show_sent(x, "\r\n", 2);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  if (rc != VORNE_OK) {
    error_report(x, "Failed sending Gopher request");
    return rc;
  }
  // The answer ends with the connection: it cannot carry another request.
  conn_mark_close(x->conn, CONN_CLOSE);
  transfer_setup_io(x, 0, -1, false, -1);
  return VORNE_OK;
}

VornCode gophers_connect(TransferHandle *, bool *done) {
  *done = false;  // the TLS start is the connecting operation's
  return VORNE_OK;
}

VornCode gophers_connecting(TransferHandle *x, bool *done) {
  VornCode rc = conn_connect(x, 0, false, done);
  if (rc != VORNE_OK) {
    conn_mark_close(x->conn, CONN_CLOSE);
  }
  return rc;
}

}  // namespace

VornCode gopher_selector(const char *path, const char *query, char **out, size_t *out_len) {
  *out = nullptr;
  char *request = query ? vorn_aprintf("%s?%s", path ? path : "", query)
                        : mem_strdup(path ? path : "");
  if (!request) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t request_len = std::strlen(request);
  VornCode rc = VORNE_OK;
  char *selector = nullptr;
  size_t len = 0;
  if (request_len <= 2) {
    selector = mem_strdup("");
    rc = selector ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  } else {
    rc = percent_decode(request + 2, request_len - 2, &selector, &len, UNESCAPE_REJECT_NUL);
  }
  mem_free(request);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A line end would end the request early and let the URL write a line of
  // its own to the server. TAB stays: it separates a search's words.
  if (std::memchr(selector, '\r', len) || std::memchr(selector, '\n', len)) {
    mem_free(selector);
    return VORNE_BAD_URL;
  }
  *out = selector;
  *out_len = len;
  return VORNE_OK;
}

const ProtocolHandler kGopherHandler = {
    .scheme = "GOPHER",
    .do_request = gopher_do,
    .default_port = 70,
    .protocol = VORNPROTO_GOPHER,
    .family = VORNPROTO_GOPHER,
    .flags = 0,
};

const ProtocolHandler kGophersHandler = {
    .scheme = "GOPHERS",
    .do_request = gopher_do,
    .connect = gophers_connect,
    .connecting = gophers_connecting,
    .default_port = 70,
    .protocol = VORNPROTO_GOPHERS,
    .family = VORNPROTO_GOPHER,
    .flags = PROTO_FLAG_TLS,
};
