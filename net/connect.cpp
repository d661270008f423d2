// connect.cpp: connection set-up from the URL and options (handler,
// credentials, proxies, connect-to), name resolution of the target, the
// start of the connect, and taking connections down. Whether a cached
// connection is used instead is conn_reuse.cpp's.
#include "net/connect.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "net/cf_setup.h"
#include "net/conn_reuse.h"
#include "util/clock.h"
#include "net/conncache.h"
#include "util/escape.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "url/netrc.h"
#include "util/printf.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "url/url.h"
#include "engine/transfer_loop.h"
#include "tls/tls.h"
#include "web/webstate.h"

namespace {

const ConnTestHooks *g_hooks = nullptr;
bool g_hooks_resolve_names = false;

// The longest host name accepted.
constexpr size_t kMaxHostLength = 65535;
bool replace_text(char **slot, const char *text) {
  char *copy = nullptr;
  if (text && !(copy = mem_strdup(text))) {
    return false;
  }
  mem_free(*slot);
  *slot = copy;
  return true;
}

// Data-phase state of the previous request goes before a new one starts.
// The retry count and the redirect count live per operation and stay.
void request_clear(TransferHandle *x) {
  RequestState *req = &x->req;
  req->keepon = 0;
  req->size = -1;
  req->maxdownload = -1;
  req->bytecount = 0;
  req->headerbytecount = 0;
  req->writebytecount = 0;
  req->select_again = 0;
  req->upload_present = 0;
  req->upload_fromhere = nullptr;
  req->pending_header = 0;
  req->header_expected = false;
  req->download_done = false;
  req->ignore_body = false;
  req->no_body = x->set.opt_no_body;
  req->upload_chunky = false;
  req->upload_done = false;
  req->bulk = false;
}

void url_parts_clear(UrlParts *up) {
  mem_free_clear(up->scheme);
  mem_free_clear(up->host);
  mem_free_clear(up->port);
  mem_free_clear(up->path);
  mem_free_clear(up->query);
}

const ProtocolHandler *find_handler(const char *scheme) {
  if (g_hooks && g_hooks->handler && vorn_strcase_equal(scheme, g_hooks->handler->scheme)) {
    return g_hooks->handler;
  }
  return scheme_lookup(scheme);
}

// Test transports stand in for name resolution unless asked to resolve.
bool hooks_replace_resolution() {
  return g_hooks && g_hooks->transport && !g_hooks_resolve_names;
}

// The request's credentials point into the connection; when the texts move
// to another connection (or are replaced) the pointers follow.
void retarget_creds(TransferHandle *x, const char *old_user, const char *old_passwd,
                    const char *new_user, const char *new_passwd) {
  if (old_user && x->req.user == old_user) {
    x->req.user = new_user;
  }
  if (old_passwd && x->req.passwd == old_passwd) {
    x->req.passwd = new_passwd;
  }
}

Connection *conn_alloc(TransferHandle *x) {
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  if (!c) {
    return nullptr;
  }
  c->id = -1;
  c->sockets[0] = c->sockets[1] = PLAT_BAD_SOCKET;
  c->sock_read = c->sock_write = PLAT_BAD_SOCKET;
  c->port = c->remote_port = -1;
  c->conn_to_port = -1;
  c->flags = CONN_FLAG_CLOSE;  // until the protocol says the peer keeps it open
  TimeValue now = time_now();
  c->created = c->last_used = c->connect_start = c->keepalive = now;
  c->transport = TRANSPORT_TCP;
  c->ip_version = x->set.ipver;
  c->connect_only = x->set.connect_only;
  c->gss_delegation = x->set.gssapi_delegation;
  c->close_callback = x->set.fclosesocket;
  c->close_callback_data = x->set.closesocket_client;
  c->socks_proxy.proxytype = VORNPROXY_SOCKS4;
  c->http_proxy.proxytype = x->set.proxytype;
  const char *proxy = x->set.str[STRING_PROXY];
  if (proxy && *proxy) {
    c->flags |= CONN_FLAG_PROXY;
    c->flags |= x->set.proxytype < VORNPROXY_SOCKS4 ? CONN_FLAG_HTTP_PROXY : CONN_FLAG_SOCKS_PROXY;
  }
  const char *preproxy = x->set.str[STRING_PRE_PROXY];
  if (preproxy && *preproxy) {
    c->flags |= CONN_FLAG_PROXY | CONN_FLAG_SOCKS_PROXY;
  }
  if (x->set.str[STRING_PROXYUSERNAME] || x->set.str[STRING_PROXYPASSWORD]) {
    c->flags |= CONN_FLAG_PROXY_USER;
  }
  if (x->set.tunnel_thru_httpproxy) {
    c->flags |= CONN_FLAG_TUNNEL_PROXY;
  }
  c->local_port = x->set.localport;
  c->local_port_range = x->set.localportrange;
  for (int i = 0; i < 2; ++i) {
    c->recv_fn[i] = conn_filters_recv;
    c->send_fn[i] = conn_filters_send;
  }
  list_init(&c->transfers, nullptr);
  if (!replace_text(&c->local_interface, x->set.str[STRING_DEVICE])) {
    mem_free(c);
    return nullptr;
  }
  return c;
}

// The URL handle in use and the transfer's URL text rebuilt from it.
VornCode parse_url(TransferHandle *x) {
  vorn_url_free(x->uh);
  bool from_handle = x->set.uh && !(x->flags & XFER_FLAG_FOLLOWING);
  x->uh = from_handle ? vorn_url_dup(x->set.uh) : vorn_url_new();
  if (!x->uh) {
    return VORNE_OUT_OF_MEMORY;
  }
  const char *defscheme = x->set.str[STRING_DEFAULT_PROTOCOL];
  if (!from_handle && defscheme && url_scheme_length(x->url, nullptr, true) == 0) {
    char *text = vorn_aprintf("%s://%s", defscheme, x->url);
    if (!text) {
      return VORNE_OUT_OF_MEMORY;
    }
    request_url_free(x);
    x->url = text;
    x->flags |= XFER_FLAG_URL_ALLOC;
  }
  if (!from_handle) {
    unsigned flags = VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME;
    if (x->set.disallow_username_in_url) {
      flags |= VORNU_DISALLOW_USER;
    }
    if (x->set.path_as_is) {
      flags |= VORNU_PATH_AS_IS;
    }
    VornUcode uc = vorn_url_set(x->uh, VORNUPART_URL, x->url, flags);
    if (uc != VORNUE_OK) {
      error_report(x, "URL rejected: %s", vorn_url_strerror(uc));
      return url_result_to_transfer_result(uc);
    }
  }
  char *whole = nullptr;
  VornUcode uc = vorn_url_get(x->uh, VORNUPART_URL, &whole, 0);
  if (uc != VORNUE_OK) {
    error_report(x, "URL rejected: %s", vorn_url_strerror(uc));
    return url_result_to_transfer_result(uc);
  }
  request_url_free(x);
  x->url = whole;
  x->flags |= XFER_FLAG_URL_ALLOC;
  return VORNE_OK;
}

// Reads one part into *out (NULL when absent). Only memory failures fail.
VornCode url_part(TransferHandle *x, VornUPart part, char **out, unsigned flags) {
  mem_free_clear(*out);
  VornUcode uc = vorn_url_get(x->uh, part, out, flags);
  if (uc == VORNUE_OUT_OF_MEMORY) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (uc != VORNUE_OK) {
    *out = nullptr;
  }
  return VORNE_OK;
}

// Scheme and host of the URL into the transfer's parts and the connection.
VornCode take_scheme_and_host(TransferHandle *x, Connection *c) {
  url_parts_clear(&x->up);
  VornCode rc = url_part(x, VORNUPART_SCHEME, &x->up.scheme, 0);
  if (rc == VORNE_OK) {
    rc = url_part(x, VORNUPART_HOST, &x->up.host, 0);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  if (!x->up.scheme) {
    error_report(x, "URL rejected: %s", vorn_url_strerror(VORNUE_NO_SCHEME));
    return VORNE_BAD_URL;
  }
  const char *host = x->up.host;
  if (!host) {
    const ProtocolHandler *h = find_handler(x->up.scheme);
    if (!h || !(h->traits & PROTO_TRAIT_NO_HOST)) {
      error_report(x, "URL rejected: %s", vorn_url_strerror(VORNUE_NO_HOST));
      return VORNE_BAD_URL;
    }
    host = "";
  }
  size_t len = std::strlen(host);
  if (len > kMaxHostLength) {
    error_report(x, "Too long host name (maximum is %d)", static_cast<int>(kMaxHostLength));
    return VORNE_BAD_URL;
  }
  hostname_free(&c->host);
  c->host.rawalloc = mem_strdup(host);
  if (!c->host.rawalloc) {
    return VORNE_OUT_OF_MEMORY;
  }
  c->host.name = c->host.rawalloc;
  if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
    c->host.name[len - 1] = '\0';
    c->host.name++;
    c->flags |= CONN_FLAG_IPV6_IP;
  }
  host_set_display_name(&c->host);
  return VORNE_OK;
}

// Percent-decodes a URL credential into *out (NULL when the URL has none).
VornCode decode_url_cred(TransferHandle *x, VornUPart part, UnescapePolicy policy, char **out,
                         bool *present) {
  char *raw = nullptr;
  *present = false;
  VornUcode uc = vorn_url_get(x->uh, part, &raw, 0);
  if (uc == VORNUE_OUT_OF_MEMORY) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (uc != VORNUE_OK) {
    return VORNE_OK;
  }
  *present = true;
  char *decoded = nullptr;
  VornCode rc = percent_decode(raw, std::strlen(raw), &decoded, nullptr, policy);
  vorn_free(raw);
  if (rc != VORNE_OK) {
    if (rc == VORNE_BAD_URL) {
      error_report(x, "URL rejected: %s", vorn_url_strerror(VORNUE_BAD_LOGIN));
    }
    return rc;
  }
  mem_free(*out);
  *out = decoded;
  return VORNE_OK;
}

// The credential options are in force while the request still carries
// them (a redirect to another host drops them from the request).
bool option_user_active(const TransferHandle *x) {
  return x->req.user && x->req.user == x->set.str[STRING_USERNAME];
}
bool option_passwd_active(const TransferHandle *x) {
  return x->req.passwd && x->req.passwd == x->set.str[STRING_PASSWORD];
}

// Credentials, login options, path, port and query of the URL.
VornCode take_url_details(TransferHandle *x, Connection *c) {
  const ProtocolHandler *h = c->handler;
  UnescapePolicy policy =
      (h->flags & PROTO_FLAG_CTRL_IN_CREDS) ? UNESCAPE_REJECT_NUL : UNESCAPE_REJECT_CONTROL;
  bool present = false;
  if (!option_passwd_active(x)) {
    VornCode rc = decode_url_cred(x, VORNUPART_PASSWORD, policy, &c->passwd, &present);
    if (rc != VORNE_OK) {
      return rc;
    }
    x->req.passwd = c->passwd;
  }
  if (!option_user_active(x)) {
    VornCode rc = decode_url_cred(x, VORNUPART_USER, policy, &c->user, &present);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!present && (c->passwd || x->req.passwd) && !(c->user = mem_strdup(""))) {
      return VORNE_OUT_OF_MEMORY;
    }
    x->req.user = c->user;
  }
  VornCode rc = url_part(x, VORNUPART_OPTIONS, &c->options, VORNU_URLDECODE);
  if (rc == VORNE_OK) {
    rc = url_part(x, VORNUPART_PATH, &x->up.path, 0);
  }
  if (rc == VORNE_OK) {
    rc = url_part(x, VORNUPART_PORT, &x->up.port, VORNU_DEFAULT_PORT);
  }
  if (rc == VORNE_OK) {
    rc = url_part(x, VORNUPART_QUERY, &x->up.query, 0);
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  // The URL's port, else the scheme's default.
  char *given = nullptr;
  VornUcode uc = vorn_url_get(x->uh, VORNUPART_PORT, &given, 0);
  if (uc == VORNUE_OUT_OF_MEMORY) {
    return VORNE_OUT_OF_MEMORY;
  }
  long port = given ? std::strtol(given, nullptr, 10) : h->default_port;
  vorn_free(given);
  if (x->set.use_port && !(x->flags & XFER_FLAG_PORT_FORBIDDEN)) {
    port = x->set.use_port;
  }
  c->port = c->remote_port = port < 0 ? -1 : static_cast<int>(port & 0xffff);
  return VORNE_OK;
}

void take_proxy(ProxyInfo *dst, ProxyInfo *src) {
  proxyinfo_free(dst);
  *dst = *src;
  *src = ProxyInfo{};
}

VornCode conn_select_proxy(TransferHandle *x, Connection *c) {
  ProxyRequest req{};
  req.handler = c->handler;
  req.host = c->host.name;
  req.proxy = x->set.str[STRING_PROXY];
  req.preproxy = x->set.str[STRING_PRE_PROXY];
  req.noproxy = x->set.str[STRING_NOPROXY];
  req.proxytype = x->set.proxytype;
  req.proxyport = x->set.proxyport;
  req.tunnel = x->set.tunnel_thru_httpproxy;
  req.https_proxy_supported = tls_backend_supports(x, TLS_SUPPORTS_HTTPS_PROXY);
  req.proxy_creds = (c->flags & CONN_FLAG_PROXY_USER) != 0;
  req.proxy_user = x->set.str[STRING_PROXYUSERNAME];
  req.proxy_password = x->set.str[STRING_PROXYPASSWORD];
  req.conn_port = c->port;
  ProxySelection sel{};
  char msg[kProxyMessageSize] = "";
  VornCode rc = proxy_select(&req, &sel, msg, sizeof(msg));
  if (rc != VORNE_OK) {
    error_report(x, "%s", msg);
    return rc;
  }
  take_proxy(&c->http_proxy, &sel.http_proxy);
  take_proxy(&c->socks_proxy, &sel.socks_proxy);
  host_set_display_name(&c->http_proxy.host);
  host_set_display_name(&c->socks_proxy.host);
  c->handler = sel.handler;
  c->flags &= ~(CONN_FLAG_HTTP_PROXY | CONN_FLAG_SOCKS_PROXY | CONN_FLAG_TUNNEL_PROXY |
                CONN_FLAG_PROXY | CONN_FLAG_PROXY_USER);
  if (sel.use_http_proxy) {
    c->flags |= CONN_FLAG_HTTP_PROXY;
  }
  if (sel.use_socks_proxy) {
    c->flags |= CONN_FLAG_SOCKS_PROXY;
  }
  if (sel.tunnel) {
    c->flags |= CONN_FLAG_TUNNEL_PROXY;
  }
  if (sel.proxy_set) {
    c->flags |= CONN_FLAG_PROXY;
  }
  if (sel.proxy_creds) {
    c->flags |= CONN_FLAG_PROXY_USER;
    // The decoded proxy login lives with the connection from now on.
    const ProxyInfo &p = c->http_proxy.user ? c->http_proxy : c->socks_proxy;
    x->req.proxyuser = p.user;
    x->req.proxypasswd = p.passwd;
  }
  if (!sel.proxy_set) {
    c->http_proxy.proxytype = VORNPROXY_HTTP;
  }
  c->port = sel.conn_port;
  proxy_selection_free(&sel);
  return VORNE_OK;
}

// Missing credentials become empty texts, except for a protocol that
// always logs in: its set-up supplies the login it sends without one.
VornCode default_credentials(Connection *c) {
  if ((c->handler->flags & PROTO_FLAG_NEEDS_PASSWORD) && !c->user) {
    return VORNE_OK;
  }
  if ((!c->user && !(c->user = mem_strdup(""))) ||
      (!c->passwd && !(c->passwd = mem_strdup("")))) {
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

VornCode take_protocol_copies(TransferHandle *x, Connection *c) {
  if (!replace_text(&c->sasl_authzid, x->set.str[STRING_SASL_AUTHZID]) ||
      !replace_text(&c->oauth_bearer, x->set.str[STRING_BEARER])) {
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

// The fresh connection goes into the cache: TLS configs cloned, transfer
// attached, id given.
VornCode keep_fresh_connection(TransferHandle *x, Connection *c) {
  VornCode rc = tls_conn_config_init(x, c);
  if (rc != VORNE_OK) {
    return rc;
  }
  transfer_attach_connection(x, c);
  rc = conncache_add(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  if ((x->auth_host.picked & VORNAUTH_NTLM) && x->auth_host.done) {
    x->auth_host.picked = 0;
    x->auth_host.done = false;
  }
  if ((x->auth_proxy.picked & VORNAUTH_NTLM) && x->auth_proxy.done) {
    x->auth_proxy.picked = 0;
    x->auth_proxy.done = false;
  }
  return VORNE_OK;
}

// A handler without network connects at once.
VornCode connect_no_network(TransferHandle *x, Connection *c, bool *connected) {
  transfer_copy_conn_info(x, c, nullptr, -1);
  transfer_attach_connection(x, c);
  VornCode rc = conncache_add(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  bool done = true;
  if (c->handler->connect) {
    rc = c->handler->connect(x, &done);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  c->flags |= CONN_FLAG_PROTOCONNECTED;
  rc = request_build_range(x);
  if (rc != VORNE_OK) {
    if (c->handler->done) {
      c->handler->done(x, rc, false);
    }
    return rc;
  }
  transfer_setup_io(x, -1, -1, false, -1);
  *connected = true;
  return request_prepare(x, c);
}

// Everything of conn_find_or_create up to the point where the connection
// is attached; *out is the connection to clean up on failure.
VornCode find_or_create(TransferHandle *x, Connection **out, bool *resolving, bool *connected) {
  mem_free_clear(x->req.proto);  // the previous request's record owns nothing by now
  request_clear(x);
  if (!x->url) {
    return VORNE_BAD_URL;
  }
  VornCode rc = dns_load_resolve_list(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  Connection *c = conn_alloc(x);
  if (!c) {
    return VORNE_OUT_OF_MEMORY;
  }
  *out = c;
  if ((rc = parse_url(x)) != VORNE_OK || (rc = take_scheme_and_host(x, c)) != VORNE_OK ||
      (rc = hsts_upgrade_url(x, c->host.name)) != VORNE_OK) {
    return rc;
  }
  const ProtocolHandler *h = find_handler(x->up.scheme);
  bool redirect = (x->flags & XFER_FLAG_FOLLOWING) != 0;
  if (!h || !(h->protocol & x->set.allowed_protocols) ||
      (redirect && !(h->protocol & x->set.redir_protocols))) {
    error_report(x, "Protocol \"%s\" not supported or disabled in libvorn", x->up.scheme);
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  c->handler = c->given_handler = h;
  if ((rc = take_url_details(x, c)) != VORNE_OK || (rc = take_protocol_copies(x, c)) != VORNE_OK ||
      (rc = conn_select_proxy(x, c)) != VORNE_OK) {
    return rc;
  }
  if ((c->handler->flags & PROTO_FLAG_TLS) && (c->flags & CONN_FLAG_HTTP_PROXY)) {
    c->flags |= CONN_FLAG_TUNNEL_PROXY;
  }
  if (x->set.use_port && !(x->flags & XFER_FLAG_PORT_FORBIDDEN)) {
    c->remote_port = x->set.use_port;
    char port_text[8];
    vorn_snprintf(port_text, sizeof(port_text), "%u", static_cast<unsigned>(x->set.use_port));
    if (vorn_url_set(x->uh, VORNUPART_PORT, port_text, 0) == VORNUE_OUT_OF_MEMORY) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if ((rc = conn_apply_netrc(x, c)) != VORNE_OK || (rc = default_credentials(c)) != VORNE_OK ||
      (rc = conn_apply_connect_to(x, c, x->set.connect_to)) != VORNE_OK) {
    return rc;
  }
  if (c->handler->setup_connection && (rc = c->handler->setup_connection(x, c)) != VORNE_OK) {
    return rc;
  }
  if (c->port == -1) {
    c->port = c->handler->default_port;
  }
  if (c->remote_port == -1) {
    c->remote_port = c->handler->default_port;
  }

  if (c->handler->flags & PROTO_FLAG_NO_NETWORK) {
    return connect_no_network(x, c, connected);
  }

  tls_settings_load_strings(x);
  conn_prune_dead_due(x);
  Connection *conn = c;
  if (!(x->set.reuse_fresh && !redirect) && !x->set.connect_only) {
    ConnReuse found = conn_reuse_find(x, c);
    if (found.chosen) {
      conn = found.chosen;
      *out = conn;
      conn_reuse_merge(x, c, conn);
    } else if (found.wait) {
      *out = nullptr;
      conn_free(x, c);
      return VORNE_NO_CONNECTION_AVAILABLE;
    }
  }
  if (conn == c) {
    if ((c->handler->flags & PROTO_FLAG_ALPN) && x->set.ssl_enable_alpn) {
      c->flags |= CONN_FLAG_ALPN_WANTED;
    }
    rc = conn_enforce_limits(x, c);
    if (rc == VORNE_NO_CONNECTION_AVAILABLE) {
      *out = nullptr;
      conn_free(x, c);
      return rc;
    }
    if (rc != VORNE_OK || (rc = keep_fresh_connection(x, c)) != VORNE_OK) {
      return rc;
    }
  }

  if ((rc = request_prepare(x, conn)) != VORNE_OK || (rc = request_build_range(x)) != VORNE_OK) {
    return rc;
  }
  conn->seek_func = x->set.seek_func;
  conn->seek_client = x->set.seek_client;
  bool pending = false;
  if ((rc = conn_resolve(x, conn, &pending)) != VORNE_OK ||
      (rc = conn_event_setup(x)) != VORNE_OK) {
    return rc;
  }
  if (conn->transfers.count > 1) {
    *connected = true;
    return VORNE_OK;
  }
  if (pending) {
    *resolving = true;
    return VORNE_OK;
  }
  bool done = false;
  rc = conn_start_connect(x, &done);
  *connected = done;
  return rc;
}

}  // namespace

void conn_set_test_hooks(const ConnTestHooks *hooks) { g_hooks = hooks; }
void conn_set_test_resolve_names(bool on) { g_hooks_resolve_names = on; }

VornCode conn_find_or_create(TransferHandle *x, bool *resolving, bool *connected) {
  *resolving = false;
  *connected = false;
  if (x->conn) {
    // Left attached by connect-only use; its transfer list is the cache's.
    share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
    transfer_detach_connection(x);
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
  }
  Connection *conn = nullptr;
  VornCode rc = find_or_create(x, &conn, resolving, connected);
  if (rc != VORNE_OK && conn) {
    // Let go of it and take it out of the cache in one step: in between,
    // another thread could take it as idle.
    share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
    if (x->conn == conn) {
      transfer_detach_connection(x);
    }
    conncache_remove(x, conn, false);
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    conn_disconnect(x, conn, true);
  }
  return rc;
}

VornCode conn_resolve_poll(TransferHandle *x, bool *resolved, bool *connected) {
  *resolved = false;
  *connected = false;
  if (g_hooks && g_hooks->resolved) {
    if (!g_hooks->resolved(x)) {
      return VORNE_OK;
    }
    *resolved = true;
    return conn_resolved(x, connected);
  }
  Connection *conn = x->conn;
  DnsEntry *entry = nullptr;
  VornCode rc = resolve_check_pending(x, &entry);
  if (rc != VORNE_OK) {
    const char *name = conn && conn->resolve_name ? conn->resolve_name : "";
    if (conn && (conn->flags & CONN_FLAG_PROXY)) {
      error_report(x, "Couldn't resolve proxy '%s'", name);
      return VORNE_COULDNT_RESOLVE_PROXY;
    }
    error_report(x, "Could not resolve host: %s", name);
    return rc;
  }
  if (!entry) {
    return VORNE_OK;
  }
  *resolved = true;
  if (conn) {
    dns_entry_release(x, conn->dns_pending);
    conn->dns_pending = nullptr;
    dns_entry_release(x, conn->dns_entry);
    conn->dns_entry = entry;
  }
  return conn_resolved(x, connected);
}

VornCode conn_resolved(TransferHandle *x, bool *connected) {
  bool done = false;
  VornCode rc = conn_start_connect(x, &done);
  *connected = done;
  return rc;
}

VornCode conn_start_connect(TransferHandle *x, bool *done) {
  *done = false;
  Connection *conn = x->conn;
  progress_stamp_now(x, PROGRESS_TIME_NAME_LOOKUP);
  if (!conn) {
    return VORNE_FAILED_INIT;
  }
  if (conn->handler->flags & PROTO_FLAG_NO_NETWORK) {
    *done = true;
    return VORNE_OK;
  }
  conn->flags &= ~CONN_FLAG_PROXY_CONNECT_CLOSED;
  conn->connect_start = time_now();
  if (conn->flags & CONN_FLAG_REUSE) {
    return VORNE_OK;
  }
  if (g_hooks && g_hooks->transport) {
    return g_hooks->transport(x, conn);
  }
  return conn_setup_filters(x, conn, 0, conn->dns_entry, SETUP_TLS_BY_SCHEME);
}

VornCode conn_resolve(TransferHandle *x, Connection *conn, bool *pending) {
  *pending = false;
  if (conn->flags & CONN_FLAG_REUSE) {
    return VORNE_OK;
  }
  if (hooks_replace_resolution()) {
    *pending = g_hooks->resolved != nullptr;
    return VORNE_OK;
  }
  int64_t time_left = transfer_time_left(x, nullptr, true);
  bool proxy = (conn->flags & (CONN_FLAG_SOCKS_PROXY | CONN_FLAG_HTTP_PROXY)) != 0;
  const HostName *name;
  int port;
  if (proxy) {
    name = (conn->flags & CONN_FLAG_SOCKS_PROXY) ? &conn->socks_proxy.host : &conn->http_proxy.host;
    port = conn->port;
  } else {
    name = (conn->flags & CONN_FLAG_CONN_TO_HOST) ? &conn->connect_to_host : &conn->host;
    port = (conn->flags & CONN_FLAG_CONN_TO_PORT) ? conn->conn_to_port : conn->remote_port;
    conn->port = port;
  }
  if (!replace_text(&conn->resolve_name, name->name ? name->name : "")) {
    return VORNE_OUT_OF_MEMORY;
  }
  DnsEntry *entry = nullptr;
  int rc = resolve_host_timeout(x, conn->resolve_name, port, &entry, time_left);
  if (rc == RESOLVE_PENDING) {
    *pending = true;
    return VORNE_OK;
  }
  if (rc == RESOLVE_TIMEDOUT) {
    if (!proxy) {
      error_report(x, "Failed to resolve host '%s' with timeout after %lld ms", name->dispname,
                   static_cast<long long>(time_diff_ms(time_now(), x->progress.single_start)));
    }
    return VORNE_OPERATION_TIMEDOUT;
  }
  if (rc == RESOLVE_OUT_OF_MEMORY) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (rc != RESOLVE_OK || !entry) {
    if (proxy) {
      error_report(x, "Couldn't resolve proxy '%s'", name->dispname);
      return VORNE_COULDNT_RESOLVE_PROXY;
    }
    error_report(x, "Could not resolve host: %s", name->dispname);
    return VORNE_COULDNT_RESOLVE_HOST;
  }
  dns_entry_release(x, conn->dns_entry);
  conn->dns_entry = entry;
  return VORNE_OK;
}

VornCode conn_apply_netrc(TransferHandle *x, Connection *c) {
  if (x->set.str[STRING_OPTIONS] && !replace_text(&c->options, x->set.str[STRING_OPTIONS])) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (x->set.use_netrc == VORN_NETRC_REQUIRED) {
    // Only netrc may give credentials: the URL's are dropped.
    retarget_creds(x, c->user, c->passwd, nullptr, nullptr);
    mem_free_clear(c->user);
    mem_free_clear(c->passwd);
  }
  if ((x->set.use_netrc == VORN_NETRC_OPTIONAL || x->set.use_netrc == VORN_NETRC_REQUIRED) &&
      !option_user_active(x)) {
    const char *known_user = x->req.user ? x->req.user : c->user;
    const char *known_passwd = c->passwd ? c->passwd : x->req.passwd;
    char *login = nullptr;
    char *password = nullptr;
    if ((known_user && !(login = mem_strdup(known_user))) ||
        (known_passwd && !(password = mem_strdup(known_passwd)))) {
      mem_free(login);
      return VORNE_OUT_OF_MEMORY;
    }
    int found = netrc_lookup(c->host.name, &login, &password, x->set.str[STRING_NETRC_FILE]);
    if (found == NETRC_ERROR || found == NETRC_TOO_LARGE) {
      mem_free(login);
      mem_free(password);
      const char *file = x->set.str[STRING_NETRC_FILE];
      if (found == NETRC_TOO_LARGE) {
        error_report(x, "Stopped reading the netrc file %s after %zu MiB", file ? file : "~/.netrc",
                     kNetrcFileMax >> 20);
      } else {
        error_report(x, ".netrc parser error");
      }
      return VORNE_READ_ERROR;
    }
    if (found == NETRC_FOUND) {
      c->flags |= CONN_FLAG_NETRC;
      if (password && !login && !(login = mem_strdup(""))) {
        mem_free(password);
        return VORNE_OUT_OF_MEMORY;
      }
      retarget_creds(x, c->user, c->passwd, login, password);
      mem_free(c->user);
      mem_free(c->passwd);
      c->user = login;
      c->passwd = password;
    } else {
      mem_free(login);
      mem_free(password);
    }
  }
  // The transfer and the connection agree on the credentials. Nothing is
  // written into the URL: the URL is shown and followed, credentials must
  // not go with it.
  if (c->user && (!x->req.user || std::strcmp(x->req.user, c->user) != 0)) {
    x->req.user = c->user;
  } else if (!c->user && x->req.user && !(c->user = mem_strdup(x->req.user))) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (c->passwd && (!x->req.passwd || std::strcmp(x->req.passwd, c->passwd) != 0)) {
    x->req.passwd = c->passwd;
  } else if (!c->passwd && x->req.passwd && !(c->passwd = mem_strdup(x->req.passwd))) {
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

VornCode conn_apply_connect_to(TransferHandle *x, Connection *c, const StringList *list) {
  char *host = nullptr;
  int port = -1;
  VornCode rc = connect_to_lookup(x, list, c->host.name, (c->flags & CONN_FLAG_IPV6_IP) != 0,
                                  c->remote_port, &host, &port);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A connect-to target equal to the origin changes nothing.
  if (host && vorn_strcase_equal(host, c->host.name)) {
    mem_free_clear(host);
  }
  if (port == c->remote_port) {
    port = -1;
  }
  if (!host && port < 0) {
    if ((rc = altsvc_connect_target(x, c, &host, &port)) != VORNE_OK) {
      return rc;
    }
    if (host) {
      c->flags |= CONN_FLAG_ALTUSED;
    }
  }
  if (host) {
    hostname_free(&c->connect_to_host);
    c->connect_to_host.rawalloc = host;
    c->connect_to_host.name = host;
    host_set_display_name(&c->connect_to_host);
    c->flags |= CONN_FLAG_CONN_TO_HOST;
  }
  if (port >= 0) {
    c->conn_to_port = port;
    c->flags |= CONN_FLAG_CONN_TO_PORT;
  }
  if ((c->flags & (CONN_FLAG_CONN_TO_HOST | CONN_FLAG_CONN_TO_PORT)) &&
      (c->flags & CONN_FLAG_HTTP_PROXY)) {
    c->flags |= CONN_FLAG_TUNNEL_PROXY;
  }
  return VORNE_OK;
}

VornCode request_prepare(TransferHandle *x, Connection *conn) {
  VornCode rc = transfer_alloc_download_buffer(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  conn->flags &= ~CONN_FLAG_DO_MORE;
  if (!(conn->handler->flags & PROTO_FLAG_WILDCARD)) {
    wildcard_state_free(x);
  }
  x->req.bytecount = 0;
  x->req.headerbytecount = 0;
  x->req.writebytecount = 0;
  x->req.body_writes = 0;
  client_writers_free(x);
  client_readers_free(x);
  speedcheck_reset(x);
  progress_set_downloaded(x, 0);
  progress_set_uploaded(x, 0);
  return VORNE_OK;
}

void conn_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  if (!conn || (conn->transfers.count && !dead)) {
    return;
  }
  dns_entry_release(x, conn);
  Connection *saved = x->conn;
  if (saved != conn) {
    if (saved) {
      transfer_detach_connection(x);
    }
    transfer_attach_connection(x, conn);
  }
  if (conn->handler && conn->handler->disconnect) {
    conn->handler->disconnect(x, conn, dead || conn->connect_only);
  }
  conn_filters_close(x, 1);
  conn_filters_close(x, 0);
  transfer_detach_connection(x);
  // Others attached to a dead connection must not keep pointing at it.
  while (ListElement *e = conn->transfers.head) {
    auto *other = static_cast<TransferHandle *>(e->payload);
    list_remove(&conn->transfers, e, nullptr);
    other->conn = nullptr;
  }
  conn_free(x, conn);
  if (saved && saved != conn) {
    transfer_attach_connection(x, saved);
  }
}

void conn_free(TransferHandle *x, Connection *conn) {
  if (!conn) {
    return;
  }
  conn_filters_destroy(x, conn, 1);
  conn_filters_destroy(x, conn, 0);
  dns_entry_release(x, conn);
  proxyinfo_free(&conn->http_proxy);
  proxyinfo_free(&conn->socks_proxy);
  mem_free(conn->user);
  mem_free(conn->passwd);
  mem_free(conn->options);
  mem_free(conn->sasl_authzid);
  mem_free(conn->oauth_bearer);
  mem_free(conn->secondary_host);
  hostname_free(&conn->host);
  hostname_free(&conn->connect_to_host);
  mem_free(conn->resolve_name);
  mem_free(conn->local_interface);
  if (conn->proto_free) {
    conn->proto_free(conn->proto);
  }
  if (conn->auth_free) {
    conn->auth_free(conn);
  }
  tls_conn_config_free(conn);
  mem_free(conn);
}

void dns_entry_release(TransferHandle *x, Connection *conn) {
  dns_entry_release(x, conn->dns_entry);
  conn->dns_entry = nullptr;
  dns_entry_release(x, conn->dns_pending);
  conn->dns_pending = nullptr;
}
