// mail.cpp: the pieces IMAP, POP3 and SMTP share beyond the line engine and
// SASL.
#include "protocols/mail.h"

#include <cstdio>
#include <cstring>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/options.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "protocols/sasl.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "web/mime.h"

VornCode mail_connect_state(TransferHandle *x, const MailProtocol *p, void **state) {
  *state = nullptr;
  Connection *conn = x->conn;
  conn_mark_close(conn, CONN_KEEP);
  if (!conn->proto) {
    void *fresh = mem_calloc(1, p->state_size);
    if (!fresh) {
      return VORNE_OUT_OF_MEMORY;
    }
    conn->proto = fresh;
    conn->proto_free = p->free_state;
  }
  auto *ch = static_cast<LineChannel *>(conn->proto);
  ch->response_time_limit_ms = kLineResponseTimeLimitMs;
  ch->step = p->step;
  ch->end_of_response = p->end_of_response;
  line_channel_setup(ch);
  line_channel_start_response(x, ch);
  *state = conn->proto;
  return VORNE_OK;
}

VornCode mail_setup_request(TransferHandle *x, Connection *conn, size_t size) {
  void *r = mem_calloc(1, size);
  if (!r) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(x->req.proto);
  x->req.proto = r;
  conn->flags &= ~CONN_FLAG_TLS_UPGRADED;
  return VORNE_OK;
}

LineTransferKind mail_start_request(TransferHandle *x) {
  x->req.size = -1;
  progress_set_uploaded(x, 0);
  progress_set_downloaded(x, 0);
  progress_set_upload_size(x, -1);
  progress_set_download_size(x, -1);
  transfer_setup_io(x, -1, -1, false, -1);
  return x->req.no_body ? LINE_TRANSFER_INFO : LINE_TRANSFER_BODY;
}

VornCode mail_step_replies(TransferHandle *x, Connection *conn, const MailProtocol *p) {
  if (p->upgrading(conn)) {
    return p->upgrade_tls(x);
  }
  auto *ch = static_cast<LineChannel *>(conn->proto);
  if (line_channel_sending(ch)) {
    return line_channel_flush(x, ch);
  }
  VornCode rc = VORNE_OK;
  do {
    int code = 0;
    size_t size = 0;
    rc = line_channel_read_response(x, 0, ch, &code, &size);
    if (rc != VORNE_OK || !code) {
      return rc;
    }
    rc = p->on_reply(x, code);
  } while (rc == VORNE_OK && !p->stopped(conn) && line_channel_has_cached(ch));
  return rc;
}

VornCode mail_step(TransferHandle *x, const MailProtocol *p, bool *done) {
  Connection *conn = x->conn;
  // The handshake moves on whatever the socket is ready for.
  VornCode rc = p->upgrading(conn)
                    ? p->upgrade_tls(x)
                    : line_channel_run(x, static_cast<LineChannel *>(conn->proto), false, false);
  *done = p->stopped(conn);
  return rc;
}

VornCode mail_run_blocking(TransferHandle *x, const MailProtocol *p, bool disconnecting) {
  Connection *conn = x->conn;
  VornCode rc = VORNE_OK;
  while (!p->stopped(conn) && rc == VORNE_OK) {
    rc = p->upgrading(conn)
             ? p->upgrade_tls(x)
             : line_channel_run(x, static_cast<LineChannel *>(conn->proto), true, disconnecting);
  }
  return rc;
}

VornCode mail_disconnect(TransferHandle *x, Connection *conn, bool dead, uint16_t sasl_used,
                         const MailProtocol *p) {
  sasl_cleanup(conn, sasl_used);
  if (dead) {
    return VORNE_OK;
  }
  if (transfer_alloc_download_buffer(x) != VORNE_OK) {
    return VORNE_OK;
  }
  // The goodbye's answer does not matter; only its time is bounded.
  if (p->send_goodbye(x) == VORNE_OK) {
    (void)mail_run_blocking(x, p, true);
  }
  return VORNE_OK;
}

VornCode mail_upgrade_tls(TransferHandle *x, const MailProtocol *p) {
  bool done = false;
  VornCode rc =
      line_channel_upgrade_tls(x, static_cast<LineChannel *>(x->conn->proto), false, &done);
  if (rc != VORNE_OK || !done) {
    return rc;
  }
  x->conn->handler = p->tls_handler;
  x->conn->flags |= CONN_FLAG_TLS_UPGRADED;
  return p->send_capabilities(x);
}

