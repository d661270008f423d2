// cwriter.cpp: the client-writer stack, delivery to the user's callbacks and
// the paused-data store.
#include "engine/cwriter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/cfilter.h"
#include "net/conncache.h"
#include "engine/getinfo.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// "raw": shows received body bytes in the trace, then passes everything on.
VornCode raw_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds, const char *data,
                   size_t len) {
  if ((kinds & WRITE_KIND_BODY) && xfer->set.verbose && !xfer->req.ignore_body) {
    debug_output(xfer, VORN_DEBUG_DATA_IN, data, len);
  }
  return writer_pass_down(xfer, writer, kinds, data, len);
}

// "download": body limits and counting.
VornCode download_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                        const char *data, size_t len) {
  RequestState *req = &xfer->req;
  if (!(kinds & WRITE_KIND_BODY)) {
    if ((kinds & WRITE_KIND_CONNECT) && xfer->set.suppress_connect_headers) {
      return VORNE_OK;
    }
    return writer_pass_down(xfer, writer, kinds, data, len);
  }

  // n: the bytes to pass; room_end: where the bytes beyond the request's
  // maximum download size start.
  size_t n = len;
  size_t excess = 0;
  if (req->maxdownload != -1) {
    int64_t room = download_room_left(xfer, req->maxdownload);
    if (room < static_cast<int64_t>(std::min<size_t>(n, INT64_MAX))) {
      excess = n - static_cast<size_t>(room);
      n = static_cast<size_t>(room);
    }
    if (static_cast<int64_t>(n) == room) {
      req->download_done = true;
    }
  }
  const size_t room_end = n;
  bool size_cut = false;
  if (xfer->set.max_filesize > 0) {
    int64_t room = download_room_left(xfer, xfer->set.max_filesize);
    if (room < static_cast<int64_t>(n)) {
      n = static_cast<size_t>(room);
      size_cut = true;
    }
  }

  req->bytecount += static_cast<int64_t>(n);
  ++req->body_writes;
  if (!req->ignore_body && n > 0) {
    VornCode result = writer_pass_down(xfer, writer, kinds, data, n);
    if (result != VORNE_OK) {
      return result;
    }
  }
  progress_set_downloaded(xfer, req->bytecount);

  if (size_cut) {
    // The file-size limit wins over any excess beyond the download size:
    // the transfer ends here either way.
    error_report(xfer, "Exceeded the maximum allowed file size (%lld) with %lld bytes",
                 static_cast<long long>(xfer->set.max_filesize),
                 static_cast<long long>(req->bytecount));
    return VORNE_FILESIZE_EXCEEDED;
  }

  if (excess > 0) {
    Connection *conn = xfer->conn;
    const ProtocolHandler *handler = conn ? conn->handler : nullptr;
    if (handler && handler->readwrite) {
      size_t consumed = 0;
      bool read_more = false;
      VornCode result =
          handler->readwrite(xfer, conn, data + room_end, excess, &consumed, &read_more);
      if (result != VORNE_OK) {
        return result;
      }
      excess -= std::min(consumed, excess);
      if (read_more) {
        req->download_done = false;
        req->keepon |= KEEP_RECV;
      }
    }
    if (excess > 0 && !req->ignore_body && conn) {
      // Bytes beyond what was asked for belong to nobody: the connection
      // cannot carry another request.
      conn_mark_close(conn, CONN_CLOSE);
    }
  }
  return VORNE_OK;
}

// "client": delivery to the user.
VornCode client_write(TransferHandle *xfer, ClientWriter *, unsigned kinds, const char *data,
                      size_t len) {
  if (!len) {
    return VORNE_OK;
  }
  return client_deliver(xfer, kinds, false, data, len);
}

