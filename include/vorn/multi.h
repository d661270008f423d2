/* vorn/multi.h */
#ifndef VORN_MULTI_H
#define VORN_MULTI_H

#include "vorn/vorn.h"

#endif /* VORN_MULTI_H */