VornCode mail_starttls_reply(TransferHandle *x, const MailProtocol *p, bool agreed,
                             const char *refusal) {
  if (static_cast<const LineChannel *>(x->conn->proto)->cache_size) {
    // Whatever came behind the answer came in the clear.
    return VORNE_BAD_SERVER_REPLY;
  }
  if (agreed) {
    return p->upgrade_tls(x);
  }
  if (x->set.use_ssl == VORNUSESSL_TRY) {
    return p->authenticate(x);
  }
  error_report(x, "%s", refusal);
  return VORNE_USE_TLS_FAILED;
}

VornCode mail_custom_request(TransferHandle *x, char **out) {
  *out = nullptr;
  const char *given = x->set.str[STRING_CUSTOMREQUEST];
  if (!given || !*given) {
    return VORNE_OK;
  }
  return percent_decode(given, 0, out, nullptr, UNESCAPE_REJECT_CONTROL);
}

int mail_next_auth_option(const char **cursor, const char **value, size_t *len) {
  const char *p = *cursor;
  if (!p || !*p) {
    return 0;
  }
  const char *end = std::strchr(p, ';');
  const size_t item_len = end ? static_cast<size_t>(end - p) : std::strlen(p);
  *cursor = end ? end + 1 : p + item_len;
  if (item_len < 5 || !vorn_strcase_equal_n(p, "AUTH=", 5)) {
    return -1;
  }
  *value = p + 5;
  *len = item_len - 5;
  return 1;
}

namespace {

LineChannel *channel_of(TransferHandle *x) { return static_cast<LineChannel *>(x->conn->proto); }

}  // namespace

VornCode mail_sasl_auth_command(TransferHandle *x, const char *mech, const char *initial) {
  if (initial) {
    return line_channel_send_secret(x, channel_of(x), std::strlen("AUTH  ") + std::strlen(mech),
                                    "AUTH %s %s", mech, initial);
  }
  return line_channel_send(x, channel_of(x), "AUTH %s", mech);
}

VornCode mail_sasl_continue(TransferHandle *x, const char *, const char *response) {
  return line_channel_send_secret(x, channel_of(x), 0, "%s", response);
}

VornCode mail_sasl_cancel(TransferHandle *x, const char *) {
  return line_channel_send(x, channel_of(x), "*");
}

VornCode mail_write_reply_line(TransferHandle *x) {
  const size_t len = std::strlen(x->recv_buffer);
  x->recv_buffer[len] = '\n';  // the buffer holds one byte more than a read fills
  VornCode rc = writers_write(x, WRITE_KIND_BODY, x->recv_buffer, len + 1);
  x->recv_buffer[len] = '\0';
  return rc;
}

bool mail_reuse_match(TransferHandle *x, const Connection *, const Connection *cached,
                      ReuseCheck *) {
  return x->set.use_ssl <= VORNUSESSL_TRY || conn_is_tls(cached, 0);
}

void mail_warn(TransferHandle *x, const char *text) { warning_report(x, "%s", text); }

VornCode mail_prepare_mime_upload(TransferHandle *x) {
  if (!x->set.mimepost) {
    return VORNE_OK;
  }
  MimePart *part = nullptr;
  VornCode rc = mime_post_request_part(x, REQUEST_POST_MIME, &part);
  if (rc != VORNE_OK) {
    return rc;
  }
  // The whole tree is the message; the handle's custom headers (From, To,
  // Subject...) are its header lines.
  part->flags &= ~static_cast<unsigned>(MIME_PART_BODY_ONLY | MIME_PART_OWNS_HEADERS);
  part->user_headers = x->set.headers;
  rc = mime_part_build_headers(x, part, nullptr, nullptr, MIME_STRATEGY_MAIL);
  if (rc == VORNE_OK && !mime_header_find(x->set.headers, "Mime-Version")) {
    rc = mime_headers_append_formatted(&part->prepared_headers, "Mime-Version: 1.0");
  }
  if (rc == VORNE_OK) {
    rc = mime_part_rewind(part);
  }
  if (rc == VORNE_OK) {
    rc = mime_reader_add(x, part);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  x->req.infilesize = mime_part_encoded_size(part);
  return VORNE_OK;
}