// Builds client, download and raw. A failure leaves the stack empty, so a
// later write never runs without the limits of "download".
VornCode writers_build_default(TransferHandle *xfer) {
  ClientWriter *writer = nullptr;
  VornCode result = writer_create(&writer, xfer, &kClientWriterType, WRITER_PHASE_CLIENT);
  if (result != VORNE_OK) {
    return result;
  }
  xfer->writers.head = writer;
  static constexpr struct {
    const ClientWriterType *type;
    uint32_t phase;
  } kDefaults[] = {
      {&kDownloadWriterType, WRITER_PHASE_PROTOCOL},
      {&kRawWriterType, WRITER_PHASE_RAW},
  };
  for (const auto &d : kDefaults) {
    result = writer_create(&writer, xfer, d.type, d.phase);
    if (result == VORNE_OK) {
      result = writer_add(xfer, writer);
      if (result != VORNE_OK) {
        writer_free(xfer, writer);
      }
    }
    if (result != VORNE_OK) {
      for (ClientWriter *w = xfer->writers.head; w;) {
        ClientWriter *next = w->next;
        writer_free(xfer, w);
        w = next;
      }
      xfer->writers.head = nullptr;
      return result;
    }
  }
  return VORNE_OK;
}

// Calls a write or header callback inside the in-callback guard.
size_t call_writer(TransferHandle *xfer, vorn_write_callback fn, const char *data, size_t len,
                   void *user) {
  CallbackMark mark(xfer);
  return fn(const_cast<char *>(data), 1, len, user);
}

unsigned header_origin_of(unsigned kinds) {
  if (kinds & WRITE_KIND_CONNECT) {
    return VORNH_CONNECT;
  }
  if (kinds & WRITE_KIND_1XX) {
    return VORNH_1XX;
  }
  if (kinds & WRITE_KIND_TRAILER) {
    return VORNH_TRAILER;
  }
  return VORNH_HEADER;
}

}  // namespace

const ClientWriterType kRawWriterType = {
    .name = "raw",
    .alias = nullptr,
    .init = nullptr,
    .write = raw_write,
    .close = nullptr,
    .instance_size = sizeof(ClientWriter),
};

const ClientWriterType kDownloadWriterType = {
    .name = "download",
    .alias = nullptr,
    .init = nullptr,
    .write = download_write,
    .close = nullptr,
    .instance_size = sizeof(ClientWriter),
};

const ClientWriterType kClientWriterType = {
    .name = "client",
    .alias = nullptr,
    .init = nullptr,
    .write = client_write,
    .close = nullptr,
    .instance_size = sizeof(ClientWriter),
};

VornCode writers_write(TransferHandle *xfer, unsigned kinds, const char *data, size_t len) {
  if (!xfer->writers.head) {
    VornCode result = writers_build_default(xfer);
    if (result != VORNE_OK) {
      return result;
    }
  }
  ClientWriter *head = xfer->writers.head;
  return head->type->write(xfer, head, kinds, data, len);
}

VornCode writer_create(ClientWriter **out, TransferHandle *xfer, const ClientWriterType *type,
                       uint32_t phase) {
  *out = nullptr;
  size_t size = std::max(type->instance_size, sizeof(ClientWriter));
  ClientWriter *writer = static_cast<ClientWriter *>(mem_calloc(1, size));
  if (!writer) {
    return VORNE_OUT_OF_MEMORY;
  }
  writer->type = type;
  writer->phase = phase;
  if (type->init) {
    VornCode result = type->init(xfer, writer);
    if (result != VORNE_OK) {
      mem_free(writer);
      return result;
    }
  }
  *out = writer;
  return VORNE_OK;
}

VornCode writer_add(TransferHandle *xfer, ClientWriter *writer) {
  if (!xfer->writers.head) {
    VornCode result = writers_build_default(xfer);
    if (result != VORNE_OK) {
      return result;
    }
  }
  ClientWriter **pp = &xfer->writers.head;
  while (*pp && (*pp)->phase < writer->phase) {
    pp = &(*pp)->next;
  }
  writer->next = *pp;
  *pp = writer;
  return VORNE_OK;
}

