// ftp.cpp: the FTP and FTPS handlers' control side. The greeting, the login
// (USER, PASS, ACCT, the alternative-to-user command) with the TLS upgrade
// (AUTH, PBSZ, PROT, CCC), the entry directory (PWD, SYST, SITE NAMEFMT),
// quote commands, the walk to the target directory (CWD, MKD), the requests
// before a transfer (MDTM, TYPE, SIZE, REST) and the goodbye (QUIT), all on
// the line engine. The data side is ftp_data.cpp.
#include "protocols/ftp.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <iterator>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/resolve.h"
#include "tls/tls.h"
#include "util/clock.h"
#include "util/date.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

using S = FtpState;

FtpConnState *state_of(TransferHandle *x) { return ftp_state_of(x->conn); }

bool control_tls(const Connection *conn) { return (conn->flags & CONN_FLAG_FTP_CTRL_TLS) != 0; }

// Every command that went out is owed a final reply: until it is read, the
// next command's reply cannot be told from it.
VornCode vsend(TransferHandle *x, size_t shown_len, const char *format, va_list args) {
  FtpConnState *f = state_of(x);
  if (!f) {
    return VORNE_SEND_ERROR;
  }
  VornCode rc = line_channel_vsend(x, &f->channel, shown_len, format, args);
  if (rc == VORNE_OK) {
    f->flags |= FTP_FLAG_REPLY_OWED;
  }
  return rc;
}

// A command whose tail is a secret: the trace shows its first shown_len bytes.
__attribute__((format(printf, 3, 4))) VornCode send_secret(TransferHandle *x, size_t shown_len,
                                                          const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = vsend(x, shown_len, format, args);
  va_end(args);
  return rc;
}

// ---- Login ----

VornCode send_user(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  VornCode rc = ftp_send(x, "USER %s", x->conn->user ? x->conn->user : "");
  if (rc != VORNE_OK) {
    return rc;
  }
  f->flags &= ~FTP_FLAG_TRY_ALTERNATIVE;
  ftp_set_state(x, S::USER);
  return VORNE_OK;
}

VornCode send_pwd(TransferHandle *x) {
  return ftp_send_in_state(x, S::PWD, "PWD");
}

VornCode logged_in(TransferHandle *x) {
  if (control_tls(x->conn)) {
    // PBSZ 0 first: the protection level may only be set after it.
    return ftp_send_in_state(x, S::PBSZ, "PBSZ %d", 0);
  }
  return send_pwd(x);
}

const char *const kAuthWords[] = {"SSL", "TLS"};

VornCode send_auth(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  return ftp_send_in_state(x, S::AUTH, "AUTH %s", kAuthWords[f->count1 & 1]);
}

// The reply to USER, PASS or the alternative-to-user command.
VornCode user_reply(TransferHandle *x, S state, int code) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  if (state == S::USER && code == 331) {
    const char *pass = conn->passwd ? conn->passwd : "";
    VornCode rc = send_secret(x, 5, "PASS %s", pass);
    if (rc == VORNE_OK) {
      ftp_set_state(x, S::PASS);
    }
    return rc;
  }
  if (line_code_is_2xx(code)) {
    return logged_in(x);
  }
  if (code == 332) {
    if (f->account) {
      VornCode rc = send_secret(x, 5, "ACCT %s", f->account);
      if (rc == VORNE_OK) {
        ftp_set_state(x, S::ACCT);
      }
      return rc;
    }
    error_report(x, "ACCT requested but none available");
    return VORNE_LOGIN_DENIED;
  }
  if (f->alternative_to_user && f->alternative_to_user[0] &&
      !(f->flags & FTP_FLAG_TRY_ALTERNATIVE)) {
    VornCode rc = ftp_send(x, "%s", f->alternative_to_user);
    if (rc == VORNE_OK) {
      f->flags |= FTP_FLAG_TRY_ALTERNATIVE;
      ftp_set_state(x, S::USER);
    }
    return rc;
  }
  error_report(x, "Access denied: %03d", code);
  return VORNE_LOGIN_DENIED;
}

VornCode greeting_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  const bool tls_on = control_tls(x->conn);
  if (code == 230 && (x->set.use_ssl <= VORNUSESSL_TRY || tls_on)) {
    return user_reply(x, S::USER, code);  // logged in without USER
  }
  if (code != 220 && code != 230) {
    error_report(x, "Got a %03d ftp-server response when 220 was expected", code);
    return VORNE_BAD_SERVER_REPLY;
  }
  if (x->set.use_ssl && !tls_on) {
    f->count3 = 0;
    switch (x->set.ftpsslauth) {
      case 0:
      case 1:
        f->count2 = 1;  // SSL first, then TLS
        f->count1 = 0;
        break;
      case 2:
        f->count2 = -1;  // TLS first, then SSL
        f->count1 = 1;
        break;
      default:
        error_report(x, "unsupported parameter to VORNOPT_FTPSSLAUTH: %d",
                     static_cast<int>(x->set.ftpsslauth));
        return VORNE_UNKNOWN_OPTION;
    }
    return send_auth(x);
  }
  return send_user(x);
}

