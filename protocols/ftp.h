// ftp.h: what the FTP files share. ftp.cpp is the control connection (the
// handler records, login with the TLS upgrade, the entry directory, quote
// commands, the path walk and the requests before a transfer); ftp_data.cpp
// the data connection (passive and active set-up, the transfer commands,
// resume, the done step and path splitting); ftp_wildcard.cpp the wildcard
// transfers. The reply parsers at the end are pure functions over a reply
// line, for the state machine and for the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocols/line_channel.h"
#include "vorn/vorn.h"

struct Connection;
struct DnsEntry;

// The FTP state machine: each state names the command whose reply it awaits.
enum class FtpState : uint8_t {
  STOP = 0,  // the current phase is complete
  GREETING,
  AUTH,
  USER,
  PASS,
  ACCT,
  PBSZ,
  PROT,
  CCC,
  PWD,
  SYST,
  NAMEFMT,
  QUOTE,          // a command of the quote list
  RETR_PREQUOTE,  // a command of the pre-transfer list before a download
  STOR_PREQUOTE,  // ... before an upload
  POSTQUOTE,
  CWD,
  MKD,
  MDTM,
  TYPE,        // before a size-only request
  LIST_TYPE,   // before a listing
  RETR_TYPE,   // before a download
  STOR_TYPE,   // before an upload
  SIZE,        // for a size-only request
  RETR_SIZE,   // before a download
  STOR_SIZE,   // before a resumed upload
  REST,        // probe for a size-only request
  RETR_REST,   // before a resumed download
  PORT,        // EPRT or PORT
  PRET,
  PASV,        // EPSV or PASV
  LIST,
  RETR,
  STOR,        // STOR or APPE
  QUIT,
};

// The state's name in the verbose trace.
const char *ftp_state_name(FtpState state);

// VORNOPT_FTPMETHOD: how the path is walked.
inline constexpr uint8_t kFtpMethodMultiCwd = 1;   // one CWD per directory (the default)
inline constexpr uint8_t kFtpMethodNoCwd = 2;      // no CWD: the whole path goes with the command
inline constexpr uint8_t kFtpMethodSingleCwd = 3;  // one CWD to the whole directory

// FtpConnState.flags.
enum : uint8_t {
  FTP_FLAG_TRY_ALTERNATIVE = 0x01,  // the alternative-to-user command is being tried
  FTP_FLAG_DONT_CHECK = 0x02,       // a ranged download: no final reply or size check
  FTP_FLAG_CTRL_VALID = 0x04,       // the control connection is usable
  FTP_FLAG_CWD_DONE = 0x08,         // the walk is not needed for this request
  FTP_FLAG_CWD_FAILED = 0x10,       // a CWD failed: do not remember the path
  FTP_FLAG_WAIT_ACCEPT = 0x20,      // waiting for the server to connect back
  FTP_FLAG_REPLY_OWED = 0x40,       // a command's final reply has not been read yet
  FTP_FLAG_SIZE_ANNOUNCED = 0x80,   // the last binary RETR's 150/125 said "(N bytes)"
};

// The FTP state of one connection (Connection.proto); the channel comes first.
struct FtpConnState {
  LineChannel channel;
  char *entry_path;      // the directory PWD reported after login
  char *file;            // decoded file part of the path, NULL for a directory
  char **dirs;           // decoded directories to walk
  int dir_depth;         // entries used in dirs
  char *new_host;        // data connection host from a PASV/EPSV reply
  char *prev_path;       // decoded directory of the previous transfer here
  char *server_os;       // first word of the SYST reply
  // The login the connection was made with (options at set-up), which a
  // transfer must share to reuse it.
  char *account;              // VORNOPT_FTPACCOUNT
  char *alternative_to_user;  // VORNOPT_FTP_ALTERNATIVE_TO_USER
  DnsEntry *data_dns;    // the address entry the data connection's chain uses
  int64_t retr_size_saved;  // expected size of the running download, -1 unknown
  int64_t known_filesize;   // from a wildcard listing, -1 unknown
  int cwd_count;            // CWD commands of this request
  int count1, count2, count3;  // the state machine's counters
  uint16_t new_port;
  FtpState state;
  FtpState saved_state;  // the transfer command in flight: LIST, RETR or STOR
  char transfer_type;    // 'A' or 'I' as last set, 0 = not set
  uint8_t flags;         // FTP_FLAG_*
  uint8_t use_ssl;       // VORNOPT_USE_SSL at set-up, compared for reuse
  uint8_t ccc;           // VORNOPT_FTPSSLCCC at set-up, compared for reuse
};

// The per-transfer record (TransferHandle.req.proto); owns nothing.
struct FtpRequest {
  const char *path;  // into the transfer's URL path, behind its leading '/'
  LineTransferKind kind;
  int64_t download_size;
  bool started;  // the request's commands began (a wildcard step may make none)
};

inline FtpConnState *ftp_state_of(const Connection *conn);
inline FtpRequest *ftp_request_of(TransferHandle *xfer);

// ---- Shared by the FTP files ----

