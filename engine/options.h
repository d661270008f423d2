// options.h: the option block of a transfer handle (every value that
// vorn_easy_setopt stores) and the routines that set it. The block is plain
// data: duplication copies it with one memory copy and then re-copies the
// owned strings and blobs; reset frees those and zeroes it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tls/tls.h"
#include "vorn/vorn.h"

struct Mime;
struct FormPost;

// A string or blob option above this many bytes is refused.
inline constexpr size_t kOptionMaxLength = 8000000;

// Owned string slots. Slots 51-55, 60-63, 65 and 71-74 have no option in this
// library but are freed, reset and duplicated with the rest; slot 78 is never
// used and never duplicated; slot 79 holds a copied POST body.
enum StringSlot : int {
  STRING_CERT = 0,
  STRING_PROXY_CERT = 1,
  STRING_CERT_TYPE = 2,
  STRING_PROXY_CERT_TYPE = 3,
  STRING_COOKIE = 4,
  STRING_COOKIEJAR = 5,
  STRING_CUSTOMREQUEST = 6,
  STRING_DEFAULT_PROTOCOL = 7,
  STRING_DEVICE = 8,  // VORNOPT_INTERFACE
  STRING_ENCODING = 9,
  STRING_FTP_ACCOUNT = 10,
  STRING_FTP_ALTERNATIVE_TO_USER = 11,
  STRING_FTPPORT = 12,
  STRING_KEY = 13,
  STRING_PROXY_KEY = 14,
  STRING_KEY_PASSWD = 15,
  STRING_PROXY_KEY_PASSWD = 16,
  STRING_KEY_TYPE = 17,
  STRING_PROXY_KEY_TYPE = 18,
  STRING_KRB_LEVEL = 19,
  STRING_NETRC_FILE = 20,
  STRING_PROXY = 21,
  STRING_PRE_PROXY = 22,
  STRING_SET_RANGE = 23,
  STRING_SET_REFERER = 24,
  STRING_SET_URL = 25,
  STRING_SSL_CAPATH = 26,
  STRING_SSL_CAPATH_PROXY = 27,
  STRING_SSL_CAFILE = 28,
  STRING_SSL_CAFILE_PROXY = 29,
  STRING_SSL_PINNEDPUBKEY = 30,
  STRING_SSL_PINNEDPUBKEY_PROXY = 31,
  STRING_SSL_CIPHER_LIST = 32,
  STRING_SSL_CIPHER_LIST_PROXY = 33,
  STRING_SSL_CIPHER13_LIST = 34,
  STRING_SSL_CIPHER13_LIST_PROXY = 35,
  STRING_USERAGENT = 36,
  STRING_SSL_CRLFILE = 37,
  STRING_SSL_CRLFILE_PROXY = 38,
  STRING_SSL_ISSUERCERT = 39,
  STRING_SSL_ISSUERCERT_PROXY = 40,
  STRING_SSL_ENGINE = 41,
  STRING_USERNAME = 42,
  STRING_PASSWORD = 43,
  STRING_OPTIONS = 44,  // VORNOPT_LOGINOPTIONS
  STRING_PROXYUSERNAME = 45,
  STRING_PROXYPASSWORD = 46,
  STRING_NOPROXY = 47,
  STRING_RTSP_SESSION_ID = 48,
  STRING_RTSP_STREAM_URI = 49,
  STRING_RTSP_TRANSPORT = 50,
  STRING_PROXY_SERVICE_NAME = 56,
  STRING_SERVICE_NAME = 57,
  STRING_MAIL_FROM = 58,
  STRING_MAIL_AUTH = 59,
  STRING_BEARER = 64,
  STRING_TARGET = 66,  // VORNOPT_REQUESTTARGET
  STRING_DOH = 67,
  STRING_ALTSVC = 68,
  STRING_HSTS = 69,
  STRING_SASL_AUTHZID = 70,
  STRING_SSL_EC_CURVES = 75,
  STRING_AWS_SIGV4 = 76,
  STRING_HAPROXY_CLIENT_IP = 77,
  STRING_UNUSED_78 = 78,
  STRING_COPYPOSTFIELDS = 79,
  STRING_LAST = 80,
};
// Duplication copies slots below this one.
inline constexpr int kStringSlotsDuplicated = STRING_UNUSED_78;

