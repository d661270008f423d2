// settings.h: the records that receive every setting of a run: RunOptions
// (one per run), SectionOptions (one per group of URLs between "--next"
// separators) and UrlEntry (one per URL given), with the result codes that
// option handling returns. Texts marked owned are allocated with the C
// library's malloc and freed by section_free / the run's clean-up; the
// StringList fields are built with vorn_strlist_append and freed with
// vorn_strlist_free_all.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorn/vorn.h"

struct FormNode;       // the form tree built by "--form"
struct GlobExpansion;  // the expansion of one URL or upload-name pattern
struct VariableEntry;  // one "--variable" definition
struct Mime;           // the library's MIME tree

// What an option takes.
enum ArgKind : uint8_t {
  ARG_NONE = 0,      // no argument, cannot be negated
  ARG_BOOL = 1,      // no argument; "no-" turns it off
  ARG_STRING = 2,    // one argument
  ARG_FILENAME = 3,  // one argument naming a file
};

// The result of applying one option.
enum OptionResult : int {
  OPTION_OK = 0,
  OPTION_AMBIGUOUS = 1,
  OPTION_UNKNOWN = 2,
  OPTION_REQUIRES_PARAMETER = 3,
  OPTION_BAD_USE = 4,
  OPTION_HELP_REQUESTED = 5,
  OPTION_MANUAL_REQUESTED = 6,
  OPTION_VERSION_REQUESTED = 7,
  OPTION_ENGINES_REQUESTED = 8,
  OPTION_EXTRA_PARAMETER = 9,
  OPTION_BAD_NUMBER = 10,
  OPTION_NEGATIVE_NUMBER = 11,
  OPTION_NOT_BUILT_IN = 12,
  OPTION_PROTOCOL_UNSUPPORTED = 13,
  OPTION_NO_MEMORY = 14,
  OPTION_NEXT_SECTION = 15,
  OPTION_NUMBER_TOO_LARGE = 17,
  OPTION_NO_PREFIX_NOT_BOOL = 18,
  OPTION_HEADERS_WITH_CONTENT_DISPOSITION = 19,
  OPTION_RESUME_WITH_CONTENT_DISPOSITION = 20,
  OPTION_READ_ERROR = 21,
  OPTION_EXPAND_ERROR = 22,
};

// Results 5 to 8 ask for an output instead of transfers; they are no errors.
inline bool option_result_is_request(int r) {
  return r >= OPTION_HELP_REQUESTED && r <= OPTION_ENGINES_REQUESTED;
}

enum TraceKind : int32_t {
  TRACE_NONE = 0,
  TRACE_BINARY = 1,  // "--trace"
  TRACE_ASCII = 2,   // "--trace-ascii"
  TRACE_PLAIN = 3,   // "--verbose"
};

enum ToolRequestKind : int32_t {
  TOOL_REQUEST_NONE = 0,
  TOOL_REQUEST_GET = 1,
  TOOL_REQUEST_HEAD = 2,
  TOOL_REQUEST_MIMEPOST = 3,
  TOOL_REQUEST_POST = 4,
  TOOL_REQUEST_PUT = 5,
};

// UrlEntry.flags
constexpr uint32_t URL_FLAG_OUTFILE_SET = 0x1;  // an output was chosen
constexpr uint32_t URL_FLAG_URL_SET = 0x2;
constexpr uint32_t URL_FLAG_REMOTE_NAME = 0x4;  // use the remote file name
constexpr uint32_t URL_FLAG_UPLOAD_SET = 0x8;   // an upload was chosen
constexpr uint32_t URL_FLAG_NO_UPLOAD = 0x10;   // no upload for this URL

// SectionOptions.auth_types: the library's VORNOPT_HTTPAUTH bits.
constexpr uint32_t TOOL_AUTH_BASIC = VORNAUTH_BASIC;
constexpr uint32_t TOOL_AUTH_DIGEST = VORNAUTH_DIGEST;
constexpr uint32_t TOOL_AUTH_NEGOTIATE = VORNAUTH_NEGOTIATE;
constexpr uint32_t TOOL_AUTH_NTLM = VORNAUTH_NTLM;
constexpr uint32_t TOOL_AUTH_NTLM_WB = VORNAUTH_NTLM_WB;
constexpr uint32_t TOOL_AUTH_BEARER = VORNAUTH_BEARER;
constexpr uint32_t TOOL_AUTH_AWS_SIGV4 = VORNAUTH_AWS_SIGV4;
// Every scheme but Digest with the IE-style request URI.
constexpr uint32_t TOOL_AUTH_ANY = ~uint32_t{VORNAUTH_DIGEST_IE};

// SectionOptions.socks5_auth
constexpr uint32_t TOOL_SOCKS5_AUTH_BASIC = 0x1;
constexpr uint32_t TOOL_SOCKS5_AUTH_GSSAPI = 0x4;

// The library's own happy-eyeballs delay; only another one is passed on.
constexpr int32_t kDefaultHappyEyeballsMs = 200;

