// global.h: library-wide initialisation state.
#pragma once

#include "vorn/vorn.h"

// Raises the use counter; the first call installs the C library's
// allocation functions when `install` is set and starts the subsystems.
VornCode global_init_core(long flags, bool install);

// The use counter: 0 while the library is not initialised.
int global_use_count();

// The flags given to the first successful initialisation; 0 while not
// initialised.
long global_init_flags();
