// memory.cpp: the allocation hooks.
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

namespace {
char *libc_strdup(const char *text) { return ::strdup(text); }
}  // namespace

AllocHooks g_alloc_hooks = {::malloc, ::free, ::realloc, libc_strdup, ::calloc};

void mem_install_default_hooks() {
  g_alloc_hooks = AllocHooks{::malloc, ::free, ::realloc, libc_strdup, ::calloc};
}

extern "C" void vorn_free(void *ptr) noexcept { mem_free(ptr); }
