/* vorn/info.h */
#ifndef VORN_INFO_H
#define VORN_INFO_H

#include "vorn/vorn.h"

#endif /* VORN_INFO_H */