// The user agent sent when none is given.
inline constexpr const char *kDefaultUserAgent = "vorn/8.5.0";

struct UrlEntry {
  UrlEntry *next;
  char *url;      // owned; the URL as given
  char *outfile;  // owned; output name from "--output" (NULL: none given)
  char *infile;   // owned; upload file name from "--upload-file"
  uint32_t flags;   // URL_FLAG_*
  uint32_t number;  // running number over the whole run, from 0
};

struct RunOptions;

struct SectionOptions {
  bool remote_time;
  char *user_agent;
  StringList *cookies;
  char *cookie_jar;
  StringList *cookie_files;
  char *altsvc_file;
  char *hsts_file;
  bool cookie_session;
  bool compressed;
  bool tr_encoding;
  uint32_t auth_types;
  bool use_resume;
  bool resume_from_current;
  bool disable_epsv;
  bool disable_eprt;
  bool ftp_pret;
  char *proto_list;
  bool proto_present;
  char *proto_redir_list;
  bool proto_redir_present;
  char *proto_default;
  int64_t resume_from;
  char *post_fields;  // NUL-terminated, may hold NUL bytes (post_field_size)
  int64_t post_field_size;
  char *referer;
  char *query;
  int32_t timeout_ms;
  int32_t connect_timeout_ms;
  int32_t max_redirs;
  int64_t max_filesize;
  char *output_dir;
  char *header_file;
  char *ftp_port;
  char *interface;
  int32_t local_port;
  int32_t local_port_range;
  char *range;
  int32_t low_speed_limit;
  int32_t low_speed_time;
  char *dns_servers;
  char *dns_interface;
  char *dns_ipv4_addr;
  char *dns_ipv6_addr;
  char *userpwd;
  char *login_options;
  char *tls_username;
  char *tls_password;
  char *tls_authtype;
  char *proxy_tls_username;
  char *proxy_tls_password;
  char *proxy_tls_authtype;
  char *proxy_userpwd;
  char *proxy;
  int32_t proxy_type;
  char *no_proxy;
  char *mail_from;
  StringList *mail_rcpt;
  char *mail_auth;
  bool mail_rcpt_allowfails;
  char *sasl_authzid;
  bool sasl_ir;
  bool proxy_tunnel;
  bool ftp_append;
  bool use_ascii;
  bool auto_referer;
  bool fail_on_error;
  bool fail_with_body;
  bool show_headers;
  bool no_body;
  bool dir_list_only;
  bool follow_location;
  bool unrestricted_auth;
  bool netrc_optional;
  bool netrc;
  char *netrc_file;
  UrlEntry *url_list;
  UrlEntry *url_last;
  UrlEntry *url_get;     // next entry still without URL
  UrlEntry *url_out;     // next entry still without output choice
  UrlEntry *url_upload;  // next entry still without upload choice
  char *ipfs_gateway;
  char *doh_url;
  char *cipher_list;
  char *proxy_cipher_list;
  char *cipher13_list;
  char *proxy_cipher13_list;
  char *cert;
  char *proxy_cert;
  char *cert_type;
  char *proxy_cert_type;
  char *cacert;
  char *proxy_cacert;
  char *capath;
  char *proxy_capath;
  char *crl_file;
  char *proxy_crl_file;
  char *pinned_pubkey;
  char *proxy_pinned_pubkey;
  char *key;
  char *proxy_key;
  char *key_type;
  char *proxy_key_type;
  char *key_passwd;
  char *proxy_key_passwd;
  char *ssh_pubkey;
  char *host_pubmd5;
  char *host_pubsha256;
  char *engine;
  char *etag_save_file;
  char *etag_compare_file;
  bool crlf;
  char *custom_request;
  char *ssl_ec_curves;
  char *krb_level;
  char *request_target;
  int32_t http_version;  // 1 1.0, 2 1.1, 3 2, 5 2 prior knowledge, 30 3, 31 3 only
  bool http09_allowed;
  bool no_buffer;
  bool read_busy;
  bool globoff;
  bool use_httpget;
  bool insecure_ok;
  bool doh_insecure_ok;
  bool proxy_insecure_ok;
  bool terminal_binary_ok;
  bool verify_status;
  bool doh_verify_status;
  bool create_dirs;
  bool ftp_create_dirs;
  bool ftp_skip_ip;
  bool proxy_negotiate;
  bool proxy_ntlm;
  bool proxy_digest;
  bool proxy_basic;
  bool proxy_anyauth;
  bool json_data;
  char *write_out;
  StringList *quote;
  StringList *postquote;
  StringList *prequote;
  int32_t ssl_version;
  int32_t ssl_version_max;
  int32_t proxy_ssl_version;
  int32_t ip_version;  // 0 any, 1 IPv4, 2 IPv6
  int32_t create_file_mode;
  int32_t time_cond;  // 0 none, 1 modified since, 2 unmodified since, 3 last modified
  int64_t time_cond_value;
  StringList *headers;
  StringList *proxy_headers;
  FormNode *form_root;
  FormNode *form_current;
  Mime *mime_post;
  StringList *telnet_options;
  StringList *resolve;
  StringList *connect_to;
  int32_t request_kind;  // ToolRequestKind
  int64_t send_per_second;
  int64_t recv_per_second;
  bool ftp_ssl;
  bool ftp_ssl_reqd;
  bool ftp_ssl_control;
  bool ftp_ssl_ccc;
  int32_t ftp_ssl_ccc_mode;  // 1 passive, 2 active
  char *preproxy;
  bool socks5_gssapi_nec;
  uint32_t socks5_auth;
  char *proxy_service_name;
  char *service_name;
  bool tcp_nodelay;
  bool tcp_fastopen;
  int32_t retries;
  bool retry_all_errors;
  bool retry_connrefused;
  int32_t retry_delay_s;
  int32_t retry_max_time_s;
  char *ftp_account;
  char *ftp_alternative_to_user;
  int32_t ftp_file_method;  // 1 multicwd, 2 nocwd, 3 singlecwd
  uint32_t mime_options;    // bit 0: escape form names and file names
  int32_t tftp_blksize;
  bool tftp_no_options;
  bool ignore_content_length;
  bool no_session_id;
  bool raw;
  bool post301;
  bool post302;
  bool post303;
  bool no_keepalive;
  int32_t keepalive_time;
  bool content_disposition;
  uint32_t default_url_flags;
  bool xattr;
  int32_t gssapi_delegation;  // 0 none, 1 policy, 2 always
  bool ssl_allow_beast;
  bool proxy_ssl_allow_beast;
  bool ssl_no_revoke;
  bool ssl_revoke_best_effort;
  bool native_ca_store;
  bool proxy_native_ca_store;
  bool ssl_auto_client_cert;
  bool proxy_ssl_auto_client_cert;
  char *oauth_bearer;
  bool no_alpn;
  char *unix_socket_path;
  bool abstract_unix_socket;
  bool false_start;
  bool path_as_is;
  int32_t expect100_timeout_ms;
  bool suppress_connect_headers;
  bool synthetic_error;
  bool ssh_compression;
  int32_t happy_eyeballs_timeout_ms;
  bool haproxy_protocol;
  char *haproxy_clientip;
  bool disallow_username_in_url;
  char *aws_sigv4;
  int32_t file_clobber_mode;  // 0 default, 1 never overwrite, 2 always
  RunOptions *run;
  SectionOptions *prev;
  SectionOptions *next;
  // Job-making state.
  UrlEntry *state_url;
  GlobExpansion *state_upload_glob;
  GlobExpansion *state_url_glob;
  char *state_outfile;
  char *state_get_query;
  char *state_upload_name;
  int64_t state_upload_count;
  int64_t state_upload_index;
  int64_t state_url_count;
  int64_t state_url_index;
  struct SectionTemplate *state_template;  // the handle its jobs start from, or NULL
  struct SectionCookies *state_cookies;    // its cookie files, loaded for its jobs, or NULL
  bool state_walk_done;   // every URL of the section was made into a job
  bool state_ca_checked;  // the CA variables of the environment were looked at
  bool remove_on_error;
  bool capath_from_env;  // capath came from SSL_CERT_DIR
};

