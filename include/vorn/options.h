/* vorn/options.h */
#ifndef VORN_OPTIONS_H
#define VORN_OPTIONS_H

#include "vorn/vorn.h"

#endif /* VORN_OPTIONS_H */
