/* vorn/info.h: information ids of vorn_easy_getinfo, the received-header
 * API, and the version record. Part of the public interface: include
 * <vorn/vorn.h>, which includes the parts in order (mprintf, options, easy,
 * multi, share, info, urlapi). */
#ifndef VORN_INFO_H
#define VORN_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Information ids. Bits 20 to 23 give the class and so the out argument:
 * VORNINFO_STRING a const char ** (VORNINFO_PRIVATE: a void ** read as
 * char **), VORNINFO_LONG a long *, VORNINFO_DOUBLE a double *,
 * VORNINFO_SLIST a StringList ** or a pointer to the record named below,
 * VORNINFO_SOCKET an int *, VORNINFO_OFF_T a vorn_off_t *. */
typedef enum {
  VORNINFO_NONE = 0,
  VORNINFO_URL_EFFECTIVE = 0x100001,
  VORNINFO_CONTENT_TYPE = 0x100012,
  VORNINFO_PRIVATE = 0x100015,
  VORNINFO_FTP_ENTRY_PATH = 0x10001e,
  VORNINFO_REDIRECT_URL = 0x10001f,
  VORNINFO_REMOTE_IP = 0x100020,
  VORNINFO_RTSP_SESSION_ID = 0x100024,
  VORNINFO_LOCAL_IP = 0x100029,
  VORNINFO_SCHEME = 0x100031,
  VORNINFO_METHOD = 0x10003a,
  VORNINFO_REFERER = 0x10003c,
  VORNINFO_CAINFO_DEFAULT = 0x10003d,
  VORNINFO_CAPATH_DEFAULT = 0x10003e,
  VORNINFO_RESPONSE_CODE = 0x200002,
  VORNINFO_SIZE_HEADER = 0x20000b,
  VORNINFO_SIZE_REQUEST = 0x20000c,
  VORNINFO_SSL_VERIFY_RESULT = 0x20000d,
  VORNINFO_FILETIME_LONG = 0x20000e,
  VORNINFO_NUM_REDIRECTS = 0x200014,
  VORNINFO_HTTP_CONNECT = 0x200016,
  VORNINFO_HTTPAUTH_AVAIL = 0x200017,
  VORNINFO_PROXYAUTH_AVAIL = 0x200018,
  VORNINFO_OS_ERRNO = 0x200019,
  VORNINFO_NUM_CONNECTS = 0x20001a,
  VORNINFO_LASTSOCKET = 0x20001d,
  VORNINFO_CONDITION_UNMET = 0x200023,
  VORNINFO_RTSP_CLIENT_CSEQ = 0x200025,
  VORNINFO_RTSP_SERVER_CSEQ = 0x200026,
  VORNINFO_RTSP_CSEQ_RECV = 0x200027,
  VORNINFO_REMOTE_PORT = 0x200028,
  VORNINFO_LOCAL_PORT = 0x20002a,
  VORNINFO_HTTP_VERSION = 0x20002e,
  VORNINFO_PROXY_SSL_VERIFY_RESULT = 0x20002f,
  VORNINFO_PROTOCOL = 0x200030,
  VORNINFO_PROXY_ERROR = 0x20003b,
  VORNINFO_TIME_TOTAL_SECS = 0x300003,
  VORNINFO_TIME_NAMELOOKUP_SECS = 0x300004,
  VORNINFO_TIME_CONNECT_SECS = 0x300005,
  VORNINFO_TIME_PRETRANSFER_SECS = 0x300006,
  VORNINFO_SIZE_UPLOAD_DOUBLE = 0x300007,
  VORNINFO_SIZE_DOWNLOAD_DOUBLE = 0x300008,
  VORNINFO_SPEED_DOWNLOAD_DOUBLE = 0x300009,
  VORNINFO_SPEED_UPLOAD_DOUBLE = 0x30000a,
  VORNINFO_CONTENT_LENGTH_DOWNLOAD_DOUBLE = 0x30000f,
  VORNINFO_CONTENT_LENGTH_UPLOAD_DOUBLE = 0x300010,
  VORNINFO_TIME_STARTTRANSFER_SECS = 0x300011,
  VORNINFO_TIME_REDIRECT_SECS = 0x300013,
  VORNINFO_TIME_APPCONNECT_SECS = 0x300021,
  VORNINFO_SSL_ENGINES = 0x40001b,
  VORNINFO_COOKIELIST = 0x40001c,
  VORNINFO_CERTINFO = 0x400022,
  VORNINFO_TLS_SESSION = 0x40002b,
  VORNINFO_TLS_SSL_PTR = 0x40002d,
  VORNINFO_ACTIVESOCKET = 0x50002c,
  VORNINFO_SIZE_UPLOAD = 0x600007,
  VORNINFO_SIZE_DOWNLOAD = 0x600008,
  VORNINFO_SPEED_DOWNLOAD = 0x600009,
  VORNINFO_SPEED_UPLOAD = 0x60000a,
  VORNINFO_FILETIME = 0x60000e,
  VORNINFO_CONTENT_LENGTH_DOWNLOAD = 0x60000f,
  VORNINFO_CONTENT_LENGTH_UPLOAD = 0x600010,
  VORNINFO_TIME_TOTAL = 0x600032,
  VORNINFO_TIME_NAMELOOKUP = 0x600033,
  VORNINFO_TIME_CONNECT = 0x600034,
  VORNINFO_TIME_PRETRANSFER = 0x600035,
  VORNINFO_TIME_STARTTRANSFER = 0x600036,
  VORNINFO_TIME_REDIRECT = 0x600037,
  VORNINFO_TIME_APPCONNECT = 0x600038,
  VORNINFO_RETRY_AFTER = 0x600039,
  VORNINFO_XFER_ID = 0x60003f,
  VORNINFO_CONN_ID = 0x600040,
  VORNINFO_LASTONE_ = 0x7fffff
} VornInfo;

