// ftp_data.cpp: FTP's data connection on socket index 1. Passive set-up
// (EPSV, falling back to PASV, with PRET first when asked), active set-up
// (EPRT, falling back to PORT, with a listening socket that takes only the
// control connection's peer), the transfer commands (LIST/NLST, RETR,
// STOR/APPE), resumed transfers in both directions, the do-more phase, the
// done step with its final reply and size checks, and path splitting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer_loop.h"
#include "net/cf_setup.h"
#include "net/cf_socket.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/resolve.h"
#include "protocols/ftp.h"
#include "tls/tls.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

using S = FtpState;

// Used when accepttimeout_ms is zero or negative, both for the deadline in accept_time_left and
// for the timer allow_server_connect sets.
constexpr int64_t kDefaultAcceptTimeoutMs = 60000;
// Bounds the wait in ftp_op_done for the reply that follows the data. It replaces the channel's
// own limit for that one read, so a silent server cannot hold up the end of a transfer for longer.
constexpr int64_t kFinalReplyTimeoutMs = 60000;

// Gives null when the transfer has no connection. The functions here that use it dereference the
// result untested, so they must run while a connection is attached; ftp_op_done may run without
// the records and tests them itself.
FtpConnState *state_of(TransferHandle *x) { return ftp_state_of(x->conn); }
bool active_mode(const TransferHandle *x) { return x->set.ftp_use_port; }

// Where a passive data connection goes when the server's address is not
// taken: the origin's name through a proxy, else the control peer's address.
const char *control_address(const Connection *conn) {
  if (conn->flags & (CONN_FLAG_TUNNEL_PROXY | CONN_FLAG_SOCKS_PROXY)) {
    return conn->host.name;
  }
  return conn->primary_ip;
}

// ---- Passive mode ----

// The entry for the data connection's address. A numeric address (the usual
// case) stays out of the DNS cache: each data connection has a port of its
// own, so the cache would only pile up entries that every transfer's prune
// then walks.
int resolve_data_address(TransferHandle *x, const char *host, uint16_t port, DnsEntry **entry) {
  // A null list means the text was not a numeric IPv4 address, so a name goes through the ordinary
  // resolver and its cache.
  AddrInfo *list = addrinfo_from_ipv4_text(host, port);
  if (!list) {
    return resolve_host(x, host, port, false, entry);
  }
  *entry = dns_cache_add(nullptr, list, host, 0, port);
  // The entry takes the list over only on success. After a failure the list is still ours and is
  // freed here.
  if (!*entry) {
    addrinfo_free(list);
    return RESOLVE_OUT_OF_MEMORY;
  }
  return RESOLVE_OK;
}

// Sends EPSV or PASV, as the connection's flag says, and notes the choice in count1 for
// pasv_reply. The state moves only after the send worked, so a failed send leaves the machine
// where it was.
VornCode send_pasv(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  const bool epsv = (x->conn->flags & CONN_FLAG_FTP_USE_EPSV) != 0;
  VornCode rc = ftp_send(x, "%s", epsv ? "EPSV" : "PASV");
  if (rc == VORNE_OK) {
    // 0 means the awaited reply answers EPSV, 1 that it answers PASV. pasv_reply and the fallback
    // in ftp_op_do_more both decide by this number.
    f->count1 = epsv ? 0 : 1;
    ftp_set_state(x, S::PASV);
  }
  return rc;
}

// EPSV failed: PASV from now on, for this connection.
VornCode epsv_disable(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  // The flag lives on the connection, so later transfers over it send PASV at once and lose no
  // round trip on EPSV.
  x->conn->flags &= ~CONN_FLAG_FTP_USE_EPSV;
  // Drops what the failed attempt left at index 1, including its address entry, before a new port
  // is asked for.
  ftp_close_data_connection(x);
  error_report_rearm(x);
  VornCode rc = ftp_send(x, "PASV");
  if (rc == VORNE_OK) {
    // The callers come here with count1 at 0, so it becomes 1. The next reply is then judged as a
    // PASV reply, and a second failure ends the request instead of coming back here.
    f->count1++;
    ftp_set_state(x, S::PASV);
  }
  return rc;
}

// Turns the reply into a host and port, resolves the address to connect to, and installs the
// filters for socket index 1. The connect itself is carried on by ftp_op_do_more. An EPSV refused
// by its code, or whose filters cannot be set up, falls back to PASV; a 229 that cannot be parsed
// is an error.
VornCode pasv_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  // Cleared first, so that an early return leaves no host from an older data connection, and the
  // null test further down catches a failed allocation in any branch.
  mem_free(f->new_host);
  f->new_host = nullptr;
  const char *reply = x->recv_buffer;
  if (f->count1 == 0 && code == 229) {
    long port = ftp_parse_epsv(reply);
    // -2 is kept apart from the other negative results just for the message: "(|||70000|)" has the
    // right form but a number no port can have.
    if (port == -2) {
      error_report(x, "Illegal port number in EPSV reply");
      return VORNE_FTP_BAD_PASV_REPLY;
    }
    if (port < 0) {
      error_report(x, "Weirdly formatted EPSV reply");
      return VORNE_FTP_BAD_PASV_REPLY;
    }
    // A 229 reply carries a port and no address: "(|||6446|)" gives 6446, and the host comes from
    // control_address.
    f->new_port = static_cast<uint16_t>(port);
    f->new_host = mem_strdup(control_address(conn));
  } else if (f->count1 == 0) {
    // EPSV was answered with some code other than 229, so the server is asked again with PASV.
    return epsv_disable(x);
  } else if (f->count1 == 1 && code == 227) {
    unsigned char ip[4];
    uint16_t port = 0;
    if (!ftp_parse_pasv(reply, ip, &port)) {
      error_report(x, "Couldn't interpret the 227-response");
      return VORNE_FTP_BAD_227_FORMAT;
    }
    f->new_port = port;
    // The server's own idea of its address is not trusted by default: it
    // may point anywhere, and behind NAT it is often wrong.
    if (x->set.ftp_skip_ip) {
      f->new_host = mem_strdup(control_address(conn));
    } else {
      f->new_host = vorn_aprintf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    }
  } else {
    error_report(x, "Bad PASV/EPSV response: %03d", code);
    return VORNE_FTP_BAD_PASV_REPLY;
  }
  if (!f->new_host) {
    return VORNE_OUT_OF_MEMORY;
  }

  DnsEntry *entry = nullptr;
  // Through a proxy the TCP connection goes to the proxy, so the entry resolved here is the
  // proxy's. new_host and new_port still name the data connection's real end. When both flags are
  // set the SOCKS proxy is the one resolved.
  if (conn->flags & (CONN_FLAG_SOCKS_PROXY | CONN_FLAG_TUNNEL_PROXY)) {
    const ProxyInfo &proxy =
        (conn->flags & CONN_FLAG_SOCKS_PROXY) ? conn->socks_proxy : conn->http_proxy;
    int r = resolve_host(x, proxy.host.name, conn->port, false, &entry);
    if (r == RESOLVE_OUT_OF_MEMORY) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (r != RESOLVE_OK) {
      error_report(x, "Can't resolve proxy host %s:%hu", proxy.host.name,
                   static_cast<unsigned short>(conn->port));
      return VORNE_COULDNT_RESOLVE_PROXY;
    }
  } else {
    int r = resolve_data_address(x, f->new_host, f->new_port, &entry);
    if (r == RESOLVE_OUT_OF_MEMORY) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (r != RESOLVE_OK) {
      error_report(x, "Can't resolve new host %s:%hu", f->new_host, f->new_port);
      return VORNE_FTP_CANT_RESOLVE_DATA_HOST;
    }
  }
  // Must come before the new filters are set up at index 1, and before data_dns is overwritten
  // below, or the old entry would not be released.
  ftp_close_data_connection(x);
  // Only TCP now: a protected connection's handshake waits for the transfer
  // command's preliminary reply (start_data_transfer), since servers may
  // take it only then.
  VornCode rc = conn_setup_filters(x, conn, 1, entry, SETUP_TLS_NONE);
  if (rc != VORNE_OK) {
    // The entry is not yet stored in data_dns, so ftp_close_data_connection could not release it.
    dns_entry_release(x, entry);
    // A set-up failure after a good 229 still gets a try with PASV. Running out of memory does
    // not, since another attempt would not help.
    if (f->count1 == 0 && code == 229 && rc != VORNE_OUT_OF_MEMORY) {
      return epsv_disable(x);
    }
    return rc;
  }
  // The chain reads its addresses from the entry: it is kept until the data
  // connection goes.
  f->data_dns = entry;
  // The secondary host and port record the data connection's end, which through a proxy differs
  // from the address that was resolved.
  mem_free(conn->secondary_host);
  conn->secondary_host = mem_strdup(f->new_host);
  if (!conn->secondary_host) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn->secondary_port = f->new_port;
  // The machine stops here although the data connection is not up yet. The flag asks for the
  // do-more phase, where ftp_op_do_more finishes the connect and sends the transfer command.
  conn->flags |= CONN_FLAG_DO_MORE;
  ftp_set_state(x, S::STOP);
  return VORNE_OK;
}

