// alloc_fail.cpp: counting allocation hooks and the failure sweep.
#include "alloc_fail.h"

#include <cstdlib>
#include <cstring>

namespace alloc_test {
namespace {

// Lets a test count the library's allocations and make a chosen one fail. arm() picks the number,
// the hooks ask should_fail() before they allocate, and sweep() moves the fault one allocation
// further on each run. The counters are plain globals, so they suit one thread at a time.
long g_live = 0;
long g_count = 0;
long g_fail_at = 0;
bool g_hit = false;

bool should_fail() {
  ++g_count;
  if (g_fail_at > 0 && g_count == g_fail_at) {
    g_hit = true;
    return true;
  }
  return false;
}

void *t_malloc(size_t size) {
  if (should_fail()) {
    return nullptr;
  }
  void *p = std::malloc(size ? size : 1);
  if (p) {
    ++g_live;
  }
  return p;
}

void *t_calloc(size_t count, size_t size) {
  if (should_fail()) {
    return nullptr;
  }
  void *p = std::calloc(count ? count : 1, size ? size : 1);
  if (p) {
    ++g_live;
  }
  return p;
}

void *t_realloc(void *ptr, size_t size) {
  if (should_fail()) {
    return nullptr;
  }
  // Growing an existing block leaves the live count alone; size 0 becomes 1, so this call does not
  // act as a free.
  void *p = std::realloc(ptr, size ? size : 1);
  if (p && !ptr) {
    ++g_live;
  }
  return p;
}

char *t_strdup(const char *text) {
  if (should_fail()) {
    return nullptr;
  }
  char *p = ::strdup(text);
  if (p) {
    ++g_live;
  }
  return p;
}

void t_free(void *ptr) {
  if (ptr) {
    --g_live;
    std::free(ptr);
  }
}

}  // namespace

void install_hooks() { vorn_global_init_mem(3, t_malloc, t_free, t_realloc, t_strdup, t_calloc); }

long live_blocks() { return g_live; }
long allocations() { return g_count; }

void arm(long n) {
  g_count = 0;
  g_fail_at = n;
  g_hit = false;
}

bool fault_hit() { return g_hit; }

long sweep(const std::function<int()> &op, int oom_code, long max_points) {
  long n = 1;
  for (; n <= max_points; ++n) {
    long before = g_live;
    arm(n);
    int rc = op();
    // Read before arm(0), which clears the flag.
    bool hit = g_hit;
    arm(0);
    EXPECT_EQ(g_live, before) << "blocks leaked with allocation " << n << " failing";
    if (!hit) {
      EXPECT_EQ(rc, 0) << "run without a fault failed";
      break;
    }
    EXPECT_TRUE(rc == oom_code || rc == 0)
        << "allocation " << n << " failed and the operation returned " << rc;
    if (testing::Test::HasFailure()) {
      break;
    }
  }
  // With three allocations in op, run 4 meets no fault and 3 is returned.
  return n - 1;
}

}  // namespace alloc_test