VornCode auth_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  if (code == 234 || code == 334) {
    bool done = false;
    VornCode rc = line_channel_upgrade_tls(x, &f->channel, true, &done);
    if (rc != VORNE_OK) {
      return rc;
    }
    conn->flags &= ~CONN_FLAG_FTP_DATA_TLS;
    conn->flags |= CONN_FLAG_FTP_CTRL_TLS;
    return send_user(x);
  }
  if (f->count3 < 1) {
    f->count3++;
    f->count1 += f->count2;
    return send_auth(x);
  }
  if (x->set.use_ssl > VORNUSESSL_TRY) {
    return VORNE_USE_TLS_FAILED;
  }
  return send_user(x);  // the server offers no TLS: go on in the clear
}

VornCode prot_reply(TransferHandle *x, int code) {
  Connection *conn = x->conn;
  if (line_code_is_2xx(code)) {
    if (x->set.use_ssl != VORNUSESSL_CONTROL) {
      conn->flags |= CONN_FLAG_FTP_DATA_TLS;
    } else {
      conn->flags &= ~CONN_FLAG_FTP_DATA_TLS;
    }
  } else if (x->set.use_ssl == VORNUSESSL_ALL) {
    return VORNE_USE_TLS_FAILED;
  }
  if (x->set.ftp_ccc) {
    return ftp_send_in_state(x, S::CCC, "CCC");
  }
  return send_pwd(x);
}

VornCode ccc_reply(TransferHandle *x, int code) {
  if (code < 500) {
    VornCode rc = tls_filter_remove(x, 0);
    if (rc != VORNE_OK) {
      error_report(x, "Failed to clear the command channel (CCC)");
      return rc;
    }
  }
  return send_pwd(x);
}

// ---- Entry directory ----

VornCode pwd_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (code != 257) {
    ftp_set_state(x, S::STOP);
    return VORNE_OK;
  }
  char *dir = nullptr;
  VornCode rc = ftp_parse_pwd(x->recv_buffer, &dir);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!dir) {
    ftp_set_state(x, S::STOP);
    return VORNE_OK;
  }
  char *info_copy = mem_strdup(dir);
  if (!info_copy) {
    mem_free(dir);
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(f->entry_path);
  f->entry_path = dir;
  mem_free(x->info.ftp_entry_path);
  x->info.ftp_entry_path = info_copy;
  if (!f->server_os && dir[0] != '/') {
    return ftp_send_in_state(x, S::SYST, "SYST");
  }
  ftp_set_state(x, S::STOP);
  return VORNE_OK;
}

VornCode syst_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (code != 215) {
    ftp_set_state(x, S::STOP);
    return VORNE_OK;
  }
  const char *p = x->recv_buffer;
  p += std::strlen(p) >= 4 ? 4 : std::strlen(p);
  while (*p == ' ') {
    ++p;
  }
  size_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\r') {
    ++n;
  }
  char *os = str_duplicate_bounded(p, n);
  if (!os) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(f->server_os);
  f->server_os = os;
  if (vorn_strcase_equal(os, "OS/400")) {
    // Its default names are not paths: ask for the ones that are.
    return ftp_send_in_state(x, S::NAMEFMT, "SITE NAMEFMT 1");
  }
  ftp_set_state(x, S::STOP);
  return VORNE_OK;
}

// ---- The request: walk, MDTM, TYPE, SIZE, REST ----

VornCode send_cwd(TransferHandle *x, const char *dir) {
  return ftp_send_in_state(x, S::CWD, "CWD %s", dir);
}

VornCode size_only_rest(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  if (req->kind != LINE_TRANSFER_BODY && f->file) {
    // Tells whether the server can resume.
    return ftp_send_in_state(x, S::REST, "REST %d", 0);
  }
  return ftp_prepare_data_connection(x);
}

VornCode size_only_size(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  if (req->kind == LINE_TRANSFER_INFO && f->file) {
    return ftp_send_in_state(x, S::SIZE, "SIZE %s", f->file);
  }
  return size_only_rest(x);
}

VornCode size_only_type(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  const char want = x->req.ascii ? 'A' : 'I';
  if (x->req.no_body && f->file && f->transfer_type != want) {
    req->kind = LINE_TRANSFER_INFO;
    return ftp_send_type(x, x->req.ascii, S::TYPE);
  }
  return size_only_size(x);
}

VornCode send_mdtm(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  if ((x->set.get_filetime || x->set.timecondition) && f->file) {
    return ftp_send_in_state(x, S::MDTM, "MDTM %s", f->file);
  }
  return size_only_type(x);
}

VornCode cwd_walk(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  f->count2 = 0;
  if ((x->conn->flags & CONN_FLAG_REUSE) && f->entry_path &&
      !(f->dir_depth && f->dirs[0][0] == '/')) {
    // A reused connection stands where the last transfer left it: home first.
    f->cwd_count = 0;
    return send_cwd(x, f->entry_path);
  }
  if (f->dir_depth) {
    f->cwd_count = 1;
    return send_cwd(x, f->dirs[0]);
  }
  return send_mdtm(x);
}

