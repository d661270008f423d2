// global.cpp: library-wide initialisation with its use counter and the
// allocation hooks.
#include "engine/global.h"

#include "util/memory.h"
#include "engine/trace.h"
#include "tls/tls.h"

namespace {
// The number of initialisations not yet matched by a clean-up. The subsystems start when it leaves
// 0 and stop when it returns to 0, so each successful init needs its own vorn_global_cleanup.
int g_use_count = 0;
long g_init_flags = 0;
}  // namespace

VornCode global_init_core(long flags, bool install) {
  // Just the call that finds 0 goes on; a later one is counted and its flags are ignored.
  if (g_use_count++ > 0) {
    return VORNE_OK;
  }
  if (install) {
    mem_install_default_hooks();
  }
  if (trace_global_init() != 0 || !tls_global_init()) {
    // Takes back the count, so that the next call tries the whole start again.
    g_use_count--;
    return VORNE_FAILED_INIT;
  }
  g_init_flags = flags;
  return VORNE_OK;
}

int global_use_count() { return g_use_count; }

long global_init_flags() { return g_init_flags; }

extern "C" VornCode vorn_global_init(long flags) noexcept { return global_init_core(flags, true); }

extern "C" VornCode vorn_global_init_mem(long flags, vorn_malloc_callback m, vorn_free_callback f,
                                         vorn_realloc_callback r, vorn_strdup_callback s,
                                         vorn_calloc_callback c) noexcept {
  if (!m || !f || !r || !s || !c) {
    return VORNE_FAILED_INIT;
  }
  if (g_use_count > 0) {
    g_use_count++;
    return VORNE_OK;
  }
  // Set before the subsystems start, and with install false so that the defaults do not replace
  // them. The branch above keeps the hooks fixed while the library is in use, since memory must be
  // freed by the partner of its allocator.
  g_alloc_hooks = AllocHooks{m, f, r, s, c};
  return global_init_core(flags, false);
}

extern "C" void vorn_global_cleanup(void) noexcept {
  if (g_use_count == 0) {
    return;
  }
  if (--g_use_count == 0) {
    tls_global_cleanup();
    g_init_flags = 0;
  }
}

extern "C" VornCode vorn_global_trace(const char *) noexcept { return VORNE_OK; }

extern "C" VornSslSet vorn_global_sslset(int id, const char *name,
                                         const VornSslBackend ***available) noexcept {
  return tls_global_set_backend(id, name, available) == 0 ? VORNSSLSET_OK
                                                          : VORNSSLSET_UNKNOWN_BACKEND;
}
