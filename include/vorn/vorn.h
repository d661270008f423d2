/* vorn/vorn.h: the one header a user of libvorn includes. Plain C. */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "vorn/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORN_NOEXCEPT noexcept
#else
#define VORN_NOEXCEPT
#endif

typedef long long vorn_off_t;

typedef struct TransferHandle TransferHandle;
typedef struct MultiHandle MultiHandle;
typedef struct ShareHandle ShareHandle;

/* The allocation hooks through which every library allocation passes. */
typedef void *(*vorn_malloc_callback)(size_t size);
typedef void (*vorn_free_callback)(void *ptr);
typedef void *(*vorn_realloc_callback)(void *ptr, size_t size);
typedef char *(*vorn_strdup_callback)(const char *text);
typedef void *(*vorn_calloc_callback)(size_t count, size_t size);

/* Library-wide initialisation counts its callers; the hooks given to the
 * first successful call stay installed. */
VornCode vorn_global_init(long flags) VORN_NOEXCEPT;
VornCode vorn_global_init_mem(long flags, vorn_malloc_callback m, vorn_free_callback f,
                              vorn_realloc_callback r, vorn_strdup_callback s,
                              vorn_calloc_callback c) VORN_NOEXCEPT;
void vorn_global_cleanup(void) VORN_NOEXCEPT;

/* Releases memory that the library returned. */
void vorn_free(void *ptr) VORN_NOEXCEPT;

/* Singly linked list of strings: header, quote and resolve lists. */
typedef struct StringList {
  char *data;
  struct StringList *next;
} StringList;

StringList *vorn_strlist_append(StringList *list, const char *text) VORN_NOEXCEPT;
void vorn_strlist_free_all(StringList *list) VORN_NOEXCEPT;

/* Percent encoding. Results are new strings for vorn_free, or NULL. */
char *vorn_escape(TransferHandle *handle, const char *text, int length) VORN_NOEXCEPT;
char *vorn_escape_text(const char *text, int length) VORN_NOEXCEPT;
char *vorn_unescape(TransferHandle *handle, const char *text, int length,
                    int *out_length) VORN_NOEXCEPT;
char *vorn_unescape_text(const char *text, int length) VORN_NOEXCEPT;

/* A copy of the environment variable for vorn_free; NULL when unset or empty. */
char *vorn_getenv(const char *name) VORN_NOEXCEPT;

/* ASCII case-insensitive comparison, never locale-dependent. 1 when equal. */
int vorn_strcase_equal(const char *a, const char *b) VORN_NOEXCEPT;
int vorn_strcase_equal_n(const char *a, const char *b, size_t n) VORN_NOEXCEPT;

/* Parses a date text; -1 when it cannot be parsed. */
time_t vorn_getdate(const char *text, const time_t *unused) VORN_NOEXCEPT;

/* Error texts: "No error" for 0, "Error" for everything else. */
const char *vorn_easy_strerror(VornCode code) VORN_NOEXCEPT;
const char *vorn_multi_strerror(VornMCode code) VORN_NOEXCEPT;
const char *vorn_share_strerror(VornSHcode code) VORN_NOEXCEPT;
const char *vorn_url_strerror(VornUcode code) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#include "vorn/mprintf.h"
#include "vorn/options.h"
#include "vorn/easy.h"
#include "vorn/multi.h"
#include "vorn/share.h"
#include "vorn/info.h"
#include "vorn/urlapi.h"
#include "vorn/mime.h"

#endif /* VORN_VORN_H */