VornCode cwd_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (line_code_is_2xx(code)) {
    f->count2 = 0;
    f->cwd_count++;
    if (f->cwd_count <= f->dir_depth) {
      return send_cwd(x, f->dirs[f->cwd_count - 1]);
    }
    return send_mdtm(x);
  }
  if (x->set.ftp_create_missing_dirs && f->cwd_count > 0 && f->count2 == 0) {
    f->count2 = 1;  // one MKD per directory
    f->count3 = x->set.ftp_create_missing_dirs == 2 ? 1 : 0;
    return ftp_send_in_state(x, S::MKD, "MKD %s", f->dirs[f->cwd_count - 1]);
  }
  error_report(x, "Server denied you to change to the given directory");
  f->flags |= FTP_FLAG_CWD_FAILED;
  return VORNE_REMOTE_ACCESS_DENIED;
}

VornCode mkd_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (!line_code_is_2xx(code)) {
    if (f->count3 == 0) {
      error_report(x, "Failed to MKD dir: %03d", code);
      return VORNE_REMOTE_ACCESS_DENIED;
    }
    f->count3--;  // another client may have made it: try the CWD once more
  }
  return send_cwd(x, f->dirs[f->cwd_count - 1]);
}

const char *const kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

VornCode mdtm_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (code == 213) {
    time_t t = 0;
    if (ftp_parse_mdtm(x->recv_buffer, &t)) {
      x->info.filetime = static_cast<int64_t>(t);
      if (x->req.no_body && f->file && x->set.get_filetime) {
        struct tm tm {};
        VornCode rc = date_to_utc_fields(t, &tm);
        if (rc != VORNE_OK) {
          return rc;
        }
        char line[128];
        vorn_snprintf(line, sizeof(line), "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n",
                      kDayNames[(tm.tm_wday + 6) % 7], tm.tm_mday, kMonthNames[tm.tm_mon],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        rc = ftp_write_header(x, line);
        if (rc != VORNE_OK) {
          return rc;
        }
      }
    }
  }
  const int64_t filetime = x->info.filetime > 0 ? x->info.filetime : 0;
  if (x->set.timecondition && filetime && x->set.timevalue) {
    const bool skip = x->set.timecondition == VORN_TIMECOND_IFUNMODSINCE
                          ? filetime > x->set.timevalue
                          : filetime <= x->set.timevalue;
    if (skip) {
      ftp_request_of(x)->kind = LINE_TRANSFER_NONE;
      x->info.timecond = true;
      ftp_set_state(x, S::STOP);
      return VORNE_OK;
    }
  }
  return size_only_type(x);
}