/* Certificate information (VORNINFO_CERTINFO): one list of "label:value"
 * texts per certificate. This build never collects any. */
typedef struct VornCertInfo {
  int num_of_certs;
  StringList **certinfo;
} VornCertInfo;

/* TLS back-end ids, as VornTlsSessionInfo reports them. */
#define VORNSSLBACKEND_NONE 0
#define VORNSSLBACKEND_MBEDTLS 11

/* VORNINFO_TLS_SSL_PTR and VORNINFO_TLS_SESSION: the back-end and its
 * connection context (NULL when no TLS connection is in use). */
typedef struct VornTlsSessionInfo {
  int backend;
  void *internals;
} VornTlsSessionInfo;

/* ---- Received headers ---- */

/* Where a header came from; a mask of these selects headers. */
#define VORNH_HEADER 0x01u
#define VORNH_TRAILER 0x02u
#define VORNH_CONNECT 0x04u
#define VORNH_1XX 0x08u
#define VORNH_PSEUDO 0x10u

/* One header as the lookup functions answer it. The texts and the record
 * belong to the handle and stay valid until the next lookup of the same kind
 * or the next transfer. */
typedef struct VornHeader {
  char *name;
  char *value;
  size_t amount;       /* headers of this name, origin and request */
  size_t index;        /* this one's place among them, from 0 */
  unsigned int origin; /* a VORNH_* bit, with bit 27 set */
  void *anchor;        /* the stored header, for iteration */
} VornHeader;

/* Looks up the index-th header called `name` (ASCII case ignored) whose
 * origin has a bit of `origin` and that was received for request `request`
 * (0 the first of the transfer, -1 the last). */
VornHcode vorn_easy_header(TransferHandle *handle, const char *name, size_t index,
                           unsigned int origin, int request, VornHeader **out) VORN_NOEXCEPT;
/* The header after `previous` (NULL: the first) with a matching origin and
 * request, or NULL when there is none. */
VornHeader *vorn_easy_nextheader(TransferHandle *handle, unsigned int origin, int request,
                                 VornHeader *previous) VORN_NOEXCEPT;

/* Answers one question (a VornInfo, taken as an int because an enum cannot
 * come before the variable arguments) about a transfer into the out
 * argument its class gives. NULL or closed handle, NULL out pointer:
 * VORNE_BAD_FUNCTION_ARGUMENT; an id that is not listed: VORNE_UNKNOWN_OPTION. */
VornCode vorn_easy_getinfo(TransferHandle *handle, int info, ...) VORN_NOEXCEPT;

/* ---- Version ---- */

/* Feature bits of VersionInfo.features. */
#define VORN_VERSION_SSL 0x4
#define VORN_VERSION_LIBZ 0x8
#define VORN_VERSION_NTLM 0x10
#define VORN_VERSION_HTTPS_PROXY 0x200000
#define VORN_VERSION_ALTSVC 0x1000000
#define VORN_VERSION_HSTS 0x10000000

/* The age of the record this library fills. */
#define VORNVERSION_NOW 10

typedef struct VersionInfo {
  int age;
  const char *version;      /* "8.5.0" */
  unsigned int version_num; /* 0x080500 */
  const char *host;         /* the build host */
  int features;             /* VORN_VERSION_* bits */
  const char *ssl_version;  /* the TLS back-end's version text */
  long ssl_version_num;     /* always 0 */
  const char *libz_version;
  const char *const *protocols; /* lower-case scheme names, NULL-terminated */
  /* Further components this build does not have: empty texts and zeros. */
  const char *component_texts[8];
  unsigned int component_nums[6];
  const char *cainfo; /* built-in CA bundle */
  const char *capath; /* built-in CA directory */
  const char *const *feature_names; /* NULL-terminated */
} VersionInfo;

/* The one-line version text, in a static buffer. */
const char *vorn_version(void) VORN_NOEXCEPT;
/* The static version record, rebuilt on every call and never freed. */
VersionInfo *vorn_version_info(int age) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_INFO_H */
