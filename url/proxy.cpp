// proxy.cpp: proxy selection, the no-proxy list and proxy texts.
#include "url/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/escape.h"
#include "engine/handlers.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "util/text.h"
#include "url/url.h"
#include "platform/platform.h"

namespace {

using std::string_view;

// The longest no-proxy entry or IPv6 host compared.
constexpr size_t kMaxEntry = 127;
constexpr int kDefaultProxyPort = 1080;
constexpr int kDefaultHttpsProxyPort = 443;

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool parse_ipv4(string_view text, struct in_addr *out) {
  char buf[kMaxEntry + 1];
  if (text.empty() || text.size() > kMaxEntry) {
    return false;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return plat_inet_pton(AF_INET, buf, out) == 1;
}

bool name_entry_matches(string_view host, string_view entry) {
  if (!entry.empty() && entry.back() == '.') {
    entry.remove_suffix(1);
  }
  if (!entry.empty() && entry.front() == '.') {
    entry.remove_prefix(1);
  }
  if (entry.empty() || entry.size() > host.size()) {
    return false;
  }
  size_t offset = host.size() - entry.size();
  if (!vorn_strcase_equal_n(host.data() + offset, entry.data(), entry.size())) {
    return false;
  }
  return offset == 0 || host[offset - 1] == '.';
}

bool ipv4_entry_matches(const struct in_addr &host, string_view entry) {
  if (entry.size() > kMaxEntry) {
    return false;
  }
  unsigned long bits = 32;
  size_t slash = entry.find('/');
  if (slash != string_view::npos) {
    string_view digits = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
    if (digits.empty() || digits.size() > 3) {
      return false;
    }
    bits = 0;
    for (char c : digits) {
      if (!char_is_digit(c)) {
        return false;
      }
      bits = bits * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  struct in_addr addr;
  if (bits > 32 || !parse_ipv4(entry, &addr)) {
    return false;
  }
  uint32_t a = ntohl(host.s_addr);
  uint32_t b = ntohl(addr.s_addr);
  if (bits == 0 || bits == 32) {
    return a == b;
  }
  uint32_t mask = ~uint32_t{0} << (32 - bits);
  return (a & mask) == (b & mask);
}

void write_message(char *msg, size_t size, const char *format, const char *text,
                   const char *extra) {
  if (!msg || size == 0) {
    return;
  }
  char masked[kProxyMessageSize];
  proxy_text_masked(text, masked, sizeof(masked));
  vorn_snprintf(msg, size, format, masked, extra);
}

void write_plain(char *msg, size_t size, const char *text) {
  if (msg && size) {
    vorn_snprintf(msg, size, "%s", text);
  }
}

// Proxy type of a proxy URL's scheme; -1 for a scheme no proxy speaks.
long type_of_scheme(const char *scheme, long default_type) {
  static const struct {
    const char *scheme;
    long type;
  } kTypes[] = {
      {"socks", VORNPROXY_SOCKS4},   {"socks4", VORNPROXY_SOCKS4},
      {"socks4a", VORNPROXY_SOCKS4A}, {"socks5", VORNPROXY_SOCKS5},
      {"socks5h", VORNPROXY_SOCKS5_HOSTNAME},
  };
  if (vorn_strcase_equal(scheme, "http")) {
    return default_type;
  }
  if (vorn_strcase_equal(scheme, "https")) {
    return default_type == VORNPROXY_HTTPS2 ? VORNPROXY_HTTPS2 : VORNPROXY_HTTPS;
  }
  for (const auto &t : kTypes) {
    if (vorn_strcase_equal(scheme, t.scheme)) {
      return t.type;
    }
  }
  return -1;
}

bool is_socks_type(long type) { return type >= VORNPROXY_SOCKS4; }
bool is_https_type(long type) { return type == VORNPROXY_HTTPS || type == VORNPROXY_HTTPS2; }

// A URL part read decoded; absent parts leave *out NULL.
VornUcode get_decoded(const UrlHandle *u, VornUPart part, char **out) {
  VornUcode rc = vorn_url_get(u, part, out, VORNU_URLDECODE);
  if (rc == VORNUE_NO_USER || rc == VORNUE_NO_PASSWORD) {
    return VORNUE_OK;
  }
  return rc;
}

VornCode decode_credential(const char *text, char **out) {
  return percent_decode(text ? text : "", text ? std::strlen(text) : 0, out, nullptr,
                        UNESCAPE_REJECT_NUL);
}

}  // namespace

void hostname_free(HostName *host) {
  mem_free(host->rawalloc);
  *host = HostName{};
}

void proxyinfo_free(ProxyInfo *proxy) {
  hostname_free(&proxy->host);
  mem_free(proxy->user);
  mem_free(proxy->passwd);
  *proxy = ProxyInfo{};
}

void proxy_selection_free(ProxySelection *sel) {
  proxyinfo_free(&sel->http_proxy);
  proxyinfo_free(&sel->socks_proxy);
  mem_free(sel->xfer_proxy_user);
  mem_free(sel->xfer_proxy_password);
  *sel = ProxySelection{};
}

void proxy_text_masked(const char *text, char *out, size_t size) {
  if (size == 0) {
    return;
  }
  string_view t(text ? text : "");
  size_t scheme_end = t.find("://");
  size_t start = scheme_end == string_view::npos ? 0 : scheme_end + 3;
  size_t auth_end = t.find_first_of("/?#", start);
  string_view auth = t.substr(start, auth_end == string_view::npos ? string_view::npos
                                                                   : auth_end - start);
  size_t at = auth.find('@');
  size_t colon = at == string_view::npos ? string_view::npos : auth.substr(0, at).find(':');
  if (colon == string_view::npos) {
    vorn_snprintf(out, size, "%s", t.data());
    return;
  }
  int keep = static_cast<int>(start + colon + 1);
  vorn_snprintf(out, size, "%.*s***%s", keep, t.data(), t.data() + start + at);
}

bool noproxy_match(const char *host, const char *list, bool *blank_separated) {
  if (blank_separated) {
    *blank_separated = false;
  }
  if (!host || !*host || !list || !*list) {
    return false;
  }
  if (std::strcmp(list, "*") == 0) {
    return true;
  }
  string_view h(host);
  // IPv6 literals (bracketed or not) are never excluded by an entry.
  if (h.front() == '[' || h.find(':') != string_view::npos) {
    return false;
  }
  struct in_addr host_addr;
  bool is_ipv4 = parse_ipv4(h, &host_addr);
  if (!is_ipv4 && h.back() == '.') {
    h.remove_suffix(1);
  }

  string_view rest(list);
  bool seen_entry = false;
  while (!rest.empty()) {
    bool blank = false;
    while (!rest.empty() && is_separator(rest.front())) {
      blank = blank || char_is_blank(rest.front());
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      break;
    }
    if (blank && seen_entry && blank_separated) {
      *blank_separated = true;
    }
    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    string_view entry = rest.substr(0, end);
    rest.remove_prefix(end);
    seen_entry = true;
    if (is_ipv4 ? ipv4_entry_matches(host_addr, entry) : name_entry_matches(h, entry)) {
      return true;
    }
  }
  return false;
}

namespace {

// The proxy variables that decide a connection, found in one pass over the
// environment: each name takes its first entry, as getenv would, and an
// empty value counts as unset.
struct ProxyEnvironment {
  const char *no_proxy = nullptr;  // "no_proxy", else "NO_PROXY"
  const char *proxy = nullptr;     // the scheme's variable, else "all_proxy", else "ALL_PROXY"
};

void proxy_environment_read(const ProtocolHandler *handler, ProxyEnvironment *out) {
  *out = ProxyEnvironment{};
  char lower[32] = "";
  char upper[32] = "";
  if (handler && handler->scheme) {
    size_t n = std::strlen(handler->scheme);
    if (n <= sizeof(lower) - sizeof("_proxy")) {
      str_copy_lower(lower, handler->scheme, n + 1);
      std::memcpy(lower + n, "_proxy", sizeof("_proxy"));
      // Only the lower-case form of http_proxy counts: in a CGI environment
      // the upper-case one comes from the client's "Proxy:" request header.
      if (std::strcmp(lower, "http_proxy") != 0) {
        str_copy_upper(upper, lower, sizeof(upper));
      }
    }
  }
  enum { kNoLower, kNoUpper, kSchemeLower, kSchemeUpper, kAllLower, kAllUpper, kNames };
  const string_view names[kNames] = {"no_proxy", "NO_PROXY", lower, upper, "all_proxy",
                                     "ALL_PROXY"};
  const char *found[kNames] = {};
  bool seen[kNames] = {};
  // The first letter turns most entries away at once.
  bool first_letter[256] = {};
  for (string_view n : names) {
    if (!n.empty()) {
      first_letter[static_cast<unsigned char>(n[0])] = true;
    }
  }
  for (char **e = plat_environment(); e && *e; ++e) {
    const char *entry = *e;
    if (!first_letter[static_cast<unsigned char>(entry[0])]) {
      continue;
    }
    for (int i = 0; i < kNames; ++i) {
      const string_view want = names[i];
      if (!seen[i] && !want.empty() && entry[0] == want[0] &&
          std::strncmp(entry, want.data(), want.size()) == 0 && entry[want.size()] == '=') {
        seen[i] = true;
        found[i] = entry + want.size() + 1;
      }
    }
  }
  auto set = [](const char *value) { return value && *value ? value : nullptr; };
  out->no_proxy = set(found[kNoLower]) ? set(found[kNoLower]) : set(found[kNoUpper]);
  for (int i : {kSchemeLower, kSchemeUpper, kAllLower, kAllUpper}) {
    if (set(found[i])) {
      out->proxy = found[i];
      break;
    }
  }
  if (lower[0] == '\0') {
    out->proxy = nullptr;  // no scheme to name a variable: no proxy from the environment
  }
}

}  // namespace

const char *proxy_from_environment(const ProtocolHandler *handler) {
  ProxyEnvironment env;
  proxy_environment_read(handler, &env);
  return env.proxy;
}

namespace {

// What a proxy text names: its type, port and decoded texts.
struct ProxyParts {
  long type = 0;
  int port = 0;
  Owned<char> user;
  Owned<char> password;
  Owned<char> host;
};

// Parses text into u and reads its parts.
VornCode read_proxy_parts(const ProxyRequest *req, UrlHandle *u, const char *text,
                          long default_type, ProxyParts *p, char *msg, size_t msg_size) {
  VornUcode urc = url_parse(text, u, VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME);
  if (urc == VORNUE_OUT_OF_MEMORY) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (urc != VORNUE_OK) {
    write_message(msg, msg_size, "Unsupported proxy syntax in '%s': %s", text,
                  vorn_url_strerror(urc));
    return VORNE_COULDNT_RESOLVE_PROXY;
  }
  // A text without a scheme names an HTTP proxy, whatever its host is called.
  bool has_scheme = url_scheme_length(text, nullptr, true) > 0;
  p->type = type_of_scheme(has_scheme ? u->scheme : "http", default_type);
  if (p->type < 0) {
    write_message(msg, msg_size, "Unsupported proxy scheme for '%s'", text, "");
    return VORNE_COULDNT_CONNECT;
  }
  if (is_https_type(p->type) && !req->https_proxy_supported) {
    write_message(msg, msg_size,
                  "Unsupported proxy '%s', libvorn is built without the HTTPS-proxy support.",
                  text, "");
    return VORNE_NOT_BUILT_IN;
  }
  char *user = nullptr;
  char *password = nullptr;
  char *host = nullptr;
  urc = get_decoded(u, VORNUPART_USER, &user);
  if (urc == VORNUE_OK) {
    urc = get_decoded(u, VORNUPART_PASSWORD, &password);
  }
  if (urc == VORNUE_OK) {
    urc = vorn_url_get(u, VORNUPART_HOST, &host, VORNU_URLDECODE);
  }
  p->user.reset(user);
  p->password.reset(password);
  p->host.reset(host);
  if (urc != VORNUE_OK) {
    if (urc == VORNUE_OUT_OF_MEMORY) {
      return VORNE_OUT_OF_MEMORY;
    }
    write_message(msg, msg_size, "Unsupported proxy syntax in '%s': %s", text,
                  vorn_url_strerror(urc));
    return VORNE_COULDNT_RESOLVE_PROXY;
  }
  if (u->port) {
    p->port = static_cast<int>(u->portnum);
  } else if (req->proxyport > 0 && req->proxyport <= 65535) {
    p->port = static_cast<int>(req->proxyport);
  } else {
    p->port = is_https_type(p->type) ? kDefaultHttpsProxyPort : kDefaultProxyPort;
  }
  return VORNE_OK;
}

}  // namespace

VornCode proxy_parse(const ProxyRequest *req, ProxySelection *sel, const char *text,
                     long default_type, char *msg, size_t msg_size) {
  UrlHandle *u = vorn_url_new();
  if (!u) {
    write_plain(msg, msg_size, "memory shortage");
    return VORNE_OUT_OF_MEMORY;
  }
  ProxyParts p;
  VornCode rc = read_proxy_parts(req, u, text, default_type, &p, msg, msg_size);
  vorn_url_free(u);
  if (rc != VORNE_OK) {
    return rc;
  }
  bool creds = p.user || p.password;
  Owned<char> xfer_user;
  Owned<char> xfer_password;
  if (creds) {
    if (!p.user) {
      p.user.reset(mem_strdup(""));
    }
    if (!p.password) {
      p.password.reset(mem_strdup(""));
    }
    if (!p.user || !p.password) {
      return VORNE_OUT_OF_MEMORY;
    }
    xfer_user.reset(mem_strdup(p.user.get()));
    xfer_password.reset(mem_strdup(p.password.get()));
    if (!xfer_user || !xfer_password) {
      return VORNE_OUT_OF_MEMORY;
    }
  }

  // Everything is known: only now does the selection change.
  bool socks = is_socks_type(p.type);
  ProxyInfo *record = socks ? &sel->socks_proxy : &sel->http_proxy;
  hostname_free(&record->host);
  record->host.rawalloc = p.host.release();
  record->host.name = record->host.rawalloc;
  size_t hlen = std::strlen(record->host.name);
  if (hlen >= 2 && record->host.name[0] == '[' && record->host.name[hlen - 1] == ']') {
    record->host.name[hlen - 1] = '\0';
    record->host.name++;
  }
  record->host.dispname = record->host.name;
  record->proxytype = static_cast<unsigned char>(p.type);
  record->port = p.port;
  if (creds) {
    mem_free(record->user);
    record->user = p.user.release();
    mem_free(record->passwd);
    record->passwd = p.password.release();
    mem_free(sel->xfer_proxy_user);
    sel->xfer_proxy_user = xfer_user.release();
    mem_free(sel->xfer_proxy_password);
    sel->xfer_proxy_password = xfer_password.release();
    sel->proxy_creds = true;
  }
  if (sel->conn_port < 0 || socks || !sel->socks_proxy.host.rawalloc) {
    sel->conn_port = p.port;
  }
  return VORNE_OK;
}

namespace {

// Fills the selection s; on failure the caller frees what it holds.
VornCode select_into(const ProxyRequest *req, ProxySelection *s, char *msg, size_t msg_size) {
  if (req->proxy_creds) {
    VornCode rc = decode_credential(req->proxy_user, &s->http_proxy.user);
    if (rc == VORNE_OK) {
      rc = decode_credential(req->proxy_password, &s->http_proxy.passwd);
    }
    if (rc == VORNE_OK &&
        (!(s->xfer_proxy_user = mem_strdup(s->http_proxy.user)) ||
         !(s->xfer_proxy_password = mem_strdup(s->http_proxy.passwd)))) {
      rc = VORNE_OUT_OF_MEMORY;
    }
    if (rc != VORNE_OK) {
      if (rc == VORNE_OUT_OF_MEMORY) {
        write_plain(msg, msg_size, "memory shortage");
        return rc;
      }
      write_plain(msg, msg_size, "Proxy credentials hold a NUL byte");
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    s->proxy_creds = true;
  }

  const char *proxy = req->proxy;
  const char *preproxy = req->preproxy;
  const char *noproxy = req->noproxy;
  // One look at the environment answers both questions it may be asked.
  ProxyEnvironment env;
  bool env_read = false;
  if (!noproxy) {
    proxy_environment_read(req->handler, &env);
    env_read = true;
    noproxy = env.no_proxy;
  }
  bool excluded = noproxy_match(req->host, noproxy, nullptr);
  if (excluded) {
    proxy = nullptr;
    preproxy = nullptr;
  } else if (!proxy && !preproxy) {
    if (!env_read) {
      proxy_environment_read(req->handler, &env);
    }
    proxy = env.proxy;
  }
  bool no_network = req->handler && (req->handler->flags & PROTO_FLAG_NO_NETWORK);
  if (proxy && (!*proxy || no_network)) {
    proxy = nullptr;
  }
  if (preproxy && (!*preproxy || no_network)) {
    preproxy = nullptr;
  }

  if (proxy) {
    VornCode rc = proxy_parse(req, s, proxy, req->proxytype, msg, msg_size);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (preproxy) {
    // A pre-proxy is a SOCKS proxy; a text without scheme must not take the
    // place of the HTTP proxy.
    VornCode rc = proxy_parse(req, s, preproxy, VORNPROXY_SOCKS4, msg, msg_size);
    if (rc != VORNE_OK) {
      return rc;
    }
  }

  if (s->http_proxy.host.rawalloc) {
    const ProtocolHandler *h = req->handler;
    if (h && h->family != VORNPROTO_HTTP) {
      if (!(h->flags & PROTO_FLAG_PROXY_AS_HTTP)) {
        s->tunnel = true;
      } else if (!req->tunnel) {
        s->handler = &kHttpHandler;  // the transfer becomes an HTTP request to the proxy
      }
    }
    s->use_http_proxy = true;
  } else {
    s->use_http_proxy = false;
    s->tunnel = false;
  }
  if (s->socks_proxy.host.rawalloc) {
    if (!s->http_proxy.host.rawalloc && !s->socks_proxy.user) {
      s->socks_proxy.user = s->http_proxy.user;
      s->socks_proxy.passwd = s->http_proxy.passwd;
      s->http_proxy.user = nullptr;
      s->http_proxy.passwd = nullptr;
    }
    s->use_socks_proxy = true;
  }
  s->proxy_set = s->use_http_proxy || s->use_socks_proxy;
  if (!s->proxy_set) {
    s->tunnel = false;
    s->http_proxy.proxytype = VORNPROXY_HTTP;
  }
  return VORNE_OK;
}

}  // namespace

VornCode proxy_select(const ProxyRequest *req, ProxySelection *sel, char *msg, size_t msg_size) {
  ProxySelection s{};
  s.handler = req->handler;
  s.conn_port = req->conn_port;
  s.tunnel = req->tunnel;
  s.socks_proxy.proxytype = VORNPROXY_SOCKS4;
  s.http_proxy.proxytype = static_cast<unsigned char>(req->proxytype);
  VornCode rc = select_into(req, &s, msg, msg_size);
  if (rc != VORNE_OK) {
    proxy_selection_free(&s);
    return rc;
  }
  *sel = s;
  return VORNE_OK;
}