// PRET announces the command that will use the data connection, so the choice between custom
// request, NLST and LIST must match the one in send_list. Its reply leads to send_pasv.
VornCode send_pret(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  if (!f->file) {
    const char *custom = x->set.str[STRING_CUSTOMREQUEST];
    return ftp_send_in_state(x, S::PRET, "PRET %s",
                             custom ? custom : (x->req.list_only ? "NLST" : "LIST"));
  }
  return ftp_send_in_state(x, S::PRET, x->req.upload ? "PRET STOR %s" : "PRET RETR %s", f->file);
}

// ---- Active mode ----

// The local address of the control connection as text.
bool control_local_address(TransferHandle *x, char *out, size_t size) {
  // The structure holds an IPv4 address, and active mode in this file works with AF_INET
  // throughout.
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (plat_getsockname(x->conn->sockets[0], reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    char text[128];
    error_report(x, "getsockname() failed: %s", system_error_text(errno, text, sizeof(text)));
    return false;
  }
  return plat_inet_ntop(AF_INET, &sin.sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
}

// Opens, binds and listens; sends EPRT (variant 0) or PORT (variant 1).
VornCode send_port(TransferHandle *x, int variant) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  char text[128];
  // Stops the machine on failure, so that it does not go on waiting for a reply to a command that
  // was not sent.
  auto failed = [&](VornCode rc) {
    ftp_set_state(x, S::STOP);
    return rc;
  };
  FtpPortSpec spec{};
  const char *option = x->set.str[STRING_FTPPORT];
  // An option of a single character, such as "-", counts as no address and no range: spec stays
  // zero, so the control connection's address and port 0 are used.
  if (option && std::strlen(option) > 1 && !ftp_parse_port_option(option, &spec)) {
    return failed(VORNE_FTP_PORT_FAILED);
  }
  char host[256] = "";
  bool local = false;  // the address is known to be one of ours
  if (spec.address[0]) {
    char ifaddr[64];
    // An interface without an address is an error. When the text is not a known interface at all,
    // it is kept as a host name or address and resolved below.
    int r = netif_lookup_address(AF_INET, spec.address, ifaddr, sizeof(ifaddr));
    if (r == NETIF_NO_ADDRESS) {
      return failed(VORNE_FTP_PORT_FAILED);
    }
    vorn_snprintf(host, sizeof(host), "%s", r == NETIF_FOUND ? ifaddr : spec.address);
  }
  if (!host[0]) {
    // The control connection already runs over this address, which makes it the natural one to
    // offer when the option names none.
    if (!control_local_address(x, host, sizeof(host))) {
      return failed(VORNE_FTP_PORT_FAILED);
    }
    local = true;
  }
  DnsEntry *entry = nullptr;
  const int resolved = resolve_host(x, host, 0, false, &entry);
  if (resolved == RESOLVE_OUT_OF_MEMORY) {
    return failed(VORNE_OUT_OF_MEMORY);
  }
  if (resolved != RESOLVE_OK || !entry) {
    error_report(x, "failed to resolve the address provided to PORT: %s", host);
    return failed(VORNE_FTP_PORT_FAILED);
  }
  // Resolving may give several addresses, and the first IPv4 one is taken. Without one, no socket
  // is opened and the request fails.
  const AddrInfo *ai = addrinfo_find_family(entry->addr, AF_INET);
  plat_socket_t sock = PLAT_BAD_SOCKET;
  SocketAddr addr{};
  if (!ai || socket_open_addr(x, ai, &addr, conn->transport, &sock) != VORNE_OK) {
    dns_entry_release(x, entry);
    error_report(x, "socket failure: %s", system_error_text(errno, text, sizeof(text)));
    return failed(VORNE_FTP_PORT_FAILED);
  }
  // The address to bind is now in addr, so the entry can go before the loop; no later exit has to
  // think of it.
  dns_entry_release(x, entry);
  auto close_and_fail = [&](VornCode rc) {
    // From here on the socket is open, and failures must go through this helper or the descriptor
    // would leak.
    socket_close(x, conn, sock);
    return failed(rc);
  };
  sockaddr_in sin{};
  // Copies the smaller of the two sizes, so neither structure is overrun.
  std::memcpy(&sin, addr.addr, sizeof(sin) < addr.addrlen ? sizeof(sin) : addr.addrlen);
  sin.sin_family = AF_INET;
  // Without a range this is 0, which lets the system choose a free port. The variable is wider
  // than a port on purpose: after 65535 it becomes 65536, which is above any port_max and ends the
  // loop, where 16 bits would wrap to 0.
  unsigned port = spec.port_min;
  for (;;) {
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (plat_bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
      break;
    }
    const int e = errno;
    // Setting local makes this detour possible once at most: a second EADDRNOTAVAIL falls through
    // to the error below. The range starts again from port_min, as the ports have not been tried
    // on the new address.
    if (e == EADDRNOTAVAIL && !local) {
      // Not an address of ours: listen on the control connection's.
      if (!control_local_address(x, host, sizeof(host)) ||
          plat_inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
        return close_and_fail(VORNE_FTP_PORT_FAILED);
      }
      local = true;
      port = spec.port_min;
      continue;
    }
    // A port in use, or one we may not bind, is a reason to try the next; other errors would come
    // back for each port.
    if (e != EADDRINUSE && e != EACCES) {
      error_report(x, "bind(port=%hu) failed: %s", static_cast<unsigned short>(port),
                   system_error_text(e, text, sizeof(text)));
      return close_and_fail(VORNE_FTP_PORT_FAILED);
    }
    // With a range of 5000 to 5002 the loop tries 5000, 5001 and 5002, then 5003 is above the
    // maximum and the request fails. Without a range, 1 is already above 0, so there is a single
    // try.
    if (++port > spec.port_max) {
      error_report(x, "bind() failed, we ran out of ports");
      return close_and_fail(VORNE_FTP_PORT_FAILED);
    }
  }
  // Reads the bound address back, because with port 0 the number the system chose is not known
  // before this call.
  socklen_t len = sizeof(sin);
  if (plat_getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    error_report(x, "getsockname() failed: %s", system_error_text(errno, text, sizeof(text)));
    return close_and_fail(VORNE_FTP_PORT_FAILED);
  }
  // Listening begins before the command goes out, so the server cannot learn of a port that would
  // refuse it. One connection is expected, hence the backlog of 1.
  if (plat_listen(sock, 1) != 0) {
    error_report(x, "socket failure: %s", system_error_text(errno, text, sizeof(text)));
    return close_and_fail(VORNE_FTP_PORT_FAILED);
  }
  char ip[INET_ADDRSTRLEN];
  plat_inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof(ip));
  const unsigned short bound = ntohs(sin.sin_port);
  // EPRT was refused earlier on this connection, so the round trip is saved.
  if (variant == 0 && !(conn->flags & CONN_FLAG_FTP_USE_EPRT)) {
    variant = 1;
  }
  VornCode rc;
  if (variant == 0) {
    // The leading 1 is the protocol number for IPv4; the address keeps its dots and the port is a
    // plain decimal.
    rc = ftp_send(x, "EPRT |%d|%s|%hu|", 1, ip, bound);
    if (rc != VORNE_OK) {
      error_report(x, "Failure sending EPRT command: %s", vorn_easy_strerror(rc));
    }
  } else {
    // PORT wants six numbers separated by commas: the four parts of the address, then the port's
    // high and low byte. Port 5001 goes out as 19,137, since 19 * 256 + 137 = 5001.
    for (char *p = ip; *p; ++p) {
      if (*p == '.') {
        *p = ',';
      }
    }
    rc = ftp_send(x, "PORT %s,%d,%d", ip, bound >> 8, bound & 0xff);
    if (rc != VORNE_OK) {
      error_report(x, "Failure sending PORT command: %s", vorn_easy_strerror(rc));
    }
  }
  if (rc != VORNE_OK) {
    return close_and_fail(rc);
  }
  // Tells port_reply which command is being answered: after 0 it can still try PORT, after 1 it
  // gives up.
  f->count1 = variant;
  // Hands the listening socket to the connection at index 1, where check_server_connect polls it
  // and accept_data_connection accepts from it.
  rc = conn_add_listen_socket(x, conn, 1, &sock);
  if (rc != VORNE_OK) {
    return close_and_fail(rc);
  }
  ftp_set_state(x, S::PORT);
  return VORNE_OK;
}