enum BlobSlot : int {
  BLOB_SLOT_CERT = 0,
  BLOB_SLOT_CERT_PROXY = 1,
  BLOB_SLOT_KEY = 2,
  BLOB_SLOT_KEY_PROXY = 3,
  BLOB_SLOT_ISSUERCERT = 4,
  BLOB_SLOT_ISSUERCERT_PROXY = 5,
  BLOB_SLOT_CAINFO = 6,
  BLOB_SLOT_CAINFO_PROXY = 7,
  BLOB_SLOT_LAST = 8,
};

// The request kind; the legacy form list and the MIME post are two kinds.
enum RequestKind : uint8_t {
  REQUEST_GET = 0,
  REQUEST_POST = 1,
  REQUEST_POST_FORM = 2,
  REQUEST_POST_MIME = 3,
  REQUEST_PUT = 4,
  REQUEST_HEAD = 5,
};

// Every stored option. Plain data only: the owned memory hangs off `str` and
// `blobs`, everything else is a value or a caller's pointer.
struct OptionBlock {
  // ---- Callbacks and their arguments ----
  vorn_write_callback fwrite_func;  // body (default: the C library's fwrite)
  void *out;                        // VORNOPT_WRITEDATA (default stdout)
  vorn_header_callback fwrite_header;
  void *writeheader;                // VORNOPT_HEADERDATA
  vorn_read_callback fread_func_set;  // default: the C library's fread
  void *in_set;                       // VORNOPT_READDATA (default stdin)
  vorn_seek_callback seek_func;
  void *seek_client;
  vorn_ioctl_callback ioctl_func;
  void *ioctl_client;
  vorn_progress_old_callback fprogress;  // VORNOPT_PROGRESSFUNCTION_OLD
  vorn_progress_callback fxferinfo;      // VORNOPT_PROGRESSFUNCTION
  void *progress_client;
  vorn_debug_callback fdebug;
  void *debugdata;
  vorn_sockopt_callback fsockopt;
  void *sockopt_client;
  vorn_opensocket_callback fopensocket;
  void *opensocket_client;
  vorn_closesocket_callback fclosesocket;
  void *closesocket_client;
  vorn_interleave_callback fwrite_rtp;
  void *rtp_out;  // VORNOPT_INTERLEAVEDATA
  vorn_chunk_bgn_callback chunk_bgn;
  vorn_chunk_end_callback chunk_end;
  void *wildcard_data;  // VORNOPT_CHUNK_DATA
  vorn_fnmatch_callback fnmatch;
  void *fnmatch_data;
  vorn_resolver_start_callback resolver_start;
  void *resolver_start_client;
  vorn_trailer_callback trailer_callback;
  void *trailer_data;
  vorn_hsts_read_callback hsts_read;
  void *hsts_read_userp;
  vorn_hsts_write_callback hsts_write;
  void *hsts_write_userp;
  vorn_prereq_callback fprereq;
  void *prereq_userp;

  // ---- Caller's pointers, never copied or freed ----
  char *errorbuffer;       // holds at least 256 bytes
  FILE *err;               // VORNOPT_STDERR (default stderr)
  const void *postfields;  // the caller's body or the copy in slot 79
  StringList *headers;     // VORNOPT_HEADER
  StringList *proxyheaders;
  StringList *quote;
  StringList *postquote;
  StringList *prequote;
  StringList *telnet_options;
  StringList *http200aliases;
  StringList *mail_rcpt;
  StringList *resolve;
  StringList *connect_to;
  FormPost *httppost;      // VORNOPT_FORMPOST_LIST
  Mime *mimepost;          // VORNOPT_MIMEPOST: the caller's tree
  UrlHandle *uh;           // VORNOPT_URL_HANDLE
  void *private_data;      // VORNOPT_PRIVATE

  // ---- Owned texts and blobs ----
  char *str[STRING_LAST];
  OptionBlob *blobs[BLOB_SLOT_LAST];

