// imap.cpp: the IMAP and IMAPS handlers on the line engine. Connect reads
// the greeting, asks for the capabilities, upgrades with STARTTLS when asked
// to and logs in (SASL, or the LOGIN command); each request then lists
// mailboxes, selects one and fetches a message or a part of one, searches,
// appends an upload, or sends a custom command. Every command carries a tag;
// replies are told apart by that tag, untagged "*" lines and "+"
// continuations.
#include "protocols/imap.h"

#include <cstdarg>
#include <cstring>
#include <iterator>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "protocols/mail.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

using S = ImapState;

extern const MailProtocol kImapMail;

constexpr size_t kCommandCap = 65536;
constexpr size_t kAtomCap = 2000;
constexpr size_t kUidValidityCap = 20;

// The per-transfer record (TransferHandle.req.proto).
struct ImapRequest {
  LineTransferKind kind;
  ImapUrl url;
  char *query;
  char *custom;         // the custom command's first word
  char *custom_params;  // the rest, from its first blank
};

ImapConnState *state_of(const Connection *conn) {
  return conn ? static_cast<ImapConnState *>(conn->proto) : nullptr;
}
ImapConnState *state_of(TransferHandle *x) { return state_of(x->conn); }
ImapRequest *request_of(TransferHandle *x) { return static_cast<ImapRequest *>(x->req.proto); }

void set_state(TransferHandle *x, S state) {
  ImapConnState *s = state_of(x);
  debug_state_change(x, "IMAP", imap_state_name(s->state), imap_state_name(state));
  s->state = state;
}

bool starts_caseless(const char *text, size_t len, const char *word) {
  const size_t n = std::strlen(word);
  return len >= n && vorn_strcase_equal_n(text, word, n);
}

// Sends "TAG format" with a fresh tag; the trace shows the first shown_len
// bytes after the tag (SIZE_MAX: all of it).
VornCode imap_vsend(TransferHandle *x, size_t shown_len, const char *format, va_list args) {
  ImapConnState *s = state_of(x);
  s->cmdid = static_cast<uint8_t>(s->cmdid + 1);
  const int64_t id = x->conn->id >= 0 ? x->conn->id : 0;
  vorn_snprintf(s->resptag, sizeof(s->resptag), "%c%03d", 'A' + static_cast<int>(id % 26),
                s->cmdid);
  growbuf_reset(&s->command);
  // The tag is letters and digits: no format directive in it.
  VornCode rc = growbuf_append_printf(&s->command, "%s %s", s->resptag, format);
  if (rc != VORNE_OK) {
    return rc;
  }
  const size_t shown = shown_len == SIZE_MAX ? SIZE_MAX : std::strlen(s->resptag) + 1 + shown_len;
  return line_channel_vsend(x, &s->channel, shown, growbuf_data(&s->command), args);
}