VornCode size_reply(TransferHandle *x, S state, int code) {
  int64_t size = -1;
  if (code == 213) {
    size = ftp_parse_size(x->recv_buffer);
  } else if (code == 550 && state != S::STOR_SIZE) {
    error_report(x, "The file does not exist");
    return VORNE_REMOTE_FILE_NOT_FOUND;
  }
  if (state == S::SIZE) {
    if (size >= 0) {
      char line[64];
      vorn_snprintf(line, sizeof(line), "Content-Length: %lld\r\n", static_cast<long long>(size));
      VornCode rc = ftp_write_header(x, line);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    progress_set_download_size(x, size);
    return size_only_rest(x);
  }
  if (state == S::RETR_SIZE) {
    progress_set_download_size(x, size);
    return ftp_retr_setup(x, size);
  }
  x->req.resume_from = size;  // -1 when the server does not know: a new file
  return ftp_upload_setup(x, true);
}

VornCode rest_reply(TransferHandle *x, S state, int code) {
  FtpConnState *f = state_of(x);
  if (state == S::REST) {
    if (code == 350) {
      VornCode rc = ftp_write_header(x, "Accept-ranges: bytes\r\n");
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    return ftp_prepare_data_connection(x);
  }
  if (code != 350) {
    error_report(x, "Couldn't use REST");
    return VORNE_FTP_REST_FAILED;
  }
  return ftp_send_in_state(x, S::RETR, "RETR %s", f->file);
}

VornCode type_reply(TransferHandle *x, S state, int code) {
  if (!line_code_is_2xx(code)) {
    error_report(x, "Couldn't set desired mode");
    return VORNE_FTP_TYPE_FAILED;
  }
  switch (state) {
    case S::TYPE:
      return size_only_size(x);
    case S::LIST_TYPE:
      return ftp_data_reply(x, S::LIST_TYPE, code);
    case S::RETR_TYPE:
      return ftp_send_quote(x, true, S::RETR_PREQUOTE);
    default:
      return ftp_send_quote(x, true, S::STOR_PREQUOTE);
  }
}

VornCode quote_reply(TransferHandle *x, S state, int code) {
  FtpConnState *f = state_of(x);
  if (code >= 400 && f->count2 == 0) {
    error_report(x, "QUOT command failed with %03d", code);
    return VORNE_QUOTE_FAILED;
  }
  return ftp_send_quote(x, false, state);
}

// Acts on a complete reply in the current state.
VornCode on_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  const S state = f->state;
  switch (state) {
    case S::GREETING:
      return greeting_reply(x, code);
    case S::AUTH:
      if (f->channel.cache_size) {
        return VORNE_BAD_SERVER_REPLY;  // replies pipelined behind AUTH came in the clear
      }
      return auth_reply(x, code);
    case S::USER:
    case S::PASS:
      return user_reply(x, state, code);
    case S::ACCT:
      if (code == 230) {
        return logged_in(x);
      }
      error_report(x, "ACCT rejected by server: %03d", code);
      return VORNE_FTP_ACCOUNT_REJECTED;
    case S::PBSZ: {
      VornCode rc =
          ftp_send(x, "PROT %c", x->set.use_ssl == VORNUSESSL_CONTROL ? 'C' : 'P');
      if (rc == VORNE_OK) {
        ftp_set_state(x, S::PROT);
      }
      return rc;
    }
    case S::PROT:
      return prot_reply(x, code);
    case S::CCC:
      return ccc_reply(x, code);
    case S::PWD:
      return pwd_reply(x, code);
    case S::SYST:
      return syst_reply(x, code);
    case S::NAMEFMT:
      if (code == 250) {
        return send_pwd(x);
      }
      ftp_set_state(x, S::STOP);
      return VORNE_OK;
    case S::QUOTE:
    case S::RETR_PREQUOTE:
    case S::STOR_PREQUOTE:
    case S::POSTQUOTE:
      return quote_reply(x, state, code);
    case S::CWD:
      return cwd_reply(x, code);
    case S::MKD:
      return mkd_reply(x, code);
    case S::MDTM:
      return mdtm_reply(x, code);
    case S::TYPE:
    case S::LIST_TYPE:
    case S::RETR_TYPE:
    case S::STOR_TYPE:
      return type_reply(x, state, code);
    case S::SIZE:
    case S::RETR_SIZE:
    case S::STOR_SIZE:
      return size_reply(x, state, code);
    case S::REST:
    case S::RETR_REST:
      return rest_reply(x, state, code);
    case S::PORT:
    case S::PRET:
    case S::PASV:
    case S::LIST:
    case S::RETR:
    case S::STOR:
      return ftp_data_reply(x, state, code);
    case S::STOP:
    case S::QUIT:
    default:
      ftp_set_state(x, S::STOP);
      return VORNE_OK;
  }
}

VornCode ftp_state_machine(TransferHandle *x, Connection *conn) {
  FtpConnState *f = ftp_state_of(conn);
  if (line_channel_sending(&f->channel)) {
    return line_channel_flush(x, &f->channel);
  }
  int code = 0;
  size_t size = 0;
  VornCode rc = ftp_read_reply(x, &code, &size);
  if (rc != VORNE_OK || !code) {
    return rc;
  }
  return on_reply(x, code);
}

// Connection.proto_free of FTP: whichever path frees the connection.
void ftp_conn_state_free(void *proto) {
  auto *f = static_cast<FtpConnState *>(proto);
  if (!f) {
    return;
  }
  mem_free(f->entry_path);
  ftp_free_dirs(f);
  mem_free(f->new_host);
  mem_free(f->prev_path);
  mem_free(f->server_os);
  mem_free(f->account);
  mem_free(f->alternative_to_user);
  dns_entry_unref(f->data_dns);  // normally released with the data connection
  line_channel_free(&f->channel);
  mem_free(f);
}

// A fresh control-connection state, hung off the connection; NULL when
// memory runs out.
FtpConnState *conn_state_new(Connection *conn) {
  auto *f = static_cast<FtpConnState *>(mem_calloc(1, sizeof(FtpConnState)));
  if (f) {
    f->known_filesize = -1;
    f->retr_size_saved = -1;
    conn->proto = f;
    conn->proto_free = ftp_conn_state_free;
  }
  return f;
}

// The login FTP sends when none is known.
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kAnonymousPassword[] = "ftp@example.com";

// What a new connection takes from the options: the login it sends
// without one, the EPSV and EPRT wishes, and the login details that
// another transfer must share to reuse it.
VornCode setup_new_connection(TransferHandle *x, Connection *conn) {
  if (!conn->user) {
    conn->user = mem_strdup(kAnonymousUser);
    if (!conn->user || (!conn->passwd && !(conn->passwd = mem_strdup(kAnonymousPassword)))) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (x->set.ftp_use_epsv) {
    conn->flags |= CONN_FLAG_FTP_USE_EPSV;
  }
  if (x->set.ftp_use_eprt) {
    conn->flags |= CONN_FLAG_FTP_USE_EPRT;
  }
  FtpConnState *f = conn_state_new(conn);
  if (!f) {
    return VORNE_OUT_OF_MEMORY;
  }
  const char *account = x->set.str[STRING_FTP_ACCOUNT];
  const char *alternative = x->set.str[STRING_FTP_ALTERNATIVE_TO_USER];
  if ((account && !(f->account = mem_strdup(account))) ||
      (alternative && !(f->alternative_to_user = mem_strdup(alternative)))) {
    return VORNE_OUT_OF_MEMORY;
  }
  f->use_ssl = x->set.use_ssl;
  f->ccc = x->set.ftp_ccc;
  return VORNE_OK;
}

// Another login, account or protection level is another connection.
bool ftp_reuse_match(TransferHandle *, const Connection *fresh, const Connection *cached,
                     ReuseCheck *) {
  // A connection of another protocol to the same place holds no FTP state.
  if (cached->proto_free != ftp_conn_state_free || !cached->proto || !fresh->proto) {
    return false;
  }
  const FtpConnState *a = ftp_state_of(fresh);
  const FtpConnState *b = ftp_state_of(cached);
  return str_equal_nullsafe(a->account, b->account) &&
         str_equal_nullsafe(a->alternative_to_user, b->alternative_to_user) &&
         a->use_ssl == b->use_ssl && a->ccc == b->ccc;
}

// ---- Handler operations ----

VornCode ftp_op_setup(TransferHandle *x, Connection *conn) {
  auto *req = static_cast<FtpRequest *>(mem_calloc(1, sizeof(FtpRequest)));
  if (!req) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(x->req.proto);
  x->req.proto = req;
  VornCode rc = setup_new_connection(x, conn);
  if (rc != VORNE_OK) {
    return rc;
  }
  char *path = x->up.path ? x->up.path : nullptr;
  req->path = path ? (path[0] == '/' ? path + 1 : path) : "";
  // ";type=A" (ASCII) or ";type=D" (names only) after the path.
  char *type = path ? std::strstr(path, ";type=") : nullptr;
  if (!type && conn->host.rawalloc) {
    type = std::strstr(conn->host.rawalloc, ";type=");
  }
  if (type) {
    *type = '\0';
    const char mode = char_to_upper(type[6]);
    if (mode == 'A') {
      x->req.ascii = true;
    } else if (mode == 'D') {
      x->req.list_only = true;
    } else {
      x->req.ascii = false;
    }
  }
  req->kind = LINE_TRANSFER_BODY;
  req->download_size = 0;
  return VORNE_OK;
}

VornCode ftp_op_connect(TransferHandle *x, bool *done) {
  *done = false;
  Connection *conn = x->conn;
  conn_mark_close(conn, CONN_KEEP);
  FtpConnState *f = ftp_state_of(conn);
  if (!f && !(f = conn_state_new(conn))) {
    return VORNE_OUT_OF_MEMORY;
  }
  f->channel.response_time_limit_ms = kLineResponseTimeLimitMs;
  f->channel.step = ftp_state_machine;
  f->channel.end_of_response = ftp_end_of_response;
  if (conn->handler->flags & PROTO_FLAG_TLS) {
    bool connected = false;
    VornCode rc = conn_connect(x, 0, true, &connected);
    if (rc != VORNE_OK) {
      return rc;
    }
    conn->flags |= CONN_FLAG_FTP_CTRL_TLS;
  }
  line_channel_setup(&f->channel);
  line_channel_start_response(x, &f->channel);
  ftp_set_state(x, S::GREETING);
  return ftp_step(x, done);
}

VornCode ftp_op_doing(TransferHandle *x, bool *done) {
  VornCode rc = ftp_step(x, done);
  if (rc != VORNE_OK || !*done) {
    return rc;
  }
  return ftp_request_phase_done(x, false);
}

VornCode ftp_op_do(TransferHandle *x, bool *done) {
  *done = false;
  FtpConnState *f = state_of(x);
  if (!f || !ftp_request_of(x)) {
    return VORNE_FAILED_INIT;
  }
  f->flags &= ~FTP_FLAG_WAIT_ACCEPT;
  if (!x->info.ftp_entry_path && f->entry_path) {
    // A reused connection logged in before this transfer.
    x->info.ftp_entry_path = mem_strdup(f->entry_path);
    if (!x->info.ftp_entry_path) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  VornCode rc = VORNE_OK;
  if (x->wildcard && x->set.wildcard_enabled) {
    bool skip = false;
    rc = ftp_wildcard_run(x, &skip);
    if (rc != VORNE_OK || skip) {
      return rc;
    }
  } else {
    rc = ftp_parse_path(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  rc = ftp_regular_request(x, done);
  if (rc != VORNE_OK) {
    ftp_free_dirs(f);
  }
  return rc;
}

VornCode ftp_op_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  FtpConnState *f = ftp_state_of(conn);
  if (!f) {
    return VORNE_OK;
  }
  if (dead) {
    f->flags &= ~FTP_FLAG_CTRL_VALID;
  }
  if ((f->flags & FTP_FLAG_CTRL_VALID) && (transfer_alloc_download_buffer(x) == VORNE_OK)) {
    VornCode rc = ftp_send(x, "QUIT");
    if (rc != VORNE_OK) {
      error_report(x, "Failure sending QUIT command: %s", vorn_easy_strerror(rc));
      f->flags &= ~FTP_FLAG_CTRL_VALID;
      conn_mark_close(conn, CONN_CLOSE);
      ftp_set_state(x, S::STOP);
    } else {
      ftp_set_state(x, S::QUIT);
      // The goodbye's answer does not matter; only its time is bounded.
      while (f->state != S::STOP && rc == VORNE_OK) {
        rc = line_channel_run(x, &f->channel, true, true);
      }
    }
  }
  ftp_close_data_connection(x);
  return VORNE_OK;
}

}  // namespace

// ---- Shared by the FTP files ----

const char *ftp_state_name(FtpState state) {
  static constexpr const char *kNames[] = {
      "STOP", "GREETING", "AUTH", "USER", "PASS", "ACCT", "PBSZ", "PROT", "CCC", "PWD",
      "SYST", "NAMEFMT", "QUOTE", "RETR_PREQUOTE", "STOR_PREQUOTE", "POSTQUOTE", "CWD", "MKD",
      "MDTM", "TYPE", "LIST_TYPE", "RETR_TYPE", "STOR_TYPE", "SIZE", "RETR_SIZE", "STOR_SIZE",
      "REST", "RETR_REST", "PORT", "PRET", "PASV", "LIST", "RETR", "STOR", "QUIT",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(FtpState::QUIT) + 1);
  return trace_state_name(kNames, state);
}

void ftp_set_state(TransferHandle *x, FtpState state) {
  FtpConnState *f = state_of(x);
  if (f) {
    debug_state_change(x, "FTP", ftp_state_name(f->state), ftp_state_name(state));
    f->state = state;
  }
}

VornCode ftp_send(TransferHandle *x, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = vsend(x, SIZE_MAX, format, args);
  va_end(args);
  return rc;
}

VornCode ftp_send_in_state(TransferHandle *x, FtpState state, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = vsend(x, SIZE_MAX, format, args);
  va_end(args);
  if (rc == VORNE_OK) {
    ftp_set_state(x, state);
  }
  return rc;
}

VornCode ftp_read_reply(TransferHandle *x, int *code, size_t *size) {
  FtpConnState *f = state_of(x);
  VornCode rc = line_channel_read_response(x, 0, &f->channel, code, size);
  x->info.httpcode = *code;
  if (*code >= 200) {
    f->flags &= ~FTP_FLAG_REPLY_OWED;  // a 1xx reply is only preliminary
  }
  if (*code == 421) {
    // The server is closing the control connection.
    ftp_set_state(x, S::STOP);
    return VORNE_OPERATION_TIMEDOUT;
  }
  return rc;
}

VornCode ftp_get_response(TransferHandle *x, size_t *bytes, int *code) {
  FtpConnState *f = state_of(x);
  int local_code = 0;
  int *c = code ? code : &local_code;
  *c = 0;
  *bytes = 0;
  int empty_reads = 0;
  VornCode rc = VORNE_OK;
  while (!*c && rc == VORNE_OK) {
    const int64_t left = line_channel_time_left(x, &f->channel, false);
    if (left <= 0) {
      error_report(x, "FTP response timeout");
      return VORNE_OPERATION_TIMEDOUT;
    }
    const int64_t wait = left < kLineBlockingWaitMs ? left : kLineBlockingWaitMs;
    const bool cached = f->channel.cache && empty_reads < 2;
    if (!cached && !conn_data_pending(x, 0)) {
      int ready = sockets_wait_ready(x->conn->sockets[0], PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, wait);
      if (ready == -1) {
        error_report(x, "FTP response aborted due to select/poll error: %d", errno);
        return VORNE_RECV_ERROR;
      }
      if (ready == 0) {
        if (progress_update(x)) {
          return VORNE_ABORTED_BY_CALLBACK;
        }
        continue;
      }
    }
    size_t got = 0;
    line_channel_new_round(&f->channel);
    rc = ftp_read_reply(x, c, &got);
    if (rc != VORNE_OK) {
      break;
    }
    if (!got && f->channel.cache) {
      empty_reads++;
    } else {
      empty_reads = 0;
    }
    *bytes += got;
  }
  f->channel.response_pending = false;
  return rc;
}

VornCode ftp_step(TransferHandle *x, bool *done) {
  FtpConnState *f = state_of(x);
  VornCode rc = line_channel_run(x, &f->channel, false, false);
  *done = f->state == S::STOP;
  return rc;
}

VornCode ftp_write_header(TransferHandle *x, const char *line) {
  // Header lines of FTP also reach the body output.
  const bool saved = x->set.include_header;
  x->set.include_header = true;
  VornCode rc = writers_write(x, WRITE_KIND_HEADER, line, std::strlen(line));
  x->set.include_header = saved;
  return rc;
}

VornCode ftp_send_type(TransferHandle *x, bool ascii, FtpState state) {
  FtpConnState *f = state_of(x);
  const char want = ascii ? 'A' : 'I';
  if (f->transfer_type == want) {
    ftp_set_state(x, state);
    return type_reply(x, state, 200);
  }
  VornCode rc = ftp_send(x, "TYPE %c", want);
  if (rc == VORNE_OK) {
    ftp_set_state(x, state);
    f->transfer_type = want;
  }
  return rc;
}

VornCode ftp_send_quote(TransferHandle *x, bool init, FtpState state) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  const StringList *list = x->set.quote;
  if (state == S::RETR_PREQUOTE || state == S::STOR_PREQUOTE) {
    list = x->set.prequote;
  } else if (state == S::POSTQUOTE) {
    list = x->set.postquote;
  }
  f->count1 = init ? 0 : f->count1 + 1;
  const StringList *item = list;
  for (int i = 0; item && i < f->count1; ++i) {
    item = item->next;
  }
  if (item && item->data) {
    const char *cmd = item->data;
    f->count2 = 0;
    if (cmd[0] == '*') {
      ++cmd;  // this command may fail
      f->count2 = 1;
    }
    return ftp_send_in_state(x, state, "%s", cmd);
  }
  switch (state) {
    case S::RETR_PREQUOTE: {
      if (req->kind != LINE_TRANSFER_BODY) {
        ftp_set_state(x, S::STOP);
        return VORNE_OK;
      }
      if (f->known_filesize != -1) {
        // The listing told the size: no SIZE command.
        progress_set_download_size(x, f->known_filesize);
        return ftp_retr_setup(x, f->known_filesize);
      }
      if (x->set.ignorecl || x->req.ascii) {
        return ftp_retr_setup(x, -1);  // no size, but a resume offset still counts
      }
      if ((f->flags & FTP_FLAG_SIZE_ANNOUNCED) && !x->req.resume_from &&
          x->set.max_filesize <= 0) {
        // Nothing needs the size before RETR, and its 150 reply will tell
        // it: a round trip saved per file.
        return ftp_retr_setup(x, -1);
      }
      return ftp_send_in_state(x, S::RETR_SIZE, "SIZE %s", f->file);
    }
    case S::STOR_PREQUOTE:
      return ftp_upload_setup(x, false);
    case S::POSTQUOTE:
      return VORNE_OK;
    default:
      if (f->flags & FTP_FLAG_CWD_DONE) {
        return send_mdtm(x);
      }
      return cwd_walk(x);
  }
}

VornCode ftp_regular_request(TransferHandle *x, bool *done) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  req->started = true;
  x->req.size = -1;
  progress_set_uploaded(x, 0);
  progress_set_downloaded(x, 0);
  progress_set_upload_size(x, -1);
  progress_set_download_size(x, -1);
  f->flags |= FTP_FLAG_CTRL_VALID;
  if (x->req.no_body) {
    req->kind = LINE_TRANSFER_INFO;
  }
  *done = false;
  VornCode rc = ftp_send_quote(x, true, S::QUOTE);
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = ftp_step(x, done);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (*done) {
    return ftp_request_phase_done(x, conn_filters_is_connected(x->conn, 1));
  }
  return VORNE_OK;
}

// ---- Reply parsers ----

namespace {

// Only blanks and the line's CR are left at `p`.
bool reply_ends_at(const char *p) {
  while (char_is_blank(*p)) {
    ++p;
  }
  if (*p == '\r') {
    ++p;
  }
  return *p == '\0';
}

}  // namespace

bool ftp_end_of_response(TransferHandle *, Connection *, const char *line, size_t len,
                         int *code) {
  if (len < 4 || line[3] != ' ') {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!char_is_digit(line[i])) {
      return false;
    }
  }
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return true;
}

