// global.cpp: library-wide initialisation with its use counter.
#include "engine/global.h"

#include "engine/memory.h"

namespace {
int g_use_count = 0;
long g_init_flags = 0;
}  // namespace

VornCode global_init_core(long flags, bool install) {
  if (g_use_count++ > 0) {
    return VORNE_OK;
  }
  if (install) {
    mem_install_default_hooks();
  }
  g_init_flags = flags;
  return VORNE_OK;
}

int global_use_count() { return g_use_count; }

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
  g_alloc_hooks = AllocHooks{m, f, r, s, c};
  return global_init_core(flags, false);
}

extern "C" void vorn_global_cleanup(void) noexcept {
  if (g_use_count == 0) {
    return;
  }
  if (--g_use_count == 0) {
    g_init_flags = 0;
  }
}