VornCode port_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (line_code_is_2xx(code)) {
    ftp_set_state(x, S::STOP);
    return VORNE_OK;
  }
  // EPRT was refused. The flag is cleared for the connection's later transfers, and send_port runs
  // again from the start with a new socket and the PORT form.
  if (f->count1 == 0) {
    x->conn->flags &= ~CONN_FLAG_FTP_USE_EPRT;
    return send_port(x, 1);
  }
  error_report(x, "Failed to do PORT");
  return VORNE_FTP_PORT_FAILED;
}

// Milliseconds left to wait for the server, negative when the time is up. The transfer's own time
// limit wins when it ends sooner than the accept limit.
int64_t accept_time_left(TransferHandle *x) {
  const int64_t limit = x->set.accepttimeout_ms > 0 ? x->set.accepttimeout_ms
                                                    : kDefaultAcceptTimeoutMs;
  const int64_t other = transfer_time_left(x, nullptr, false);
  // 0 from transfer_time_left is taken as no limit. A negative value is below the accept limit and
  // is passed on, so an expired transfer also ends the wait.
  if (other != 0 && other < limit) {
    return other;
  }
  // Counts from the stamp made in allow_server_connect, so that function must have run first.
  // Exactly 0 becomes -1 because the callers test for less than zero: 60000 ms gone of 60000 is
  // already a time-out.
  int64_t left = limit - time_diff_ms(time_now(), x->progress.accept_start);
  return left == 0 ? -1 : left;
}

// The server's connection to the listening socket. Only the control
// connection's peer may connect: another peer is turned away and the wait
// goes on. *accepted tells whether the data connection is now in place.
VornCode accept_data_connection(TransferHandle *x, bool *accepted) {
  *accepted = false;
  Connection *conn = x->conn;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  plat_socket_t s = plat_accept(conn->sockets[1], reinterpret_cast<sockaddr *>(&peer), &len);
  if (s == PLAT_BAD_SOCKET) {
    // Nothing to accept after all. The result is VORNE_OK with *accepted false, and the caller
    // keeps waiting.
    if (plat_errno_is_again(errno)) {
      return VORNE_OK;
    }
    error_report(x, "Error accept()ing server connect");
    return VORNE_FTP_PORT_FAILED;
  }
  char ip[INET_ADDRSTRLEN] = "";
  plat_inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  // The comparison is on the address text, and the peer's port plays no part.
  if (peer.sin_family != AF_INET || std::strcmp(ip, conn->primary_ip) != 0) {
    char note[128];
    int n = vorn_snprintf(note, sizeof(note),
                          "Rejected a data connection from %s, not the server's address\n", ip);
    debug_output(x, VORN_DEBUG_TEXT, note, n > 0 ? static_cast<size_t>(n) : 0);
    // Closes just the stranger's socket. The listening one stays at index 1, so the real server
    // can still connect.
    plat_close_socket(s);
    return VORNE_OK;
  }
  // The data connection now exists, so the do-more phase is no longer asked for.
  conn->flags &= ~CONN_FLAG_DO_MORE;
  plat_set_nonblocking(s, true);
  // The accepted socket takes the listening one's place at index 1. If that fails the connection
  // did not take it, and it has to be closed here.
  VornCode rc = conn_accept_socket(x, conn, 1, &s);
  if (rc != VORNE_OK) {
    plat_close_socket(s);
    return rc;
  }
  if (x->set.fsockopt) {
    int answer;
    {
      // The mark is confined to this block so that it ends with the callback and does not cover
      // the clean-up below.
      CallbackMark mark(x);
      answer = x->set.fsockopt(x->set.sockopt_client, s, VORNSOCKTYPE_ACCEPT);
    }
    if (answer) {
      // The socket already belongs to the connection by now, so it is closed through the
      // connection and not directly.
      ftp_close_data_connection(x);
      return VORNE_ABORTED_BY_CALLBACK;
    }
  }
  *accepted = true;
  return VORNE_OK;
}

// Whether the server connected (*received), or answered on the control
// connection instead.
VornCode check_server_connect(TransferHandle *x, bool *received) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  *received = false;
  // The deadline is tested before the sockets are, so even a connection that is already pending is
  // not taken once the time is up.
  if (accept_time_left(x) < 0) {
    error_report(x, "Accept timeout occurred while waiting server connect");
    return VORNE_FTP_ACCEPT_TIMEOUT;
  }
  size_t nread = 0;
  int code = 0;
  // Bytes left in the channel's cache do not show up when the socket is polled, so they are looked
  // at first. A first digit above 3 means a 4xx or 5xx reply; it is read here to take it off the
  // channel.
  if (f->channel.cache_size && f->channel.cache[0] > '3') {
    // A refusal came with the reply before: there will be no connection.
    (void)ftp_get_response(x, &nread, &code);
    return VORNE_FTP_ACCEPT_FAILED;
  }
  // A timeout of 0 just polls: nothing ready ends in VORNE_OK with *received false, and the
  // do-more phase calls again.
  int ready = sockets_wait_ready(conn->sockets[0], conn->sockets[1], PLAT_BAD_SOCKET, 0);
  if (ready < 0) {
    error_report(x, "Error while waiting for server connect");
    return VORNE_FTP_ACCEPT_FAILED;
  }
  // The listening socket is tested before the control socket, so when both are ready the
  // connection is taken and the reply is left for later.
  if (ready & VORN_CSELECT_IN2) {
    *received = true;
    return VORNE_OK;
  }
  if (ready & VORN_CSELECT_IN) {
    VornCode rc = ftp_get_response(x, &nread, &code);
    if (rc != VORNE_OK) {
      return rc;
    }
    // A reply below 400 is no refusal, but it is out of order while the data connection is still
    // missing, hence the different error.
    return code >= 400 ? VORNE_FTP_ACCEPT_FAILED : VORNE_BAD_SERVER_REPLY;
  }
  return VORNE_OK;
}

