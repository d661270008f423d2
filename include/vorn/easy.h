/* vorn/easy.h: part of the public interface. Include <vorn/vorn.h>, which
 * includes the parts in order: mprintf, options, easy, multi, share, info,
 * urlapi; each part may use what vorn.h and the earlier parts declare. */
#ifndef VORN_EASY_H
#define VORN_EASY_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Callback answers ---- */

/* A write or header callback answers this to pause receiving. */
#define VORN_WRITE_PAUSE 0x10000001
/* A read callback answers these to end the transfer or pause sending. */
#define VORN_READ_ABORT 0x10000000
#define VORN_READ_PAUSE 0x10000001
#define VORN_READFUNC_ABORT VORN_READ_ABORT
#define VORN_READFUNC_PAUSE VORN_READ_PAUSE
/* A progress callback answers this to go on and still draw the meter. */
#define VORN_PROGRESS_CONTINUE 0x10000001

/* Seek callback answers. */
#define VORN_SEEK_OK 0
#define VORN_SEEK_FAIL 1
#define VORN_SEEK_CANTSEEK 2

/* Rewind (ioctl) callback: the one command and its answers. */
#define VORNIOCMD_RESTARTREAD 1
#define VORNIOE_OK 0
#define VORNIOE_UNKNOWNCMD 1
#define VORNIOE_FAILRESTART 2

/* Socket-option callback: purposes and answers. */
#define VORNSOCKTYPE_IPCXN 0
#define VORNSOCKTYPE_ACCEPT 1
#define VORN_SOCKOPT_OK 0
#define VORN_SOCKOPT_ERROR 1
#define VORN_SOCKOPT_ALREADY_CONNECTED 2

/* Wildcard chunk callbacks answer these. */
#define VORN_CHUNK_BGN_FUNC_OK 0
#define VORN_CHUNK_BGN_FUNC_FAIL 1
#define VORN_CHUNK_BGN_FUNC_SKIP 2
#define VORN_CHUNK_END_FUNC_OK 0
#define VORN_CHUNK_END_FUNC_FAIL 1

/* One entry of a wildcard transfer's directory listing, as the chunk-begin
 * callback sees it. The texts point into the listing line and live until the
 * file's transfer is over; time is always 0 (time_text holds the time). */
#define VORNFILETYPE_FILE 0
#define VORNFILETYPE_DIRECTORY 1
#define VORNFILETYPE_SYMLINK 2
#define VORNFILETYPE_DEVICE_BLOCK 3
#define VORNFILETYPE_DEVICE_CHAR 4
#define VORNFILETYPE_NAMEDPIPE 5
#define VORNFILETYPE_SOCKET 6
#define VORNFILETYPE_DOOR 7

/* FileInfo.flags: which numbers the listing gave. */
#define VORNFINFOFLAG_KNOWN_PERM 0x08
#define VORNFINFOFLAG_KNOWN_SIZE 0x40
#define VORNFINFOFLAG_KNOWN_HLINKCOUNT 0x80

typedef struct FileInfo {
  char *filename;
  int filetype;          /* VORNFILETYPE_* */
  long time;             /* always 0 */
  unsigned int perm;     /* Unix mode bits */
  int uid;               /* always 0 */
  int gid;               /* always 0 */
  vorn_off_t size;
  long hardlinks;
  char *time_text;       /* the fields as they stood in the line, or NULL */
  char *perm_text;
  char *user_text;
  char *group_text;
  char *target_text;     /* a symbolic link's target */
  unsigned int flags;    /* VORNFINFOFLAG_* */
} FileInfo;

/* Match callback answers. */
#define VORN_FNMATCHFUNC_MATCH 0
#define VORN_FNMATCHFUNC_NOMATCH 1
#define VORN_FNMATCHFUNC_FAIL 2

/* Trailer callback answers. */
#define VORN_TRAILERFUNC_OK 0
#define VORN_TRAILERFUNC_ABORT 1

/* Pause bits of vorn_easy_pause. */
#define VORNPAUSE_RECV 1
#define VORNPAUSE_SEND 4
#define VORNPAUSE_ALL (VORNPAUSE_RECV | VORNPAUSE_SEND)
#define VORNPAUSE_CONTINUE 0

/* The address an open-socket callback is asked to open a socket for. */
typedef struct VornSockAddr {
  int family;
  int socktype;
  int protocol;
  unsigned int addrlen; /* bytes used in addr, at most 132 */
  unsigned char addr[132];
} VornSockAddr;

/* One HSTS entry as the HSTS read and write callbacks exchange it. */
typedef struct HstsCallbackEntry {
  char *name;
  size_t namelen; /* reading: the capacity of name */
  unsigned int include_subdomains : 1;
  char expire[18]; /* "YYYYMMDD HH:MM:SS" (UTC) or "unlimited"; empty = unlimited */
} HstsCallbackEntry;

typedef struct HstsCallbackIndex {
  size_t index;
  size_t total;
} HstsCallbackIndex;

/* HSTS callback answers. */
#define VORNSTS_OK 0
#define VORNSTS_DONE 1
#define VORNSTS_FAIL 2

/* ---- Callback types ---- */

/* Body and header delivery: answers the bytes taken (size * count), or
 * VORN_WRITE_PAUSE. */