VornCode writer_pass_down(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                          const char *data, size_t len) {
  if (!len) {
    return VORNE_OK;
  }
  ClientWriter *next = writer->next;
  if (!next) {
    return VORNE_WRITE_ERROR;
  }
  return next->type->write(xfer, next, kinds, data, len);
}

void writer_free(TransferHandle *xfer, ClientWriter *writer) {
  if (!writer) {
    return;
  }
  if (writer->type->close) {
    writer->type->close(xfer, writer);
  }
  mem_free(writer);
}

size_t writers_count_phase(TransferHandle *xfer, uint32_t phase) {
  size_t count = 0;
  for (const ClientWriter *w = xfer->writers.head; w; w = w->next) {
    if (w->phase == phase) {
      ++count;
    }
  }
  return count;
}

void client_writers_free(TransferHandle *xfer) {
  ClientWriterState *state = &xfer->writers;
  ClientWriter *writer = state->head;
  state->head = nullptr;
  while (writer) {
    ClientWriter *next = writer->next;
    writer_free(xfer, writer);
    writer = next;
  }
  for (PausedEntry &entry : state->paused) {
    growbuf_free(&entry.buf);
  }
  state->num_paused = 0;
  xfer->req.bytecount = 0;
  xfer->req.body_writes = 0;
}

int64_t download_room_left(TransferHandle *xfer, int64_t limit) {
  if (limit == -1) {
    return INT64_MAX;
  }
  int64_t room = limit - xfer->req.bytecount;
  if (room < 0) {
    return 0;
  }
  // The room is counted in a signed 32-bit number; more is as good as no limit.
  return room > INT32_MAX ? INT64_MAX : room;
}

VornCode client_deliver(TransferHandle *xfer, unsigned kinds, bool skip_body, const char *data,
                        size_t len) {
  if (!len) {
    return VORNE_OK;
  }
  if (xfer->req.keepon & KEEP_RECV_PAUSE) {
    return client_write_hold_paused(xfer, kinds, !skip_body, data, len);
  }

  const OptionBlock &set = xfer->set;
  vorn_write_callback body_fn = nullptr;
  if (!skip_body && ((kinds & WRITE_KIND_BODY) ||
                     ((kinds & WRITE_KIND_HEADER) && set.include_header))) {
    body_fn = set.fwrite_func;
  }
  vorn_header_callback header_fn = nullptr;
  if (kinds & (WRITE_KIND_INFO | WRITE_KIND_HEADER)) {
    if (set.fwrite_header) {
      header_fn = set.fwrite_header;
    } else if (set.writeheader) {
      header_fn = set.fwrite_func;
    }
  }

  const ProtocolHandler *handler = xfer->conn ? xfer->conn->handler : nullptr;
  for (size_t done = 0; body_fn && done < len;) {
    if (done && (xfer->req.keepon & KEEP_RECV_PAUSE)) {
      // The callback paused receiving through the API and took its piece:
      // the rest waits like data arriving while paused.
      return client_write_hold_paused(xfer, kinds, true, data + done, len - done);
    }
    size_t piece = std::min(len - done, kClientWritePieceMax);
    size_t answer = call_writer(xfer, body_fn, data + done, piece, set.out);
    if (answer == VORN_WRITE_PAUSE) {
      if (handler && (handler->flags & PROTO_FLAG_NO_NETWORK)) {
        error_report(xfer, "Write callback asked for PAUSE when not supported");
        return VORNE_WRITE_ERROR;
      }
      // The piece that paused comes again on resume, with everything after it.
      return client_write_hold_paused(xfer, kinds, true, data + done, len - done);
    }
    if (answer != piece) {
      error_report(xfer, "Failure writing output to destination");
      return VORNE_WRITE_ERROR;
    }
    done += piece;
  }

  // Data held back by a paused header callback (skip_body) was recorded
  // when it first arrived; recording it again would list the header twice.
  if (!skip_body && handler && (handler->traits & PROTO_TRAIT_HEADER_STORE) &&
      (kinds & WRITE_KIND_HEADER) && !(kinds & WRITE_KIND_STATUS)) {
    VornCode result = transfer_header_push(xfer, data, len, header_origin_of(kinds));
    if (result != VORNE_OK) {
      return result;
    }
  }

  if (header_fn) {
    size_t answer = call_writer(xfer, header_fn, data, len, set.writeheader);
    if (answer == VORN_WRITE_PAUSE) {
      return client_write_hold_paused(xfer, kinds, false, data, len);
    }
    if (answer != len) {
      error_report(xfer, "Failed writing header");
      return VORNE_WRITE_ERROR;
    }
  }
  return VORNE_OK;
}