// Moves the data connection into use after the server's preliminary reply: adds TLS if wanted,
// finishes the connect, then sets the transfer's direction. Passive transfers come here straight
// from the reply handler, active ones after the accept.
VornCode start_data_transfer(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  Connection *conn = x->conn;
  // The second test keeps a second TLS filter from being stacked on a data connection that already
  // has one.
  if ((conn->flags & CONN_FLAG_FTP_DATA_TLS) && !conn_is_tls(conn, 1)) {
    VornCode rc = tls_filter_add(x, conn, 1);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  bool connected = false;
  VornCode rc = conn_connect(x, 1, true, &connected);
  if (rc != VORNE_OK || !connected) {
    return rc;
  }
  // saved_state is used because the machine's own state may be STOP by now, as it is when the
  // server connected later. The argument that holds index 1 decides between sending and receiving.
  if (f->saved_state == S::STOR) {
    progress_set_upload_size(x, x->req.infilesize);
    transfer_setup_io(x, -1, -1, false, 1);
  } else {
    transfer_setup_io(x, 1, f->retr_size_saved, false, -1);
  }
  f->channel.response_pending = true;  // the final reply comes after the data
  ftp_set_state(x, S::STOP);
  return VORNE_OK;
}

// Starts the clock for the server's connection and looks once, at once. If the server is not there
// yet, *connected stays false and the callers set FTP_FLAG_WAIT_ACCEPT, on which ftp_op_do_more
// goes on waiting.
VornCode allow_server_connect(TransferHandle *x, bool *connected) {
  *connected = false;
  progress_stamp_now(x, PROGRESS_TIME_ACCEPT_START);
  if (accept_time_left(x) < 0) {
    error_report(x, "Accept timeout occurred while waiting server connect");
    return VORNE_FTP_ACCEPT_TIMEOUT;
  }
  bool received = false;
  VornCode rc = check_server_connect(x, &received);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (received) {
    bool accepted = false;
    rc = accept_data_connection(x, &accepted);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (accepted) {
      *connected = true;
      return start_data_transfer(x);
    }
  }
  // Wakes the transfer when the accept limit is over, so that a server that stays silent on both
  // sockets is still noticed. This is also reached after a stranger was turned away.
  transfer_expire(x, x->set.accepttimeout_ms > 0 ? x->set.accepttimeout_ms
                                                 : kDefaultAcceptTimeoutMs,
                  TIMER_ACCEPT_WAIT);
  return VORNE_OK;
}

// ---- Transfer commands ----

VornCode send_list(TransferHandle *x) {
  FtpRequest *req = ftp_request_of(x);
  const char *custom = x->set.str[STRING_CUSTOMREQUEST];
  const char *cmd = custom ? custom : (x->req.list_only ? "NLST" : "LIST");
  char *arg = nullptr;
  if (x->set.ftp_filemethod == kFtpMethodNoCwd && req->path && req->path[0]) {
    // Without CWD the listing names its directory itself.
    char *decoded = nullptr;
    size_t len = 0;
    // Control characters are refused because a decoded line end inside the path would end the
    // command line early.
    VornCode rc = percent_decode(req->path, 0, &decoded, &len, UNESCAPE_REJECT_CONTROL);
    if (rc != VORNE_OK) {
      return rc;
    }
    char *slash = std::strrchr(decoded, '/');
    if (slash) {
      // Cuts off what follows the last slash: "pub/docs/" becomes "pub/docs" and "pub/a.txt"
      // becomes "pub". For "/a.txt" the slash itself is kept, giving "/". A path without a slash
      // leaves no argument.
      slash[slash == decoded ? 1 : 0] = '\0';
      arg = decoded;
    } else {
      mem_free(decoded);
    }
  }
  VornCode rc = ftp_send(x, "%s%s%s", cmd, arg ? " " : "", arg ? arg : "");
  // When arg is set it is the decoded buffer itself, so this is its one release.
  mem_free(arg);
  if (rc == VORNE_OK) {
    ftp_set_state(x, S::LIST);
  }
  return rc;
}

// Handles the first reply to LIST or RETR. 150 and 125 settle the expected size and start the
// transfer or the wait for the server, 450 turns a listing into an empty one, and other codes fail
// the request.
VornCode transfer_reply(TransferHandle *x, S state, int code) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  if (code == 150 || code == 125) {
    int64_t size = -1;
    const bool binary_retr = state == S::RETR && !x->req.ascii;
    const int64_t announced = binary_retr ? ftp_parse_size_announced(x->recv_buffer) : -1;
    if (binary_retr) {
      // A server that says the size here makes SIZE redundant for the next
      // plain downloads on this connection.
      f->flags = announced >= 0 ? (f->flags | FTP_FLAG_SIZE_ANNOUNCED)
                                : (f->flags & ~FTP_FLAG_SIZE_ANNOUNCED);
    }
    // The announced size is used when no earlier step gave a positive one. ftp_op_do_more sets
    // download_size to -1 before each download, and ftp_retr_setup fills it in.
    if (binary_retr && !x->set.ignorecl && req->download_size < 1) {
      size = announced;
    } else if (req->download_size >= 0) {
      size = req->download_size;
    }
    // With 1000 bytes expected and a limit of 100, the size becomes 100. It is stored in req.size
    // too, which ftp_op_done later compares with the bytes received.
    if (x->req.maxdownload > 0 && size > x->req.maxdownload) {
      size = x->req.maxdownload;
      x->req.size = size;
    } else if (state == S::RETR && x->req.ascii) {
      size = -1;  // line ends may change the count
    }
    // Kept on the connection because in active mode start_data_transfer may run much later, from
    // ftp_op_do_more, when the reply is gone.
    f->saved_state = state;
    f->retr_size_saved = size;
    if (!active_mode(x)) {
      return start_data_transfer(x);
    }
    bool connected = false;
    VornCode rc = allow_server_connect(x, &connected);
    if (rc != VORNE_OK) {
      return rc;
    }
    // The machine has nothing more to read for now, so it stops. The flag tells ftp_op_do_more
    // that the request is not finished and that it must watch for the server.
    if (!connected) {
      ftp_set_state(x, S::STOP);
      f->flags |= FTP_FLAG_WAIT_ACCEPT;
    }
    return VORNE_OK;
  }
  if (state == S::LIST && code == 450) {
    // No matching files: an empty listing.
    req->kind = LINE_TRANSFER_NONE;
    ftp_set_state(x, S::STOP);
    return VORNE_OK;
  }
  error_report(x, "RETR response: %03d", code);
  // The "not found" result is kept for a 550 to RETR; a refused listing gets the general error
  // whatever its code.
  return state == S::RETR && code == 550 ? VORNE_REMOTE_FILE_NOT_FOUND : VORNE_FTP_RETR_FAILED;
}

// Unlike a download, an upload takes any code below 400 as leave to send. The rest follows
// transfer_reply: start at once in passive mode, otherwise wait for the server to connect.
VornCode stor_reply(TransferHandle *x, int code) {
  FtpConnState *f = state_of(x);
  if (code >= 400) {
    error_report(x, "Failed FTP upload: %0d", code);
    ftp_set_state(x, S::STOP);
    return VORNE_UPLOAD_FAILED;
  }
  f->saved_state = S::STOR;
  if (!active_mode(x)) {
    return start_data_transfer(x);
  }
  ftp_set_state(x, S::STOP);
  bool connected = false;
  VornCode rc = allow_server_connect(x, &connected);
  if (rc == VORNE_OK && !connected) {
    f->flags |= FTP_FLAG_WAIT_ACCEPT;
  }
  return rc;
}