typedef size_t (*vorn_write_callback)(char *data, size_t size, size_t count, void *user);
typedef size_t (*vorn_header_callback)(char *data, size_t size, size_t count, void *user);
/* RTSP interleaved data, same shape as the write callback. */
typedef size_t (*vorn_interleave_callback)(void *data, size_t size, size_t count, void *user);
/* Upload source: answers the bytes stored (0 = end), VORN_READ_ABORT or
 * VORN_READ_PAUSE. */
typedef size_t (*vorn_read_callback)(char *buffer, size_t size, size_t count, void *user);
/* Repositions the upload source; origin as for fseek. Answers VORN_SEEK_*. */
typedef int (*vorn_seek_callback)(void *user, vorn_off_t offset, int origin);
/* Rewinds the upload source (command VORNIOCMD_RESTARTREAD). */
typedef int (*vorn_ioctl_callback)(TransferHandle *handle, int command, void *user);
/* Progress: non-zero (other than VORN_PROGRESS_CONTINUE) ends the transfer. */
typedef int (*vorn_progress_callback)(void *user, vorn_off_t dl_total, vorn_off_t dl_now,
                                      vorn_off_t ul_total, vorn_off_t ul_now);
typedef int (*vorn_progress_old_callback)(void *user, double dl_total, double dl_now,
                                          double ul_total, double ul_now);
/* Verbose output of one kind (VORN_DEBUG_*). The answer is ignored. */
typedef int (*vorn_debug_callback)(TransferHandle *handle, VornInfoType kind, char *data,
                                   size_t size, void *user);
/* Sockets: the open callback answers a socket or -1; the option callback
 * VORN_SOCKOPT_*; the close callback 0 on success. */
typedef int (*vorn_opensocket_callback)(void *user, int purpose, VornSockAddr *address);
typedef int (*vorn_sockopt_callback)(void *user, int socket, int purpose);
typedef int (*vorn_closesocket_callback)(void *user, int socket);
/* Called before each request is sent; non-zero aborts the transfer. */
typedef int (*vorn_prereq_callback)(void *user, char *primary_ip, char *local_ip,
                                    int primary_port, int local_port);
/* Fills *list with trailer header lines for a chunked upload. */
typedef int (*vorn_trailer_callback)(StringList **list, void *user);
/* Wildcard transfers: before (file_info is a FileInfo) and after each file,
 * and the name matcher. */
typedef long (*vorn_chunk_bgn_callback)(const void *file_info, void *user, int remains);
typedef long (*vorn_chunk_end_callback)(void *user);
typedef int (*vorn_fnmatch_callback)(void *user, const char *pattern, const char *name);
/* Given the TLS backend's configuration before the handshake. */
typedef VornCode (*vorn_ssl_ctx_callback)(TransferHandle *handle, void *tls_config, void *user);
/* HSTS entries in and out. */
typedef int (*vorn_hsts_read_callback)(TransferHandle *handle, HstsCallbackEntry *entry,
                                       void *user);
typedef int (*vorn_hsts_write_callback)(TransferHandle *handle, HstsCallbackEntry *entry,
                                        HstsCallbackIndex *index, void *user);
/* Called before a name is resolved; non-zero fails the resolution. */
typedef int (*vorn_resolver_start_callback)(void *resolver_state, void *reserved, void *user);

/* ---- Global ---- */

/* Accepted and ignored: there are no trace areas. Always VORNE_OK. */
VornCode vorn_global_trace(const char *config) VORN_NOEXCEPT;

/* TLS backend selection. */
typedef struct VornSslBackend {
  int id;
  const char *name;
} VornSslBackend;

typedef enum {
  VORNSSLSET_OK = 0,
  VORNSSLSET_UNKNOWN_BACKEND = 1,
  VORNSSLSET_TOO_LATE = 2,
  VORNSSLSET_NO_BACKENDS = 3
} VornSslSet;

/* Selects the TLS backend by id or name; *available (when given) receives a
 * NULL-terminated list of the backends built in. */
VornSslSet vorn_global_sslset(int id, const char *name,
                              const VornSslBackend ***available) VORN_NOEXCEPT;

/* ---- Transfer handles ---- */

/* A new handle with every default, or NULL. Initialises the library first
 * when nobody has. */
TransferHandle *vorn_easy_init(void) VORN_NOEXCEPT;
/* Closes and frees the handle; NULL or a stale handle is ignored. */
void vorn_easy_cleanup(TransferHandle *handle) VORN_NOEXCEPT;
/* A new handle with copies of the options (no lists, no share, no
 * connection, no received data), or NULL. */
TransferHandle *vorn_easy_duplicate(TransferHandle *handle) VORN_NOEXCEPT;
/* Options back to their defaults; connections and the private multi stay. */
void vorn_easy_reset(TransferHandle *handle) VORN_NOEXCEPT;
/* Runs the transfer to its end and answers its result. */
VornCode vorn_easy_perform(TransferHandle *handle) VORN_NOEXCEPT;
/* Pauses or resumes (VORNPAUSE_*) a transfer under way. */
VornCode vorn_easy_pause(TransferHandle *handle, int bits) VORN_NOEXCEPT;
/* Connect-only use: move bytes over the connection the last perform made.
 * VORNE_AGAIN when nothing can be moved now. */
VornCode vorn_easy_recv(TransferHandle *handle, void *buffer, size_t length,
                        size_t *out_received) VORN_NOEXCEPT;
VornCode vorn_easy_send(TransferHandle *handle, const void *buffer, size_t length,
                        size_t *out_sent) VORN_NOEXCEPT;
/* Keeps the handle's idle cached connections alive. */
VornCode vorn_easy_upkeep(TransferHandle *handle) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_EASY_H */
