// creader.cpp: the upload reader stack, its default stages (the read
// callback and the line-end conversion) and the rewind of the source.
#include "engine/creader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "util/memory.h"
#include "web/webstate.h"

namespace {

// "client": the read callback in use (req.fread_func), read inside the
// in-callback mark.
struct ClientSource {
  ClientReader base;
  bool eos;  // the callback reported its end: it is not called again
};

ClientSource *client_source_of(ClientReader *reader) {
  return reinterpret_cast<ClientSource *>(reader);
}

// The library's own fread over the caller's FILE.
bool reads_through_fread(const TransferHandle *x) {
  return !x->set.is_fread_set && x->req.fread_func == x->set.fread_func_set && x->req.fread_in;
}

VornCode client_read(TransferHandle *x, ClientReader *reader, char *buf, size_t room,
                     ReadPiece *out) {
  ClientSource *src = client_source_of(reader);
  RequestState &req = x->req;
  *out = ReadPiece{buf, 0, src->eos};
  if (src->eos || !room) {
    return VORNE_OK;
  }
  size_t nread;
  {
    CallbackMark mark(x);
    nread = req.fread_func(buf, 1, room, req.fread_in);
  }
  if (nread == 0) {
    if (reads_through_fread(x) && std::ferror(static_cast<FILE *>(req.fread_in))) {
      // A failed read of the default source is no end of the data.
      error_report(x, "Failed reading the upload source");
      return VORNE_READ_ERROR;
    }
    src->eos = true;
    out->eos = true;
    return VORNE_OK;
  }
  return reader_take_answer(x, nread, room, out);
}

// Starts the upload source over before a request is sent again: through the
// seek callback, the ioctl callback, or the library's own FILE.
VornCode client_rewind(TransferHandle *x, ClientReader *reader) {
  client_source_of(reader)->eos = false;
  const OptionBlock &set = x->set;
  if (set.postfields || x->req.method == REQUEST_GET || x->req.method == REQUEST_HEAD) {
    return VORNE_OK;
  }
  if (x->req.method == REQUEST_POST_FORM || x->req.method == REQUEST_POST_MIME) {
    return mime_post_rewind(x);
  }
  if (set.seek_func) {
    int err;
    {
      CallbackMark mark(x);
      err = set.seek_func(set.seek_client, 0, SEEK_SET);
    }
    if (err) {
      error_report(x, "seek callback returned error %d", err);
      return VORNE_REWIND_FAILED;
    }
    return VORNE_OK;
  }
  if (set.ioctl_func) {
    int err;
    {
      CallbackMark mark(x);
      err = set.ioctl_func(x, VORNIOCMD_RESTARTREAD, set.ioctl_client);
    }
    if (err) {
      error_report(x, "ioctl callback returned error %d", err);
      return VORNE_REWIND_FAILED;
    }
    return VORNE_OK;
  }
  if (!set.is_fread_set && x->req.fread_in) {
    if (std::fseek(static_cast<FILE *>(x->req.fread_in), 0, SEEK_SET) == 0) {
      return VORNE_OK;
    }
  }
  error_report(x, "necessary data rewind wasn't possible");
  return VORNE_REWIND_FAILED;
}

// "crlf": reads half the room, so that turning every LF into CR LF fits in
// place. Passes everything through while no option asks for it.
VornCode crlf_read(TransferHandle *x, ClientReader *reader, char *buf, size_t room,
                   ReadPiece *out) {
  if (!upload_converts_line_ends(x)) {
    return reader_read_next(x, reader, buf, room, out);
  }
  VornCode rc = reader_read_next(x, reader, buf, room / 2, out);
  if (rc != VORNE_OK || !out->len) {
    return rc;
  }
  out->len = upload_convert_line_ends(x, out->data, out->len);
  return VORNE_OK;
}

// Builds the one default stage, the read callback.
VornCode readers_build_default(TransferHandle *x) {
  return reader_create(&x->readers.head, x, &kClientReaderType, READER_PHASE_CLIENT);
}

constexpr size_t kStorageAlign = 16;

}  // namespace

const ClientReaderType kClientReaderType = {
    .name = "client",
    .flags = 0,
    .init = nullptr,
    .read = client_read,
    .rewind = client_rewind,
    .close = nullptr,
    .instance_size = sizeof(ClientSource),
};

const ClientReaderType kCrlfReaderType = {
    .name = "crlf",
    .flags = 0,
    .init = nullptr,
    .read = crlf_read,
    .rewind = nullptr,
    .close = nullptr,
    .instance_size = sizeof(ClientReader),
};

VornCode reader_take_answer(TransferHandle *x, size_t answer, size_t room, ReadPiece *out) {
  if (answer == VORN_READ_ABORT) {
    error_report(x, "operation aborted by callback");
    return VORNE_ABORTED_BY_CALLBACK;
  }
  if (answer == VORN_READ_PAUSE) {
    if (x->conn && x->conn->handler && (x->conn->handler->flags & PROTO_FLAG_NO_NETWORK)) {
      error_report(x, "Read callback asked for PAUSE when not supported");
      return VORNE_READ_ERROR;
    }
    x->req.keepon |= KEEP_SEND_PAUSE;
    return VORNE_OK;
  }
  if (answer > room) {
    error_report(x, "read function returned funny value");
    return VORNE_READ_ERROR;
  }
  out->len = answer;
  return VORNE_OK;
}

