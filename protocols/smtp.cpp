// smtp.cpp: the SMTP and SMTPS handlers on the line engine. Connect greets
// with EHLO (HELO when refused), upgrades with STARTTLS when asked to and
// authenticates with SASL; a request then sends one mail (MAIL FROM, RCPT TO
// for each recipient, DATA, the dot-stuffed body through a reader stage, the
// end-of-data line) or runs a command (VRFY, a custom one, or HELP).
#include "protocols/smtp.h"

#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string_view>

#include "engine/creader.h"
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
#include "net/resolve.h"
#include "protocols/line_channel.h"
#include "protocols/mail.h"
#include "protocols/sasl.h"
#include "util/escape.h"
#include "util/growbuf.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/text.h"

namespace {

using S = SmtpState;

extern const MailProtocol kSmtpMail;

constexpr size_t kHostNameSize = 1025;
constexpr size_t kMailCommandCap = 65536;

// SmtpConnState.flags.
enum : uint8_t {
  SMTP_FLAG_STARTTLS = 0x02,  // offered
  SMTP_FLAG_SIZE = 0x04,      // offered
  SMTP_FLAG_UTF8 = 0x08,      // SMTPUTF8 offered
  SMTP_FLAG_AUTH = 0x10,      // offered
};

// The connection's protocol state (Connection.proto); the channel comes first.
struct SmtpConnState {
  LineChannel channel;
  SaslContext sasl;
  SmtpState state;
  char *domain;  // sent with EHLO and HELO
  uint8_t flags;
};

// The per-transfer record (TransferHandle.req.proto).
struct SmtpRequest {
  LineTransferKind kind;
  char *custom;                    // the custom command, NULL without one
  const StringList *rcpt;          // the recipient in hand
  int rcpt_last_error;             // reply code of the last refused RCPT
  SmtpStuffState stuff;
  bool rcpt_accepted;              // some RCPT went through
  bool mail_sent;                  // the body went out: the end-of-data line follows
};

SmtpConnState *state_of(const Connection *conn) {
  return conn ? static_cast<SmtpConnState *>(conn->proto) : nullptr;
}
SmtpConnState *state_of(TransferHandle *x) { return state_of(x->conn); }
SmtpRequest *request_of(TransferHandle *x) { return static_cast<SmtpRequest *>(x->req.proto); }

void set_state(TransferHandle *x, S state) {
  SmtpConnState *s = state_of(x);
  debug_state_change(x, "SMTP", smtp_state_name(s->state), smtp_state_name(state));
  s->state = state;
}

VornCode send_line(TransferHandle *x, S state, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VornCode send_line(TransferHandle *x, S state, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VornCode rc = line_channel_vsend(x, &state_of(x)->channel, SIZE_MAX, format, args);
  va_end(args);
  if (rc == VORNE_OK) {
    set_state(x, state);
  }
  return rc;
}

// ---- SASL glue ----

const char *sasl_get_message(TransferHandle *x) { return sasl_reply_text(x->recv_buffer, 4); }

const SaslProtocol kSmtpSasl = {
    .service = "smtp",
    .send_auth = mail_sasl_auth_command,
    .continue_auth = mail_sasl_continue,
    .cancel_auth = mail_sasl_cancel,
    .get_message = sasl_get_message,
    .max_initial = 504,
    .continuation_code = 334,
    .final_code = 235,
    .default_mechs = kSaslAllButExternal,
    .flags = SASL_FLAG_BASE64,
};

// ---- The dot-stuffing stage ----

// A body stage at the protocol phase: reads the stage behind into the upper
// half of the buffer and stuffs it into the buffer's start. What it gives is
// longer than what it reads, so the loop must not end the upload by
// counting bytes: the stage is framed.
VornCode stuff_read(TransferHandle *x, ClientReader *reader, char *buf, size_t room,
                    ReadPiece *out) {
  SmtpRequest *r = request_of(x);
  if (room < 2) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  const size_t half = room / 2;
  ReadPiece in{buf + half, 0, false};
  VornCode rc = reader_read_next(x, reader, buf + half, room - half, &in);
  if (rc != VORNE_OK) {
    return rc;
  }
  *out = ReadPiece{buf, smtp_dot_stuff(&r->stuff, in.data, in.len, buf), in.eos};
  return VORNE_OK;
}

VornCode stuff_rewind(TransferHandle *x, ClientReader *reader) {
  smtp_stuff_start(&request_of(x)->stuff);
  return reader_rewind_next(x, reader);
}

const ClientReaderType kDotStuffReaderType = {
    .name = "smtp-dot-stuffing",
    .flags = READER_FLAG_FRAMED,
    .init = nullptr,
    .read = stuff_read,
    .rewind = stuff_rewind,
    .close = nullptr,
    .instance_size = sizeof(ClientReader),
};

// ---- Connect: EHLO, STARTTLS, AUTH ----

VornCode send_ehlo(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  s->sasl.authmechs = 0;
  s->sasl.authused = 0;
  s->flags &= static_cast<uint8_t>(~(SMTP_FLAG_STARTTLS | SMTP_FLAG_AUTH));
  return send_line(x, S::EHLO, "EHLO %s", s->domain);
}

VornCode send_helo(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  s->sasl.authused = 0;
  if (x->req.user) {
    // Credentials were given, yet HELO has no authentication.
    mail_warn(x, "The server refused EHLO: the mail goes out without authentication");
  }
  return send_line(x, S::HELO, "HELO %s", s->domain);
}

VornCode authenticate(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  if (!(s->flags & SMTP_FLAG_AUTH) || !sasl_can_authenticate(&s->sasl, x)) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  SaslProgress progress = SASL_PROGRESS_IDLE;
  VornCode rc = sasl_start(&s->sasl, x, false, &progress);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (progress == SASL_PROGRESS_RUNNING) {
    set_state(x, S::AUTH);
    return VORNE_OK;
  }
  error_report(x, "No known authentication mechanisms supported");
  return VORNE_LOGIN_DENIED;
}

VornCode upgrade_tls(TransferHandle *x) {
  set_state(x, S::UPGRADE_TLS);
  return mail_upgrade_tls(x, &kSmtpMail);
}

void read_extension(SmtpConnState *s, const char *text) {
  const std::string_view word(text);
  if (word.starts_with("STARTTLS")) {
    s->flags |= SMTP_FLAG_STARTTLS;
  } else if (word.starts_with("SIZE")) {
    s->flags |= SMTP_FLAG_SIZE;
  } else if (word.starts_with("SMTPUTF8")) {
    s->flags |= SMTP_FLAG_UTF8;
  } else if (word.starts_with("AUTH ")) {
    s->flags |= SMTP_FLAG_AUTH;
    sasl_add_offered(&s->sasl, text + 5);
  }
}

VornCode ehlo_reply(TransferHandle *x, int code) {
  SmtpConnState *s = state_of(x);
  if (!line_code_is_2xx(code) && code != kSmtpCodeContinued) {
    if (x->set.use_ssl <= VORNUSESSL_TRY || conn_is_tls(x->conn, 0)) {
      return send_helo(x);
    }
    error_report(x, "Remote access denied: %d", code);
    return VORNE_REMOTE_ACCESS_DENIED;
  }
  const char *line = x->recv_buffer;
  if (std::strlen(line) < 4) {
    error_report(x, "Unexpectedly short EHLO response");
    return VORNE_BAD_SERVER_REPLY;
  }
  read_extension(s, line + 4);
  if (code == kSmtpCodeContinued) {
    return VORNE_OK;
  }
  if (x->set.use_ssl && !conn_is_tls(x->conn, 0)) {
    if (s->flags & SMTP_FLAG_STARTTLS) {
      return send_line(x, S::STARTTLS, "%s", "STARTTLS");
    }
    if (x->set.use_ssl == VORNUSESSL_TRY) {
      return authenticate(x);
    }
    error_report(x, "STARTTLS not supported.");
    return VORNE_USE_TLS_FAILED;
  }
  return authenticate(x);
}

VornCode starttls_reply(TransferHandle *x, int code) {
  char refusal[48];
  vorn_snprintf(refusal, sizeof(refusal), "STARTTLS denied, code %d", code);
  return mail_starttls_reply(x, &kSmtpMail, code == 220, refusal);
}

VornCode auth_reply(TransferHandle *x, int code) {
  SmtpConnState *s = state_of(x);
  SaslProgress progress = SASL_PROGRESS_IDLE;
  VornCode rc = sasl_continue(&s->sasl, x, code, &progress);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (progress == SASL_PROGRESS_DONE) {
    set_state(x, S::STOP);
  } else if (progress == SASL_PROGRESS_IDLE) {
    error_report(x, "Authentication cancelled");
    return VORNE_LOGIN_DENIED;
  }
  return VORNE_OK;
}

// ---- A mail ----

bool needs_utf8(const SmtpAddress &a) { return !host_is_ascii(a.local) || !host_is_ascii(a.host); }

// "<local@host>" or "<local>" into buf.
VornCode append_mailbox(GrowBuffer *buf, const SmtpAddress &a) {
  return a.host ? growbuf_append_printf(buf, "<%s@%s>", a.local, a.host)
                : growbuf_append_printf(buf, "<%s>", a.local);
}

VornCode send_rcpt(TransferHandle *x) {
  SmtpRequest *r = request_of(x);
  SmtpAddress a{};
  VornCode rc = smtp_parse_address(r->rcpt->data, &a);
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = a.host ? send_line(x, S::RCPT, "RCPT TO:<%s@%s>", a.local, a.host)
              : send_line(x, S::RCPT, "RCPT TO:<%s>", a.local);
  smtp_address_free(&a);
  return rc;
}

VornCode send_mail(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  GrowBuffer cmd;
  growbuf_init(&cmd, kMailCommandCap);
  bool utf8 = false;
  VornCode rc = growbuf_append_str(&cmd, "MAIL FROM:");
  const char *from = x->set.str[STRING_MAIL_FROM];
  if (rc == VORNE_OK && from) {
    SmtpAddress a{};
    rc = smtp_parse_address(from, &a);
    if (rc == VORNE_OK) {
      utf8 = (s->flags & SMTP_FLAG_UTF8) && needs_utf8(a);
      rc = append_mailbox(&cmd, a);
    }
    smtp_address_free(&a);
  } else if (rc == VORNE_OK) {
    rc = growbuf_append_str(&cmd, "<>");
  }
  const char *auth = x->set.str[STRING_MAIL_AUTH];
  if (rc == VORNE_OK && auth && s->sasl.authused) {
    rc = growbuf_append_str(&cmd, " AUTH=");
    if (rc == VORNE_OK && !*auth) {
      rc = growbuf_append_str(&cmd, "<>");
    } else if (rc == VORNE_OK) {
      SmtpAddress a{};
      rc = smtp_parse_address(auth, &a);
      if (rc == VORNE_OK) {
        utf8 = utf8 || ((s->flags & SMTP_FLAG_UTF8) && needs_utf8(a));
        rc = append_mailbox(&cmd, a);
      }
      smtp_address_free(&a);
    }
  }
  if (rc == VORNE_OK) {
    rc = mail_prepare_mime_upload(x);
  }
  if (rc == VORNE_OK && (s->flags & SMTP_FLAG_SIZE) && x->req.infilesize > 0) {
    rc = growbuf_append_printf(&cmd, " SIZE=%lld", static_cast<long long>(x->req.infilesize));
  }
  if (rc == VORNE_OK && (s->flags & SMTP_FLAG_UTF8) && !utf8) {
    for (const StringList *l = x->set.mail_rcpt; l && !utf8 && rc == VORNE_OK; l = l->next) {
      SmtpAddress a{};
      rc = smtp_parse_address(l->data, &a);
      utf8 = rc == VORNE_OK && needs_utf8(a);
      smtp_address_free(&a);
    }
  }
  if (rc == VORNE_OK && utf8) {
    rc = growbuf_append_str(&cmd, " SMTPUTF8");
  }
  if (rc == VORNE_OK) {
    rc = send_line(x, S::MAIL, "%s", growbuf_data(&cmd));
  }
  growbuf_free(&cmd);
  return rc;
}

// VRFY, a custom command for the recipient in hand, or one without recipients.
VornCode send_command(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  SmtpRequest *r = request_of(x);
  if (!r->rcpt) {
    return send_line(x, S::COMMAND, "%s", r->custom ? r->custom : "HELP");
  }
  if (r->custom) {
    const bool utf8 = (s->flags & SMTP_FLAG_UTF8) && std::strcmp(r->custom, "EXPN") == 0;
    return send_line(x, S::COMMAND, "%s %s%s", r->custom, r->rcpt->data, utf8 ? " SMTPUTF8" : "");
  }
  SmtpAddress a{};
  VornCode rc = smtp_parse_address(r->rcpt->data, &a);
  if (rc == VORNE_OK) {
    const bool utf8 = (s->flags & SMTP_FLAG_UTF8) && needs_utf8(a);
    rc = send_line(x, S::COMMAND, "VRFY %s%s%s%s", a.local, a.host ? "@" : "",
                   a.host ? a.host : "", utf8 ? " SMTPUTF8" : "");
  }
  smtp_address_free(&a);
  return rc;
}

VornCode command_reply(TransferHandle *x, int code) {
  SmtpRequest *r = request_of(x);
  if (!line_code_is_2xx(code) && code != kSmtpCodeContinued && !(r->rcpt && code == 553)) {
    error_report(x, "Command failed: %d", code);
    return VORNE_BAD_SERVER_REPLY;
  }
  if (!x->req.no_body) {
    VornCode rc = mail_write_reply_line(x);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (code == kSmtpCodeContinued) {
    return VORNE_OK;
  }
  if (r->rcpt) {
    r->rcpt = r->rcpt->next;
    if (r->rcpt) {
      return send_command(x);
    }
  }
  set_state(x, S::STOP);
  return VORNE_OK;
}

VornCode rcpt_reply(TransferHandle *x, int code) {
  SmtpRequest *r = request_of(x);
  if (line_code_is_2xx(code)) {
    r->rcpt_accepted = true;
  } else {
    r->rcpt_last_error = code;
    if (!x->set.mail_rcpt_allowfails) {
      error_report(x, "RCPT failed: %d", code);
      return VORNE_SEND_ERROR;
    }
  }
  r->rcpt = r->rcpt->next;
  if (r->rcpt) {
    return send_rcpt(x);
  }
  if (!r->rcpt_accepted) {
    error_report(x, "RCPT failed: %d (last error)", r->rcpt_last_error);
    return VORNE_SEND_ERROR;
  }
  return send_line(x, S::DATA, "%s", "DATA");
}

VornCode on_reply(TransferHandle *x, int code) {
  SmtpConnState *s = state_of(x);
  if (s->state != S::QUIT && code != kSmtpCodeContinued) {
    x->info.httpcode = code;
  }
  switch (s->state) {
    case S::GREETING:
      if (!line_code_is_2xx(code)) {
        error_report(x, "Got unexpected smtp-server response: %d", code);
        return VORNE_BAD_SERVER_REPLY;
      }
      return send_ehlo(x);
    case S::EHLO:
      return ehlo_reply(x, code);
    case S::HELO:
      if (!line_code_is_2xx(code)) {
        error_report(x, "Remote access denied: %d", code);
        return VORNE_REMOTE_ACCESS_DENIED;
      }
      set_state(x, S::STOP);
      return VORNE_OK;
    case S::STARTTLS:
      return starttls_reply(x, code);
    case S::AUTH:
      return auth_reply(x, code);
    case S::COMMAND:
      return command_reply(x, code);
    case S::MAIL:
      if (!line_code_is_2xx(code)) {
        error_report(x, "MAIL failed: %d", code);
        return VORNE_SEND_ERROR;
      }
      return send_rcpt(x);
    case S::RCPT:
      return rcpt_reply(x, code);
    case S::DATA:
      if (code != 354) {
        error_report(x, "DATA failed: %d", code);
        return VORNE_SEND_ERROR;
      }
      progress_set_upload_size(x, x->req.infilesize);
      transfer_setup_io(x, -1, -1, false, 0);
      request_of(x)->mail_sent = true;
      set_state(x, S::STOP);
      return VORNE_OK;
    case S::POSTDATA:
      set_state(x, S::STOP);
      if (code != 250) {
        error_report(x, "The message was not accepted: %d", code);
        return VORNE_BAD_SERVER_REPLY;
      }
      return VORNE_OK;
    case S::UPGRADE_TLS:
    case S::STOP:
    case S::QUIT:
    default:
      set_state(x, S::STOP);
      return VORNE_OK;
  }
}

bool smtp_end_of_response(TransferHandle *, Connection *conn, const char *line, size_t len,
                          int *code) {
  return smtp_classify_line(state_of(conn)->state, line, len, code);
}

// ---- Handler operations ----

void conn_state_free(void *proto) {
  auto *s = static_cast<SmtpConnState *>(proto);
  if (!s) {
    return;
  }
  line_channel_free(&s->channel);
  mem_free(s->domain);
  mem_free(s);
}

bool upgrading(const Connection *conn) { return state_of(conn)->state == S::UPGRADE_TLS; }
bool stopped(const Connection *conn) { return state_of(conn)->state == S::STOP; }
VornCode send_quit(TransferHandle *x) { return send_line(x, S::QUIT, "%s", "QUIT"); }

VornCode smtp_state_machine(TransferHandle *x, Connection *conn);

const MailProtocol kSmtpMail = {
    .state_size = sizeof(SmtpConnState),
    .free_state = conn_state_free,
    .step = smtp_state_machine,
    .end_of_response = smtp_end_of_response,
    .on_reply = on_reply,
    .upgrade_tls = upgrade_tls,
    .tls_handler = &kSmtpsHandler,
    .send_capabilities = send_ehlo,
    .authenticate = authenticate,
    .upgrading = upgrading,
    .stopped = stopped,
    .send_goodbye = send_quit,
};

VornCode smtp_state_machine(TransferHandle *x, Connection *conn) {
  return mail_step_replies(x, conn, &kSmtpMail);
}

VornCode smtp_step(TransferHandle *x, bool *done) { return mail_step(x, &kSmtpMail, done); }

VornCode smtp_op_setup(TransferHandle *x, Connection *conn) {
  return mail_setup_request(x, conn, sizeof(SmtpRequest));
}

VornCode parse_login_options(TransferHandle *x, SmtpConnState *s) {
  const char *cursor = x->conn->options;
  const char *value = nullptr;
  size_t len = 0;
  int more = 0;
  while ((more = mail_next_auth_option(&cursor, &value, &len)) > 0) {
    VornCode rc = sasl_parse_url_auth_option(&s->sasl, value, len);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return more < 0 ? VORNE_BAD_URL : VORNE_OK;
}

// The EHLO name: the URL's path, else the local host name.
VornCode take_domain(TransferHandle *x, SmtpConnState *s) {
  mem_free_clear(s->domain);
  const char *path = x->up.path ? x->up.path : "";
  if (path[0] == '/') {
    ++path;
  }
  if (*path) {
    return percent_decode(path, 0, &s->domain, nullptr, UNESCAPE_REJECT_CONTROL);
  }
  char name[kHostNameSize];
  if (get_short_hostname(name, sizeof(name)) != 0 || !name[0]) {
    std::strcpy(name, "localhost");
  }
  s->domain = mem_strdup(name);
  return s->domain ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

VornCode smtp_op_connect(TransferHandle *x, bool *done) {
  *done = false;
  void *state = nullptr;
  VornCode rc = mail_connect_state(x, &kSmtpMail, &state);
  if (rc != VORNE_OK) {
    return rc;
  }
  auto *s = static_cast<SmtpConnState *>(state);
  sasl_init(&s->sasl, x, &kSmtpSasl);
  rc = parse_login_options(x, s);
  if (rc == VORNE_OK) {
    rc = take_domain(x, s);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  set_state(x, S::GREETING);
  return smtp_step(x, done);
}

VornCode smtp_op_doing(TransferHandle *x, bool *done) { return smtp_step(x, done); }

VornCode smtp_op_do(TransferHandle *x, bool *done) {
  *done = false;
  SmtpConnState *s = state_of(x);
  SmtpRequest *r = request_of(x);
  if (!s || !r) {
    return VORNE_FAILED_INIT;
  }
  mem_free_clear(r->custom);
  VornCode rc = mail_custom_request(x, &r->custom);
  if (rc != VORNE_OK) {
    return rc;
  }
  r->kind = mail_start_request(x);
  r->rcpt = x->set.mail_rcpt;
  r->rcpt_accepted = false;
  r->rcpt_last_error = 0;
  r->mail_sent = false;
  smtp_stuff_start(&r->stuff);
  if ((x->req.upload || x->set.mimepost) && r->rcpt) {
    ClientReader *stage = nullptr;
    rc = reader_add_new(x, &kDotStuffReaderType, READER_PHASE_PROTOCOL, &stage);
    if (rc == VORNE_OK) {
      rc = send_mail(x);
    }
  } else {
    rc = send_command(x);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  return smtp_step(x, done);
}

// The end-of-data line after the body, and the server's verdict on the mail.
VornCode send_end_of_data(TransferHandle *x) {
  SmtpConnState *s = state_of(x);
  SmtpRequest *r = request_of(x);
  LineChannel *ch = &s->channel;
  const bool short_form = r->stuff.ends_in_crlf || x->req.infilesize == 0;
  const char *eob = short_form ? ".\r\n" : "\r\n.\r\n";
  const size_t len = short_form ? 3 : 5;
  growbuf_reset(&ch->send_buffer);
  VornCode rc = growbuf_append(&ch->send_buffer, eob, len);
  if (rc != VORNE_OK) {
    return rc;
  }
  line_channel_start_response(x, ch);
  ch->send_size = len;
  ch->send_left = len;
  rc = line_channel_flush(x, ch);
  if (rc != VORNE_OK) {
    return rc;
  }
  set_state(x, S::POSTDATA);
  return mail_run_blocking(x, &kSmtpMail, false);
}

VornCode smtp_op_done(TransferHandle *x, VornCode status, bool) {
  SmtpRequest *r = request_of(x);
  if (!r) {
    return VORNE_OK;
  }
  mem_free_clear(r->custom);
  VornCode rc = status;
  if (rc == VORNE_OK && !x->set.connect_only && r->mail_sent) {
    rc = send_end_of_data(x);
  }
  if (rc != VORNE_OK) {
    conn_mark_close(x->conn, CONN_CLOSE);
  }
  r->kind = LINE_TRANSFER_BODY;
  r->mail_sent = false;
  return rc;
}

VornCode smtp_op_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  SmtpConnState *s = state_of(conn);
  return s ? mail_disconnect(x, conn, dead, s->sasl.authused, &kSmtpMail) : VORNE_OK;
}

constexpr ProtocolHandler smtp_record(const char *scheme, int port, uint32_t protocol,
                                      uint32_t flags) {
  return ProtocolHandler{
      .scheme = scheme,
      .setup_connection = smtp_op_setup,
      .do_request = smtp_op_do,
      .done = smtp_op_done,
      .connect = smtp_op_connect,
      .connecting = smtp_step,
      .doing = smtp_op_doing,
      .connecting_pollset = line_channel_poll_set,
      .doing_pollset = line_channel_poll_set,
      .disconnect = smtp_op_disconnect,
      .reuse_match = mail_reuse_match,
      .default_port = port,
      .protocol = protocol,
      .family = VORNPROTO_SMTP,
      .flags = flags,
  };
}

constexpr uint32_t kSmtpFlags =
    PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS;

}  // namespace

constinit const ProtocolHandler kSmtpHandler =
    smtp_record("SMTP", 25, VORNPROTO_SMTP, kSmtpFlags);
constinit const ProtocolHandler kSmtpsHandler =
    smtp_record("SMTPS", 465, VORNPROTO_SMTPS, kSmtpFlags | PROTO_FLAG_TLS);

// ---- Pure pieces ----

bool smtp_classify_line(SmtpState state, const char *line, size_t len, int *code) {
  if (len < 4) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!char_is_digit(line[i])) {
      return false;
    }
  }
  const int number = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (line[3] == ' ' || len == 5) {
    *code = number == kSmtpCodeContinued ? 0 : number;
    return true;
  }
  if (line[3] == '-' && (state == SmtpState::EHLO || state == SmtpState::COMMAND)) {
    *code = kSmtpCodeContinued;
    return true;
  }
  return false;
}

size_t smtp_dot_stuff(SmtpStuffState *st, const char *in, size_t len, char *out) {
  static constexpr char kLineDot[] = "\r\n.";    // what a stuffed line starts with
  static constexpr char kStuffed[] = "\r\n..";  // ... and what goes out for it
  size_t o = 0;
  unsigned e = st->match;
  unsigned sent = e;  // of the match, what an earlier block passed on already
  bool crlf = st->ends_in_crlf;
  for (size_t i = 0; i < len; ++i) {
    const char b = in[i];
    if (b == kLineDot[e]) {
      ++e;
      crlf = e == 2;
    } else if (e > 0) {
      for (unsigned k = sent; k < e; ++k) {
        out[o++] = kLineDot[k];  // the broken match was message after all
      }
      e = b == '\r' ? 1 : 0;
      sent = 0;
      crlf = false;
    } else {
      crlf = false;
    }
    if (e == 3) {
      for (unsigned k = sent; k < 4; ++k) {
        out[o++] = kStuffed[k];
      }
      e = 0;
      sent = 0;
    } else if (e == 0) {
      out[o++] = b;
    }
  }
  // Nothing is held back: the next block knows these went out.
  for (unsigned k = sent; k < e; ++k) {
    out[o++] = kLineDot[k];
  }
  st->match = e;
  st->ends_in_crlf = crlf;
  return o;
}

VornCode smtp_parse_address(const char *text, SmtpAddress *out) {
  *out = SmtpAddress{};
  size_t len = std::strlen(text);
  if (len && text[0] == '<') {
    ++text;
    --len;
  }
  if (len && text[len - 1] == '>') {
    --len;
  }
  char *copy = str_duplicate_bounded(text, len);
  if (!copy) {
    return VORNE_OUT_OF_MEMORY;
  }
  out->local = copy;
  char *at = std::strchr(copy, '@');
  if (at) {
    *at = '\0';
    out->host = at + 1;
  }
  return VORNE_OK;
}

void smtp_address_free(SmtpAddress *addr) {
  mem_free(addr->local);
  *addr = SmtpAddress{};
}

const char *smtp_state_name(SmtpState state) {
  static constexpr const char *kNames[] = {
      "STOP", "GREETING", "EHLO", "HELO", "STARTTLS", "UPGRADE_TLS", "AUTH", "COMMAND",
      "MAIL", "RCPT", "DATA", "POSTDATA", "QUIT",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(SmtpState::QUIT) + 1);
  return trace_state_name(kNames, state);
}
