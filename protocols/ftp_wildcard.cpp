// ftp_wildcard.cpp: wildcard transfers (VORNOPT_WILDCARDMATCH). A URL whose
// last path part is a pattern lists its directory first, with the listing
// parser standing in for the write callback; every regular file whose name
// matches is then fetched by a download of its own on the same handle,
// framed by the chunk-begin and chunk-end callbacks. The engine restarts the
// handle at its set-up state while files remain.
#include <cstring>

#include "engine/multi.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "protocols/ftp.h"
#include "protocols/ftp_listing.h"
#include "util/llist.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"

enum class WildcardStep : uint8_t {
  CLEAR = 0,     // a new record
  INIT,          // the next request lists the directory
  MATCHING,      // the listing is being parsed
  DOWNLOADING,   // the next request fetches the first file of the list
  CLEAN,         // nothing left to fetch
  SKIP,          // the first file is passed over
  ERROR,
  DONE,
};

// What the FTP side keeps while the listing is parsed.
struct FtpWildcardData {
  ListingParser *parser;
  vorn_write_callback saved_write;
  void *saved_data;
};

struct WildcardState {
  char *path;     // the URL path without the pattern (percent-encoded)
  char *pattern;  // the last path part
  LinkedList files;  // ListingEntry through their node
  ListingEntry *current;  // the file being fetched; lives until the next one
  char *request_path;     // the path of the current request
  FtpWildcardData *ftp;
  WildcardStep step;
  bool continuing;  // the engine restarts the handle for the next file
};

