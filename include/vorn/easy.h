/* vorn/easy.h */
#ifndef VORN_EASY_H
#define VORN_EASY_H

#include "vorn/vorn.h"

#endif /* VORN_EASY_H */
