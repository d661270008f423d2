/* vorn/urlapi.h */
#ifndef VORN_URLAPI_H
#define VORN_URLAPI_H

#include "vorn/vorn.h"

#endif /* VORN_URLAPI_H */