namespace {

void free_entry(void *, void *payload) { listing_entry_free(static_cast<ListingEntry *>(payload)); }

void restore_write(TransferHandle *x, FtpWildcardData *d);

void ftp_data_free(TransferHandle *x, WildcardState *w) {
  if (!w->ftp) {
    return;
  }
  restore_write(x, w->ftp);
  listing_parser_free(w->ftp->parser);
  mem_free(w->ftp);
  w->ftp = nullptr;
}

// Forgets everything of an earlier chain and starts a new one.
void wildcard_reset(TransferHandle *x, WildcardState *w) {
  ftp_data_free(x, w);
  list_destroy(&w->files, nullptr);
  listing_entry_free(w->current);
  w->current = nullptr;
  mem_free_clear(w->path);
  mem_free_clear(w->pattern);
  mem_free_clear(w->request_path);
  list_init(&w->files, free_entry);
  w->step = WildcardStep::INIT;
}

size_t listing_parse(char *buffer, size_t size, size_t count, void *user);

void restore_write(TransferHandle *x, FtpWildcardData *d) {
  if (x->set.fwrite_func == listing_parse) {
    x->set.fwrite_func = d->saved_write;
    x->set.out = d->saved_data;
  }
}

// Keeps a parsed entry when its name matches the pattern.
VornCode listing_add_entry(void *data, ListingEntry *e) {
  auto *x = static_cast<TransferHandle *>(data);
  WildcardState *w = x->wildcard;
  vorn_fnmatch_callback match = x->set.fnmatch ? x->set.fnmatch : wildcard_fnmatch_default;
  void *match_data = x->set.fnmatch ? x->set.fnmatch_data : nullptr;
  int answer;
  {
    CallbackMark mark(x);
    answer = match(match_data, w->pattern, e->info.filename);
  }
  // A link whose target holds " -> " again cannot be told apart from a
  // name that does: such a line is not trusted.
  const bool ambiguous = e->info.filetype == VORNFILETYPE_SYMLINK && e->info.target_text &&
                         std::strstr(e->info.target_text, " -> ");
  if (answer == VORN_FNMATCHFUNC_MATCH && !ambiguous) {
    list_insert_after(&w->files, w->files.tail, e, &e->node);
  } else {
    listing_entry_free(e);
  }
  return VORNE_OK;
}

size_t listing_parse(char *buffer, size_t size, size_t count, void *user) {
  auto *x = static_cast<TransferHandle *>(user);
  const size_t len = size * count;
  WildcardState *w = x->wildcard;
  if (w && w->ftp) {
    (void)listing_parser_feed(w->ftp->parser, buffer, len, listing_add_entry, x);
  }
  return len;  // a bad listing is found by the next step, not here
}

// The listing name with every '%' (and every byte a URL path must not hold
// as it is) escaped, so that decoding the request path gives the name back.
char *escape_name(const char *name) {
  size_t n = 0;
  for (const char *p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    n += (c == '%' || c <= 0x20 || c >= 0x7f || c == '?' || c == '#') ? 3 : 1;
  }
  char *out = static_cast<char *>(mem_malloc(n + 1));
  if (!out) {
    return nullptr;
  }
  char *o = out;
  for (const char *p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '%' || c <= 0x20 || c >= 0x7f || c == '?' || c == '#') {
      static const char kHex[] = "0123456789ABCDEF";
      *o++ = '%';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 0xf];
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o = '\0';
  return out;
}

VornCode wildcard_init(TransferHandle *x, WildcardState *w) {
  FtpRequest *req = ftp_request_of(x);
  const char *path = req->path ? req->path : "";
  const char *last = std::strrchr(path, '/');
  const char *pattern = last ? last + 1 : path;
  if (!*pattern) {
    // Nothing to match: a plain listing.
    w->step = WildcardStep::CLEAN;
    return ftp_parse_path(x);
  }
  w->pattern = mem_strdup(pattern);
  w->path = str_duplicate_bounded(path, static_cast<size_t>(pattern - path));
  auto *d = static_cast<FtpWildcardData *>(mem_calloc(1, sizeof(FtpWildcardData)));
  ListingParser *parser = d ? listing_parser_new() : nullptr;
  if (!w->pattern || !w->path || !parser) {
    listing_parser_free(parser);
    mem_free(d);
    mem_free_clear(w->pattern);
    mem_free_clear(w->path);
    w->step = WildcardStep::ERROR;
    return VORNE_OUT_OF_MEMORY;
  }
  d->parser = parser;
  w->ftp = d;
  // The listing comes from the directory itself, one level at a time.
  if (x->set.ftp_filemethod == kFtpMethodNoCwd) {
    x->set.ftp_filemethod = kFtpMethodMultiCwd;
  }
  // The request lists the directory: the path without the pattern.
  mem_free(w->request_path);
  w->request_path = mem_strdup(w->path);
  if (!w->request_path) {
    ftp_data_free(x, w);
    mem_free_clear(w->pattern);
    mem_free_clear(w->path);
    w->step = WildcardStep::ERROR;
    return VORNE_OUT_OF_MEMORY;
  }
  req->path = w->request_path;
  VornCode rc = ftp_parse_path(x);
  if (rc != VORNE_OK) {
    ftp_data_free(x, w);
    mem_free_clear(w->pattern);
    mem_free_clear(w->path);
    w->step = WildcardStep::ERROR;
    return rc;
  }
  d->saved_write = x->set.fwrite_func;
  d->saved_data = x->set.out;
  x->set.fwrite_func = listing_parse;
  x->set.out = x;
  w->step = WildcardStep::MATCHING;
  return VORNE_OK;
}

ListingEntry *first_file(WildcardState *w) {
  return w->files.head ? static_cast<ListingEntry *>(w->files.head->payload) : nullptr;
}

// Takes the first entry off the list; it stays alive as the current one
// (the chunk callbacks may keep pointing at its FileInfo).
void take_first(WildcardState *w) {
  ListingEntry *e = first_file(w);
  if (!e) {
    return;
  }
  w->files.destructor = nullptr;
  list_remove(&w->files, &e->node, nullptr);
  w->files.destructor = free_entry;
  listing_entry_free(w->current);
  w->current = e;
}

VornCode wildcard_download(TransferHandle *x, WildcardState *w, bool *again) {
  *again = false;
  ListingEntry *e = first_file(w);
  char *name = escape_name(e->info.filename);
  char *path = name ? vorn_aprintf("%s%s", w->path, name) : nullptr;
  mem_free(name);
  if (!path) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(w->request_path);
  w->request_path = path;
  ftp_request_of(x)->path = path;
  if (x->set.chunk_bgn) {
    long answer;
    {
      CallbackMark mark(x);
      answer = x->set.chunk_bgn(&e->info, x->set.wildcard_data,
                                static_cast<int>(list_count(&w->files)));
    }
    if (answer == VORN_CHUNK_BGN_FUNC_FAIL) {
      return VORNE_CHUNK_FAILED;
    }
    if (answer == VORN_CHUNK_BGN_FUNC_SKIP) {
      w->step = WildcardStep::SKIP;
      *again = true;
      return VORNE_OK;
    }
  }
  if (e->info.filetype != VORNFILETYPE_FILE) {
    w->step = WildcardStep::SKIP;
    *again = true;
    return VORNE_OK;
  }
  FtpConnState *f = ftp_state_of(x->conn);
  if (e->info.flags & VORNFINFOFLAG_KNOWN_SIZE) {
    f->known_filesize = e->info.size;
  }
  VornCode rc = ftp_parse_path(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  take_first(w);
  if (!w->files.count) {
    w->step = WildcardStep::CLEAN;
  }
  return VORNE_OK;
}

}  // namespace

namespace {

VornCode wildcard_machine(TransferHandle *x, WildcardState *w, bool *skip_request) {
  for (;;) {
    switch (w->step) {
      case WildcardStep::INIT:
        return wildcard_init(x, w);
      case WildcardStep::MATCHING:
        if (w->ftp) {
          restore_write(x, w->ftp);
        }
        w->step = WildcardStep::DOWNLOADING;
        if (w->ftp && listing_parser_error(w->ftp->parser) != VORNE_OK) {
          w->step = WildcardStep::CLEAN;
          continue;
        }
        if (!w->files.count) {
          w->step = WildcardStep::CLEAN;
          error_report(x, "No file in the listing matches \"%s\"", w->pattern);
          return VORNE_REMOTE_FILE_NOT_FOUND;
        }
        continue;
      case WildcardStep::DOWNLOADING: {
        bool again = false;
        VornCode rc = wildcard_download(x, w, &again);
        if (rc != VORNE_OK || !again) {
          return rc;
        }
        continue;
      }
      case WildcardStep::SKIP:
        if (x->set.chunk_end) {
          CallbackMark mark(x);
          x->set.chunk_end(x->set.wildcard_data);
        }
        take_first(w);
        w->step = w->files.count ? WildcardStep::DOWNLOADING : WildcardStep::CLEAN;
        continue;
      case WildcardStep::CLEAN: {
        VornCode rc = w->ftp ? listing_parser_error(w->ftp->parser) : VORNE_OK;
        w->step = rc != VORNE_OK ? WildcardStep::ERROR : WildcardStep::DONE;
        *skip_request = rc == VORNE_OK;
        ftp_data_free(x, w);
        return rc;
      }
      case WildcardStep::DONE:
      case WildcardStep::ERROR:
      case WildcardStep::CLEAR:
      default:
        ftp_data_free(x, w);
        *skip_request = true;
        return VORNE_OK;
    }
  }
}

}  // namespace

VornCode ftp_wildcard_run(TransferHandle *x, bool *skip_request) {
  *skip_request = false;
  WildcardState *w = x->wildcard;
  VornCode rc = wildcard_machine(x, w, skip_request);
  if (rc != VORNE_OK) {
    // The chain ends here; a later perform starts a new one.
    ftp_data_free(x, w);
    w->step = WildcardStep::ERROR;
  }
  return rc;
}

void ftp_wildcard_file_done(TransferHandle *x) {
  WildcardState *w = x->wildcard;
  FtpConnState *f = ftp_state_of(x->conn);
  if (!w || !x->set.wildcard_enabled) {
    return;
  }
  if (f && f->file && x->set.chunk_end) {
    CallbackMark mark(x);
    x->set.chunk_end(x->set.wildcard_data);
  }
  if (f) {
    f->known_filesize = -1;
  }
}

// ---- The engine's calls ----

VornCode wildcard_transfer_start(TransferHandle *x) {
  if (!x->set.wildcard_enabled) {
    return VORNE_OK;
  }
  if (!x->wildcard) {
    x->wildcard = static_cast<WildcardState *>(mem_calloc(1, sizeof(WildcardState)));
    if (!x->wildcard) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  WildcardState *w = x->wildcard;
  // The engine's restart for the next file goes on with the chain; any
  // other start (a new perform, even after a chain that failed) begins anew.
  if (!w->continuing) {
    wildcard_reset(x, w);
  }
  w->continuing = false;
  return VORNE_OK;
}

void wildcard_state_free(TransferHandle *x) {
  WildcardState *w = x->wildcard;
  if (!w) {
    return;
  }
  wildcard_reset(x, w);
  mem_free(w);
  x->wildcard = nullptr;
}

bool wildcard_more_files(TransferHandle *x) {
  WildcardState *w = x->wildcard;
  const bool more = w && w->step != WildcardStep::DONE && w->step != WildcardStep::ERROR &&
                    w->step != WildcardStep::CLEAR;
  if (more) {
    w->continuing = true;
  }
  return more;
}

bool wildcard_skip_or_done(TransferHandle *x) {
  const WildcardState *w = x->wildcard;
  return w && (w->step == WildcardStep::SKIP || w->step == WildcardStep::DONE);
}

void wildcard_set_done(TransferHandle *x) {
  if (x->wildcard) {
    x->wildcard->step = WildcardStep::DONE;
  }
}