  // ---- TLS ----
  TlsSettings ssl;        // origin
  TlsSettings proxy_ssl;  // HTTPS proxy
  long tls_session_cache_size;  // entries of the handle's own session cache

  // ---- Numbers ----
  vorn_off_t filesize;        // VORNOPT_INFILESIZE, -1 unknown
  vorn_off_t set_resume_from;
  vorn_off_t max_filesize;    // 0: no limit
  vorn_off_t postfieldsize;   // -1 unknown
  vorn_off_t max_send_speed;
  vorn_off_t max_recv_speed;
  int64_t timevalue;          // time-condition time, seconds since the epoch
  long timeout_ms;            // total time-out, 0 none
  long connecttimeout_ms;
  long server_response_timeout_ms;
  long accepttimeout_ms;      // VORNOPT_FTP_ACCEPT_TIMEOUT
  long expect_100_timeout_ms;
  long happy_eyeballs_timeout_ms;
  long upkeep_interval_ms;
  long low_speed_limit;       // bytes per second
  long low_speed_time;        // seconds
  long maxredirs;             // -1 unlimited
  long maxconnects;
  long dns_cache_timeout;     // seconds, -1 forever
  long buffer_size;           // receive buffer
  long upload_buffer_size;
  long new_file_perms;        // VORNOPT_CREATEFILEMODE
  long tftp_blksize;
  long tcp_keepidle;
  long tcp_keepintvl;
  long rtsp_next_client_cseq;
  long rtsp_next_server_cseq;
  long maxage_conn;           // VORNOPT_CONN_MAX_IDLE, seconds
  long maxlifetime_conn;      // VORNOPT_CONN_MAX_AGE, seconds
  long long_321;              // VORNOPT_LONG_321
  uint32_t httpauth;          // VORNAUTH_* wanted from the server
  uint32_t proxyauth;
  uint32_t allowed_protocols;  // VORNOPT_PROTO_MASK
  uint32_t redir_protocols;    // VORNOPT_PROTOREDIR_MASK
  uint16_t use_port;           // VORNOPT_PORT, 0: the URL's
  uint16_t proxyport;
  uint16_t localport;
  uint16_t localportrange;
  uint8_t method;              // RequestKind
  uint8_t timecondition;       // VORN_TIMECOND_*
  uint8_t use_netrc;           // VORN_NETRC_*
  uint8_t httpwant;            // VORN_HTTP_VERSION_* (0 to 2)
  uint8_t proxytype;           // VORNPROXY_*
  uint8_t ftp_create_missing_dirs;
  uint8_t ipver;               // VORN_IPRESOLVE_*
  uint8_t use_ssl;             // VORNUSESSL_*
  uint8_t ftpsslauth;
  uint8_t ftp_filemethod;
  uint8_t connect_only;
  uint8_t ftp_ccc;
  uint8_t keep_post;           // VORN_REDIR_POST_* bits
  uint8_t rtspreq;             // 1 to 11, 0 for anything else
  uint8_t gssapi_delegation;
  uint8_t socks5auth;