// Reads and drops `offset` bytes of the upload source.
VornCode skip_by_reading(TransferHandle *x, int64_t offset) {
  // The receive buffer serves as scratch space. With a 100000-byte buffer and an offset of 250000
  // the reads ask for 100000, 100000 and 50000, so nothing past the offset is consumed.
  const size_t chunk = x->recv_buffer_size;
  for (int64_t passed = 0; passed < offset;) {
    const int64_t left = offset - passed;
    const size_t ask = static_cast<uint64_t>(left) < chunk ? static_cast<size_t>(left) : chunk;
    size_t got = 0;
    if (x->req.fread_func) {
      CallbackMark mark(x);
      got = x->req.fread_func(x->recv_buffer, 1, ask, x->req.fread_in);
    }
    // 0 covers a source that ended too soon and a missing read function. More than was asked for
    // is not a byte count that can be trusted to fit the buffer. Either way the upload's position
    // is unknown.
    if (got == 0 || got > ask) {
      error_report(x, "Failed to read data");
      return VORNE_FTP_REST_FAILED;
    }
    passed += static_cast<int64_t>(got);
  }
  return VORNE_OK;
}

// Remembers where the walk ended, so that the next transfer on the
// connection can skip it.
void remember_path(TransferHandle *x, FtpConnState *f, const FtpRequest *req, VornCode *result) {
  char *path = nullptr;
  size_t path_len = 0;
  if (percent_decode(req->path ? req->path : "", 0, &path, &path_len, UNESCAPE_REJECT_CONTROL) !=
      VORNE_OK) {
    // Without the path it is unknown where the server stands, so the connection is given up
    // instead of being reused from a wrong directory.
    f->flags &= ~FTP_FLAG_CTRL_VALID;
    conn_mark_close(x->conn, CONN_CLOSE);
    mem_free_clear(f->prev_path);
    if (*result == VORNE_OK) {
      *result = VORNE_OUT_OF_MEMORY;
    }
    return;
  }
  if (x->set.ftp_filemethod == kFtpMethodNoCwd && path[0] == '/') {
    mem_free(path);  // absolute: the walk was never made
    return;
  }
  if (f->flags & FTP_FLAG_CWD_FAILED) {
    mem_free(path);
    // Some directories may have been entered before the failure. With no remembered path, the next
    // request cannot match by mistake a place the server is not in.
    mem_free_clear(f->prev_path);
    return;
  }
  size_t keep = 0;
  // For "a/b/file.txt" the length is 12 and the file part 8, so 4 characters are kept: "a/b/". The
  // method without CWD keeps none, and the empty text stands for the directory after login.
  if (x->set.ftp_filemethod != kFtpMethodNoCwd) {
    const size_t file_len = f->file ? std::strlen(f->file) : 0;
    keep = path_len >= file_len ? path_len - file_len : 0;
  }
  path[keep] = '\0';
  mem_free(f->prev_path);
  // The buffer now belongs to the connection's record and lives until the next path replaces it.
  f->prev_path = path;
}

// Frees the directory list and leaves f->file alone. It resets both fields, so a second call finds
// nothing to free; ftp_parse_path relies on dir_depth counting just the entries already filled.
void free_dirs_only(FtpConnState *f) {
  for (int i = 0; i < f->dir_depth; ++i) {
    mem_free(f->dirs[i]);
  }
  mem_free(f->dirs);
  f->dirs = nullptr;
  f->dir_depth = 0;
}

}  // namespace

// ---- The data side of the state machine ----

VornCode ftp_data_reply(TransferHandle *x, FtpState state, int code) {
  switch (state) {
    case S::PORT:
      return port_reply(x, code);
    case S::PRET:
      if (code != 200) {
        error_report(x, "PRET command not accepted: %03d", code);
        return VORNE_FTP_PRET_FAILED;
      }
      return send_pasv(x);
    case S::PASV:
      return pasv_reply(x, code);
    case S::LIST_TYPE:
      return send_list(x);
    case S::LIST:
    case S::RETR:
      return transfer_reply(x, state, code);
    case S::STOR:
      return stor_reply(x, code);
    default:
      ftp_set_state(x, S::STOP);
      return VORNE_OK;
  }
}

// Decides what comes before the transfer commands. A request without a body needs no data
// connection and goes straight to the quote list. PRET belongs to passive set-up, so active mode
// is chosen first and ignores that option.
VornCode ftp_prepare_data_connection(TransferHandle *x) {
  FtpRequest *req = ftp_request_of(x);
  if (req->kind != LINE_TRANSFER_BODY) {
    return ftp_send_quote(x, true, S::RETR_PREQUOTE);
  }
  if (active_mode(x)) {
    return send_port(x, 0);
  }
  if (x->set.ftp_use_pret) {
    return send_pret(x);
  }
  return send_pasv(x);
}

// Called with the file's size, or -1 when it is unknown, to choose between RETR, REST and no
// transfer at all. It sets download_size to what is really still to come.
VornCode ftp_retr_setup(TransferHandle *x, int64_t filesize) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  // The limit is held against the whole file, not the part left after a resume. An unknown size of
  // -1 passes here.
  if (x->set.max_filesize > 0 && filesize > x->set.max_filesize) {
    error_report(x, "Maximum file size exceeded");
    return VORNE_FILESIZE_EXCEEDED;
  }
  req->download_size = filesize;
  // A reference, so turning a negative offset into a position below also changes the request's
  // resume_from.
  int64_t &offset = x->req.resume_from;
  if (offset && filesize != -1) {
    if (offset < 0) {
      // The last -offset bytes.
      if (filesize < -offset) {
        error_report(x, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(offset),
                     static_cast<long long>(filesize));
        return VORNE_BAD_RESUME_OFFSET;
      }
      // With a size of 1000 and an offset of -200, 200 bytes are expected and the offset becomes
      // 800, which is what REST sends.
      req->download_size = -offset;
      offset = filesize + offset;
    } else {
      // An offset equal to the size is allowed: it leaves 0 bytes and ends in the branch below
      // without a transfer.
      if (offset > filesize) {
        error_report(x, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(offset),
                     static_cast<long long>(filesize));
        return VORNE_BAD_RESUME_OFFSET;
      }
      req->download_size = filesize - offset;
    }
    if (req->download_size == 0) {
      // Everything is here already.
      transfer_setup_io(x, -1, -1, false, -1);
      // With this kind ftp_op_done neither waits for a final reply nor expects one, which fits, as
      // no RETR was sent.
      req->kind = LINE_TRANSFER_NONE;
      ftp_set_state(x, S::STOP);
      return VORNE_OK;
    }
    return ftp_send_in_state(x, S::RETR_REST, "REST %lld", static_cast<long long>(offset));
  }
  if (offset > 0) {
    // The size is unknown, yet the server can still start at the offset:
    // the whole file after the part already here would double that part.
    return ftp_send_in_state(x, S::RETR_REST, "REST %lld", static_cast<long long>(offset));
  }
  // Counting from the end needs the size, and it is known to be missing here.
  if (offset < 0) {
    error_report(x, "Offset (%lld) from the end of a file of unknown size",
                 static_cast<long long>(offset));
    return VORNE_BAD_RESUME_OFFSET;
  }
  return ftp_send_in_state(x, S::RETR, "RETR %s", f->file);
}

