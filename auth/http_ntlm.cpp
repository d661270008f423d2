// http_ntlm.cpp: the NTLM handshake over HTTP. Its state belongs to the
// connection: the messages only mean something on the connection they
// travelled on.
#include <cstring>

#include "auth/http_auth.h"
#include "auth/ntlm.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "util/base64.h"
#include "util/memory.h"
#include "util/text.h"
#include "vorn/mprintf.h"
#include "web/http.h"

namespace {

// Both sides start over: a new handshake.
void reset_both(Connection *conn) {
  for (NtlmState *st : {conn->ntlm, conn->proxy_ntlm}) {
    if (st) {
      auth_ntlm_reset_context(&st->ctx);
    }
  }
}

// Moves the side's handshake on, dropping its record once the handshake is
// back to nothing; the connection's mark follows.
void set_state(Connection *conn, bool proxy, NtlmState *st, uint8_t state) {
  st->state = state;
  if (state == NTLM_STATE_NONE) {
    auth_ntlm_reset_context(&st->ctx);
    mem_free(st);
    (proxy ? conn->proxy_ntlm : conn->ntlm) = nullptr;
  }
  ntlm_conn_mark(conn);
}

}  // namespace

VornCode http_ntlm_input(TransferHandle *xfer, bool proxy, const char *value) {
  Connection *conn = xfer->conn;
  if (!conn || !vorn_strcase_equal_n(value, "NTLM", 4)) {
    return VORNE_OK;
  }
  const char *p = value + 4;
  while (char_is_space(*p)) {
    ++p;
  }
  NtlmState *st = ntlm_state_ensure(conn, proxy);
  if (!st) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (*p && *p != ',') {
    size_t len = 0;
    while (p[len] && p[len] != ',' && !char_is_space(p[len])) {
      ++len;
    }
    char *text = str_duplicate_bounded(p, len);
    if (!text) {
      return VORNE_OUT_OF_MEMORY;
    }
    unsigned char *msg = nullptr;
    size_t msg_len = 0;
    VornCode rc = base64_decode(text, &msg, &msg_len);
    mem_free(text);
    if (rc == VORNE_OK) {
      rc = auth_ntlm_read_type2(xfer, msg, msg_len, &st->ctx);
      mem_free(msg);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    set_state(conn, proxy, st, NTLM_STATE_TYPE2_RECEIVED);
    return VORNE_OK;
  }
  switch (st->state) {
    case NTLM_STATE_DONE:
      reset_both(conn);
      set_state(conn, proxy, st, NTLM_STATE_TYPE1_SENT);
      return VORNE_OK;
    case NTLM_STATE_TYPE3_SENT:
      // The answer to the authenticate message is a new challenge: refused.
      reset_both(conn);
      set_state(conn, proxy, st, NTLM_STATE_NONE);
      return VORNE_REMOTE_ACCESS_DENIED;
    case NTLM_STATE_TYPE1_SENT:
    case NTLM_STATE_TYPE2_RECEIVED:
      return VORNE_REMOTE_ACCESS_DENIED;
    default:
      set_state(conn, proxy, st, NTLM_STATE_TYPE1_SENT);
      return VORNE_OK;
  }
}

VornCode http_ntlm_output(TransferHandle *xfer, bool proxy) {
  Connection *conn = xfer->conn;
  if (!conn) {
    return VORNE_OK;
  }
  const char *user = proxy ? xfer->req.proxyuser : xfer->req.user;
  const char *passwd = proxy ? xfer->req.proxypasswd : xfer->req.passwd;
  AuthPick &pick = proxy ? xfer->auth_proxy : xfer->auth_host;
  char *&header = xfer->request_headers[proxy ? REQHDR_PROXY_AUTHORIZATION : REQHDR_AUTHORIZATION];
  NtlmState *st = ntlm_state_ensure(conn, proxy);
  if (!st) {
    return VORNE_OUT_OF_MEMORY;
  }
  pick.done = false;
  if (st->state == NTLM_STATE_TYPE3_SENT) {
    set_state(conn, proxy, st, NTLM_STATE_DONE);
  }
  if (st->state == NTLM_STATE_DONE) {
    mem_free_clear(header);
    pick.done = true;
    return VORNE_OK;
  }
  BufferHolder msg;
  bufholder_init(&msg);
  bool type3 = st->state == NTLM_STATE_TYPE2_RECEIVED;
  VornCode rc = type3 ? auth_ntlm_build_type3(xfer, user ? user : "", passwd ? passwd : "",
                                              &st->ctx, &msg)
                      : auth_ntlm_build_type1(xfer, user, passwd, "HTTP", nullptr, &st->ctx, &msg);
  if (rc == VORNE_OK && bufholder_len(&msg)) {
    char *encoded = nullptr;
    size_t len = 0;
    rc = base64_encode(reinterpret_cast<const char *>(bufholder_ptr(&msg)), bufholder_len(&msg),
                       &encoded, &len);
    if (rc == VORNE_OK) {
      mem_free(header);
      header = vorn_aprintf("%sAuthorization: NTLM %s\r\n", proxy ? "Proxy-" : "", encoded);
      mem_free(encoded);
      if (!header) {
        rc = VORNE_OUT_OF_MEMORY;
      } else if (type3) {
        set_state(conn, proxy, st, NTLM_STATE_TYPE3_SENT);
        pick.done = true;
      }
    }
  }
  bufholder_free(&msg);
  return rc;
}