  // ---- Flags ----
  bool opt_no_body;            // HEAD: no body expected
  bool is_fread_set;           // the caller installed a read callback
  bool crlf;
  bool verbose;
  bool include_header;         // VORNOPT_HEADER_IN_BODY
  bool hide_progress;          // VORNOPT_NOPROGRESSMETER
  bool http_fail_on_error;     // VORNOPT_FAIL
  bool list_only;
  bool remote_append;          // VORNOPT_APPEND
  bool http_follow_location;   // VORNOPT_LOCATION
  bool prefer_ascii;           // VORNOPT_USEASCII
  bool http_auto_referer;
  bool tunnel_thru_httpproxy;  // VORNOPT_PROXYTUNNEL
  bool get_filetime;           // VORNOPT_REMOTETIME
  bool reuse_fresh;            // VORNOPT_FRESH_CONNECT
  bool reuse_forbid;           // VORNOPT_FORBID_REUSE
  bool ftp_use_epsv;
  bool ftp_use_eprt;
  bool ftp_use_port;           // a VORNOPT_FTPPORT text is set
  bool ftp_use_pret;
  bool ftp_skip_ip;            // VORNOPT_FTPSKIPPASVIP
  bool cookiesession;          // VORNOPT_JUNKSESSIONCOOKIES
  bool no_signal;
  bool allow_auth_to_other_hosts;  // VORNOPT_LOCATIONTRUSTED
  bool krb;                    // a VORNOPT_KRB text is set
  bool ignorecl;               // VORNOPT_IGNORECONTENTLENGTH
  bool http_te_skip;           // transfer decoding off
  bool http_ce_skip;           // content decoding off
  bool proxy_transfer_mode;
  bool wildcard_enabled;       // VORNOPT_WILDCARDMATCH
  bool http_transfer_encoding; // VORNOPT_TRENCODING
  bool tcp_nodelay;
  bool tcp_keepalive;
  bool sasl_ir;
  bool ssl_enable_alpn;        // VORNOPT_ALPN
  bool sep_headers;            // VORNOPT_PROXYHEADER_SEPARATE
  bool path_as_is;
  bool pipewait;
  bool tftp_no_options;
  bool http_keep_sending_on_error;
  bool suppress_connect_headers;
  bool haproxyprotocol;
  bool dns_shuffle_addresses;
  bool disallow_username_in_url;
  bool http09_allowed;
  bool mail_rcpt_allowfails;
  bool doh;                    // a VORNOPT_DOHURL text is set
  bool doh_verifypeer;
  bool doh_verifyhost;
  bool doh_verifystatus;
  bool mime_formescape;
  bool stored_flag_322;
};

// Sets every option of the handle to its default (the handle's block must be
// zeroed or freed first). The only failure is VORNE_OUT_OF_MEMORY from
// copying the default CA texts; the strings copied so far stay in their
// slots for options_free_strings.
VornCode options_set_defaults(TransferHandle *xfer);

// Frees every owned string and blob of the block and clears the slots.
void options_free_strings(OptionBlock *set);

// Applies one option with its argument read from `args`. The id is any int a
// caller passes: one that names no option is VORNE_UNKNOWN_OPTION.
VornCode setopt_apply(TransferHandle *xfer, int option, va_list args);
// The same with the argument already read (for callers that set options of
// their own sub-transfers): `value` holds a long, a pointer, a function
// pointer, an offset or a blob pointer as the id's range says.
union OptionValue {
  long number;
  void *pointer;
  void (*function)(void);
  vorn_off_t offset;
  const OptionBlob *blob;
};
VornCode setopt_apply_value(TransferHandle *xfer, VornOption option, OptionValue value);

// Frees *slot and sets it NULL, then stores a strdup-hook copy of text. NULL
// text: VORNE_OK with the slot cleared. A text above kOptionMaxLength bytes:
// VORNE_BAD_FUNCTION_ARGUMENT, slot left NULL. Allocation failure:
// VORNE_OUT_OF_MEMORY, slot left NULL.
VornCode setopt_copy_string(char **slot, const char *text);

// Frees *slot and sets it NULL, then stores a new record holding the blob's
// fields and, with BLOB_COPY, its bytes right behind them. NULL blob: VORNE_OK
// with the slot cleared. A length above kOptionMaxLength, or a length
// without data: VORNE_BAD_FUNCTION_ARGUMENT, slot left NULL.
VornCode setopt_copy_blob(OptionBlob **slot, const OptionBlob *blob);

// Splits "user:password" into the two slots (either may be NULL to skip it).
// NULL text clears both slots. A text above kOptionMaxLength bytes or one the
// login parser refuses changes nothing. A text starting with ':' gives an
// empty user.
VornCode setopt_split_userpwd(const char *text, char **user_slot, char **password_slot);

// Turns "all" or a comma-separated list of scheme names into protocol bits.
// *out_mask is written only on VORNE_OK. An unknown name:
// VORNE_UNSUPPORTED_PROTOCOL; NULL or no name at all:
// VORNE_BAD_FUNCTION_ARGUMENT.
VornCode setopt_parse_protocols(const char *text, uint32_t *out_mask);