struct RunOptions {
  bool show_error;
  bool silent;
  bool no_progress;
  bool is_tty;
  char *trace_file;  // owned; "%" means the message stream
  FILE *trace_stream;
  bool trace_opened;
  int32_t trace_kind;  // TraceKind
  bool trace_time;
  bool trace_ids;
  int32_t progress_mode;  // 0 meter, 1 bar
  bool fail_early;
  bool styled_output;
  int32_t ms_per_transfer;
  bool parallel;
  uint16_t parallel_max;
  bool parallel_immediate;
  char *help_category;  // owned
  VariableEntry *variables;
  SectionOptions *first;
  SectionOptions *current;
  SectionOptions *last;
};

// Fills a zeroed SectionOptions with its defaults.
void section_init(SectionOptions *section);
// Frees the section and every section before it (walking prev), with all
// they own. NULL is accepted.
void section_free(SectionOptions *section);
// A zeroed, initialised section linked behind run->last, which it becomes.
// NULL when out of memory.
SectionOptions *section_append(RunOptions *run);
// A new UrlEntry at the tail of the section's list, its flags the section's
// default_url_flags and its number the run's next. NULL when out of memory.
UrlEntry *url_entry_new(SectionOptions *section);
// Frees every UrlEntry of the section with its texts and clears the cursors.
void section_url_entries_free(SectionOptions *section);
// Zeroes run and gives it its defaults (styled output on, parallel_max 50).
void run_options_init(RunOptions *run);
// Frees what the RunOptions owns besides the sections and variables.
void run_options_free_texts(RunOptions *run);

// Replaces *field by a copy of text (NULL clears it). False when out of memory;
// the field is then cleared.
bool text_field_set(char **field, const char *text);