// Prepares STOR or APPE. A negative offset means the part already on the server is not known yet,
// so SIZE goes first. With size_checked set, an offset of zero or less no longer counts as a
// resume and the upload starts from the beginning.
VornCode ftp_upload_setup(TransferHandle *x, bool size_checked) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  int64_t &offset = x->req.resume_from;
  bool append = x->set.remote_append;
  if ((offset && !size_checked) || (offset > 0 && size_checked)) {
    if (offset < 0) {
      // Ask the server how much it has.
      return ftp_send_in_state(x, S::STOR_SIZE, "SIZE %s", f->file);
    }
    // The server's file already holds the first part, so the rest must be added with APPE; STOR
    // would replace it.
    append = true;
    // The starting value also covers a transfer without a seek function, which then takes the same
    // way as one whose function says it cannot seek.
    int answer = VORN_SEEK_CANTSEEK;
    if (x->set.seek_func) {
      CallbackMark mark(x);
      answer = x->set.seek_func(x->set.seek_client, offset, SEEK_SET);
    }
    // Without a way to seek, the sent part is read and dropped: appending
    // the source from its start would double it on the server.
    if (answer == VORN_SEEK_CANTSEEK) {
      VornCode rc = skip_by_reading(x, offset);
      if (rc != VORNE_OK) {
        return rc;
      }
    } else if (answer != VORN_SEEK_OK) {
      error_report(x, "Could not seek stream");
      return VORNE_FTP_REST_FAILED;
    }
    // A source of 1000 bytes with 400 already sent leaves 600 to upload, the number ftp_op_done
    // checks against. An unknown or zero size is left as it is.
    if (x->req.infilesize > 0) {
      x->req.infilesize -= offset;
      if (x->req.infilesize <= 0) {
        // All of it is there already.
        transfer_setup_io(x, -1, -1, false, -1);
        req->kind = LINE_TRANSFER_NONE;
        ftp_set_state(x, S::STOP);
        return VORNE_OK;
      }
    }
  }
  return ftp_send_in_state(x, S::STOR, append ? "APPE %s" : "STOR %s", f->file);
}

// Closes the request phase. If the connection is ready the first do-more step is taken at once,
// and the flag for further steps is set only when that step did not complete the job.
VornCode ftp_request_phase_done(TransferHandle *x, bool connected) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  int completion = 0;
  if (connected) {
    VornCode rc = ftp_op_do_more(x, &completion);
    if (rc != VORNE_OK) {
      ftp_close_data_connection(x);
      return rc;
    }
  }
  if (req->kind != LINE_TRANSFER_BODY) {
    transfer_setup_io(x, -1, -1, false, -1);
  } else if (completion != 1) {
    // The data connection is not in use yet (an active one only listens):
    // the do-more phase carries on.
    x->conn->flags |= CONN_FLAG_DO_MORE;
  }
  // ftp_parse_path clears this flag at the start of a request. ftp_op_done reads the final reply
  // only if it is set, so it must be set once the commands have gone through.
  f->flags |= FTP_FLAG_CTRL_VALID;
  return VORNE_OK;
}

// One step of the phase after the data connection was arranged, called until it completes. In
// order: finish the TCP connect, step a running state machine, wait for an active connection, and
// at last send TYPE, which starts the transfer commands. *completion is 1 when finished, 0 to be
// called again, -1 to go back to the request phase.
VornCode ftp_op_do_more(TransferHandle *x, int *completion) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  Connection *conn = x->conn;
  *completion = 0;
  if (conn->filters[1] && !conn_filters_is_connected(conn, 1)) {
    bool connected = false;
    VornCode rc = conn_connect(x, 1, false, &connected);
    if (rc != VORNE_OK) {
      // PASV may go only while no reply is owed, or it would be read as
      // the answer to a command sent before it.
      if (f->count1 == 0 && !(f->flags & FTP_FLAG_REPLY_OWED) && rc != VORNE_OUT_OF_MEMORY) {
        *completion = -1;  // back to doing: PASV now
        return epsv_disable(x);
      }
      return rc;
    }
    // Being connected at IP level is enough to go on. The TLS handshake may still be open, as it
    // waits for the reply to a command that has yet to be sent.
    if (!conn_filters_is_ip_connected(conn, 1)) {
      return VORNE_OK;
    }
  }
  if (f->state != S::STOP) {
    bool done = false;
    VornCode rc = ftp_step(x, &done);
    *completion = done ? 1 : 0;
    if (rc == VORNE_OK && done && req->kind == LINE_TRANSFER_NONE) {
      transfer_setup_io(x, -1, -1, false, -1);  // nothing to move after all
    }
    // Ends the step unless the reply just handled began a wait for the server. In that case "done"
    // meant only that the machine stopped, so completion goes back to 0 and the code below looks
    // at the sockets.
    if (rc != VORNE_OK || !(f->flags & FTP_FLAG_WAIT_ACCEPT)) {
      return rc;
    }
    *completion = 0;
  }
  if (req->kind == LINE_TRANSFER_NONE) {
    transfer_setup_io(x, -1, -1, false, -1);
    if (!(f->flags & FTP_FLAG_WAIT_ACCEPT)) {
      *completion = 1;
    }
    return VORNE_OK;
  }
  if (f->flags & FTP_FLAG_WAIT_ACCEPT) {
    bool received = false;
    VornCode rc = check_server_connect(x, &received);
    // Nothing has arrived yet: VORNE_OK with *completion still 0 brings the next call back to this
    // branch, since the flag stays set.
    if (rc != VORNE_OK || !received) {
      return rc;
    }
    bool accepted = false;
    rc = accept_data_connection(x, &accepted);
    if (rc != VORNE_OK || !accepted) {
      return rc;
    }
    // Cleared before the transfer starts, or the next call would try to accept on a socket that
    // now carries data.
    f->flags &= ~FTP_FLAG_WAIT_ACCEPT;
    rc = start_data_transfer(x);
    if (rc == VORNE_OK) {
      *completion = 1;
    }
    return rc;
  }
  bool done = false;
  if (x->req.upload) {
    // TYPE may need no sending when the connection has the right type already. The machine can
    // then be past this state on return, and so it is stepped only if it has not stopped.
    VornCode rc = ftp_send_type(x, x->req.ascii, S::STOR_TYPE);
    if (rc == VORNE_OK && f->state != S::STOP) {
      rc = ftp_step(x, &done);
    }
    *completion = f->state == S::STOP ? 1 : 0;
    return rc;
  }
  // Forgets the size of an earlier request. -1 means unknown until SIZE or the server's reply says
  // more.
  req->download_size = -1;
  VornCode rc = transfer_parse_range(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A byte limit means the server's final reply and the file size cannot be compared with what was
  // received.
  if (x->req.maxdownload >= 0) {
    f->flags |= FTP_FLAG_DONT_CHECK;
  }
  // A request without a file name lists the directory. Listings are text and use type A whatever
  // the transfer's own setting.
  if (x->req.list_only || !f->file) {
    if (req->kind == LINE_TRANSFER_BODY) {
      rc = ftp_send_type(x, true, S::LIST_TYPE);
    }
  } else {
    rc = ftp_send_type(x, x->req.ascii, S::RETR_TYPE);
  }
  if (rc == VORNE_OK && f->state != S::STOP) {
    rc = ftp_step(x, &done);
  }
  *completion = f->state == S::STOP ? 1 : 0;
  return rc;
}