VornCode ftp_parse_pwd(const char *reply, char **out) {
  *out = nullptr;
  const size_t len = std::strlen(reply);
  const char *p = reply + (len >= 4 ? 4 : len);
  while (*p && *p != '"' && *p != '\n') {
    ++p;
  }
  if (*p != '"') {
    return VORNE_OK;
  }
  ++p;
  char *dir = static_cast<char *>(mem_malloc(len + 1));
  if (!dir) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t n = 0;
  // The directory goes back to the server in CWD: a line break in it would
  // split that command, so such a reply gives none.
  for (; *p && *p != '\r' && *p != '\n'; ++p) {
    if (*p == '"') {
      if (p[1] == '"') {
        dir[n++] = '"';  // two quotes are one quote of the name
        ++p;
        continue;
      }
      dir[n] = '\0';
      *out = dir;
      return VORNE_OK;
    }
    dir[n++] = *p;
  }
  mem_free(dir);  // no closing quote before the line's end
  return VORNE_OK;
}

long ftp_parse_epsv(const char *reply) {
  const size_t len = std::strlen(reply);
  const char *p = std::strchr(reply + (len >= 4 ? 4 : len), '(');
  if (!p) {
    return -1;
  }
  ++p;
  const char sep = p[0];
  if (!sep || p[1] != sep || p[2] != sep || !char_is_digit(p[3])) {
    return -1;
  }
  p += 3;
  long port = 0;
  while (char_is_digit(*p)) {
    port = port * 10 + (*p - '0');
    if (port > 65535) {
      return -2;
    }
    ++p;
  }
  if (*p != sep) {
    return -1;
  }
  return port;
}