VornCode client_write_hold_paused(TransferHandle *xfer, unsigned kinds, bool body_paused,
                                  const char *data, size_t len) {
  ClientWriterState *state = &xfer->writers;
  conn_event_recv_pause(xfer, true);

  // Only the newest entry may grow: adding to an older one would deliver
  // its data ahead of what arrived before it.
  PausedEntry *entry = nullptr;
  if (state->num_paused > 0) {
    PausedEntry *last = &state->paused[state->num_paused - 1];
    if (last->kinds == kinds && last->body_paused == body_paused) {
      entry = last;
    }
  }
  bool fresh = false;
  if (!entry) {
    if (state->num_paused >= kPausedEntriesMax) {
      return VORNE_OUT_OF_MEMORY;
    }
    entry = &state->paused[state->num_paused++];
    growbuf_init(&entry->buf, kPausedBufferCap);
    entry->kinds = kinds;
    entry->body_paused = body_paused;
    fresh = true;
  }
  VornCode result = growbuf_append(&entry->buf, data, len);
  if (result != VORNE_OK) {
    if (fresh) {
      --state->num_paused;
    }
    return result;
  }
  xfer->req.keepon |= KEEP_RECV_PAUSE;
  return VORNE_OK;
}

namespace {

// Delivers one held entry. Header callbacks take one line per call, so held
// header text, which may have grown by several lines, goes out line by line.
VornCode flush_entry(TransferHandle *xfer, const PausedEntry *entry) {
  const char *data = growbuf_data(&entry->buf);
  size_t len = growbuf_length(&entry->buf);
  bool skip_body = !entry->body_paused;
  bool by_line = (entry->kinds & (WRITE_KIND_HEADER | WRITE_KIND_INFO)) &&
                 !(entry->kinds & WRITE_KIND_BODY);
  if (!by_line) {
    return client_deliver(xfer, entry->kinds, skip_body, data, len);
  }
  while (len) {
    const void *nl = std::memchr(data, '\n', len);
    size_t piece = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) + 1 : len;
    VornCode result = client_deliver(xfer, entry->kinds, skip_body, data, piece);
    if (result != VORNE_OK) {
      return result;
    }
    data += piece;
    len -= piece;
  }
  return VORNE_OK;
}

}  // namespace

VornCode client_write_flush_paused(TransferHandle *xfer) {
  ClientWriterState *state = &xfer->writers;
  if (!state->num_paused) {
    return VORNE_OK;
  }
  // Take the entries out first: delivering may pause again, and what
  // pauses then is held anew in the emptied store.
  PausedEntry held[kPausedEntriesMax];
  unsigned num_held = state->num_paused;
  for (unsigned i = 0; i < num_held; ++i) {
    held[i] = state->paused[i];
    growbuf_init(&state->paused[i].buf, kPausedBufferCap);
  }
  state->num_paused = 0;

  VornCode result = VORNE_OK;
  for (unsigned i = 0; i < num_held; ++i) {
    if (result == VORNE_OK) {
      result = flush_entry(xfer, &held[i]);
    }
    growbuf_free(&held[i].buf);
  }
  return result;
}
