// pop3.cpp: the POP3 and POP3S handlers on the line engine. Connect reads
// the greeting (with its APOP time stamp), asks for the capabilities,
// upgrades with STLS when asked to and logs in (SASL, APOP, or USER and
// PASS); each transfer then sends one command (LIST, RETR or a custom one)
// and the body writer receives the multi-line answer.
#include "protocols/pop3.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "auth/hash.h"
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
#include "util/text.h"

namespace {

using S = Pop3State;

extern const MailProtocol kPop3Mail;

// The per-transfer record (TransferHandle.req.proto).
struct Pop3Request {
  LineTransferKind kind;
  char *id;      // the decoded path, maybe empty
  char *custom;  // the custom command, NULL without one
  bool multiline;     // the answer goes on after its status line
  bool body_started;  // a multi-line answer is being received
  bool body_ended;    // ... and its end line came
};

Pop3ConnState *state_of(const Connection *conn) {
  return conn ? static_cast<Pop3ConnState *>(conn->proto) : nullptr;
}
Pop3ConnState *state_of(TransferHandle *x) { return state_of(x->conn); }
Pop3Request *request_of(TransferHandle *x) { return static_cast<Pop3Request *>(x->req.proto); }

void set_state(TransferHandle *x, S state) {
  Pop3ConnState *s = state_of(x);
  debug_state_change(x, "POP3", pop3_state_name(s->state), pop3_state_name(state));
  s->state = state;
}

VornCode send_in_state(TransferHandle *x, S state, const char *command) {
  VornCode rc = line_channel_send(x, &state_of(x)->channel, "%s", command);
  if (rc == VORNE_OK) {
    set_state(x, state);
  }
  return rc;
}

// ---- SASL glue ----

const char *sasl_get_message(TransferHandle *x) { return sasl_reply_text(x->recv_buffer, 2); }

const SaslProtocol kPop3Sasl = {
    .service = "pop",
    .send_auth = mail_sasl_auth_command,
    .continue_auth = mail_sasl_continue,
    .cancel_auth = mail_sasl_cancel,
    .get_message = sasl_get_message,
    .max_initial = 247,
    .continuation_code = POP3_CODE_MORE,
    .final_code = POP3_CODE_OK,
    .default_mechs = kSaslAllButExternal,
    .flags = SASL_FLAG_BASE64,
};

// ---- Connect: capabilities, STLS, login ----

VornCode send_capa(TransferHandle *x) {
  Pop3ConnState *s = state_of(x);
  s->sasl.authmechs = 0;
  s->sasl.authused = 0;
  s->flags &= static_cast<uint8_t>(~POP3_FLAG_STLS);
  return send_in_state(x, S::CAPA, "CAPA");
}

VornCode send_user(TransferHandle *x) {
  Connection *conn = x->conn;
  if (!x->req.user) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  VornCode rc = line_channel_send(x, &state_of(x)->channel, "USER %s", conn->user);
  if (rc == VORNE_OK) {
    set_state(x, S::USER);
  }
  return rc;
}

VornCode send_apop(TransferHandle *x) {
  Pop3ConnState *s = state_of(x);
  Connection *conn = x->conn;
  if (!x->req.user) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  HashContext *ctx = hash_context_create(&kMd5HashParams);
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  const char *passwd = conn->passwd ? conn->passwd : "";
  hash_context_update(ctx, s->apop_timestamp, std::strlen(s->apop_timestamp));
  hash_context_update(ctx, passwd, std::strlen(passwd));
  unsigned char digest[16];
  hash_context_finish(ctx, digest);
  char hex[33];
  hex_encode_lower(digest, sizeof(digest), hex, sizeof(hex));
  // The digest stands for the password: the trace shows the user only.
  VornCode rc = line_channel_send_secret(x, &s->channel, std::strlen("APOP  ") +
                                                             std::strlen(conn->user),
                                         "APOP %s %s", conn->user, hex);
  if (rc == VORNE_OK) {
    set_state(x, S::APOP);
  }
  return rc;
}

// APOP, else USER, when the server offers it and the user allows it.
VornCode login_without_sasl(TransferHandle *x) {
  Pop3ConnState *s = state_of(x);
  const uint8_t usable = s->offered & s->preferred;
  if ((usable & POP3_AUTH_APOP) && s->apop_timestamp) {
    return send_apop(x);
  }
  if (usable & POP3_AUTH_CLEARTEXT) {
    return send_user(x);
  }
  error_report(x, "No known authentication mechanisms supported");
  return VORNE_LOGIN_DENIED;
}

VornCode authenticate(TransferHandle *x) {
  Pop3ConnState *s = state_of(x);
  if (!sasl_can_authenticate(&s->sasl, x)) {
    set_state(x, S::STOP);
    return VORNE_OK;
  }
  if (s->offered & s->preferred & POP3_AUTH_SASL) {
    SaslProgress progress = SASL_PROGRESS_IDLE;
    VornCode rc = sasl_start(&s->sasl, x, false, &progress);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (progress == SASL_PROGRESS_RUNNING) {
      set_state(x, S::AUTH);
      return VORNE_OK;
    }
  }
  return login_without_sasl(x);
}

VornCode upgrade_tls(TransferHandle *x) {
  set_state(x, S::UPGRADE_TLS);
  return mail_upgrade_tls(x, &kPop3Mail);
}

void read_capability(Pop3ConnState *s, const char *line) {
  const std::string_view word(line);
  if (word.starts_with("STLS")) {
    s->flags |= POP3_FLAG_STLS;
  } else if (word.starts_with("USER")) {
    s->offered |= POP3_AUTH_CLEARTEXT;
  } else if (word.starts_with("SASL ")) {
    s->offered |= POP3_AUTH_SASL;
    sasl_add_offered(&s->sasl, line + 5);
  }
}

VornCode capa_reply(TransferHandle *x, int code) {
  Pop3ConnState *s = state_of(x);
  if (code == POP3_CODE_MORE) {
    read_capability(s, x->recv_buffer);
    return VORNE_OK;
  }
  if (code == POP3_CODE_ERR) {
    s->offered |= POP3_AUTH_CLEARTEXT;  // no CAPA: USER is all there is
  }
  if (!x->set.use_ssl || conn_is_tls(x->conn, 0)) {
    return authenticate(x);
  }
  if (code == POP3_CODE_OK && (s->flags & POP3_FLAG_STLS)) {
    return send_in_state(x, S::STARTTLS, "STLS");
  }
  if (x->set.use_ssl == VORNUSESSL_TRY) {
    return authenticate(x);
  }
  error_report(x, "STLS not supported.");
  return VORNE_USE_TLS_FAILED;
}

VornCode auth_reply(TransferHandle *x, int code) {
  Pop3ConnState *s = state_of(x);
  SaslProgress progress = SASL_PROGRESS_IDLE;
  VornCode rc = sasl_continue(&s->sasl, x, code, &progress);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (progress == SASL_PROGRESS_DONE) {
    set_state(x, S::STOP);
  } else if (progress == SASL_PROGRESS_IDLE) {
    return login_without_sasl(x);
  }
  return VORNE_OK;
}

// ---- The request ----

VornCode deliver(void *ctx, const char *data, size_t len) {
  return writers_write(static_cast<TransferHandle *>(ctx), WRITE_KIND_BODY, data, len);
}

VornCode deliver_body(TransferHandle *x, const char *data, size_t len) {
  Pop3ConnState *s = state_of(x);
  bool ended = false;
  VornCode rc = pop3_body_feed(&s->body, data, len, deliver, x, &ended);
  if (rc == VORNE_OK && ended) {
    request_of(x)->body_ended = true;
    x->req.keepon &= ~KEEP_RECV;
  }
  return rc;
}

VornCode command_reply(TransferHandle *x, int code) {
  Pop3ConnState *s = state_of(x);
  Pop3Request *r = request_of(x);
  set_state(x, S::STOP);
  if (code != POP3_CODE_OK) {
    error_report(x, "Command refused by the server");
    return VORNE_BAD_SERVER_REPLY;
  }
  pop3_body_start(&s->body);
  if (r->kind != LINE_TRANSFER_BODY) {
    if (r->multiline) {
      // The rest of the answer stays unread: the next request on this
      // connection would take its lines for its own answer.
      conn_mark_close(x->conn, CONN_CLOSE);
    }
    return VORNE_OK;
  }
  transfer_setup_io(x, 0, -1, false, -1);
  r->body_started = true;
  LineChannel *ch = &s->channel;
  if (ch->cache) {
    // Body bytes that came with the status line.
    VornCode rc = deliver_body(x, ch->cache, ch->cache_size);
    mem_free_clear(ch->cache);
    ch->cache_size = 0;
    return rc;
  }
  return VORNE_OK;
}

VornCode on_reply(TransferHandle *x, int code) {
  Pop3ConnState *s = state_of(x);
  switch (s->state) {
    case S::GREETING:
      if (code != POP3_CODE_OK) {
        error_report(x, "Got unexpected pop3-server response");
        return VORNE_BAD_SERVER_REPLY;
      }
      mem_free(s->apop_timestamp);
      s->apop_timestamp = pop3_apop_timestamp(x->recv_buffer);
      if (s->apop_timestamp) {
        s->offered |= POP3_AUTH_APOP;
      }
      return send_capa(x);
    case S::CAPA:
      return capa_reply(x, code);
    case S::STARTTLS:
      return mail_starttls_reply(x, &kPop3Mail, code == POP3_CODE_OK, "STARTTLS denied");
    case S::AUTH:
      return auth_reply(x, code);
    case S::APOP:
      if (code != POP3_CODE_OK) {
        error_report(x, "Authentication failed: %d", code);
        return VORNE_LOGIN_DENIED;
      }
      set_state(x, S::STOP);
      return VORNE_OK;
    case S::USER:
      if (code != POP3_CODE_OK) {
        error_report(x, "Access denied. %c", code);
        return VORNE_LOGIN_DENIED;
      }
      {
        const char *pass = x->conn->passwd ? x->conn->passwd : "";
        VornCode rc = line_channel_send_secret(x, &s->channel, 5, "PASS %s", pass);
        if (rc == VORNE_OK) {
          set_state(x, S::PASS);
        }
        return rc;
      }
    case S::PASS:
      if (code != POP3_CODE_OK) {
        error_report(x, "Access denied. %c", code);
        return VORNE_LOGIN_DENIED;
      }
      set_state(x, S::STOP);
      return VORNE_OK;
    case S::COMMAND:
      return command_reply(x, code);
    case S::UPGRADE_TLS:
    case S::STOP:
    case S::QUIT:
    default:
      set_state(x, S::STOP);
      return VORNE_OK;
  }
}

bool pop3_end_of_response(TransferHandle *, Connection *conn, const char *line, size_t len,
                          int *code) {
  return pop3_classify_line(state_of(conn)->state, line, len, code);
}

// ---- Handler operations ----

// Received body bytes of a transfer go through the body writer, which
// also finds where the answer ends.
VornCode pop3_receive(TransferHandle *x, Connection *conn, RecvBlock *block) {
  if (!block->len) {
    return transfer_receive_body(x, conn, block);
  }
  return deliver_body(x, block->data, block->len);
}

void conn_state_free(void *proto) {
  auto *s = static_cast<Pop3ConnState *>(proto);
  if (!s) {
    return;
  }
  line_channel_free(&s->channel);
  mem_free(s->apop_timestamp);
  mem_free(s);
}

bool upgrading(const Connection *conn) { return state_of(conn)->state == S::UPGRADE_TLS; }
bool stopped(const Connection *conn) { return state_of(conn)->state == S::STOP; }
VornCode send_quit(TransferHandle *x) { return send_in_state(x, S::QUIT, "QUIT"); }

VornCode pop3_state_machine(TransferHandle *x, Connection *conn);

const MailProtocol kPop3Mail = {
    .state_size = sizeof(Pop3ConnState),
    .free_state = conn_state_free,
    .step = pop3_state_machine,
    .end_of_response = pop3_end_of_response,
    .on_reply = on_reply,
    .upgrade_tls = upgrade_tls,
    .tls_handler = &kPop3sHandler,
    .send_capabilities = send_capa,
    .authenticate = authenticate,
    .upgrading = upgrading,
    .stopped = stopped,
    .send_goodbye = send_quit,
};

VornCode pop3_state_machine(TransferHandle *x, Connection *conn) {
  return mail_step_replies(x, conn, &kPop3Mail);
}

VornCode pop3_step(TransferHandle *x, bool *done) { return mail_step(x, &kPop3Mail, done); }

void request_clear(Pop3Request *r) {
  mem_free_clear(r->id);
  mem_free_clear(r->custom);
  r->multiline = false;
  r->body_started = false;
  r->body_ended = false;
}

VornCode pop3_op_setup(TransferHandle *x, Connection *conn) {
  return mail_setup_request(x, conn, sizeof(Pop3Request));
}

bool apop_prefix(const char *value, size_t len) {
  return len <= 5 && vorn_strcase_equal_n(value, "+APOP", len);
}

VornCode parse_login_options(TransferHandle *x, Pop3ConnState *s) {
  const char *cursor = x->conn->options;
  const char *value = nullptr;
  size_t len = 0;
  bool apop = false;
  int more = 0;
  while ((more = mail_next_auth_option(&cursor, &value, &len)) > 0) {
    if (sasl_parse_url_auth_option(&s->sasl, value, len) != VORNE_OK) {
      if (!apop_prefix(value, len)) {
        return VORNE_BAD_URL;
      }
      apop = true;
      s->preferred = POP3_AUTH_APOP;
      s->sasl.prefmech = 0;
    }
  }
  if (more < 0) {
    return VORNE_BAD_URL;
  }
  if (!apop) {
    if (!s->sasl.prefmech) {
      s->preferred = 0;
    } else if (s->sasl.prefmech == kSaslAllButExternal) {
      s->preferred = POP3_AUTH_ANY;
    } else {
      s->preferred = POP3_AUTH_SASL;
    }
  }
  return VORNE_OK;
}

VornCode pop3_op_connect(TransferHandle *x, bool *done) {
  *done = false;
  void *state = nullptr;
  VornCode rc = mail_connect_state(x, &kPop3Mail, &state);
  if (rc != VORNE_OK) {
    return rc;
  }
  auto *s = static_cast<Pop3ConnState *>(state);
  s->preferred = POP3_AUTH_ANY;
  sasl_init(&s->sasl, x, &kPop3Sasl);
  rc = parse_login_options(x, s);
  if (rc != VORNE_OK) {
    return rc;
  }
  set_state(x, S::GREETING);
  return pop3_step(x, done);
}

VornCode pop3_op_doing(TransferHandle *x, bool *done) { return pop3_step(x, done); }

VornCode pop3_op_do(TransferHandle *x, bool *done) {
  *done = false;
  Pop3ConnState *s = state_of(x);
  Pop3Request *r = request_of(x);
  if (!s || !r) {
    return VORNE_FAILED_INIT;
  }
  request_clear(r);
  const char *path = x->up.path ? x->up.path : "/";
  if (path[0] == '/') {
    ++path;
  }
  VornCode rc = *path ? percent_decode(path, 0, &r->id, nullptr, UNESCAPE_REJECT_CONTROL)
                      : ((r->id = mem_strdup("")) ? VORNE_OK : VORNE_OUT_OF_MEMORY);
  if (rc == VORNE_OK) {
    rc = mail_custom_request(x, &r->custom);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  r->kind = mail_start_request(x);
  const char *command = "RETR";
  if (!r->id[0] || x->set.list_only) {
    command = "LIST";
    if (r->id[0]) {
      r->kind = LINE_TRANSFER_INFO;  // one message's line is the whole answer
    }
  }
  if (r->custom) {
    command = r->custom;
  }
  // What a custom command answers is the user's to know.
  r->multiline = !r->custom && !(r->id[0] && x->set.list_only);
  rc = r->id[0] ? line_channel_send(x, &s->channel, "%s %s", command, r->id)
                : line_channel_send(x, &s->channel, "%s", command);
  if (rc != VORNE_OK) {
    return rc;
  }
  set_state(x, S::COMMAND);
  return pop3_step(x, done);
}

VornCode pop3_op_done(TransferHandle *x, VornCode status, bool) {
  Pop3Request *r = request_of(x);
  if (!r) {
    return VORNE_OK;
  }
  VornCode rc = status;
  if (rc == VORNE_OK && r->body_started && !r->body_ended && !x->set.connect_only) {
    // The server closed before the end line: what came may be cut short.
    error_report(x, "Connection closed before the end of the answer");
    rc = VORNE_PARTIAL_FILE;
  }
  if (rc != VORNE_OK) {
    conn_mark_close(x->conn, CONN_CLOSE);
  }
  request_clear(r);
  r->kind = LINE_TRANSFER_BODY;
  return rc;
}

VornCode pop3_op_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  Pop3ConnState *s = state_of(conn);
  return s ? mail_disconnect(x, conn, dead, s->sasl.authused, &kPop3Mail) : VORNE_OK;
}

constexpr ProtocolHandler pop3_record(const char *scheme, int port, uint32_t protocol,
                                      uint32_t flags) {
  return ProtocolHandler{
      .scheme = scheme,
      .setup_connection = pop3_op_setup,
      .do_request = pop3_op_do,
      .done = pop3_op_done,
      .connect = pop3_op_connect,
      .connecting = pop3_step,
      .doing = pop3_op_doing,
      .connecting_pollset = line_channel_poll_set,
      .doing_pollset = line_channel_poll_set,
      .disconnect = pop3_op_disconnect,
      .receive = pop3_receive,
      .reuse_match = mail_reuse_match,
      .default_port = port,
      .protocol = protocol,
      .family = VORNPROTO_POP3,
      .flags = flags,
  };
}

constexpr uint32_t kPop3Flags =
    PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS;

}  // namespace