bool ftp_parse_pasv(const char *reply, unsigned char ip[4], uint16_t *port) {
  const size_t len = std::strlen(reply);
  const char *from = reply + (len >= 4 ? 4 : len);
  for (const char *start = from; *start; ++start) {
    // Six numbers start a list: not the tail of a longer number, nor a
    // later member of a longer list.
    if (start > from && (char_is_digit(start[-1]) ||
                         (start[-1] == ',' && start - 1 > from && char_is_digit(start[-2])))) {
      continue;
    }
    unsigned v[6];
    const char *p = start;
    int i = 0;
    for (; i < 6; ++i) {
      if (!char_is_digit(*p)) {
        break;
      }
      unsigned n = 0;
      int digits = 0;
      while (char_is_digit(*p) && digits < 4) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
      }
      if (n > 255 || char_is_digit(*p)) {
        break;
      }
      v[i] = n;
      if (i < 5) {
        if (*p != ',') {
          break;
        }
        ++p;
      }
    }
    if (i == 6 && !(*p == ',' && char_is_digit(p[1]))) {
      for (int k = 0; k < 4; ++k) {
        ip[k] = static_cast<unsigned char>(v[k]);
      }
      *port = static_cast<uint16_t>(v[4] * 256 + v[5]);
      return true;
    }
  }
  return false;
}

