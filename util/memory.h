// memory.h: the five allocation hooks through which every library allocation
// passes, and typed helpers on top of them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "vorn/vorn.h"

struct AllocHooks {
  vorn_malloc_callback malloc_fn;
  vorn_free_callback free_fn;
  vorn_realloc_callback realloc_fn;
  vorn_strdup_callback strdup_fn;
  vorn_calloc_callback calloc_fn;
};

// Before any initialisation the hooks hold the C library's functions.
extern AllocHooks g_alloc_hooks;

inline void *mem_malloc(size_t size) { return g_alloc_hooks.malloc_fn(size); }
inline void *mem_calloc(size_t count, size_t size) { return g_alloc_hooks.calloc_fn(count, size); }
inline void *mem_realloc(void *ptr, size_t size) { return g_alloc_hooks.realloc_fn(ptr, size); }
inline char *mem_strdup(const char *text) { return g_alloc_hooks.strdup_fn(text); }
inline void mem_free(void *ptr) {
  if (ptr) {
    g_alloc_hooks.free_fn(ptr);
  }
}

// Installs the C library's functions as hooks (the install step of global init).
void mem_install_default_hooks();

template <typename T, typename... Args>
T *vorn_new(Args &&...args) {
  void *p = mem_calloc(1, sizeof(T));
  return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void vorn_delete(T *p) {
  if (p) {
    p->~T();
    mem_free(p);
  }
}

struct HookDelete {
  template <typename T>
  void operator()(T *p) const { vorn_delete(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, HookDelete>;

// Frees a plain block and clears the caller's pointer.
template <typename T>
void mem_free_clear(T *&p) {
  mem_free(const_cast<void *>(static_cast<const void *>(p)));
  p = nullptr;
}