// Says which sockets to watch in the do-more phase. The result is a bit mask over the entries of
// socks, and 0 means nothing is asked for here.
unsigned ftp_domore_poll_set(TransferHandle *x, Connection *conn, plat_socket_t *socks) {
  FtpConnState *f = ftp_state_of(conn);
  if (!f) {
    return 0;
  }
  if (conn->filters[1] && !conn_filters_is_connected(conn, 1)) {
    // The connecting filters ask for their own sockets; once the data
    // connection stands at IP level the control connection may answer too.
    if (!conn_filters_is_ip_connected(conn, 1)) {
      return 0;
    }
    return line_channel_poll_set(x, conn, socks);
  }
  if (f->state == S::STOP) {
    // The machine awaits no reply here, yet the control socket is watched too, because a server
    // that will not connect says so there. A listening socket becomes readable when a connection
    // is pending.
    socks[0] = conn->sockets[0];
    if (conn->sockets[1] != PLAT_BAD_SOCKET) {
      socks[1] = conn->sockets[1];
      return PROTO_POLL_READ(0) | PROTO_POLL_READ(1) | PROTO_POLL_WRITE(1);
    }
    return PROTO_POLL_READ(0);
  }
  return line_channel_poll_set(x, conn, socks);
}

// Ends a request, and the order matters: judge the control connection, remember the path, close
// the data connection, read the final reply, compare sizes, run the post-quote commands. The first
// error found is kept, and the control connection is marked for closing whenever its replies may
// be out of step.
VornCode ftp_op_done(TransferHandle *x, VornCode status, bool premature) {
  FtpRequest *req = ftp_request_of(x);
  Connection *conn = x->conn;
  FtpConnState *f = ftp_state_of(conn);
  // Without both records no FTP request got under way, so there is nothing to finish.
  if (!req || !f) {
    return status;
  }
  VornCode result = status;
  switch (status) {
    case VORNE_OK:
    case VORNE_REMOTE_ACCESS_DENIED:
    case VORNE_FTP_ACCEPT_FAILED:
    case VORNE_FTP_BAD_PASV_REPLY:
    case VORNE_FTP_TYPE_FAILED:
    case VORNE_PARTIAL_FILE:
    case VORNE_FTP_RETR_FAILED:
    case VORNE_WRITE_ERROR:
    case VORNE_UPLOAD_FAILED:
    case VORNE_FTP_PORT_FAILED:
    case VORNE_BAD_RESUME_OFFSET:
    case VORNE_FILESIZE_EXCEEDED:
    case VORNE_REMOTE_FILE_NOT_FOUND:
      if (!premature) {
        break;  // the control connection is still in step
      }
      [[fallthrough]];
    default:
      // Including an accept time-out: the server still owes the reply to
      // the transfer command, which the next request would take for its own.
      f->flags &= ~FTP_FLAG_CTRL_VALID;
      // Makes remember_path below drop the stored directory instead of saving one that may be
      // wrong.
      f->flags |= FTP_FLAG_CWD_FAILED;
      conn_mark_close(conn, CONN_CLOSE);
      break;
  }

  ftp_wildcard_file_done(x);

  // A request that sent nothing left the connection where it was.
  if (req->started) {
    // Runs before the directory list and file name are freed, as it needs the length of the file
    // name.
    remember_path(x, f, req, &result);
  }
  ftp_free_dirs(f);

  // Worked out once, because FTP_FLAG_DONT_CHECK is cleared further down. A limit of 0 bytes does
  // not count as ranged, so no ABOR is sent for it.
  const bool ranged = (f->flags & FTP_FLAG_DONT_CHECK) && x->req.maxdownload > 0;
  if (conn->filters[1]) {
    if (result == VORNE_OK && ranged) {
      // The server would go on sending the rest: stop it.
      VornCode rc = ftp_send(x, "ABOR");
      if (rc != VORNE_OK) {
        error_report(x, "Failure sending ABOR command: %s", vorn_easy_strerror(rc));
        f->flags &= ~FTP_FLAG_CTRL_VALID;
        conn_mark_close(conn, CONN_CLOSE);
      }
    }
    if (!premature && conn_is_tls(conn, 1) && conn_filters_is_connected(conn, 1)) {
      // The server takes an upload as complete only after the close-notify.
      (void)tls_filter_remove(x, 1);
    }
    // Closed before the final reply is read: in FTP's stream mode the end of an upload is the
    // closing of the data connection, and a server waiting for it would not answer.
    ftp_close_data_connection(x);
  }

  // Reads the reply that start_data_transfer marked as pending. It is left alone after an error,
  // for a request without a body, or when the control connection is no longer usable.
  if (result == VORNE_OK && req->kind == LINE_TRANSFER_BODY && (f->flags & FTP_FLAG_CTRL_VALID) &&
      f->channel.response_pending && !premature) {
    // The channel's limit is swapped for this one read and put back afterwards, as the channel
    // outlives the request. The timer restarts, so the time spent on the data does not count.
    const int64_t saved_limit = f->channel.response_time_limit_ms;
    f->channel.response_time_limit_ms = kFinalReplyTimeoutMs;
    f->channel.response_timer = time_now();
    size_t nread = 0;
    int code = 0;
    VornCode rc = ftp_get_response(x, &nread, &code);
    f->channel.response_time_limit_ms = saved_limit;
    // Not a single byte came in the whole time, which is taken as a dead connection. A time-out
    // after part of a reply is reported too, through rc.
    if (!nread && rc == VORNE_OPERATION_TIMEDOUT) {
      error_report(x, "control connection looks dead");
      f->flags &= ~FTP_FLAG_CTRL_VALID;
      conn_mark_close(conn, CONN_CLOSE);
    }
    if (rc != VORNE_OK) {
      result = rc;
    } else if (ranged) {
      // The reply to ABOR (or the transfer) tells nothing reliable.
      conn_mark_close(conn, CONN_CLOSE);
    } else if (!(f->flags & FTP_FLAG_DONT_CHECK) && code != 226 && code != 250) {
      if (code == 552) {
        error_report(x, "Exceeded storage allocation");
        result = VORNE_REMOTE_DISK_FULL;
      } else {
        error_report(x, "server did not report OK, got %d", code);
        result = VORNE_PARTIAL_FILE;
      }
    }
  }

  if (result == VORNE_OK && !premature && !ranged) {
    if (x->req.upload) {
      // The count is not compared when the size was unknown (-1), or when line ends are converted,
      // as that adds bytes: 1000 bytes of text may well go out as more.
      if (x->req.infilesize != -1 && x->req.infilesize != x->req.writebytecount &&
          !x->set.crlf && req->kind == LINE_TRANSFER_BODY) {
        error_report(x, "Uploaded unaligned file size (%lld out of %lld bytes)",
                     static_cast<long long>(x->req.writebytecount),
                     static_cast<long long>(x->req.infilesize));
        result = VORNE_PARTIAL_FILE;
      }
    } else if (x->req.size != -1 && x->req.size != x->req.bytecount &&
               x->req.size != x->req.maxdownload) {
      // A size equal to the download limit does not come here: the transfer may have been cut to
      // that limit, so the count alone proves nothing.
      error_report(x, "Received only partial file: %lld bytes",
                   static_cast<long long>(x->req.bytecount));
      result = VORNE_PARTIAL_FILE;
    } else if (!(f->flags & FTP_FLAG_DONT_CHECK) && x->req.bytecount == 0 && x->req.size > 0) {
      // The branch above has taken the other mismatches, so this one is left for a size that
      // equals the download limit while nothing at all arrived.
      error_report(x, "No data was received");
      result = VORNE_FTP_RETR_FAILED;
    }
  }
  // Both values are put back for a next request. The flag sits in the connection's record and
  // would otherwise switch off the checks of a later, complete download.
  req->kind = LINE_TRANSFER_BODY;
  f->flags &= ~FTP_FLAG_DONT_CHECK;

  // Both values are tested, so these commands do not run if the transfer succeeded but its final
  // reply or size check did not.
  if (status == VORNE_OK && result == VORNE_OK && !premature) {
    for (const StringList *item = x->set.postquote; item; item = item->next) {
      if (!item->data) {
        continue;
      }
      const char *cmd = item->data;
      // A leading '*' lets the server refuse the command: "*DELE old.txt" is sent as "DELE
      // old.txt" and a 550 is ignored. Failing to send it or to read the reply still ends the
      // list.
      const bool may_fail = cmd[0] == '*';
      if (may_fail) {
        ++cmd;
      }
      VornCode rc = ftp_send(x, "%s", cmd);
      if (rc != VORNE_OK) {
        result = rc;
        break;
      }
      // ftp_send by itself puts the machine in no waiting state, so the channel is told here that
      // a reply is due before the blocking read.
      line_channel_start_response(x, &f->channel);
      size_t nread = 0;
      int code = 0;
      rc = ftp_get_response(x, &nread, &code);
      if (rc != VORNE_OK) {
        result = rc;
        break;
      }
      if (code >= 400 && !may_fail) {
        error_report(x, "QUOT string not accepted: %s", cmd);
        result = VORNE_QUOTE_FAILED;
        break;
      }
    }
  }
  // Tested last, so that it also covers a post-quote command whose reply could not be read.
  if (f->flags & FTP_FLAG_REPLY_OWED) {
    // A failure left a reply unread: the next request would take it for
    // its own.
    f->flags &= ~FTP_FLAG_CTRL_VALID;
    conn_mark_close(conn, CONN_CLOSE);
  }
  // The record holds no memory of its own, so freeing it is enough. req must not be used after
  // this.
  mem_free_clear(x->req.proto);
  return result;
}