VornCode readers_read(TransferHandle *x, char *buf, size_t room, ReadPiece *out) {
  *out = ReadPiece{buf, 0, false};
  if (!x->readers.head) {
    VornCode rc = readers_build_default(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  ClientReader *head = x->readers.head;
  return head->type->read(x, head, buf, room, out);
}

VornCode readers_rewind(TransferHandle *x) {
  if (!x->readers.head) {
    VornCode rc = readers_build_default(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  ClientReader *head = x->readers.head;
  return head->type->rewind ? head->type->rewind(x, head) : reader_rewind_next(x, head);
}

VornCode readers_add_line_ends(TransferHandle *x) {
  if (x->readers.line_ends) {
    return VORNE_OK;
  }
  ClientReader *reader = nullptr;
  VornCode rc = reader_add_new(x, &kCrlfReaderType, READER_PHASE_CONTENT_ENCODE, &reader);
  x->readers.line_ends = rc == VORNE_OK;
  return rc;
}

VornCode reader_create(ClientReader **out, TransferHandle *x, const ClientReaderType *type,
                       uint32_t phase) {
  *out = nullptr;
  size_t size = std::max(type->instance_size, sizeof(ClientReader));
  size = (size + kStorageAlign - 1) / kStorageAlign * kStorageAlign;
  ClientReaderState &state = x->readers;
  ClientReader *reader;
  bool in_place = size <= kReaderStorageBytes - state.storage_used;
  if (in_place) {
    void *at = state.storage + state.storage_used;
    std::memset(at, 0, size);
    state.storage_used += size;
    reader = static_cast<ClientReader *>(at);
  } else {
    reader = static_cast<ClientReader *>(mem_calloc(1, size));
    if (!reader) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  reader->type = type;
  reader->phase = phase;
  reader->in_place = in_place;
  if (type->init) {
    VornCode rc = type->init(x, reader);
    if (rc != VORNE_OK) {
      if (!in_place) {
        mem_free(reader);
      }
      return rc;
    }
  }
  *out = reader;
  return VORNE_OK;
}

VornCode reader_add(TransferHandle *x, ClientReader *reader) {
  if (!x->readers.head) {
    VornCode rc = readers_build_default(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  ClientReader **pp = &x->readers.head;
  while (*pp && (*pp)->phase < reader->phase) {
    pp = &(*pp)->next;
  }
  reader->next = *pp;
  *pp = reader;
  return VORNE_OK;
}

VornCode reader_add_new(TransferHandle *x, const ClientReaderType *type, uint32_t phase,
                        ClientReader **out) {
  VornCode rc = reader_create(out, x, type, phase);
  if (rc == VORNE_OK) {
    rc = reader_add(x, *out);
    if (rc != VORNE_OK) {
      reader_free(x, *out);
      *out = nullptr;
    }
  }
  return rc;
}

VornCode reader_read_next(TransferHandle *x, ClientReader *reader, char *buf, size_t room,
                          ReadPiece *out) {
  ClientReader *next = reader->next;
  if (!next) {
    *out = ReadPiece{buf, 0, true};
    return VORNE_OK;
  }
  return next->type->read(x, next, buf, room, out);
}

VornCode reader_rewind_next(TransferHandle *x, ClientReader *reader) {
  for (ClientReader *next = reader->next; next; next = next->next) {
    if (next->type->rewind) {
      return next->type->rewind(x, next);
    }
  }
  return VORNE_OK;
}

void reader_free(TransferHandle *x, ClientReader *reader) {
  if (!reader) {
    return;
  }
  if (reader->type->close) {
    reader->type->close(x, reader);
  }
  // In-place storage comes back when the whole stack is released.
  if (!reader->in_place) {
    mem_free(reader);
  }
}

bool readers_have_flag(const TransferHandle *x, uint32_t flag) {
  for (const ClientReader *r = x->readers.head; r; r = r->next) {
    if (r->type->flags & flag) {
      return true;
    }
  }
  return false;
}

void client_readers_free(TransferHandle *x) {
  ClientReader *reader = x->readers.head;
  x->readers.head = nullptr;
  while (reader) {
    ClientReader *next = reader->next;
    reader_free(x, reader);
    reader = next;
  }
  x->readers.storage_used = 0;
  x->readers.line_ends = false;
}

bool upload_converts_line_ends(const TransferHandle *x) {
  return x->readers.line_ends && (x->set.crlf || x->req.ascii);
}

size_t upload_convert_line_ends(TransferHandle *x, char *data, size_t len) {
  size_t lf = static_cast<size_t>(std::count(data, data + len, '\n'));
  if (!lf) {
    return len;
  }
  size_t out = len + lf;
  for (size_t in = len; in > 0;) {
    char c = data[--in];
    data[--out] = c;
    if (c == '\n') {
      data[--out] = '\r';
    }
  }
  RequestState &req = x->req;
  if (req.ascii && !x->set.crlf && req.infilesize != -1) {
    req.infilesize += static_cast<int64_t>(lf);
  }
  return len + lf;
}
