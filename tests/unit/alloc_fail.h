// alloc_fail.h: counting allocation hooks and the allocation-failure sweep.
// The test main installs the hooks through vorn_global_init_mem, so every
// library allocation can be counted and made to fail.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "vorn/vorn.h"

namespace alloc_test {

// Installs the counting hooks (done once by the test main).
void install_hooks();
// Blocks allocated through the hooks and not yet freed.
long live_blocks();
// Allocations made through the hooks since the last arm().
long allocations();
// Makes the n-th allocation from now fail (1-based); 0 disarms.
void arm(long n);
// True when the armed failure was handed out.
bool fault_hit();

// Runs op with the 1st, 2nd, 3rd ... allocation failing until a run passes
// without reaching the failure. Every run must end in VORNE_OUT_OF_MEMORY (or
// in success when the failed allocation had a fallback) and leave as many
// blocks allocated as before. `op` must release what it made. Returns the
// number of failure points visited.
long sweep(const std::function<int()> &op, int oom_code = VORNE_OUT_OF_MEMORY,
           long max_points = 100000);

}  // namespace alloc_test
