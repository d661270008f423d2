/* vorn/urlapi.h: part of the public interface. Include <vorn/vorn.h>, which
 * includes the parts in order: mprintf, options, easy, multi, share, info,
 * urlapi; each part may use what vorn.h and the earlier parts declare.
 *
 * The URL API: a UrlHandle holds one URL split into parts. Texts returned by
 * vorn_url_get are new allocations for vorn_free. A failed call leaves the
 * handle as it was. */
#ifndef VORN_URLAPI_H
#define VORN_URLAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UrlHandle UrlHandle;

typedef enum {
  VORNUPART_URL = 0,
  VORNUPART_SCHEME = 1,
  VORNUPART_USER = 2,
  VORNUPART_PASSWORD = 3,
  VORNUPART_OPTIONS = 4,
  VORNUPART_HOST = 5,
  VORNUPART_PORT = 6,
  VORNUPART_PATH = 7,
  VORNUPART_QUERY = 8,
  VORNUPART_FRAGMENT = 9,
  VORNUPART_ZONEID = 10
} VornUPart;

/* Flags of vorn_url_get and vorn_url_set. */
#define VORNU_DEFAULT_PORT (1U << 0)       /* no port set: give the scheme's default */
#define VORNU_NO_DEFAULT_PORT (1U << 1)    /* leave out a port equal to the default */
#define VORNU_DEFAULT_SCHEME (1U << 2)     /* no scheme: "https" */
#define VORNU_NON_SUPPORT_SCHEME (1U << 3) /* accept a scheme without a handler */
#define VORNU_PATH_AS_IS (1U << 4)         /* keep "." and ".." segments */
#define VORNU_DISALLOW_USER (1U << 5)      /* a login in the URL is an error */
#define VORNU_URLDECODE (1U << 6)          /* get percent-decodes the part */
#define VORNU_URLENCODE (1U << 7)          /* set encodes; parse encodes spaces and 8-bit bytes */
#define VORNU_APPEND_QUERY (1U << 8)       /* set of the query appends with '&' */
#define VORNU_GUESS_SCHEME (1U << 9)       /* no scheme: guess it from the host */
#define VORNU_NO_AUTHORITY (1U << 10)      /* an empty host is allowed */
#define VORNU_ALLOW_SPACE (1U << 11)       /* spaces are allowed in a parsed URL */
#define VORNU_PUNYCODE (1U << 12)          /* get the host in its ASCII form */
#define VORNU_PUNY2IDN (1U << 13)          /* get the host in its international form */

/* A new empty handle, NULL when out of memory. */
UrlHandle *vorn_url_new(void) VORN_NOEXCEPT;
/* Frees the handle and every part; NULL is accepted. */
void vorn_url_free(UrlHandle *handle) VORN_NOEXCEPT;
/* A deep copy, NULL when out of memory or for a NULL handle. */
UrlHandle *vorn_url_dup(const UrlHandle *handle) VORN_NOEXCEPT;
/* *part is set to NULL first; on VORNUE_OK it holds a new text. */
VornUcode vorn_url_get(const UrlHandle *handle, VornUPart what, char **part,
                       unsigned int flags) VORN_NOEXCEPT;
/* A NULL part clears it (VORNUPART_URL: every part). */
VornUcode vorn_url_set(UrlHandle *handle, VornUPart what, const char *part,
                       unsigned int flags) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_URLAPI_H */