// ---- Paths ----

VornCode ftp_parse_path(TransferHandle *x) {
  FtpConnState *f = state_of(x);
  FtpRequest *req = ftp_request_of(x);
  // The control connection counts as usable again only when ftp_request_phase_done says so, so an
  // error in between leaves the flag down.
  f->flags &= ~(FTP_FLAG_CTRL_VALID | FTP_FLAG_CWD_FAILED);
  ftp_free_dirs(f);
  char *path = nullptr;
  size_t path_len = 0;
  VornCode rc = percent_decode(req->path ? req->path : "", 0, &path, &path_len,
                               UNESCAPE_REJECT_CONTROL);
  if (rc != VORNE_OK) {
    if (rc == VORNE_BAD_URL) {
      error_report(x, "path contains control characters");
    }
    return rc;
  }
  const uint8_t method = x->set.ftp_filemethod;
  const char *file_part = path;
  if (method == kFtpMethodNoCwd) {
    file_part = path;
  } else if (method == kFtpMethodSingleCwd) {
    char *slash = std::strrchr(path, '/');
    if (slash) {
      // For "/c.txt" the slash is the first character, and the directory must be "/" and not an
      // empty text.
      const size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
      f->dirs = static_cast<char **>(mem_calloc(1, sizeof(char *)));
      if (!f->dirs || !(f->dirs[0] = str_duplicate_bounded(path, dir_len))) {
        mem_free(path);
        // dir_depth is still 0 here and the one entry failed to allocate, so freeing the array is
        // all there is to do.
        mem_free_clear(f->dirs);
        return VORNE_OUT_OF_MEMORY;
      }
      f->dir_depth = 1;
      file_part = slash + 1;
    }
  } else {
    size_t slashes = 0;
    for (const char *p = path; *p; ++p) {
      slashes += *p == '/';
    }
    if (slashes) {
      // An entry is added at a slash, so their number is an upper bound. "/a//b/c.txt" has four
      // slashes but yields three entries: "/", "a" and "b".
      f->dirs = static_cast<char **>(mem_calloc(slashes, sizeof(char *)));
      if (!f->dirs) {
        mem_free(path);
        return VORNE_OUT_OF_MEMORY;
      }
    }
    const char *start = path;
    for (const char *p = path; *p; ++p) {
      if (*p != '/') {
        continue;
      }
      const size_t len = static_cast<size_t>(p - start);
      if (len || start == path) {
        // Empty components are skipped, but a leading '/' is the root.
        char *dir = len ? str_duplicate_bounded(start, len) : mem_strdup("/");
        if (!dir) {
          mem_free(path);
          free_dirs_only(f);
          return VORNE_OUT_OF_MEMORY;
        }
        f->dirs[f->dir_depth++] = dir;
      }
      start = p + 1;
    }
    file_part = start;
  }
  // Without CWD a path that ends in '/' names a directory, so no file is set and the request
  // becomes a listing. The test for an empty file part comes first, which keeps path_len - 1 from
  // wrapping on an empty path.
  if (file_part[0] && !(method == kFtpMethodNoCwd && path[path_len - 1] == '/')) {
    f->file = mem_strdup(file_part);
    if (!f->file) {
      mem_free(path);
      free_dirs_only(f);
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (x->req.upload && !f->file && ftp_request_of(x)->kind == LINE_TRANSFER_BODY) {
    mem_free(path);
    error_report(x, "Uploading to a URL without a file name");
    return VORNE_BAD_URL;
  }
  f->flags &= ~FTP_FLAG_CWD_DONE;
  if (method == kFtpMethodNoCwd && path[0] == '/') {
    // An absolute path means the same from any directory, so where the server stands does not
    // matter.
    f->flags |= FTP_FLAG_CWD_DONE;
  } else {
    // On a new connection the server is in its login directory, which the empty text stands for.
    // The stored path counts only when the connection is reused.
    const char *prev = (x->conn->flags & CONN_FLAG_REUSE) && f->prev_path ? f->prev_path : "";
    const size_t file_len = f->file ? std::strlen(f->file) : 0;
    // After "a/b/x.txt" the stored path is "a/b/". For "a/b/other.txt" the length is 13 and the
    // file part 9, so the first 4 characters match and no CWD is needed. A relative path without
    // CWD has length 0 here and matches only while the server is still in the login directory.
    const size_t dir_len = method == kFtpMethodNoCwd ? 0 : path_len - file_len;
    if (std::strlen(prev) == dir_len && std::strncmp(prev, path, dir_len) == 0) {
      f->flags |= FTP_FLAG_CWD_DONE;
    }
  }
  mem_free(path);
  return VORNE_OK;
}

// Resets the result of ftp_parse_path, which calls it before splitting a new path; ftp_op_done
// calls it once the path has been remembered.
void ftp_free_dirs(FtpConnState *f) {
  free_dirs_only(f);
  mem_free_clear(f->file);
}

// Takes down everything at socket index 1 and can be called when nothing is there. The failure
// paths use it as well as the normal end and the set-up of a new data connection.
void ftp_close_data_connection(TransferHandle *x) {
  Connection *conn = x->conn;
  if (!conn) {
    return;
  }
  FtpConnState *f = ftp_state_of(conn);
  // Must be compared before sockets[1] is cleared below, or the transfer would keep a descriptor
  // that is closed here.
  if (conn->sock_read == conn->sockets[1]) {
    conn->sock_read = PLAT_BAD_SOCKET;
  }
  if (conn->sock_write == conn->sockets[1]) {
    conn->sock_write = PLAT_BAD_SOCKET;
  }
  if (conn->filters[1]) {
    conn_filters_close(x, 1);
    conn_filters_destroy(x, conn, 1);
  }
  conn->sockets[1] = PLAT_BAD_SOCKET;
  // Released after the filters are destroyed, since they read their addresses from this entry
  // while they live.
  if (f && f->data_dns) {
    dns_entry_release(x, f->data_dns);
    f->data_dns = nullptr;
  }
}
