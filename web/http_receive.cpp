// http_receive.cpp: the HTTP handlers' receive hook, HTTP's side of the
// transfer loop: response head parsing, the check before the first body
// byte, and the body through the chunked decoder or straight to the writer
// stack.
#include <algorithm>

#include "engine/cwriter.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/clock.h"
#include "web/chunked.h"
#include "web/http.h"
#include "web/http_response.h"

namespace {

VornCode deliver_chunked(TransferHandle *x, Connection *conn, const char *p, size_t n) {
  if (!n) {
    return VORNE_OK;
  }
  HttpConnState *state = http_conn_state(conn);
  if (!state) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t data_len = 0;
  VornCode writer_rc = VORNE_OK;
  ChunkResult cr = http_chunked_decode(x, &state->chunk, p, n, &data_len, &writer_rc);
  if (cr == CHUNK_WRITER_FAILED) {
    error_report(x, "Failed reading the chunked-encoded stream");
    return writer_rc;
  }
  if (cr > CHUNK_MORE) {
    error_report(x, "%s in chunked-encoding", http_chunked_error_text(cr));
    return cr == CHUNK_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : VORNE_RECV_ERROR;
  }
  if (cr == CHUNK_END) {
    x->req.keepon &= ~KEEP_RECV;
    x->req.download_done = true;
    if (state->chunk.size_left > 0) {
      // Bytes after the last chunk belong to no response we asked for.
      conn_mark_close(conn, CONN_CLOSE);
    }
  }
  return VORNE_OK;
}

// The body part of one received block.
VornCode deliver_body(TransferHandle *x, Connection *conn, HttpTransfer *http, const char *p,
                      size_t n) {
  RequestState &req = x->req;
  if (http->chunked) {
    return deliver_chunked(x, conn, p, n);
  }
  if (http->bad_header) {
    // The start of an HTTP/0.9 answer was collected as if it were a header.
    http->bad_header = false;
    size_t len = growbuf_length(&x->header_buf);
    if (req.maxdownload != -1 && static_cast<int64_t>(len) > req.maxdownload) {
      len = static_cast<size_t>(req.maxdownload);
    }
    VornCode rc = writers_write(x, WRITE_KIND_BODY, growbuf_data(&x->header_buf), len);
    growbuf_reset(&x->header_buf);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (n) {
    VornCode rc = writers_write(x, WRITE_KIND_BODY, p, n);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (req.download_done) {
    req.keepon &= ~KEEP_RECV;
  }
  return VORNE_OK;
}

// The head part of one block. Leaves the body's bytes in the block.
VornCode receive_head(TransferHandle *x, Connection *conn, RecvBlock *block) {
  RequestState &req = x->req;
  size_t used = 0;
  VornCode rc = http_parse_response_headers(x, conn, block->data, block->len, &used);
  if (rc != VORNE_OK) {
    return rc;
  }
  used = std::min(used, block->len);
  block->data += used;
  block->len -= used;
  if (req.maxdownload == 0 && block->len && conn->handler->readwrite) {
    // No body follows: what is left is the protocol's.
    rc = transfer_run_readwrite(x, conn, block);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (!req.header_expected && (req.keepon & KEEP_SEND) && !(req.keepon & KEEP_SEND_PAUSE) &&
      (conn->flags & CONN_FLAG_CLOSE)) {
    // The answer is complete and the connection goes: the rest of the
    // upload has no reader.
    req.keepon &= ~KEEP_SEND;
  }
  if (req.download_done) {
    // Bytes after a head that announced no body still go below: they fail a
    // request without body and make the writers close the connection
    // otherwise.
    req.keepon &= ~KEEP_RECV;
    if (!block->len) {
      block->stop = true;
    }
  }
  return VORNE_OK;
}

}  // namespace

VornCode http_receive(TransferHandle *x, Connection *conn, RecvBlock *block) {
  HttpTransfer *http = http_transfer_of(x);
  if (!http) {
    return transfer_receive_body(x, conn, block);
  }
  RequestState &req = x->req;
  if (req.bytecount == 0 && http->exp100 != Expect100::SEND_DATA) {
    http->start100 = time_now();  // bytes of an answer start the wait for the 100 again
  }
  if (req.header_expected) {
    VornCode rc = receive_head(x, conn, block);
    if (rc != VORNE_OK || block->stop) {
      return rc;
    }
  }
  const bool header_as_body = http->bad_header;
  if (req.header_expected || !(block->len || block->empty || header_as_body)) {
    return VORNE_OK;
  }
  if (req.no_body && block->len && !header_as_body) {
    // The head was the whole answer. What follows it (some servers send
    // the body of a HEAD reply all the same) belongs to no response we
    // asked for, and the connection cannot carry another request.
    conn_mark_close(conn, CONN_CLOSE);
    req.keepon &= ~KEEP_RECV;
    block->stop = true;
    return VORNE_OK;
  }
  if (req.no_body && header_as_body) {
    return transfer_refuse_body(x, conn, block);  // an HTTP/0.9 body although none is wanted
  }
  if (req.body_writes == 0 && !block->empty) {
    bool done = false;
    VornCode rc = http_check_body_start(x, conn, &done);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (done) {
      req.keepon &= ~KEEP_RECV;
      block->finished = true;
      return VORNE_OK;
    }
  }
  return deliver_body(x, conn, http, block->data, block->len);
}