int64_t ftp_parse_size(const char *reply) {
  // The whole text must be the number: a sign, a second number or a word
  // around it would give a wrong size, and a wrong size cuts a download
  // short or resumes it at the wrong place. Unknown is safe.
  const size_t len = std::strlen(reply);
  const char *p = reply + (len >= 4 ? 4 : len);
  while (char_is_blank(*p)) {
    ++p;
  }
  if (!char_is_digit(*p)) {
    return -1;
  }
  const char *end = nullptr;
  vorn_off_t size = -1;
  if (offset_parse(p, &end, 10, &size) != OFFSET_PARSE_OK) {
    return -1;
  }
  return reply_ends_at(end) ? size : -1;
}

bool ftp_parse_mdtm(const char *reply, time_t *out) {
  const size_t len = std::strlen(reply);
  if (len < 4 + 14) {
    return false;
  }
  const char *p = reply + 4;
  int v[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int k = 0; k < widths[i]; ++k, ++p) {
      if (!char_is_digit(*p)) {
        return false;
      }
      v[i] = v[i] * 10 + (*p - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) {
    return false;
  }
  // Only a fraction of a second may follow: a fifteenth digit or other
  // text means this was not the time.
  if (*p == '.') {
    ++p;
    if (!char_is_digit(*p)) {
      return false;
    }
    while (char_is_digit(*p)) {
      ++p;
    }
  }
  if (!reply_ends_at(p)) {
    return false;
  }
  char text[40];
  vorn_snprintf(text, sizeof(text), "%04d%02d%02d %02d:%02d:%02d GMT", v[0], v[1], v[2], v[3],
                v[4], v[5]);
  time_t t = date_parse(text);
  if (t == static_cast<time_t>(-1)) {
    return false;
  }
  *out = t;
  return true;
}

int64_t ftp_parse_size_announced(const char *reply) {
  const char *bytes = std::strstr(reply, " bytes");
  if (!bytes) {
    return -1;
  }
  const char *p = bytes;
  while (p > reply + 1 && char_is_digit(p[-1])) {
    --p;
  }
  if (p == bytes || p <= reply + 1 || p[-1] != '(') {
    return -1;
  }
  vorn_off_t size = -1;
  if (offset_parse(p, nullptr, 10, &size) != OFFSET_PARSE_OK) {
    return -1;
  }
  return size;
}

bool ftp_parse_port_option(const char *option, FtpPortSpec *out) {
  *out = FtpPortSpec{};
  const char *colon = std::strchr(option, ':');
  const size_t addr_len = colon ? static_cast<size_t>(colon - option) : std::strlen(option);
  if (addr_len >= sizeof(out->address)) {
    return false;
  }
  std::memcpy(out->address, option, addr_len);
  out->address[addr_len] = '\0';
  if (!colon) {
    return true;
  }
  char *end = nullptr;
  unsigned long lo = std::strtoul(colon + 1, &end, 10);
  unsigned long hi = lo;
  if (end && *end == '-') {
    hi = std::strtoul(end + 1, nullptr, 10);
  }
  out->port_min = static_cast<uint16_t>(lo & 0xffff);
  out->port_max = static_cast<uint16_t>(hi & 0xffff);
  if (out->port_min > out->port_max) {
    out->port_min = out->port_max = 0;  // a range given backwards: any port
  }
  return true;
}

// ---- Handler records ----

namespace {

// FTP and FTPS differ only in their scheme data.
constexpr ProtocolHandler ftp_record(const char *scheme, int port, uint32_t protocol,
                                     uint32_t flags) {
  return ProtocolHandler{
      .scheme = scheme,
      .setup_connection = ftp_op_setup,
      .do_request = ftp_op_do,
      .done = ftp_op_done,
      .do_more = ftp_op_do_more,
      .connect = ftp_op_connect,
      .connecting = ftp_step,
      .doing = ftp_op_doing,
      .connecting_pollset = line_channel_poll_set,
      .doing_pollset = line_channel_poll_set,
      .domore_pollset = ftp_domore_poll_set,
      .disconnect = ftp_op_disconnect,
      .reuse_match = ftp_reuse_match,
      .default_port = port,
      .protocol = protocol,
      .family = VORNPROTO_FTP,
      .flags = flags,
  };
}

constexpr uint32_t kFtpFlags = PROTO_FLAG_DUAL | PROTO_FLAG_CLOSE_ACTION |
                               PROTO_FLAG_NEEDS_PASSWORD | PROTO_FLAG_NO_QUERY |
                               PROTO_FLAG_WILDCARD;

}  // namespace

// Through a plain HTTP proxy an FTP URL goes as HTTP; FTPS never does.
constinit const ProtocolHandler kFtpHandler =
    ftp_record("FTP", 21, VORNPROTO_FTP, kFtpFlags | PROTO_FLAG_PROXY_AS_HTTP);
constinit const ProtocolHandler kFtpsHandler =
    ftp_record("FTPS", 990, VORNPROTO_FTPS, kFtpFlags | PROTO_FLAG_TLS);