VornCode imap_send(TransferHandle *x, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
VornCode imap_send(TransferHandle *x, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = imap_vsend(x, SIZE_MAX, format, args);
  va_end(args);
  return rc;
}

VornCode imap_send_secret(TransferHandle *x, size_t shown_len, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VornCode imap_send_secret(TransferHandle *x, size_t shown_len, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = imap_vsend(x, shown_len, format, args);
  va_end(args);
  return rc;
}

VornCode send_in_state(TransferHandle *x, S state, const char *command) {
  VornCode rc = imap_send(x, "%s", command);
  if (rc == VORNE_OK) {
    set_state(x, state);
  }
  return rc;
}

// ---- SASL glue ----

VornCode sasl_send_auth(TransferHandle *x, const char *mech, const char *initial) {
  VornCode rc = initial ? imap_send_secret(x, std::strlen("AUTHENTICATE  ") + std::strlen(mech),
                                           "AUTHENTICATE %s %s", mech, initial)
                        : imap_send(x, "AUTHENTICATE %s", mech);
  return rc;
}

const char *sasl_get_message(TransferHandle *x) { return sasl_reply_text(x->recv_buffer, 2); }

const SaslProtocol kImapSasl = {
    .service = "imap",
    .send_auth = sasl_send_auth,
    .continue_auth = mail_sasl_continue,
    .cancel_auth = mail_sasl_cancel,
    .get_message = sasl_get_message,
    .max_initial = 0,
    .continuation_code = IMAP_CODE_CONTINUE,
    .final_code = IMAP_CODE_OK,
    .default_mechs = kSaslAllButExternal,
    .flags = SASL_FLAG_BASE64,
};

// ---- Connect: capabilities, STARTTLS, login ----

VornCode send_capability(TransferHandle *x) {
  ImapConnState *s = state_of(x);
  s->sasl.authmechs = 0;
  s->sasl.authused = 0;
  s->flags &= static_cast<uint8_t>(~IMAP_FLAG_STARTTLS);
  return send_in_state(x, S::CAPABILITY, "CAPABILITY");
}

VornCode send_login(TransferHandle *x) {
  Connection *conn = x->conn;
  if (!x->req.user) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  char *user = nullptr;
  char *passwd = nullptr;
  VornCode rc = imap_atom(conn->user, false, &user);
  if (rc == VORNE_OK) {
    rc = imap_atom(conn->passwd ? conn->passwd : "", false, &passwd);
  }
  if (rc == VORNE_BAD_FUNCTION_ARGUMENT) {
    error_report(x, "User name or password too long for the LOGIN command");
    rc = VORNE_LOGIN_DENIED;
  }
  if (rc == VORNE_OK) {
    // The trace shows the user name, never the password.
    rc = imap_send_secret(x, std::strlen("LOGIN  ") + std::strlen(user), "LOGIN %s %s", user,
                          passwd);
  }
  mem_free(user);
  mem_free(passwd);
  if (rc == VORNE_OK) {
    set_state(x, S::LOGIN);
  }
  return rc;
}

bool cleartext_allowed(const ImapConnState *s) {
  return !(s->flags & IMAP_FLAG_LOGINDISABLED) && (s->preftype & IMAP_LOGIN_CLEARTEXT);
}

VornCode authenticate(TransferHandle *x) {
  ImapConnState *s = state_of(x);
  if ((s->flags & IMAP_FLAG_PREAUTH) || !sasl_can_authenticate(&s->sasl, x)) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  SaslProgress progress = SASL_PROGRESS_IDLE;
  VornCode rc = VORNE_OK;
  if (s->preftype & IMAP_LOGIN_SASL) {
    rc = sasl_start(&s->sasl, x, (s->flags & IMAP_FLAG_SASL_IR) != 0, &progress);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (progress == SASL_PROGRESS_RUNNING) {
    set_state(x, S::AUTHENTICATE);
    return VORNE_OK;
  }
  if (cleartext_allowed(s)) {
    return send_login(x);
  }
  error_report(x, "No known authentication mechanisms supported");
  return VORNE_LOGIN_DENIED;
}

// The TLS handshake after STARTTLS, one step at a time.
VornCode upgrade_tls(TransferHandle *x) {
  set_state(x, S::UPGRADE_TLS);
  return mail_upgrade_tls(x, &kImapMail);
}

void read_capabilities(ImapConnState *s, const char *line) {
  const char *p = line + 2;
  while (*p) {
    while (char_is_blank(*p) || *p == '\r' || *p == '\n') {
      ++p;
    }
    const char *word = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
      ++p;
    }
    const size_t len = static_cast<size_t>(p - word);
    if (len == 8 && std::memcmp(word, "STARTTLS", 8) == 0) {
      s->flags |= IMAP_FLAG_STARTTLS;
    } else if (len == 13 && std::memcmp(word, "LOGINDISABLED", 13) == 0) {
      s->flags |= IMAP_FLAG_LOGINDISABLED;
    } else if (len == 7 && std::memcmp(word, "SASL-IR", 7) == 0) {
      s->flags |= IMAP_FLAG_SASL_IR;
    } else if (len > 5 && std::memcmp(word, "AUTH=", 5) == 0) {
      size_t name_len = 0;
      const uint16_t bit = sasl_decode_mechanism(word + 5, len - 5, &name_len);
      if (bit && name_len == len - 5) {
        s->sasl.authmechs |= bit;
      }
    }
  }
}

VornCode capability_reply(TransferHandle *x, int code) {
  ImapConnState *s = state_of(x);
  if (code == IMAP_CODE_UNTAGGED) {
    read_capabilities(s, x->recv_buffer);
    return VORNE_OK;
  }
  if (x->set.use_ssl && !conn_is_tls(x->conn, 0)) {
    if (code == IMAP_CODE_OK && (s->flags & IMAP_FLAG_STARTTLS) &&
        !(s->flags & IMAP_FLAG_PREAUTH)) {
      return send_in_state(x, S::STARTTLS, "STARTTLS");
    }
    if (x->set.use_ssl == VORNUSESSL_TRY) {
      return authenticate(x);
    }
    error_report(x, "STARTTLS not available.");
    return VORNE_USE_TLS_FAILED;
  }
  return authenticate(x);
}

VornCode authenticate_reply(TransferHandle *x, int code) {
  ImapConnState *s = state_of(x);
  SaslProgress progress = SASL_PROGRESS_IDLE;
  VornCode rc = sasl_continue(&s->sasl, x, code, &progress);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (progress == SASL_PROGRESS_DONE) {
    set_state(x, S::STOP);
  } else if (progress == SASL_PROGRESS_IDLE) {
    if (cleartext_allowed(s)) {
      return send_login(x);
    }
    error_report(x, "Authentication cancelled");
    return VORNE_LOGIN_DENIED;
  }
  return VORNE_OK;
}

VornCode login_reply(TransferHandle *x, int code) {
  if (code == IMAP_CODE_OK) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  char text[160];
  imap_printable_text(x->recv_buffer, text, sizeof(text));
  error_report(x, "Access denied: %s", text);
  return VORNE_LOGIN_DENIED;
}

// ---- Requests ----

VornCode send_list(TransferHandle *x) {
  ImapRequest *r = request_of(x);
  VornCode rc = VORNE_OK;
  if (r->custom) {
    rc = imap_send(x, "%s%s", r->custom, r->custom_params ? r->custom_params : "");
  } else {
    char *mailbox = nullptr;
    rc = imap_atom(r->url.mailbox ? r->url.mailbox : "", true, &mailbox);
    if (rc == VORNE_OK) {
      rc = imap_send(x, "LIST \"%s\" *", mailbox);
    }
    mem_free(mailbox);
  }
  if (rc == VORNE_OK) {
    set_state(x, S::LIST);
  }
  return rc;
}

VornCode mailbox_atom(TransferHandle *x, const char *mailbox, char **out) {
  VornCode rc = imap_atom(mailbox, false, out);
  if (rc == VORNE_BAD_FUNCTION_ARGUMENT) {
    error_report(x, "Mailbox name too long");
    return VORNE_BAD_URL;
  }
  return rc;
}

VornCode send_select(TransferHandle *x) {
  ImapConnState *s = state_of(x);
  ImapRequest *r = request_of(x);
  mem_free_clear(s->mailbox);
  mem_free_clear(s->uidvalidity);
  if (!r->url.mailbox) {
    error_report(x, "Cannot SELECT without a mailbox.");
    return VORNE_BAD_URL;
  }
  char *mailbox = nullptr;
  VornCode rc = mailbox_atom(x, r->url.mailbox, &mailbox);
  if (rc == VORNE_OK) {
    rc = imap_send(x, "SELECT %s", mailbox);
  }
  mem_free(mailbox);
  if (rc == VORNE_OK) {
    set_state(x, S::SELECT);
  }
  return rc;
}

VornCode send_fetch(TransferHandle *x) {
  ImapRequest *r = request_of(x);
  const ImapUrl &u = r->url;
  const char *section = u.section ? u.section : "";
  VornCode rc = VORNE_OK;
  if (u.uid) {
    rc = u.partial ? imap_send(x, "UID FETCH %s BODY[%s]<%s>", u.uid, section, u.partial)
                   : imap_send(x, "UID FETCH %s BODY[%s]", u.uid, section);
  } else if (u.mailindex) {
    rc = u.partial ? imap_send(x, "FETCH %s BODY[%s]<%s>", u.mailindex, section, u.partial)
                   : imap_send(x, "FETCH %s BODY[%s]", u.mailindex, section);
  } else {
    error_report(x, "Cannot FETCH without a UID.");
    return VORNE_BAD_URL;
  }
  if (rc == VORNE_OK) {
    set_state(x, S::FETCH);
  }
  return rc;
}

VornCode send_search(TransferHandle *x) {
  ImapRequest *r = request_of(x);
  if (!r->query) {
    error_report(x, "Cannot SEARCH without a query string.");
    return VORNE_BAD_URL;
  }
  VornCode rc = imap_send(x, "SEARCH %s", r->query);
  if (rc == VORNE_OK) {
    set_state(x, S::SEARCH);
  }
  return rc;
}

VornCode send_append(TransferHandle *x) {
  ImapRequest *r = request_of(x);
  if (!r->url.mailbox) {
    error_report(x, "Cannot APPEND without a mailbox.");
    return VORNE_BAD_URL;
  }
  VornCode rc = mail_prepare_mime_upload(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (x->req.infilesize < 0) {
    error_report(x, "Cannot APPEND with unknown input file size");
    return VORNE_UPLOAD_FAILED;
  }
  char *mailbox = nullptr;
  rc = mailbox_atom(x, r->url.mailbox, &mailbox);
  if (rc == VORNE_OK) {
    rc = imap_send(x, "APPEND %s (\\Seen) {%lld}", mailbox,
                   static_cast<long long>(x->req.infilesize));
  }
  mem_free(mailbox);
  if (rc == VORNE_OK) {
    set_state(x, S::APPEND);
  }
  return rc;
}

VornCode list_reply(TransferHandle *x, int code) {
  if (code == IMAP_CODE_UNTAGGED) {
    return mail_write_reply_line(x);
  }
  if (code == IMAP_CODE_OK) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  char text[160];
  imap_printable_text(x->recv_buffer, text, sizeof(text));
  error_report(x, "Command failed: %s", text);
  return VORNE_QUOTE_FAILED;
}

VornCode select_reply(TransferHandle *x, int code) {
  ImapConnState *s = state_of(x);
  ImapRequest *r = request_of(x);
  if (code == IMAP_CODE_UNTAGGED) {
    const char *line = x->recv_buffer + 2;
    static constexpr char kWord[] = "OK [UIDVALIDITY ";
    if (starts_caseless(line, std::strlen(line), kWord)) {
      const char *digits = line + sizeof(kWord) - 1;
      size_t n = 0;
      while (n <= kUidValidityCap && char_is_digit(digits[n])) {
        ++n;
      }
      if (n >= 1 && n <= kUidValidityCap && digits[n] == ']') {
        char *copy = str_duplicate_bounded(digits, n);
        if (!copy) {
          return VORNE_OUT_OF_MEMORY;
        }
        mem_free(s->uidvalidity);
        s->uidvalidity = copy;
      }
    }
    return VORNE_OK;
  }
  if (code != IMAP_CODE_OK) {
    error_report(x, "Select failed");
    return VORNE_LOGIN_DENIED;
  }
  if (r->url.uidvalidity && s->uidvalidity &&
      !vorn_strcase_equal(r->url.uidvalidity, s->uidvalidity)) {
    error_report(x, "Mailbox UIDVALIDITY has changed");
    return VORNE_REMOTE_FILE_NOT_FOUND;
  }
  char *selected = mem_strdup(r->url.mailbox);
  if (!selected) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(s->mailbox);
  s->mailbox = selected;
  if (r->custom) {
    return send_list(x);
  }
  if (r->query) {
    return send_search(x);
  }
  return send_fetch(x);
}

VornCode fetch_reply(TransferHandle *x, int code) {
  ImapConnState *s = state_of(x);
  if (code != IMAP_CODE_UNTAGGED) {
    progress_set_download_size(x, -1);
    set_state(x, S::STOP);
    error_report(x, "No such message");
    return VORNE_REMOTE_FILE_NOT_FOUND;
  }
  int64_t size = 0;
  if (!imap_parse_literal_size(x->recv_buffer, &size)) {
    error_report(x, "Failed to parse FETCH response.");
    return VORNE_BAD_SERVER_REPLY;
  }
  progress_set_download_size(x, size);
  set_state(x, S::STOP);
  LineChannel *ch = &s->channel;
  if (ch->cache) {
    // Message bytes that came with the reply.
    const size_t chunk =
        static_cast<uint64_t>(size) < ch->cache_size ? static_cast<size_t>(size) : ch->cache_size;
    if (!chunk) {
      return VORNE_OK;
    }
    VornCode rc = writers_write(x, WRITE_KIND_BODY, ch->cache, chunk);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (ch->cache_size > chunk) {
      std::memmove(ch->cache, ch->cache + chunk, ch->cache_size - chunk);
      ch->cache_size -= chunk;
    } else {
      mem_free_clear(ch->cache);
      ch->cache_size = 0;
    }
  }
  if (x->req.bytecount < size) {
    x->req.maxdownload = size;
    transfer_setup_io(x, 0, size, false, -1);
  }
  return VORNE_OK;
}

VornCode append_reply(TransferHandle *x, int code) {
  if (code != IMAP_CODE_CONTINUE) {
    error_report(x, "APPEND refused");
    return VORNE_UPLOAD_FAILED;
  }
  progress_set_upload_size(x, x->req.infilesize);
  transfer_setup_io(x, -1, -1, false, 0);
  set_state(x, S::STOP);
  return VORNE_OK;
}

// Acts on a complete reply in the current state.
VornCode on_reply(TransferHandle *x, int code) {
  if (code == IMAP_CODE_UNEXPECTED) {
    return VORNE_BAD_SERVER_REPLY;
  }
  ImapConnState *s = state_of(x);
  switch (s->state) {
    case S::GREETING:
      if (code == IMAP_CODE_PREAUTH) {
        s->flags |= IMAP_FLAG_PREAUTH;
      } else if (code != IMAP_CODE_OK) {
        error_report(x, "Got unexpected imap-server response");
        return VORNE_BAD_SERVER_REPLY;
      }
      return send_capability(x);
    case S::CAPABILITY:
      return capability_reply(x, code);
    case S::STARTTLS:
      return mail_starttls_reply(x, &kImapMail, code == IMAP_CODE_OK, "STARTTLS denied");
    case S::AUTHENTICATE:
      return authenticate_reply(x, code);
    case S::LOGIN:
      return login_reply(x, code);
    case S::LIST:
    case S::SEARCH:
      return list_reply(x, code);
    case S::SELECT:
      return select_reply(x, code);
    case S::FETCH:
      return fetch_reply(x, code);
    case S::FETCH_FINAL:
      if (code == IMAP_CODE_UNTAGGED) {
        return VORNE_OK;
      }
      set_state(x, S::STOP);
      return code == IMAP_CODE_OK ? VORNE_OK : VORNE_BAD_SERVER_REPLY;
    case S::APPEND:
      return append_reply(x, code);
    case S::APPEND_FINAL:
      set_state(x, S::STOP);
      if (code != IMAP_CODE_OK) {
        error_report(x, "APPEND failed");
        return VORNE_UPLOAD_FAILED;
      }
      return VORNE_OK;
    case S::UPGRADE_TLS:
    case S::STOP:
    case S::LOGOUT:
    default:
      set_state(x, S::STOP);
      return VORNE_OK;
  }
}

bool imap_end_of_response(TransferHandle *x, Connection *conn, const char *line, size_t len,
                          int *code) {
  const ImapConnState *s = state_of(conn);
  const ImapRequest *r = request_of(x);
  ImapLineContext ctx{s->state, s->resptag, r ? r->custom : nullptr};
  const bool ended = imap_classify_line(ctx, line, len, code);
  if (ended && *code == IMAP_CODE_UNEXPECTED) {
    error_report(x, "Unexpected continuation response");
  }
  return ended;
}

// ---- Handler operations ----

void conn_state_free(void *proto) {
  auto *s = static_cast<ImapConnState *>(proto);
  if (!s) {
    return;
  }
  line_channel_free(&s->channel);
  growbuf_free(&s->command);
  mem_free(s->mailbox);
  mem_free(s->uidvalidity);
  mem_free(s);
}

bool upgrading(const Connection *conn) { return state_of(conn)->state == S::UPGRADE_TLS; }
bool stopped(const Connection *conn) { return state_of(conn)->state == S::STOP; }
VornCode send_logout(TransferHandle *x) { return send_in_state(x, S::LOGOUT, "LOGOUT"); }

VornCode imap_state_machine(TransferHandle *x, Connection *conn);

const MailProtocol kImapMail = {
    .state_size = sizeof(ImapConnState),
    .free_state = conn_state_free,
    .step = imap_state_machine,
    .end_of_response = imap_end_of_response,
    .on_reply = on_reply,
    .upgrade_tls = upgrade_tls,
    .tls_handler = &kImapsHandler,
    .send_capabilities = send_capability,
    .authenticate = authenticate,
    .upgrading = upgrading,
    .stopped = stopped,
    .send_goodbye = send_logout,
};

VornCode imap_state_machine(TransferHandle *x, Connection *conn) {
  return mail_step_replies(x, conn, &kImapMail);
}

VornCode imap_step(TransferHandle *x, bool *done) { return mail_step(x, &kImapMail, done); }

void request_clear(ImapRequest *r) {
  imap_url_free(&r->url);
  mem_free_clear(r->query);
  mem_free_clear(r->custom);
  mem_free_clear(r->custom_params);
}

VornCode imap_op_setup(TransferHandle *x, Connection *conn) {
  return mail_setup_request(x, conn, sizeof(ImapRequest));
}

// "AUTH=" items of the login options.
VornCode parse_login_options(TransferHandle *x, ImapConnState *s) {
  const char *cursor = x->conn->options;
  const char *value = nullptr;
  size_t len = 0;
  bool prefer_login = false;
  int more = 0;
  while ((more = mail_next_auth_option(&cursor, &value, &len)) > 0) {
    prefer_login = len == 6 && vorn_strcase_equal_n(value, "+LOGIN", 6);
    if (prefer_login) {
      s->sasl.prefmech = 0;
      s->sasl.flags &= static_cast<uint8_t>(~SASL_CTX_RESET_PREFS);
    } else {
      VornCode rc = sasl_parse_url_auth_option(&s->sasl, value, len);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  if (more < 0) {
    return VORNE_BAD_URL;
  }
  if (prefer_login) {
    s->preftype = IMAP_LOGIN_CLEARTEXT;
  } else if (!s->sasl.prefmech) {
    s->preftype = IMAP_LOGIN_NONE;
  } else if (s->sasl.prefmech == kSaslAllButExternal) {
    s->preftype = IMAP_LOGIN_ANY;
  } else {
    s->preftype = IMAP_LOGIN_SASL;
  }
  return VORNE_OK;
}

VornCode imap_op_connect(TransferHandle *x, bool *done) {
  *done = false;
  void *state = nullptr;
  VornCode rc = mail_connect_state(x, &kImapMail, &state);
  if (rc != VORNE_OK) {
    return rc;
  }
  auto *s = static_cast<ImapConnState *>(state);
  s->preftype = IMAP_LOGIN_ANY;
  sasl_init(&s->sasl, x, &kImapSasl);
  growbuf_init(&s->command, kCommandCap);
  rc = parse_login_options(x, s);
  if (rc != VORNE_OK) {
    return rc;
  }
  set_state(x, S::GREETING);
  std::memcpy(s->resptag, "*", 2);
  return imap_step(x, done);
}

VornCode imap_op_doing(TransferHandle *x, bool *done) { return imap_step(x, done); }

// The custom command: its first word and the rest from its first blank.
VornCode take_custom(TransferHandle *x, ImapRequest *r) {
  char *decoded = nullptr;
  VornCode rc = mail_custom_request(x, &decoded);
  if (rc != VORNE_OK || !decoded) {
    return rc;
  }
  char *blank = std::strchr(decoded, ' ');
  if (blank) {
    r->custom_params = mem_strdup(blank);
    *blank = '\0';
    if (!r->custom_params) {
      mem_free(decoded);
      return VORNE_OUT_OF_MEMORY;
    }
  }
  r->custom = decoded;
  return VORNE_OK;
}

VornCode imap_op_do(TransferHandle *x, bool *done) {
  *done = false;
  ImapConnState *s = state_of(x);
  ImapRequest *r = request_of(x);
  if (!s || !r) {
    return VORNE_FAILED_INIT;
  }
  request_clear(r);
  const char *path = x->up.path ? x->up.path : "/";
  VornCode rc = imap_parse_url_path(path[0] == '/' ? path + 1 : path, &r->url);
  if (rc == VORNE_OK && r->url.mailbox && !r->url.uid && !r->url.mailindex && x->up.query) {
    rc = percent_decode(x->up.query, 0, &r->query, nullptr, UNESCAPE_REJECT_CONTROL);
  }
  if (rc == VORNE_OK) {
    rc = take_custom(x, r);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  r->kind = mail_start_request(x);
  const ImapUrl &u = r->url;
  bool selected = s->mailbox && u.mailbox && vorn_strcase_equal(s->mailbox, u.mailbox);
  if (selected && u.uidvalidity && s->uidvalidity &&
      !vorn_strcase_equal(u.uidvalidity, s->uidvalidity)) {
    selected = false;
  }
  if (x->req.upload || x->set.mimepost) {
    rc = send_append(x);
  } else if (r->custom && (selected || !u.mailbox)) {
    rc = send_list(x);
  } else if (selected && (u.uid || u.mailindex)) {
    rc = send_fetch(x);
  } else if (selected && r->query) {
    rc = send_search(x);
  } else if (u.mailbox && !selected && (r->custom || u.uid || u.mailindex || r->query)) {
    rc = send_select(x);
  } else {
    rc = send_list(x);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  return imap_step(x, done);
}

VornCode imap_op_done(TransferHandle *x, VornCode status, bool) {
  ImapRequest *r = request_of(x);
  ImapConnState *s = state_of(x);
  if (!r) {
    return VORNE_OK;
  }
  VornCode rc = status;
  if (status != VORNE_OK) {
    conn_mark_close(x->conn, CONN_CLOSE);
  } else if (s && !x->set.connect_only && !r->custom &&
             (r->url.uid || r->url.mailindex || x->req.upload || x->set.mimepost)) {
    if (x->req.upload || x->set.mimepost) {
      // The empty line ends the literal.
      rc = line_channel_send(x, &s->channel, "%s", "");
      set_state(x, S::APPEND_FINAL);
    } else {
      set_state(x, S::FETCH_FINAL);
    }
    if (rc == VORNE_OK) {
      rc = mail_run_blocking(x, &kImapMail, false);
    }
    if (rc != VORNE_OK) {
      conn_mark_close(x->conn, CONN_CLOSE);
    }
  }
  request_clear(r);
  r->kind = LINE_TRANSFER_BODY;
  return rc;
}

VornCode imap_op_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  ImapConnState *s = state_of(conn);
  return s ? mail_disconnect(x, conn, dead, s->sasl.authused, &kImapMail) : VORNE_OK;
}

constexpr ProtocolHandler imap_record(const char *scheme, int port, uint32_t protocol,
                                      uint32_t flags) {
  return ProtocolHandler{
      .scheme = scheme,
      .setup_connection = imap_op_setup,
      .do_request = imap_op_do,
      .done = imap_op_done,
      .connect = imap_op_connect,
      .connecting = imap_step,
      .doing = imap_op_doing,
      .connecting_pollset = line_channel_poll_set,
      .doing_pollset = line_channel_poll_set,
      .disconnect = imap_op_disconnect,
      .reuse_match = mail_reuse_match,
      .default_port = port,
      .protocol = protocol,
      .family = VORNPROTO_IMAP,
      .flags = flags,
  };
}

}  // namespace

constinit const ProtocolHandler kImapHandler =
    imap_record("IMAP", 143, VORNPROTO_IMAP, PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS);
constinit const ProtocolHandler kImapsHandler =
    imap_record("IMAPS", 993, VORNPROTO_IMAPS,
                PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS);

// ---- Pure pieces ----

namespace {

// After "* ": an optional number and a blank, then `word` (ASCII case
// ignored) followed by a blank or the line end.
bool untagged_word(const char *line, size_t len, const char *word) {
  size_t i = 2;
  size_t j = i;
  while (j < len && char_is_digit(line[j])) {
    ++j;
  }
  if (j > i && j < len && line[j] == ' ') {
    i = j + 1;
  }
  const size_t n = std::strlen(word);
  if (len - i < n || !vorn_strcase_equal_n(line + i, word, n)) {
    return false;
  }
  i += n;
  const size_t rest = len - i;
  return (rest >= 1 && line[i] == ' ') || (rest == 2 && line[i] == '\r' && line[i + 1] == '\n') ||
         (rest == 1 && line[i] == '\n');
}

bool custom_matches(const char *custom, const char *line, size_t len) {
  static const char *const kAnyUntagged[] = {"SELECT", "EXAMINE", "SEARCH", "EXPUNGE",
                                             "LSUB",   "UID",     "GETQUOTAROOT", "NOOP"};
  for (const char *name : kAnyUntagged) {
    if (vorn_strcase_equal(custom, name)) {
      return true;
    }
  }
  if (vorn_strcase_equal(custom, "STORE")) {
    return untagged_word(line, len, "FETCH");
  }
  return untagged_word(line, len, custom);
}

}  // namespace

bool imap_classify_line(const ImapLineContext &ctx, const char *line, size_t len, int *code) {
  const size_t tag_len = std::strlen(ctx.tag);
  if (len > tag_len && std::memcmp(line, ctx.tag, tag_len) == 0 && line[tag_len] == ' ') {
    const char *word = line + tag_len + 1;
    const size_t rest = len - tag_len - 1;
    auto is_word = [&](const char *w, size_t n) {
      return rest >= n && std::memcmp(word, w, n) == 0 &&
             (rest == n || word[n] == ' ' || word[n] == '\r' || word[n] == '\n');
    };
    if (is_word("OK", 2)) {
      *code = IMAP_CODE_OK;
    } else if (is_word("PREAUTH", 7)) {
      *code = IMAP_CODE_PREAUTH;
    } else {
      *code = IMAP_CODE_NOT_OK;
    }
    return true;
  }
  if (len >= 2 && line[0] == '*' && line[1] == ' ') {
    bool wanted = false;
    switch (ctx.state) {
      case ImapState::CAPABILITY:
        wanted = untagged_word(line, len, "CAPABILITY");
        break;
      case ImapState::FETCH:
        wanted = untagged_word(line, len, "FETCH");
        break;
      case ImapState::SEARCH:
        wanted = untagged_word(line, len, "SEARCH");
        break;
      case ImapState::SELECT:
        wanted = true;
        break;
      case ImapState::LIST:
        wanted = ctx.custom ? custom_matches(ctx.custom, line, len)
                            : untagged_word(line, len, "LIST");
        break;
      default:
        break;
    }
    if (wanted) {
      *code = IMAP_CODE_UNTAGGED;
    }
    return wanted;
  }
  if (!ctx.custom && ((len == 3 && line[0] == '+' && line[1] == '\r' && line[2] == '\n') ||
                      (len >= 2 && line[0] == '+' && line[1] == ' '))) {
    if (ctx.state == ImapState::AUTHENTICATE || ctx.state == ImapState::APPEND) {
      *code = IMAP_CODE_CONTINUE;
    } else {
      *code = IMAP_CODE_UNEXPECTED;
    }
    return true;
  }
  return false;
}

bool imap_parse_literal_size(const char *line, int64_t *size) {
  const char *brace = std::strchr(line, '{');
  if (!brace || !char_is_digit(brace[1])) {
    return false;
  }
  const char *end = nullptr;
  vorn_off_t value = 0;
  if (offset_parse(brace + 1, &end, 10, &value) != OFFSET_PARSE_OK) {
    return false;
  }
  if (end[0] != '}' || end[1] != '\r' || end[2] != '\0') {
    return false;
  }
  *size = value;
  return true;
}

VornCode imap_atom(const char *text, bool escape_only, char **out) {
  *out = nullptr;
  static constexpr char kSpecials[] = "() {%*]\\\"";
  const bool plain = *text && !std::strpbrk(text, kSpecials);
  if (plain) {
    *out = mem_strdup(text);
    return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  GrowBuffer buf;
  growbuf_init(&buf, kAtomCap + 1);
  size_t len = std::strlen(text);
  size_t need = len + (escape_only ? 0 : 2);
  for (const char *p = text; *p; ++p) {
    if (*p == '\\' || *p == '"') {
      ++need;
    }
  }
  if (need > kAtomCap) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  VornCode rc = escape_only ? VORNE_OK : growbuf_append(&buf, "\"", 1);
  for (const char *p = text; *p && rc == VORNE_OK; ++p) {
    if (*p == '\\' || *p == '"') {
      rc = growbuf_append(&buf, "\\", 1);
    }
    if (rc == VORNE_OK) {
      rc = growbuf_append(&buf, p, 1);
    }
  }
  if (rc == VORNE_OK && !escape_only) {
    rc = growbuf_append(&buf, "\"", 1);
  }
  if (rc == VORNE_OK) {
    rc = growbuf_append(&buf, "", 0);  // "" rather than no storage
  }
  if (rc != VORNE_OK) {
    growbuf_free(&buf);
    return VORNE_OUT_OF_MEMORY;
  }
  *out = growbuf_data(&buf);
  return VORNE_OK;
}

namespace {

bool url_char(char c) {
  if (char_is_alnum(c)) {
    return true;
  }
  return std::strchr(":@/&=-._~!$'()*+,%", c) != nullptr && c != '\0';
}

size_t url_run(const char *p) {
  size_t n = 0;
  while (p[n] && url_char(p[n])) {
    ++n;
  }
  return n;
}

VornCode decode_part(const char *text, size_t len, char **out) {
  if (!len) {
    // percent_decode would take a length of 0 for the whole text.
    *out = mem_strdup("");
    return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  return percent_decode(text, len, out, nullptr, UNESCAPE_REJECT_CONTROL);
}

}  // namespace

void imap_url_free(ImapUrl *url) {
  mem_free_clear(url->mailbox);
  mem_free_clear(url->uidvalidity);
  mem_free_clear(url->uid);
  mem_free_clear(url->mailindex);
  mem_free_clear(url->section);
  mem_free_clear(url->partial);
}

VornCode imap_parse_url_path(const char *path, ImapUrl *out) {
  *out = ImapUrl{};
  const char *p = path;
  size_t n = url_run(p);
  VornCode rc = VORNE_OK;
  if (n) {
    size_t mlen = n;
    if (p[mlen - 1] == '/') {
      --mlen;
    }
    if (mlen) {
      rc = decode_part(p, mlen, &out->mailbox);
    }
    p += n;
  }
  while (rc == VORNE_OK && *p == ';') {
    ++p;
    const char *eq = std::strchr(p, '=');
    if (!eq) {
      rc = VORNE_BAD_URL;
      break;
    }
    char *name = nullptr;
    rc = decode_part(p, static_cast<size_t>(eq - p), &name);
    if (rc != VORNE_OK) {
      break;
    }
    const char *value = eq + 1;
    size_t vlen = url_run(value);
    p = value + vlen;
    if (vlen && value[vlen - 1] == '/') {
      --vlen;
    }
    char **slot = nullptr;
    if (vorn_strcase_equal(name, "UIDVALIDITY")) {
      slot = &out->uidvalidity;
    } else if (vorn_strcase_equal(name, "UID")) {
      slot = &out->uid;
    } else if (vorn_strcase_equal(name, "MAILINDEX")) {
      slot = &out->mailindex;
    } else if (vorn_strcase_equal(name, "SECTION")) {
      slot = &out->section;
    } else if (vorn_strcase_equal(name, "PARTIAL")) {
      slot = &out->partial;
    }
    mem_free(name);
    if (!slot || *slot) {
      rc = VORNE_BAD_URL;  // unknown or given twice
      break;
    }
    rc = decode_part(value, vlen, slot);
  }
  if (rc == VORNE_OK && *p) {
    rc = VORNE_BAD_URL;  // something left over
  }
  if (rc != VORNE_OK) {
    imap_url_free(out);
  }
  return rc;
}

void imap_printable_text(const char *line, char *out, size_t size) {
  if (!size) {
    return;
  }
  size_t n = 0;
  for (const char *p = line; *p && *p != '\r' && *p != '\n' && n + 1 < size; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out[n++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  out[n] = '\0';
}

const char *imap_state_name(ImapState state) {
  static constexpr const char *kNames[] = {
      "STOP", "GREETING", "CAPABILITY", "STARTTLS", "UPGRADE_TLS", "AUTHENTICATE", "LOGIN",
      "LIST", "SELECT", "FETCH", "FETCH_FINAL", "APPEND", "APPEND_FINAL", "SEARCH",
      "LOGOUT",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(ImapState::LOGOUT) + 1);
  return trace_state_name(kNames, state);
}
