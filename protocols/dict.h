// dict.h: the request of a dict:// URL. The handler record is kDictHandler
// (engine/handlers.h); these are its parts that tests reach directly.
#pragma once

#include "vorn/vorn.h"

// The word with a backslash before every byte that the server would take as
// a separator, quote or escape: control bytes and space (0x00-0x20), DEL,
// bytes from 0x80 up, ', " and \. A new text (mem_free), or NULL when it
// would pass 10000 bytes or memory runs out.
char *dict_word_escape(const char *word);

// The whole request for a decoded URL path: "/m:word:db:strategy" (also
// "/match:", "/find:") asks MATCH, "/d:word:db" (also "/define:",
// "/lookup:") asks DEFINE, anything else is sent as a command of its own
// with every ':' turned into a space. Each form is framed by the CLIENT line
// and QUIT. *out is a new text (mem_free); VORNE_OUT_OF_MEMORY leaves it NULL.
VornCode dict_build_request(const char *path, char **out);
