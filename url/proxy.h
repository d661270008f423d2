// proxy.h: which proxies a connection goes through, from the proxy options
// and the environment, the no-proxy list, and the parsed proxy records.
//
// These functions take their inputs explicitly (the URL's handler and host,
// the option texts) so that connection set-up can call them with what it
// holds; they report failures by a message in the caller's buffer.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

struct ProtocolHandler;

// A host name as a connection keeps it.
struct HostName {
  char *rawalloc;        // owned: the text as given (brackets kept)
  char *name;            // the name to use: into rawalloc, IPv6 brackets removed
  const char *dispname;  // the name shown in messages
};

// Frees the owned text and clears the record.
void hostname_free(HostName *host);

// One proxy: the SOCKS one and the HTTP one of a connection.
struct ProxyInfo {
  HostName host;
  int port;
  unsigned char proxytype;  // VORNPROXY_*
  char *user;               // owned, NULL when none
  char *passwd;             // owned, NULL when none
};

void proxyinfo_free(ProxyInfo *proxy);

// True when host is excluded by the no-proxy list: "*" excludes everything;
// a name entry matches the host or a host ending in "." and the entry; an
// IPv4 entry (optionally "/bits") matches an IPv4 host. *blank_separated (may
// be NULL) tells whether entries were separated by blanks.
bool noproxy_match(const char *host, const char *list, bool *blank_separated);

// The message buffer size the proxy functions fill (the error reporter's).
constexpr size_t kProxyMessageSize = 256;

// Writes text into out (size bytes, always terminated) with the password of a
// login in its authority replaced by "***", so that a message never shows it.
void proxy_text_masked(const char *text, char *out, size_t size);

// What proxy selection needs to know about the transfer and the connection.
struct ProxyRequest {
  const ProtocolHandler *handler;  // the handler the URL's scheme names
  const char *host;                // the connection's host name (no brackets)
  const char *proxy;               // VORNOPT_PROXY, NULL when not set
  const char *preproxy;            // VORNOPT_PREPROXY, NULL when not set
  const char *noproxy;             // VORNOPT_NOPROXY, NULL when not set
  long proxytype;                  // VORNOPT_PROXYTYPE
  long proxyport;                  // VORNOPT_PROXYPORT, 0 when not set
  bool tunnel;                     // VORNOPT_PROXYTUNNEL
  bool https_proxy_supported;      // the TLS backend can talk TLS to a proxy
  bool proxy_creds;                // proxy credentials are known for the transfer
  const char *proxy_user;          // the transfer's proxy user (percent-encoded)
  const char *proxy_password;      // the transfer's proxy password (percent-encoded)
  int conn_port;                   // the connection's port so far, -1 when unset
};

// The outcome. Every text is owned by the record until the caller takes it.
struct ProxySelection {
  ProxyInfo http_proxy;
  ProxyInfo socks_proxy;
  const ProtocolHandler *handler;  // the handler to use (HTTP when carried as HTTP)
  bool use_http_proxy;
  bool use_socks_proxy;
  bool tunnel;
  bool proxy_set;    // either proxy is in use
  bool proxy_creds;  // proxy credentials are known (now or before)
  // When proxy_creds: the transfer's proxy user and password to keep from
  // now on (decoded), which replace its old copies. NULL when unchanged.
  char *xfer_proxy_user;
  char *xfer_proxy_password;
  int conn_port;  // the port to connect to (the first proxy's when one is used)
};

void proxy_selection_free(ProxySelection *sel);

// The proxy text of the environment for a scheme's handler: "<scheme>_proxy"
// in lower case, then in upper case (never "HTTP_PROXY"), then "all_proxy",
// then "ALL_PROXY". The text stays valid until the environment changes;
// NULL when none is set (an empty variable counts as unset).
const char *proxy_from_environment(const ProtocolHandler *handler);

// Parses one proxy text into the HTTP or SOCKS record of sel by its scheme
// (none: the guessed one, usually "http"), with default_type for "http".
// On failure a message (passwords masked) is in msg and the result is
// VORNE_COULDNT_RESOLVE_PROXY (syntax), VORNE_COULDNT_CONNECT (scheme),
// VORNE_NOT_BUILT_IN (HTTPS proxy without support), VORNE_BAD_URL (a login
// that does not decode) or VORNE_OUT_OF_MEMORY.
VornCode proxy_parse(const ProxyRequest *req, ProxySelection *sel, const char *text,
                     long default_type, char *msg, size_t msg_size);

// Chooses the proxies of a connection: options first, then the no-proxy list
// (option, else "no_proxy", else "NO_PROXY"), then the environment. On
// VORNE_OK *sel holds the outcome (proxy_selection_free releases it); on
// failure *sel holds nothing, and msg a message.
VornCode proxy_select(const ProxyRequest *req, ProxySelection *sel, char *msg, size_t msg_size);
