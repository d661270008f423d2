// share.cpp: the share handle and the lock helpers.
#include "engine/share.h"

#include "net/resolve.h"

#include <cstdarg>

#include "net/conncache.h"
#include "util/memory.h"
#include "engine/transfer.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

// Builds, configures and frees a share handle, and brackets access to its data with the
// application's lock callbacks. Init makes a zeroed handle with a live DNS hash; setopt then
// creates or drops the other stores one kind at a time and keeps the specifier bits in step. The
// lock helpers consult those bits, so a callback runs only for a kind currently shared. Setopt and
// cleanup both refuse while dirty is nonzero, so stores are not swapped or freed under a transfer
// counted there.
bool share_is_good(const ShareHandle *share) {
  return share && share->magic == SHARE_HANDLE_MAGIC;
}

// Adding a kind twice is harmless: an existing store is kept and the bit is simply set again.
// Every failure returns before the bit is set, so a kind is never marked shared without its store.
VornSHcode share_add_kind(ShareHandle *share, int kind) {
  switch (kind) {
    case VORN_LOCK_DATA_COOKIE:
      if (!share->cookies) {
        share->cookies = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
        if (!share->cookies) {
          return VORNSHE_OUT_OF_MEMORY;
        }
      }
      break;
    case VORN_LOCK_DATA_TLS_SESSION:
      if (!share->tls_sessions) {
        share->tls_sessions = tls_session_table_create(kShareTlsSessions);
        if (!share->tls_sessions) {
          return VORNSHE_OUT_OF_MEMORY;
        }
        // The count is kept beside the table because freeing needs it: 8 entries created, 8 passed
        // to tls_session_table_free later.
        share->num_tls_sessions = kShareTlsSessions;
      }
      break;
    case VORN_LOCK_DATA_CONNECT:
      if (!share->conn_cache) {
        auto *cache = static_cast<ConnCache *>(mem_calloc(1, sizeof(ConnCache)));
        if (!cache || conncache_init(cache, kShareConnSlots) != 0) {
          mem_free(cache);
          return VORNSHE_OUT_OF_MEMORY;
        }
        share->conn_cache = cache;
      }
      break;
    case VORN_LOCK_DATA_PSL:
      return VORNSHE_NOT_BUILT_IN;
    case VORN_LOCK_DATA_HSTS:
      if (!share->hsts) {
        share->hsts = hsts_store_create();
        if (!share->hsts) {
          return VORNSHE_OUT_OF_MEMORY;
        }
      }
      break;
    case VORN_LOCK_DATA_DNS:
      break;  // the DNS hash exists from the start
    default:
      return VORNSHE_BAD_OPTION;
  }
  // The switch has already turned away unknown kinds, so the shift count is one of the listed
  // values.
  share->specifier |= 1u << kind;
  return VORNSHE_OK;
}

VornSHcode share_remove_kind(ShareHandle *share, int kind) {
  switch (kind) {
    case VORN_LOCK_DATA_COOKIE:
      cookie_jar_destroy(share->cookies);
      share->cookies = nullptr;
      break;
    case VORN_LOCK_DATA_TLS_SESSION:
      tls_session_table_free(share->tls_sessions, share->num_tls_sessions);
      share->tls_sessions = nullptr;
      share->num_tls_sessions = 0;
      break;
    case VORN_LOCK_DATA_HSTS:
      hsts_store_destroy(&share->hsts);
      break;
    case VORN_LOCK_DATA_DNS:
    // Both stores outlive the unsharing and only their bit is cleared. Sharing connections again
    // finds conn_cache set and reuses it; cleanup frees it either way.
    case VORN_LOCK_DATA_CONNECT:
      break;
    default:
      return VORNSHE_BAD_OPTION;
  }
  share->specifier &= ~(1u << kind);
  return VORNSHE_OK;
}

}  // namespace

void share_lock(ShareHandle *share, TransferHandle *xfer, VornLockData kind) {
  if (share && share->lockfunc && share_has(share, kind)) {
    share->lockfunc(xfer, kind, VORN_LOCK_ACCESS_SINGLE, share->clientdata);
  }
}

void share_unlock(ShareHandle *share, TransferHandle *xfer, VornLockData kind) {
  if (share && share->unlockfunc && share_has(share, kind)) {
    share->unlockfunc(xfer, kind, share->clientdata);
  }
}

