// http_auth_stub.cpp: HTTP authentication until its schemes are built. No
// Authorization line is made, so a request that has credentials to send
// fails as not built in; a 401 or 407 to a request that had credentials to
// offer counts as their refusal. The credentials host check, the
// fail-on-error rule and the rewind decision are the real ones.
#include "auth/http_auth.h"

#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "web/http.h"

VornCode http_auth_output(TransferHandle *xfer, Connection *conn, const char *, uint8_t,
                          const char *, bool tunnel) {
  mem_free_clear(xfer->request_headers[REQHDR_AUTHORIZATION]);
  mem_free_clear(xfer->request_headers[REQHDR_PROXY_AUTHORIZATION]);
  // not built yet: no scheme can put the credentials into the request, and
  // sending it without them would not be what was asked for. Credentials
  // that may not go to this host are not sent by any scheme either.
  if (!tunnel && (xfer->req.user || xfer->set.str[STRING_BEARER]) && auth_allowed_to_host(xfer)) {
    error_report(xfer, "HTTP authentication is not supported in this build yet");
    return VORNE_NOT_BUILT_IN;
  }
  bool to_proxy = conn && (conn->flags & CONN_FLAG_HTTP_PROXY) &&
                  (tunnel || !(conn->flags & CONN_FLAG_TUNNEL_PROXY));
  if (to_proxy && (conn->flags & CONN_FLAG_PROXY_USER)) {
    error_report(xfer, "Proxy authentication is not supported in this build yet");
    return VORNE_NOT_BUILT_IN;
  }
  xfer->auth_host.done = true;
  xfer->auth_proxy.done = true;
  return VORNE_OK;
}

VornCode http_auth_input(TransferHandle *, bool, const char *) { return VORNE_OK; }

VornCode http_auth_act(TransferHandle *xfer) {
  long code = xfer->info.httpcode;
  if (code >= 100 && code <= 199) {
    return VORNE_OK;
  }
  HttpOpState *op = http_op_state(xfer);
  if (op && op->auth_problem) {
    return xfer->set.http_fail_on_error ? VORNE_HTTP_RETURNED_ERROR : VORNE_OK;
  }
  Connection *conn = xfer->conn;
  bool host_creds = xfer->req.user || xfer->set.str[STRING_BEARER];
  bool proxy_creds = conn && (conn->flags & CONN_FLAG_PROXY_USER);
  // No scheme can answer the challenge, so the credentials were not enough.
  if (op && ((host_creds && code == 401) || (proxy_creds && code == 407))) {
    op->auth_problem = true;
  }
  if (http_should_fail(xfer)) {
    error_report(xfer, "The requested URL returned error: %ld", code);
    return VORNE_HTTP_RETURNED_ERROR;
  }
  return VORNE_OK;
}

VornCode http_auth_maybe_rewind(TransferHandle *xfer, Connection *conn) {
  HttpTransfer *http = http_transfer_of(xfer);
  uint8_t kind = xfer->req.method;
  if (!http || !conn || kind == REQUEST_GET || kind == REQUEST_HEAD) {
    return VORNE_OK;
  }
  int64_t sent = xfer->req.writebytecount;
  int64_t expected = -1;
  if (http_auth_negotiating(conn) || !(conn->flags & CONN_FLAG_PROTOCONNSTART)) {
    expected = 0;
  } else if (kind == REQUEST_POST || kind == REQUEST_PUT) {
    expected = xfer->req.infilesize;
  } else if (kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME) {
    expected = http->body_size;
  }
  xfer->req.rewind_read = false;
  if (expected == -1 || expected > sent) {
    // Sending the rest only to have it dropped costs more than a new
    // connection.
    conn_mark_close(conn, CONN_CLOSE);
    xfer->req.size = 0;
  }
  if (sent) {
    xfer->req.rewind_read = true;
  }
  return VORNE_OK;
}

bool http_should_fail(TransferHandle *xfer) {
  long code = xfer->info.httpcode;
  if (!xfer->set.http_fail_on_error || code < 400) {
    return false;
  }
  if (xfer->req.resume_from && xfer->req.method == REQUEST_GET && code == 416) {
    return false;
  }
  const HttpOpState *op = http_op_state(xfer);
  bool problem = op && op->auth_problem;
  if (code == 401) {
    return !xfer->req.user || problem;
  }
  if (code == 407) {
    return !(xfer->conn && (xfer->conn->flags & CONN_FLAG_PROXY_USER)) || problem;
  }
  return true;
}

bool auth_allowed_to_host(TransferHandle *xfer) {
  if (!(xfer->flags & XFER_FLAG_FOLLOWING) || xfer->set.allow_auth_to_other_hosts) {
    return true;
  }
  const HttpOpState *op = http_op_state(xfer);
  const Connection *conn = xfer->conn;
  // Unknown first host: never allow, so a lost record cannot leak credentials.
  if (!op || !op->first_host_known || !conn || !conn->host.name || !conn->handler) {
    return false;
  }
  return vorn_strcase_equal(op->first_host, conn->host.name) &&
         op->first_remote_port == conn->remote_port &&
         op->first_protocol == conn->handler->protocol;
}

bool http_auth_negotiating(const Connection *) { return false; }