void ftp_set_state(TransferHandle *xfer, FtpState state);
// Sends one command line (SIZE_MAX: traced whole).
VornCode ftp_send(TransferHandle *xfer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// ftp_send, then the machine awaits the command's reply in `state`.
VornCode ftp_send_in_state(TransferHandle *xfer, FtpState state, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// line_channel_read_response on the control socket; stores the code as the
// response code. 421 ends the machine with VORNE_OPERATION_TIMEDOUT.
VornCode ftp_read_reply(TransferHandle *xfer, int *code, size_t *size);
// Blocking read of one whole reply (after a transfer, post-quote commands,
// while waiting for an active connection).
VornCode ftp_get_response(TransferHandle *xfer, size_t *bytes, int *code);
// One non-blocking step; *done when the machine stopped.
VornCode ftp_step(TransferHandle *xfer, bool *done);
// The machine's reply handlers of the data side (ftp_data.cpp).
VornCode ftp_data_reply(TransferHandle *xfer, FtpState state, int code);
// Writes a header line FTP makes ("Content-Length: ..."), also to the body
// output as header lines go with VORNOPT_HEADER_IN_BODY.
VornCode ftp_write_header(TransferHandle *xfer, const char *line);
// TYPE A or I unless the connection has it already (then as if 200 came).
VornCode ftp_send_type(TransferHandle *xfer, bool ascii, FtpState state);
// The pre-transfer quote list and what follows it.
VornCode ftp_send_quote(TransferHandle *xfer, bool init, FtpState state);
VornCode ftp_prepare_data_connection(TransferHandle *xfer);
VornCode ftp_retr_setup(TransferHandle *xfer, int64_t filesize);
VornCode ftp_upload_setup(TransferHandle *xfer, bool size_checked);
VornCode ftp_request_phase_done(TransferHandle *xfer, bool connected);
VornCode ftp_op_do_more(TransferHandle *xfer, int *completion);
VornCode ftp_op_done(TransferHandle *xfer, VornCode status, bool premature);
unsigned ftp_domore_poll_set(TransferHandle *xfer, Connection *conn, plat_socket_t *socks);
VornCode ftp_parse_path(TransferHandle *xfer);
void ftp_free_dirs(FtpConnState *state);
void ftp_close_data_connection(TransferHandle *xfer);
// The regular request after the wildcard machine: quote list, walk, ...
VornCode ftp_regular_request(TransferHandle *xfer, bool *done);

// ---- Wildcard transfers (ftp_wildcard.cpp) ----

// Runs the wildcard machine before a request. *skip_request when the
// machine decided that no request is to be made (a skipped file, or the end).
VornCode ftp_wildcard_run(TransferHandle *xfer, bool *skip_request);
// After a downloaded file: the chunk-end callback.
void ftp_wildcard_file_done(TransferHandle *xfer);

// ---- Reply parsers ----

// A line ends a reply when it holds three digits and a space; *code then
// holds the number.
bool ftp_end_of_response(TransferHandle *xfer, Connection *conn, const char *line, size_t len,
                         int *code);
// The directory of a 257 reply ("257 "/a ""b"" dir" is /a "b"), as a new text.
// VORNE_OK with *out NULL when the reply holds no quoted directory.
VornCode ftp_parse_pwd(const char *reply, char **out);
// The port of a 229 reply ("(|||6446|)"); -1 when it is badly formed, -2
// when the number is above 65535.
long ftp_parse_epsv(const char *reply);
// The first six comma-separated numbers (each below 256) anywhere in a 227
// reply, not part of a longer number or list. False when none.
bool ftp_parse_pasv(const char *reply, unsigned char ip[4], uint16_t *port);
// The size a 213 reply gives when its text is one plain non-negative decimal
// number (blanks around it allowed); -1 (unknown) for any other text.
int64_t ftp_parse_size(const char *reply);
// The "YYYYMMDDHHMMSS[.fraction]" of a 213 reply as seconds since the epoch;
// false when the text is not such a time.
bool ftp_parse_mdtm(const char *reply, time_t *out);
// The size a 150/125 reply announces as "(N bytes)"; -1 when none.
int64_t ftp_parse_size_announced(const char *reply);

// An active address option: the address (maybe empty) and the port range.
struct FtpPortSpec {
  char address[256];
  uint16_t port_min;
  uint16_t port_max;
};
// Splits "[address][:port[-port]]". False when the address does not fit.
bool ftp_parse_port_option(const char *option, FtpPortSpec *out);

// ---- Inline definitions ----

#include "net/connect.h"
#include "engine/transfer.h"

// FTP's own bits of Connection.flags.
enum : uint32_t {
  CONN_FLAG_FTP_USE_EPSV = CONN_FLAG_PROTOCOL_1,  // EPSV still worth trying
  CONN_FLAG_FTP_USE_EPRT = CONN_FLAG_PROTOCOL_2,  // EPRT still worth trying
  CONN_FLAG_FTP_CTRL_TLS = CONN_FLAG_PROTOCOL_3,  // the control connection runs under TLS
  CONN_FLAG_FTP_DATA_TLS = CONN_FLAG_PROTOCOL_4,  // data connections get TLS
};

inline FtpConnState *ftp_state_of(const Connection *conn) {
  return conn ? static_cast<FtpConnState *>(conn->proto) : nullptr;
}
inline FtpRequest *ftp_request_of(TransferHandle *xfer) {
  return static_cast<FtpRequest *>(xfer->req.proto);
}
