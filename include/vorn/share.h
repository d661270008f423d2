/* vorn/share.h: the share handle, through which transfer handles use one
 * cookie jar, DNS cache, TLS session cache, connection cache and HSTS store.
 * Part of the public interface: include <vorn/vorn.h>, which includes the
 * parts in order (mprintf, options, easy, multi, share, info, urlapi). */
#ifndef VORN_SHARE_H
#define VORN_SHARE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of shared data; the lock callbacks are told which one is touched. */
typedef enum {
  VORN_LOCK_DATA_NONE = 0,
  VORN_LOCK_DATA_SHARE = 1, /* the share record itself */
  VORN_LOCK_DATA_COOKIE = 2,
  VORN_LOCK_DATA_DNS = 3,
  VORN_LOCK_DATA_TLS_SESSION = 4,
  VORN_LOCK_DATA_CONNECT = 5,
  VORN_LOCK_DATA_PSL = 6, /* refused: not available in this library */
  VORN_LOCK_DATA_HSTS = 7,
  VORN_LOCK_DATA_LAST = 8
} VornLockData;

/* The library always asks for VORN_LOCK_ACCESS_SINGLE. */
typedef enum {
  VORN_LOCK_ACCESS_NONE = 0,
  VORN_LOCK_ACCESS_SHARED = 1,
  VORN_LOCK_ACCESS_SINGLE = 2,
  VORN_LOCK_ACCESS_LAST = 3
} VornLockAccess;

/* Called before and after every access to shared data. The transfer is NULL
 * when the share itself is being cleaned up. */
typedef void (*vorn_lock_function)(TransferHandle *handle, VornLockData data,
                                   VornLockAccess access, void *userptr);
typedef void (*vorn_unlock_function)(TransferHandle *handle, VornLockData data,
                                     void *userptr);

typedef enum {
  VORNSHOPT_NONE = 0,
  VORNSHOPT_SHARE = 1,           /* VornLockData (an int): a kind to share */
  VORNSHOPT_UNSHARE = 2,         /* VornLockData: a kind to stop sharing */
  VORNSHOPT_LOCK_CALLBACK = 3,   /* vorn_lock_function */
  VORNSHOPT_UNLOCK_CALLBACK = 4, /* vorn_unlock_function */
  VORNSHOPT_USER_DATA = 5,       /* void *: the callbacks' userptr */
  VORNSHOPT_LAST = 6
} VornShareOption;

/* A new share handle, or NULL when memory runs out. */
ShareHandle *vorn_share_init(void) VORN_NOEXCEPT;
/* Sets a VornShareOption (taken as an int because an enum cannot come
 * before the variable arguments). Options may change only while no
 * transfer uses the share (else VORNSHE_IN_USE). */
VornSHcode vorn_share_setopt(ShareHandle *share, int option, ...) VORN_NOEXCEPT;
/* Frees the share and what it holds; VORNSHE_IN_USE while transfers use it. */
VornSHcode vorn_share_cleanup(ShareHandle *share) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_SHARE_H */
