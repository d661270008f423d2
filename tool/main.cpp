// main.cpp: the vorn program's entry.
#include <cstdio>

#include "vorn/vorn.h"

int main(int argc, char **argv) {
  (void)argv;
  std::fprintf(stderr, "Usage: vorn [options...] <url>\n");
  return argc > 1 ? 0 : 2;
}
