// formdata.h: the legacy form list (vorn/mime.h's FormPost) turned into a
// MIME part, as a form post sends it.
#pragma once

#include "vorn/vorn.h"

// Releases dst, then gives it the list as an owned multipart: one part per
// field, a field with several files as a multipart of its own. Callback
// fields read through `read` with their user pointer. A file that cannot be
// read is reported when it is read. On failure dst is released and the code
// returned. An empty list leaves dst empty.
VornCode form_list_to_mime(TransferHandle *xfer, MimePart *dst, const FormPost *list,
                           vorn_read_callback read);