constinit const ProtocolHandler kPop3Handler =
    pop3_record("POP3", 110, VORNPROTO_POP3, kPop3Flags);
constinit const ProtocolHandler kPop3sHandler =
    pop3_record("POP3S", 995, VORNPROTO_POP3S, kPop3Flags | PROTO_FLAG_TLS);

// ---- Pure pieces ----

bool pop3_classify_line(Pop3State state, const char *line, size_t len, int *code) {
  if (len >= 4 && std::memcmp(line, "-ERR", 4) == 0) {
    *code = POP3_CODE_ERR;
    return true;
  }
  if (state == Pop3State::CAPA) {
    *code = line[0] == '.' ? POP3_CODE_OK : POP3_CODE_MORE;
    return true;
  }
  if (len >= 3 && std::memcmp(line, "+OK", 3) == 0) {
    *code = POP3_CODE_OK;
    return true;
  }
  if (len >= 1 && line[0] == '+') {
    *code = POP3_CODE_MORE;
    return true;
  }
  return false;
}

VornCode pop3_body_feed(Pop3BodyState *st, const char *data, size_t len, Pop3BodySink sink,
                        void *ctx, bool *ended) {
  static constexpr char kEnd[] = "\r\n.\r\n";
  *ended = false;
  size_t last = 0;  // what is not delivered yet starts here
  bool stuffed_dot = false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned prev = st->match;
    VornCode rc = VORNE_OK;
    switch (data[i]) {
      case '\r':
        if (st->match == 0) {
          st->match = 1;
          if (i > last) {
            rc = sink(ctx, data + last, i - last);
          }
          last = i;
        } else if (st->match == 3) {
          st->match = 4;
        } else {
          st->match = 1;
        }
        break;
      case '\n':
        st->match = (st->match == 1 || st->match == 4) ? st->match + 1 : 0;
        break;
      case '.':
        if (st->match == 2) {
          st->match = 3;
        } else if (st->match == 3) {
          st->match = 0;  // a stuffed line: one of its two dots goes
          stuffed_dot = true;
        } else {
          st->match = 0;
        }
        break;
      default:
        st->match = 0;
        break;
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    if (prev > 0 && prev >= st->match) {
      // The match broke: what it held is message after all, except the
      // status line's own CR LF and a stuffed dot.
      const size_t from = prev < st->strip ? prev : st->strip;
      st->strip -= static_cast<unsigned>(from);
      const size_t to = stuffed_dot ? prev - 1 : prev;
      if (to > from) {
        rc = sink(ctx, kEnd + from, to - from);
        if (rc != VORNE_OK) {
          return rc;
        }
      }
      last = i;
      stuffed_dot = false;
    }
    if (st->match == 5) {
      // The CR LF in front of the dot ends the last line, unless it is the
      // status line's: then the message is empty.
      VornCode end_rc = st->strip ? VORNE_OK : sink(ctx, kEnd, 2);
      st->match = 0;
      st->strip = 0;
      *ended = true;
      return end_rc;
    }
  }
  if (st->match == 0 && len > last) {
    return sink(ctx, data + last, len - last);
  }
  return VORNE_OK;
}

char *pop3_apop_timestamp(const char *line) {
  const size_t len = std::strlen(line);
  if (len < 4 || line[len - 2] != '>') {
    return nullptr;
  }
  const char *open = std::strchr(line + 3, '<');
  if (!open || open > line + len - 2) {
    return nullptr;
  }
  const size_t n = static_cast<size_t>(line + len - 1 - open);
  if (!std::memchr(open, '@', n)) {
    return nullptr;
  }
  return str_duplicate_bounded(open, n);
}

const char *pop3_state_name(Pop3State state) {
  static constexpr const char *kNames[] = {
      "STOP", "GREETING", "CAPA", "STARTTLS", "UPGRADE_TLS", "AUTH", "APOP", "USER",
      "PASS", "COMMAND", "QUIT",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(Pop3State::QUIT) + 1);
  return trace_state_name(kNames, state);
}
