// mime_post.cpp: the MIME bodies a transfer holds: the part around the
// VORNOPT_MIMEPOST tree and the one made from a VORNOPT_FORMPOST_LIST list;
// their life with the handle (set, duplicate, reset, close) and before each
// request (rewind, resume after a pause); and the reader stage that sends a
// part as an upload.
#include "engine/creader.h"
#include "engine/multi.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "util/memory.h"
#include "web/formdata.h"
#include "web/mime.h"
#include "web/webstate.h"

namespace {

void part_free(MimePart *&part) {
  if (part) {
    mime_part_release(part);
    mem_free(part);
    part = nullptr;
  }
}

MimePart *part_new() {
  auto *part = static_cast<MimePart *>(mem_malloc(sizeof(MimePart)));
  if (part) {
    mime_part_reset(part);
  }
  return part;
}

// The part the current request sends, or NULL.
MimePart *request_part(TransferHandle *xfer) {
  switch (xfer->req.method) {
    case REQUEST_POST_FORM:
      return xfer->form_mime;
    case REQUEST_POST_MIME:
      return xfer->mime_post;
    default:
      return nullptr;
  }
}

}  // namespace

VornCode mime_post_attach(TransferHandle *xfer, Mime *tree) {
  if (!xfer->mime_post) {
    if (!tree) {
      return VORNE_OK;
    }
    xfer->mime_post = part_new();
    if (!xfer->mime_post) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  VornCode rc = mime_part_attach_subparts(xfer->mime_post, tree, false);
  if (rc == VORNE_OK) {
    xfer->set.mimepost = tree;
  }
  return rc;
}

void mime_form_part_release(TransferHandle *xfer) { part_free(xfer->form_mime); }

void mime_post_free(TransferHandle *xfer) {
  part_free(xfer->form_mime);
  part_free(xfer->mime_post);
}

VornCode mime_post_duplicate(TransferHandle *dst, const TransferHandle *src) {
  // The copy owns a tree of its own; the form list is converted again.
  dst->mime_post = nullptr;
  dst->form_mime = nullptr;
  if (!src->mime_post) {
    return VORNE_OK;
  }
  dst->mime_post = part_new();
  if (!dst->mime_post) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = mime_part_copy(dst, dst->mime_post, src->mime_post);
  if (rc != VORNE_OK) {
    part_free(dst->mime_post);
  }
  return rc;
}

VornCode mime_post_rewind(TransferHandle *xfer) {
  MimePart *part = request_part(xfer);
  if (!part || mime_part_rewind(part) == VORNE_OK) {
    return VORNE_OK;
  }
  error_report(xfer, "Cannot rewind mime/post data");
  return VORNE_REWIND_FAILED;
}

void mime_post_resume_paused(TransferHandle *xfer) {
  MimePart *part = request_part(xfer);
  if (part) {
    mime_part_resume_paused(part);
  }
}

VornCode mime_post_request_part(TransferHandle *xfer, uint8_t kind, MimePart **out) {
  *out = nullptr;
  MimePart *&part = kind == REQUEST_POST_FORM ? xfer->form_mime : xfer->mime_post;
  if (part) {
    *out = part;
    return VORNE_OK;
  }
  part = part_new();
  if (!part) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (kind == REQUEST_POST_FORM) {
    VornCode rc = form_list_to_mime(xfer, part, xfer->set.httppost, xfer->set.fread_func_set);
    if (rc != VORNE_OK) {
      part_free(part);
      return rc;
    }
  }
  *out = part;
  return VORNE_OK;
}

namespace {

// "mime" (READER_PHASE_CLIENT): a source over one MIME part.
struct MimeSource {
  ClientReader base;
  MimePart *part;
};

VornCode mime_source_read(TransferHandle *xfer, ClientReader *reader, char *buf, size_t room,
                          ReadPiece *out) {
  MimePart *part = reinterpret_cast<MimeSource *>(reader)->part;
  *out = ReadPiece{buf, 0, false};
  size_t n;
  {
    CallbackMark mark(xfer);  // parts may call the caller's read callbacks
    n = mime_read(buf, 1, room, part);
  }
  if (n == 0) {
    out->eos = true;
    return VORNE_OK;
  }
  if (n > room && n != VORN_READ_ABORT && n != VORN_READ_PAUSE) {
    error_report(xfer, "Cannot read mime/post data");
    return VORNE_READ_ERROR;
  }
  return reader_take_answer(xfer, n, room, out);
}

VornCode mime_source_rewind(TransferHandle *xfer, ClientReader *reader) {
  if (mime_part_rewind(reinterpret_cast<MimeSource *>(reader)->part) != VORNE_OK) {
    error_report(xfer, "Cannot rewind mime/post data");
    return VORNE_REWIND_FAILED;
  }
  return VORNE_OK;
}

const ClientReaderType kMimeReaderType = {
    .name = "mime",
    .flags = 0,
    .init = nullptr,
    .read = mime_source_read,
    .rewind = mime_source_rewind,
    .close = nullptr,
    .instance_size = sizeof(MimeSource),
};

}  // namespace

VornCode mime_reader_add(TransferHandle *xfer, MimePart *part) {
  ClientReader *reader = nullptr;
  VornCode rc = reader_add_new(xfer, &kMimeReaderType, READER_PHASE_CLIENT, &reader);
  if (rc == VORNE_OK) {
    reinterpret_cast<MimeSource *>(reader)->part = part;
  }
  return rc;
}