// Unlike share_lock, this passes on the access mode the caller asks for. A missing callback or an
// unshared kind still gives VORNSHE_OK, so success does not prove that a lock is held.
VornSHcode share_lock_kind(TransferHandle *xfer, VornLockData kind, VornLockAccess access) {
  ShareHandle *share = xfer ? xfer->share : nullptr;
  if (!share) {
    return VORNSHE_INVALID;
  }
  if (share->lockfunc && share_has(share, kind)) {
    share->lockfunc(xfer, kind, access, share->clientdata);
  }
  return VORNSHE_OK;
}

VornSHcode share_unlock_kind(TransferHandle *xfer, VornLockData kind) {
  ShareHandle *share = xfer ? xfer->share : nullptr;
  if (!share) {
    return VORNSHE_INVALID;
  }
  if (share->unlockfunc && share_has(share, kind)) {
    share->unlockfunc(xfer, kind, share->clientdata);
  }
  return VORNSHE_OK;
}

extern "C" ShareHandle *vorn_share_init(void) noexcept {
  // Zeroed memory matters here: null store pointers mean not created yet, null callbacks mean no
  // locking, and dirty starts at 0.
  auto *share = static_cast<ShareHandle *>(mem_calloc(1, sizeof(ShareHandle)));
  if (!share) {
    return nullptr;
  }
  share->magic = SHARE_HANDLE_MAGIC;
  // Neither adding nor removing accepts this kind, so the bit stays set for the handle's life and
  // cleanup's own locking reaches the callbacks.
  share->specifier = 1u << VORN_LOCK_DATA_SHARE;
  dns_cache_init(&share->hostcache, kShareDnsSlots);
  return share;
}

extern "C" VornSHcode vorn_share_setopt(ShareHandle *share, int option, ...) noexcept {
  if (!share_is_good(share)) {
    return VORNSHE_INVALID;
  }
  if (share->dirty) {
    return VORNSHE_IN_USE;
  }
  // Each case reads exactly one argument in its own type, so the caller must pass the type that
  // belongs to the option.
  va_list args;
  va_start(args, option);
  VornSHcode r = VORNSHE_OK;
  switch (option) {
    case VORNSHOPT_SHARE:
      r = share_add_kind(share, va_arg(args, int));
      break;
    case VORNSHOPT_UNSHARE:
      r = share_remove_kind(share, va_arg(args, int));
      break;
    case VORNSHOPT_LOCK_CALLBACK:
      share->lockfunc = va_arg(args, vorn_lock_function);
      break;
    case VORNSHOPT_UNLOCK_CALLBACK:
      share->unlockfunc = va_arg(args, vorn_unlock_function);
      break;
    case VORNSHOPT_USER_DATA:
      share->clientdata = va_arg(args, void *);
      break;
    default:
      r = VORNSHE_BAD_OPTION;
      break;
  }
  va_end(args);
  return r;
}

extern "C" VornSHcode vorn_share_cleanup(ShareHandle *share) noexcept {
  if (!share_is_good(share)) {
    return VORNSHE_INVALID;
  }
  share_lock(share, nullptr, VORN_LOCK_DATA_SHARE);
  if (share->dirty) {
    share_unlock(share, nullptr, VORN_LOCK_DATA_SHARE);
    return VORNSHE_IN_USE;
  }
  // Tests the pointer, not the specifier bit, so a cache left behind by unsharing is released too.
  if (share->conn_cache) {
    conncache_close_all(share->conn_cache);
    conncache_destroy(share->conn_cache);
    mem_free(share->conn_cache);
    share->conn_cache = nullptr;
  }
  dns_cache_destroy(&share->hostcache);
  cookie_jar_destroy(share->cookies);
  share->cookies = nullptr;
  hsts_store_destroy(&share->hsts);
  tls_session_table_free(share->tls_sessions, share->num_tls_sessions);
  share->tls_sessions = nullptr;
  // Must come before the handle is freed, since unlocking still reads the callback, clientdata and
  // specifier from it.
  share_unlock(share, nullptr, VORN_LOCK_DATA_SHARE);
  share->magic = 0;
  mem_free(share);
  return VORNSHE_OK;
}
