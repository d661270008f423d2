// webstate_stub.cpp: the cookie jar, HSTS store and alt-svc store until
// their own files exist. Each store is an empty record that can be
// created, shared and freed; loading, saving and lookups have nothing to do.
#include "util/memory.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "web/webstate.h"

// Gives the engine cookie, HSTS and alt-svc stores that can be created, configured and freed but
// hold no entries. Each is a zeroed heap record; loads and saves answer VORNE_OK without touching
// a file, and adding or exporting cookies yields NULL. What remains real is ownership: a
// transfer's jar may also belong to its share, which decides whether a flush frees it.
struct CookieJar {
  bool new_session;
};

struct HstsStore {
  int unused;
};

struct AltSvcStore {
  long control;
};

// ---- Cookies ----

CookieJar *cookie_jar_create_or_load(TransferHandle *, const char *, CookieJar *jar,
                                     bool new_session) {
  // A jar passed in is kept and only its session mode changes, so NULL can come back only when a
  // new one was needed.
  if (!jar) {
    jar = static_cast<CookieJar *>(mem_calloc(1, sizeof(CookieJar)));
    if (!jar) {
      return nullptr;
    }
  }
  jar->new_session = new_session;
  return jar;
}

void cookie_jar_load_queued_files(TransferHandle *) {}

Cookie *cookie_parse_and_add(TransferHandle *, CookieJar *, bool, bool, const char *, const char *,
                             const char *, bool) {
  return nullptr;
}

void cookie_jar_remove_all(CookieJar *) {}
void cookie_jar_remove_session(CookieJar *) {}
// Takes the pointer by value, so the caller has to clear its own copy, as cookie_jar_flush does.
void cookie_jar_destroy(CookieJar *jar) { mem_free(jar); }

void cookie_jar_flush(TransferHandle *xfer, bool free_jar) {
  if (!free_jar || !xfer->cookies) {
    return;
  }
  // Having a share is not enough: the jar is spared only when the share holds this very one.
  if (!(xfer->share && xfer->share->cookies == xfer->cookies)) {
    cookie_jar_destroy(xfer->cookies);
  }
  // Cleared in both cases, so a second flush returns at the first test.
  xfer->cookies = nullptr;
}

StringList *cookie_jar_export_lines(TransferHandle *) { return nullptr; }

// ---- HSTS ----

HstsStore *hsts_store_create() {
  return static_cast<HstsStore *>(mem_calloc(1, sizeof(HstsStore)));
}

void hsts_store_destroy(HstsStore **store) { mem_free_clear(*store); }
VornCode hsts_store_load_file(TransferHandle *, HstsStore *, const char *) { return VORNE_OK; }
void hsts_store_load_queued_files(TransferHandle *) {}
VornCode hsts_store_load_callback(TransferHandle *, HstsStore *) { return VORNE_OK; }
VornCode hsts_store_save(TransferHandle *, HstsStore *, const char *) { return VORNE_OK; }

// ---- Alt-svc ----

AltSvcStore *altsvc_store_create() {
  auto *store = static_cast<AltSvcStore *>(mem_calloc(1, sizeof(AltSvcStore)));
  if (store) {
    // Nonzero from the start, matching altsvc_store_set_control, which refuses 0.
    store->control = 8;
  }
  return store;
}

VornCode altsvc_store_set_control(AltSvcStore *store, long bits) {
  // Refused before the assignment, so the earlier control value survives.
  if (!bits) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  store->control = bits;
  return VORNE_OK;
}

VornCode altsvc_store_load_file(AltSvcStore *, const char *) { return VORNE_OK; }
VornCode altsvc_store_save(TransferHandle *, AltSvcStore *, const char *) { return VORNE_OK; }
void altsvc_store_destroy(AltSvcStore **store) { mem_free_clear(*store); }

