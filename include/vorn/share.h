/* vorn/share.h */
#ifndef VORN_SHARE_H
#define VORN_SHARE_H

#include "vorn/vorn.h"

#endif /* VORN_SHARE_H */
