// getinfo.h: the information block of a transfer (what vorn_easy_getinfo
// answers beside the progress state and the options). The store of received
// headers has its own header, included here since the transfer record holds
// both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/headers.h"
#include "vorn/vorn.h"

// Room for a numeric IPv4 or IPv6 address text.
inline constexpr size_t kIpTextSize = 46;

struct InfoBlock {
  long httpcode;       // last response code
  long httpproxycode;  // proxy CONNECT response code
  int httpversion;     // of the last response: 10, 11, 20, 30 or 0
  int64_t filetime;    // remote file time, -1 unknown
  long header_size;    // bytes of received headers
  long request_size;   // bytes of sent requests
  unsigned long httpauthavail;   // VORNAUTH_* offered by the server
  unsigned long proxyauthavail;  // ... and by the proxy
  long os_errno;       // system error number of the last failure
  long numconnects;    // new connections made
  bool timecond;       // the time condition was not met (or 304)
  int proxy_error;     // code of the last SOCKS handshake failure
  int64_t retry_after; // seconds from a Retry-After header
  long rtsp_cseq_recv;
  char *contenttype;     // owned
  char *wouldredirect;   // owned: where a redirect would go
  char *ftp_entry_path;  // owned
  // The last connection.
  char conn_primary_ip[kIpTextSize];
  int conn_primary_port;
  char conn_local_ip[kIpTextSize];
  int conn_local_port;
  const char *conn_scheme;  // static text of its handler, or NULL
  uint32_t conn_protocol;   // VORNPROTO_* bit of its handler
  int lastsocket;           // -1 none
  VornCertInfo certs;       // never filled by this build
  VornTlsSessionInfo tls_info;  // answer record of the TLS queries
};

// Clears times and counters, sets the last socket to -1 and frees the
// owned texts and the certificate information.
void info_reset(InfoBlock *info);

// vorn_easy_getinfo after the handle check: the class of the id picks the
// type `out` points to. The id is the caller's int, never made an enumeration
// value before it is known. NULL out: VORNE_BAD_FUNCTION_ARGUMENT; an id not in
// the table: VORNE_UNKNOWN_OPTION.
VornCode getinfo_dispatch(TransferHandle *xfer, int id, void *out);
