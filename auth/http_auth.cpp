// http_auth.cpp: choosing the HTTP authentication scheme, reading the
// challenges, Basic and Bearer lines, and the decision after a 401 or 407.
#include "auth/http_auth.h"

#include <cstring>

#include "auth/digest.h"
#include "auth/ntlm.h"
#include "auth/sigv4.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/base64.h"
#include "util/charclass.h"
#include "util/memory.h"
#include "vorn/mprintf.h"
#include "web/http.h"

namespace {

constexpr uint32_t kPickOrder[] = {VORNAUTH_NEGOTIATE, VORNAUTH_BEARER, VORNAUTH_DIGEST,
                                   VORNAUTH_NTLM,      VORNAUTH_NTLM_WB, VORNAUTH_BASIC,
                                   VORNAUTH_AWS_SIGV4};

bool is_ntlm(uint32_t picked) { return picked == VORNAUTH_NTLM || picked == VORNAUTH_NTLM_WB; }

bool kind_has_body(uint8_t kind) { return kind != REQUEST_GET && kind != REQUEST_HEAD; }

bool proxy_creds(const Connection *conn) {
  return conn && (conn->flags & CONN_FLAG_PROXY_USER);
}

// The scheme word at p, followed by a separator.
bool scheme_is(const char *p, const char *word) {
  size_t n = std::strlen(word);
  return vorn_strcase_equal_n(p, word, n) && auth_is_separator(p[n]);
}

bool conn_closing(const Connection *conn) { return (conn->flags & CONN_FLAG_CLOSE) != 0; }

bool has_line_break(const char *text) { return text && std::strpbrk(text, "\r\n"); }

void set_problem(TransferHandle *xfer, bool on) {
  if (HttpOpState *op = http_op_state(xfer)) {
    op->auth_problem = on;
  }
}

bool problem(TransferHandle *xfer) {
  const HttpOpState *op = http_op_state(xfer);
  return op && op->auth_problem;
}

VornCode repeat_request(TransferHandle *xfer) {
  char *again = mem_strdup(xfer->url);
  if (!again) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(xfer->req.newurl);
  xfer->req.newurl = again;
  return VORNE_OK;
}

VornCode output_basic(TransferHandle *xfer, bool proxy) {
  const char *user = proxy ? xfer->req.proxyuser : xfer->req.user;
  const char *passwd = proxy ? xfer->req.proxypasswd : xfer->req.passwd;
  char *pair = vorn_aprintf("%s:%s", user ? user : "", passwd ? passwd : "");
  if (!pair) {
    return VORNE_OUT_OF_MEMORY;
  }
  char *encoded = nullptr;
  size_t len = 0;
  VornCode rc = base64_encode(pair, std::strlen(pair), &encoded, &len);
  std::memset(pair, 0, std::strlen(pair));
  mem_free(pair);
  if (rc != VORNE_OK) {
    return rc;
  }
  char *&slot = xfer->request_headers[proxy ? REQHDR_PROXY_AUTHORIZATION : REQHDR_AUTHORIZATION];
  mem_free(slot);
  slot = vorn_aprintf("%sAuthorization: Basic %s\r\n", proxy ? "Proxy-" : "", encoded);
  std::memset(encoded, 0, len);
  mem_free(encoded);
  return slot ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

VornCode output_one(TransferHandle *xfer, Connection *conn, AuthPick *pick, const char *method,
                    const char *path, bool proxy) {
  VornCode rc = VORNE_OK;
  const int slot = proxy ? REQHDR_PROXY_AUTHORIZATION : REQHDR_AUTHORIZATION;
  switch (pick->picked) {
    case VORNAUTH_AWS_SIGV4:
      rc = sigv4_sign(xfer, proxy);
      break;
    case VORNAUTH_NTLM:
    case VORNAUTH_NTLM_WB:
      rc = http_ntlm_output(xfer, proxy);
      break;
    case VORNAUTH_DIGEST:
      rc = http_digest_output(xfer, proxy, method, path);
      break;
    case VORNAUTH_BASIC:
      if (proxy ? (proxy_creds(conn) &&
                   !http_find_proxy_header(xfer, conn, "Proxy-authorization", 19))
                : (xfer->req.user && !custom_header_find(xfer, "Authorization", 13))) {
        rc = output_basic(xfer, proxy);
      }
      pick->done = true;
      break;
    case VORNAUTH_BEARER:
      if (!proxy && xfer->set.str[STRING_BEARER] && !custom_header_find(xfer, "Authorization", 13)) {
        mem_free(xfer->request_headers[slot]);
        xfer->request_headers[slot] =
            vorn_aprintf("Authorization: Bearer %s\r\n", xfer->set.str[STRING_BEARER]);
        if (!xfer->request_headers[slot]) {
          rc = VORNE_OUT_OF_MEMORY;
        }
      }
      pick->done = true;
      break;
    default:
      break;
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  // SigV4 leaves its line in the host's slot whichever side asked.
  pick->multipass = xfer->request_headers[slot] ? !pick->done : false;
  return VORNE_OK;
}

// Netrc credentials count for another host only with a password of that
// host's own: a login alone must not pick up what was given for the first.
bool netrc_creds(const TransferHandle *xfer, const Connection *conn) {
  return (conn->flags & CONN_FLAG_NETRC) && xfer->req.passwd;
}

}  // namespace

bool auth_is_separator(char c) {
  return c == '\0' || char_is_space(c) || c == ',';
}

char *auth_build_spn(const char *service, const char *host, const char *realm) {
  if (host && realm) {
    return vorn_aprintf("%s/%s@%s", service, host, realm);
  }
  if (host) {
    return vorn_aprintf("%s/%s", service, host);
  }
  if (realm) {
    return vorn_aprintf("%s@%s", service, realm);
  }
  return nullptr;
}

bool http_auth_pick_one(AuthPick *pick, uint32_t mask) {
  uint32_t candidates = pick->avail & pick->want & mask;
  pick->avail = 0;
  for (uint32_t bit : kPickOrder) {
    if (candidates & bit) {
      pick->picked = bit;
      return true;
    }
  }
  pick->picked = VORNAUTH_PICKNONE;
  return false;
}

VornCode http_auth_output(TransferHandle *xfer, Connection *conn, const char *method,
                          uint8_t kind, const char *path, bool tunnel) {
  AuthPick &host = xfer->auth_host;
  AuthPick &proxy = xfer->auth_proxy;
  mem_free_clear(xfer->request_headers[REQHDR_AUTHORIZATION]);
  mem_free_clear(xfer->request_headers[REQHDR_PROXY_AUTHORIZATION]);
  const bool http_proxy_creds = (conn->flags & CONN_FLAG_HTTP_PROXY) && proxy_creds(conn);
  if (!http_proxy_creds && !xfer->req.user && !xfer->set.str[STRING_BEARER]) {
    host.done = true;
    proxy.done = true;
    conn->flags &= ~CONN_FLAG_AUTHNEG;
    return VORNE_OK;
  }
  // A line break in a credential would end the header and start another.
  if (has_line_break(xfer->req.user) || has_line_break(xfer->req.passwd) ||
      has_line_break(xfer->req.proxyuser) || has_line_break(xfer->req.proxypasswd) ||
      has_line_break(xfer->set.str[STRING_BEARER])) {
    if (xfer->flags & XFER_FLAG_FOLLOWING) {
      // The first request went with the caller's credentials: these came
      // with the redirect target, from the server.
      error_report(xfer, "The redirect target URL holds credentials with a line break");
      return VORNE_BAD_URL;
    }
    error_report(xfer, "Credentials must not hold a line break");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  for (AuthPick *p : {&host, &proxy}) {
    if (p->want && !p->picked) {
      p->picked = p->want;  // one wanted scheme goes out without a challenge
    }
  }
  VornCode rc = VORNE_OK;
  if ((conn->flags & CONN_FLAG_HTTP_PROXY) &&
      ((conn->flags & CONN_FLAG_TUNNEL_PROXY) != 0) == tunnel) {
    rc = output_one(xfer, conn, &proxy, method, path, true);
  } else {
    proxy.done = true;
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!tunnel && (auth_allowed_to_host(xfer) || netrc_creds(xfer, conn))) {
    rc = output_one(xfer, conn, &host, method, path, false);
  } else {
    host.done = true;
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  bool negotiating = ((host.multipass && !host.done) || (proxy.multipass && !proxy.done)) &&
                     kind_has_body(kind);
  if (negotiating) {
    conn->flags |= CONN_FLAG_AUTHNEG;
  } else {
    conn->flags &= ~CONN_FLAG_AUTHNEG;
  }
  return VORNE_OK;
}

VornCode http_auth_connect_line(TransferHandle *xfer, Connection *conn, const char *authority,
                                char **line) {
  *line = nullptr;
  VornCode rc = http_auth_output(xfer, conn, "CONNECT", REQUEST_GET, authority, true);
  if (rc == VORNE_OK) {
    *line = xfer->request_headers[REQHDR_PROXY_AUTHORIZATION];
    xfer->request_headers[REQHDR_PROXY_AUTHORIZATION] = nullptr;
  }
  return rc;
}

VornCode http_auth_input(TransferHandle *xfer, bool proxy, const char *value) {
  AuthPick &pick = proxy ? xfer->auth_proxy : xfer->auth_host;
  unsigned long &info = proxy ? xfer->info.proxyauthavail : xfer->info.httpauthavail;
  const char *p = value;
  while (*p) {
    if (scheme_is(p, "NTLM")) {
      pick.avail |= VORNAUTH_NTLM;
      info |= VORNAUTH_NTLM;
      if (is_ntlm(pick.picked)) {
        VornCode rc = http_ntlm_input(xfer, proxy, p);
        if (rc == VORNE_OUT_OF_MEMORY) {
          return rc;
        }
        set_problem(xfer, rc != VORNE_OK);
      }
    } else if (scheme_is(p, "Digest")) {
      info |= VORNAUTH_DIGEST;
      // Only the first challenge this build can answer counts.
      if (!(pick.avail & VORNAUTH_DIGEST)) {
        VornCode rc = http_digest_input(xfer, proxy, p);
        if (rc == VORNE_OUT_OF_MEMORY) {
          return rc;
        }
        if (rc == VORNE_OK || rc == VORNE_LOGIN_DENIED) {
          pick.avail |= VORNAUTH_DIGEST;
        }
        if (rc == VORNE_LOGIN_DENIED) {
          set_problem(xfer, true);
        }
      }
    } else if (scheme_is(p, "Basic") || scheme_is(p, "Bearer")) {
      uint32_t bit = (p[1] == 'a' || p[1] == 'A') ? VORNAUTH_BASIC : VORNAUTH_BEARER;
      pick.avail |= bit;
      info |= bit;
      if (pick.picked == bit) {
        // These were sent already: the server refused them.
        pick.avail = 0;
        set_problem(xfer, true);
      }
    }
    while (*p && *p != ',') {
      ++p;
    }
    if (*p == ',') {
      ++p;
    }
    while (char_is_space(*p)) {
      ++p;
    }
  }
  return VORNE_OK;
}

void http_auth_check_closing(TransferHandle *xfer, const Connection *conn) {
  long code = xfer->info.httpcode;
  if (!conn_closing(conn)) {
    return;
  }
  if ((code == 401 && ntlm_conn_state(conn, false) == NTLM_STATE_TYPE2_RECEIVED) ||
      (code == 407 && ntlm_conn_state(conn, true) == NTLM_STATE_TYPE2_RECEIVED)) {
    set_problem(xfer, true);
  }
}

VornCode http_auth_act(TransferHandle *xfer) {
  long code = xfer->info.httpcode;
  Connection *conn = xfer->conn;
  uint32_t mask = ~0u;
  if (!xfer->set.str[STRING_BEARER]) {
    mask &= ~static_cast<uint32_t>(VORNAUTH_BEARER);
  }
  if (code >= 100 && code <= 199) {
    return VORNE_OK;
  }
  if (problem(xfer)) {
    return xfer->set.http_fail_on_error ? VORNE_HTTP_RETURNED_ERROR : VORNE_OK;
  }
  const bool negotiating = http_auth_negotiating(conn);
  bool picked_host = false;
  bool picked_proxy = false;
  if (((xfer->req.user || xfer->set.str[STRING_BEARER]) && code == 401) ||
      (negotiating && code < 300)) {
    picked_host = http_auth_pick_one(&xfer->auth_host, mask);
    if (!picked_host) {
      set_problem(xfer, true);
    }
  }
  if ((proxy_creds(conn) && code == 407) || (negotiating && code < 300)) {
    picked_proxy = http_auth_pick_one(&xfer->auth_proxy, mask & ~uint32_t{VORNAUTH_BEARER});
    if (!picked_proxy) {
      set_problem(xfer, true);
    }
  }
  if (picked_host || picked_proxy) {
    if (kind_has_body(xfer->req.method) && !xfer->req.rewind_read) {
      VornCode rc = http_auth_maybe_rewind(xfer, conn);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    VornCode rc = repeat_request(xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
  } else if (code < 300 && !xfer->auth_host.done && negotiating &&
             kind_has_body(xfer->req.method)) {
    // The probe got through without authentication; the real request follows.
    VornCode rc = repeat_request(xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
    xfer->auth_host.done = true;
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
  if (!http || !conn || !kind_has_body(kind)) {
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
    int64_t left = expected == -1 ? -1 : expected - sent;
    if (is_ntlm(xfer->auth_host.picked) || is_ntlm(xfer->auth_proxy.picked)) {
      // An NTLM handshake under way dies with its connection: send the rest
      // rather than lose it, unless that is a lot and nothing is bound yet.
      if (left < 2000 || ntlm_conn_state(conn, false) != NTLM_STATE_NONE ||
          ntlm_conn_state(conn, true) != NTLM_STATE_NONE) {
        if (!http_auth_negotiating(conn) && conn->sock_write != PLAT_BAD_SOCKET) {
          xfer->req.rewind_read = true;
        }
        return VORNE_OK;
      }
      if (conn_closing(conn)) {
        return VORNE_OK;
      }
    }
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
  if (code == 401) {
    return !xfer->req.user || problem(xfer);
  }
  if (code == 407) {
    return !proxy_creds(xfer->conn) || problem(xfer);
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

bool http_auth_negotiating(const Connection *conn) {
  return conn && (conn->flags & CONN_FLAG_AUTHNEG);
}
