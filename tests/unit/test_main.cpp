// test_main.cpp: runs every unit test with counting allocation hooks.
#include <gtest/gtest.h>

#include "alloc_fail.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  alloc_test::install_hooks();
  return RUN_ALL_TESTS();
}
