// main.cpp: the vorn program's entry.
#include "tool/entry.h"

int main(int argc, char **argv) { return tool_main(argc, argv); }
