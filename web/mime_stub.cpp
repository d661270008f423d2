// mime_stub.cpp: the MIME post until MIME trees exist: the caller's tree is
// only remembered.
#include "engine/transfer.h"
#include "web/webstate.h"

VornCode mime_post_attach(TransferHandle *xfer, Mime *tree) {
  xfer->set.mimepost = tree;
  return VORNE_OK;
}

void mime_form_part_release(TransferHandle *) {}
