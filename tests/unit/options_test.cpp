// options_test.cpp: vorn_easy_setopt over every option id (one table), the
// copy routines and the edge cases where a slip loses or exposes data.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/options.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/transfer.h"

namespace {

struct Handle {
  Handle() : h(vorn_easy_init()) {}
  ~Handle() { vorn_easy_cleanup(h); }
  TransferHandle *operator->() const { return h; }
  TransferHandle *h;
};

VornCode set_long(TransferHandle *h, VornOption id, long v) { return vorn_easy_setopt(h, id, v); }
VornCode set_ptr(TransferHandle *h, VornOption id, const void *v) {
  return vorn_easy_setopt(h, id, v);
}
VornCode set_fn(TransferHandle *h, VornOption id, void (*v)()) {
  return vorn_easy_setopt(h, id, v);
}
VornCode set_off(TransferHandle *h, VornOption id, vorn_off_t v) {
  return vorn_easy_setopt(h, id, v);
}
VornCode set_blob(TransferHandle *h, VornOption id, const OptionBlob *v) {
  return vorn_easy_setopt(h, id, v);
}

// Sets an id with a zero argument of the kind its range implies.
VornCode set_zero(TransferHandle *h, int id) {
  auto opt = static_cast<VornOption>(id);
  if (id < VORNOPTTYPE_OBJECTPOINT) {
    return set_long(h, opt, 0);
  }
  if (id < VORNOPTTYPE_FUNCTIONPOINT) {
    return set_ptr(h, opt, nullptr);
  }
  if (id < VORNOPTTYPE_OFF_T) {
    return set_fn(h, opt, nullptr);
  }
  if (id < VORNOPTTYPE_BLOB) {
    return set_off(h, opt, 0);
  }
  return set_blob(h, opt, nullptr);
}

void marker_fn() {}
// Stored by address; zero-filled it is also an empty header list, which the
// header-list options read through.
StringList g_marker;

using Reader = std::function<long long(const TransferHandle *)>;
using Check = std::function<void(TransferHandle *)>;

enum class Kind {
  Flag,       // non-zero on, zero off
  Limits,     // [lo, hi] accepted, just outside refused and unchanged
  Any,        // lo and hi accepted as samples, no limit
  Seconds,    // 0..2147483 seconds kept in ms
  String,     // owned copy in a slot
  Pointer,    // the caller's pointer as given
  Function,   // the caller's function as given
  Offset,     // 64-bit, at least lo
  Blob,       // owned blob in a slot
  Ignored,    // accepted, nothing stored
  NotBuiltIn, // refused by the build or the TLS backend, nothing stored
  Unknown,    // refused as unknown
  Special,    // its own check
};

struct Row {
  VornOption id;
  Kind kind;
  long long lo = 0, hi = 0;
  int slot = -1;
  Reader read;
  Check check;
};

#define RD(expr) [](const TransferHandle *h) -> long long { return (long long)(h->set.expr); }
#define PTRRD(expr) \
  [](const TransferHandle *h) -> long long { return reinterpret_cast<intptr_t>(h->set.expr); }

Row flag(VornOption id, Reader r) { return {id, Kind::Flag, 0, 0, -1, r, {}}; }
Row limits(VornOption id, long long lo, long long hi, Reader r) {
  return {id, Kind::Limits, lo, hi, -1, r, {}};
}
Row any(VornOption id, long long a, long long b, Reader r) {
  return {id, Kind::Any, a, b, -1, r, {}};
}
Row secs(VornOption id, Reader r) { return {id, Kind::Seconds, 0, 0, -1, r, {}}; }
Row str(VornOption id, int slot) { return {id, Kind::String, 0, 0, slot, {}, {}}; }
Row ptr(VornOption id, Reader r) { return {id, Kind::Pointer, 0, 0, -1, r, {}}; }
Row fn(VornOption id, Reader r) { return {id, Kind::Function, 0, 0, -1, r, {}}; }
Row off(VornOption id, long long lo, Reader r) { return {id, Kind::Offset, lo, 0, -1, r, {}}; }
Row blob(VornOption id, int slot) { return {id, Kind::Blob, 0, 0, slot, {}, {}}; }
Row ignored(VornOption id) { return {id, Kind::Ignored, 0, 0, -1, {}, {}}; }
Row refused(VornOption id, int slot = -1) { return {id, Kind::NotBuiltIn, 0, 0, slot, {}, {}}; }
Row unknown(VornOption id) { return {id, Kind::Unknown, 0, 0, -1, {}, {}}; }
Row special(VornOption id, Check c) { return {id, Kind::Special, 0, 0, -1, {}, c}; }

const std::vector<Row> &rows() {
  static const std::vector<Row> kRows = {
      limits(VORNOPT_PORT, 0, 65535, RD(use_port)),
      secs(VORNOPT_MAXTIME_SECS, RD(timeout_ms)),
      limits(VORNOPT_INFILESIZE_LONG, -1, LONG_MAX, RD(filesize)),
      limits(VORNOPT_SPEEDLIMIT, 0, LONG_MAX, RD(low_speed_limit)),
      limits(VORNOPT_SPEEDTIME, 0, LONG_MAX, RD(low_speed_time)),
      limits(VORNOPT_RESUME_FROM_LONG, -1, LONG_MAX, RD(set_resume_from)),
      flag(VORNOPT_CRLF, RD(crlf)),
      special(VORNOPT_SSLVERSION,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_SSLVERSION,
                                   VORN_SSLVERSION_TLSV1_1 | VORN_SSLVERSION_MAX_TLSV1_2),
                          VORNE_OK);
                EXPECT_EQ(h->set.ssl.primary.version, VORN_SSLVERSION_TLSV1_1);
                EXPECT_EQ(h->set.ssl.primary.version_max, 0x60000u);
                EXPECT_EQ(h->set.proxy_ssl.primary.version, 0);
                // SSLv2, SSLv3, unknown minimum, unknown maximum, a negative value.
                for (long bad : {2L, 3L, 8L, 8L << 16, -65532L}) {
                  EXPECT_EQ(set_long(h, VORNOPT_SSLVERSION, bad), VORNE_BAD_FUNCTION_ARGUMENT)
                      << bad;
                }
                EXPECT_EQ(h->set.ssl.primary.version, VORN_SSLVERSION_TLSV1_1);
              }),
      limits(VORNOPT_TIMECOND, 0, 3, RD(timecondition)),
      any(VORNOPT_TIMECOND_VALUE_LONG, -5, 4000000000LL, RD(timevalue)),
      flag(VORNOPT_VERBOSE, RD(verbose)),
      flag(VORNOPT_HEADER_IN_BODY, RD(include_header)),
      special(VORNOPT_NOPROGRESSMETER,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_NOPROGRESSMETER, 0), VORNE_OK);
                EXPECT_FALSE(h->set.hide_progress);
                EXPECT_FALSE(h->progress.flags & PROGRESS_FLAG_HIDE);
                EXPECT_EQ(set_long(h, VORNOPT_NOPROGRESSMETER, 1), VORNE_OK);
                EXPECT_TRUE(h->progress.flags & PROGRESS_FLAG_HIDE);
              }),
      special(VORNOPT_HEAD,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_HEAD, 1), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_HEAD);
                EXPECT_TRUE(h->set.opt_no_body);
                EXPECT_EQ(set_long(h, VORNOPT_HEAD, 0), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_GET);
                EXPECT_FALSE(h->set.opt_no_body);
              }),
      flag(VORNOPT_FAIL, RD(http_fail_on_error)),
      special(VORNOPT_UPLOADFILE,
              [](TransferHandle *h) {
                set_long(h, VORNOPT_HEAD, 1);
                EXPECT_EQ(set_long(h, VORNOPT_UPLOADFILE, 1), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_PUT);
                EXPECT_FALSE(h->set.opt_no_body);
                EXPECT_EQ(set_long(h, VORNOPT_UPLOADFILE, 0), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_GET);
              }),
      special(VORNOPT_POST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_POST, 1), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_POST);
                EXPECT_EQ(set_long(h, VORNOPT_POST, 0), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_GET);
              }),
      flag(VORNOPT_LISTONLY, RD(list_only)),
      flag(VORNOPT_APPEND, RD(remote_append)),
      limits(VORNOPT_NETRC, 0, 2, RD(use_netrc)),
      flag(VORNOPT_LOCATION, RD(http_follow_location)),
      flag(VORNOPT_USEASCII, RD(prefer_ascii)),
      special(VORNOPT_PUT,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PUT, 1), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_PUT);
              }),
      flag(VORNOPT_REFERER_AUTO, RD(http_auto_referer)),
      limits(VORNOPT_PROXYPORT, 0, 65535, RD(proxyport)),
      limits(VORNOPT_POSTFIELDSIZE_LONG, -1, LONG_MAX, RD(postfieldsize)),
      flag(VORNOPT_PROXYTUNNEL, RD(tunnel_thru_httpproxy)),
      flag(VORNOPT_VERIFYPEER, RD(ssl.primary.verify_peer)),
      limits(VORNOPT_MAXREDIRS, -1, LONG_MAX, RD(maxredirs)),
      flag(VORNOPT_REMOTETIME, RD(get_filetime)),
      any(VORNOPT_MAXCONNECTS, -7, 1000, RD(maxconnects)),
      flag(VORNOPT_FRESH_CONNECT, RD(reuse_fresh)),
      flag(VORNOPT_FORBID_REUSE, RD(reuse_forbid)),
      secs(VORNOPT_CONNECTTIMEOUT_SECS, RD(connecttimeout_ms)),
      special(VORNOPT_GET,
              [](TransferHandle *h) {
                set_long(h, VORNOPT_POST, 1);
                EXPECT_EQ(set_long(h, VORNOPT_GET, 0), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_POST);  // turning GET off does nothing
                EXPECT_EQ(set_long(h, VORNOPT_GET, 1), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_GET);
              }),
      special(VORNOPT_VERIFYHOST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_VERIFYHOST, 4), VORNE_OK);  // low bits clear
                EXPECT_FALSE(h->set.ssl.primary.verify_host);
                EXPECT_EQ(set_long(h, VORNOPT_VERIFYHOST, 2), VORNE_OK);
                EXPECT_TRUE(h->set.ssl.primary.verify_host);
              }),
      special(VORNOPT_HTTP_VERSION,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_HTTP_VERSION, 2), VORNE_OK);
                EXPECT_EQ(set_long(h, VORNOPT_HTTP_VERSION, 3), VORNE_UNSUPPORTED_PROTOCOL);
                EXPECT_EQ(set_long(h, VORNOPT_HTTP_VERSION, -1), VORNE_BAD_FUNCTION_ARGUMENT);
                EXPECT_EQ(h->set.httpwant, 2);
              }),
      flag(VORNOPT_EPSV, RD(ftp_use_epsv)),
      special(VORNOPT_ENGINE_DEFAULT,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_ENGINE_DEFAULT, 0), VORNE_NOT_BUILT_IN);
                EXPECT_EQ(h->set.str[STRING_SSL_ENGINE], nullptr);
              }),
      ignored(VORNOPT_IGNORED_91),
      limits(VORNOPT_DNS_CACHE_TIMEOUT, -1, LONG_MAX, RD(dns_cache_timeout)),
      flag(VORNOPT_JUNKSESSIONCOOKIES, RD(cookiesession)),
      special(VORNOPT_BUFFERSIZE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_BUFFERSIZE, 50000), VORNE_OK);
                EXPECT_EQ(h->set.buffer_size, 50000);
              }),
      flag(VORNOPT_NOSIGNAL, RD(no_signal)),
      limits(VORNOPT_PROXYTYPE, 0, 7, RD(proxytype)),
      flag(VORNOPT_LOCATIONTRUSTED, RD(allow_auth_to_other_hosts)),
      flag(VORNOPT_EPRT, RD(ftp_use_eprt)),
      special(VORNOPT_HTTPAUTH,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_HTTPAUTH, 0x41), VORNE_OK);
                EXPECT_EQ(h->set.httpauth, 0x41u);
                EXPECT_EQ(set_long(h, VORNOPT_HTTPAUTH, 0), VORNE_OK);
                EXPECT_EQ(h->set.httpauth, 0u);
              }),
      limits(VORNOPT_FTPCREATEDIRS, 0, 2, RD(ftp_create_missing_dirs)),
      special(VORNOPT_PROXYAUTH,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PROXYAUTH, 0x10), VORNE_OK);
                EXPECT_EQ(h->set.proxyauth, 0x2u);
                EXPECT_TRUE(h->auth_proxy.iestyle);
                EXPECT_FALSE(h->auth_host.iestyle);
              }),
      secs(VORNOPT_SERVER_RESPONSE_TIMEOUT, RD(server_response_timeout_ms)),
      limits(VORNOPT_IPRESOLVE, 0, 2, RD(ipver)),
      limits(VORNOPT_MAXFILESIZE_LONG, 0, LONG_MAX, RD(max_filesize)),
      limits(VORNOPT_USE_SSL, 0, 3, RD(use_ssl)),
      flag(VORNOPT_TCPNODELAY, RD(tcp_nodelay)),
      limits(VORNOPT_FTPSSLAUTH, 0, 2, RD(ftpsslauth)),
      flag(VORNOPT_IGNORECONTENTLENGTH, RD(ignorecl)),
      flag(VORNOPT_FTPSKIPPASVIP, RD(ftp_skip_ip)),
      limits(VORNOPT_FTPMETHOD, 0, 3, RD(ftp_filemethod)),
      limits(VORNOPT_LOCALPORT, 0, 65535, RD(localport)),
      limits(VORNOPT_LOCALPORTRANGE, 0, 65535, RD(localportrange)),
      special(VORNOPT_CONNECT_ONLY,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_CONNECT_ONLY, 2), VORNE_OK);
                EXPECT_EQ(set_long(h, VORNOPT_CONNECT_ONLY, 3), VORNE_BAD_FUNCTION_ARGUMENT);
                EXPECT_EQ(h->set.connect_only, 2);
              }),
      special(VORNOPT_SESSIONID,
              [](TransferHandle *h) {
                EXPECT_TRUE(h->set.ssl.primary.session_id);
                EXPECT_EQ(set_long(h, VORNOPT_SESSIONID, 0), VORNE_OK);
                EXPECT_FALSE(h->set.ssl.primary.session_id);
                EXPECT_FALSE(h->set.proxy_ssl.primary.session_id);
              }),
      limits(VORNOPT_FTPSSLCCC, 0, 2, RD(ftp_ccc)),
      any(VORNOPT_MAXTIME, -1, LONG_MAX, RD(timeout_ms)),
      any(VORNOPT_CONNECTTIMEOUT, -1, 123456789, RD(connecttimeout_ms)),
      flag(VORNOPT_TRANSFER_DECODING, [](const TransferHandle *h) -> long long {
        return !h->set.http_te_skip;
      }),
      flag(VORNOPT_CONTENT_DECODING, [](const TransferHandle *h) -> long long {
        return !h->set.http_ce_skip;
      }),
      limits(VORNOPT_CREATEFILEMODE, 0, 0777, RD(new_file_perms)),
      special(VORNOPT_POSTREDIR,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_POSTREDIR, 0xff), VORNE_OK);
                EXPECT_EQ(h->set.keep_post, 7);
                EXPECT_EQ(set_long(h, VORNOPT_POSTREDIR, -1), VORNE_BAD_FUNCTION_ARGUMENT);
              }),
      limits(VORNOPT_PROXY_TRANSFER_MODE, 0, 1, RD(proxy_transfer_mode)),
      refused(VORNOPT_CERTINFO),
      limits(VORNOPT_TFTPBLKSIZE, 8, 65464, RD(tftp_blksize)),
      any(VORNOPT_PROTO_MASK, 0, 0x7fffffff, RD(allowed_protocols)),
      any(VORNOPT_PROTOREDIR_MASK, 1, 0x7fffffff, RD(redir_protocols)),
      flag(VORNOPT_FTPPRET, RD(ftp_use_pret)),
      special(VORNOPT_RTSP_REQUEST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_RTSP_REQUEST, 11), VORNE_OK);
                EXPECT_EQ(h->set.rtspreq, 11);
                EXPECT_EQ(set_long(h, VORNOPT_RTSP_REQUEST, 12), VORNE_OK);
                EXPECT_EQ(h->set.rtspreq, 0);
              }),
      any(VORNOPT_RTSP_CLIENT_CSEQ, -3, 99, RD(rtsp_next_client_cseq)),
      any(VORNOPT_RTSP_SERVER_CSEQ, -3, 99, RD(rtsp_next_server_cseq)),
      flag(VORNOPT_WILDCARDMATCH, RD(wildcard_enabled)),
      flag(VORNOPT_TRENCODING, RD(http_transfer_encoding)),
      special(VORNOPT_DELEGATION,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_DELEGATION, 7), VORNE_OK);
                EXPECT_EQ(h->set.gssapi_delegation, 3);
              }),
      any(VORNOPT_FTP_ACCEPT_TIMEOUT, -1, 60000, RD(accepttimeout_ms)),
      flag(VORNOPT_KEEPALIVE, RD(tcp_keepalive)),
      limits(VORNOPT_KEEPALIVE_IDLE, 0, LONG_MAX, RD(tcp_keepidle)),
      limits(VORNOPT_KEEPALIVE_INTERVAL, 0, LONG_MAX, RD(tcp_keepintvl)),
      special(VORNOPT_SSL_OPTIONS,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_SSL_OPTIONS, 0x1ff), VORNE_OK);
                EXPECT_EQ(h->set.ssl.primary.ssl_options, 0xff);
                EXPECT_TRUE(h->set.ssl.enable_beast && h->set.ssl.auto_client_cert);
                EXPECT_EQ(h->set.proxy_ssl.primary.ssl_options, 0);
              }),
      flag(VORNOPT_SASLIR, RD(sasl_ir)),
      ignored(VORNOPT_IGNORED_225),
      flag(VORNOPT_ALPN, RD(ssl_enable_alpn)),
      limits(VORNOPT_EXPECT100TIMEOUT, 0, LONG_MAX, RD(expect_100_timeout_ms)),
      special(VORNOPT_PROXYHEADER_SEPARATE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PROXYHEADER_SEPARATE, 2), VORNE_OK);
                EXPECT_FALSE(h->set.sep_headers);  // only bit 0 counts
                EXPECT_EQ(set_long(h, VORNOPT_PROXYHEADER_SEPARATE, 3), VORNE_OK);
                EXPECT_TRUE(h->set.sep_headers);
              }),
      refused(VORNOPT_CERTSTATUS),
      refused(VORNOPT_FALSESTART),
      flag(VORNOPT_PATHASIS, RD(path_as_is)),
      flag(VORNOPT_PIPEWAIT, RD(pipewait)),
      refused(VORNOPT_NOT_AVAILABLE_239),
      flag(VORNOPT_TFTPNOOPTIONS, RD(tftp_no_options)),
      refused(VORNOPT_TCPFASTOPEN),
      flag(VORNOPT_KEEP_SENDING_ON_ERROR, RD(http_keep_sending_on_error)),
      flag(VORNOPT_PROXY_VERIFYPEER, RD(proxy_ssl.primary.verify_peer)),
      special(VORNOPT_PROXY_VERIFYHOST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PROXY_VERIFYHOST, 0), VORNE_OK);
                EXPECT_FALSE(h->set.proxy_ssl.primary.verify_host);
                EXPECT_TRUE(h->set.ssl.primary.verify_host);
              }),
      special(VORNOPT_PROXY_SSLVERSION,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PROXY_SSLVERSION, VORN_SSLVERSION_TLSV1_2), VORNE_OK);
                EXPECT_EQ(h->set.proxy_ssl.primary.version, VORN_SSLVERSION_TLSV1_2);
                EXPECT_EQ(h->set.ssl.primary.version, 0);
              }),
      special(VORNOPT_PROXY_SSL_OPTIONS,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_PROXY_SSL_OPTIONS, 2), VORNE_OK);
                EXPECT_TRUE(h->set.proxy_ssl.no_revoke);
                EXPECT_FALSE(h->set.ssl.no_revoke);
              }),
      flag(VORNOPT_SUPPRESSCONNECTHEADERS, RD(suppress_connect_headers)),
      special(VORNOPT_SOCKS5_AUTH,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_SOCKS5_AUTH, 1), VORNE_OK);
                EXPECT_EQ(set_long(h, VORNOPT_SOCKS5_AUTH, 2), VORNE_NOT_BUILT_IN);
                EXPECT_EQ(h->set.socks5auth, 2);  // stored all the same
              }),
      any(VORNOPT_HAPPYEYEBALLSTIMEOUTMS, -1, 5000, RD(happy_eyeballs_timeout_ms)),
      flag(VORNOPT_HAPROXYPROTOCOL, RD(haproxyprotocol)),
      flag(VORNOPT_DNS_SHUFFLE_ADDRESSES, RD(dns_shuffle_addresses)),
      flag(VORNOPT_DISALLOWUSERNAMEINURL, RD(disallow_username_in_url)),
      special(VORNOPT_UPLOAD_BUFFERSIZE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_UPLOAD_BUFFERSIZE, 1), VORNE_OK);
                EXPECT_EQ(h->set.upload_buffer_size, 16384);
                EXPECT_EQ(set_long(h, VORNOPT_UPLOAD_BUFFERSIZE, 1L << 30), VORNE_OK);
                EXPECT_EQ(h->set.upload_buffer_size, 2097152);
              }),
      limits(VORNOPT_UPKEEP_INTERVAL, 0, LONG_MAX, RD(upkeep_interval_ms)),
      special(VORNOPT_HTTP09,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_HTTP09, 1), VORNE_OK);
                EXPECT_TRUE(h->set.http09_allowed);
                EXPECT_EQ(set_long(h, VORNOPT_HTTP09, 2), VORNE_BAD_FUNCTION_ARGUMENT);
                EXPECT_TRUE(h->set.http09_allowed);
                EXPECT_EQ(set_long(h, VORNOPT_HTTP09, 0), VORNE_OK);
                EXPECT_FALSE(h->set.http09_allowed);
              }),
      special(VORNOPT_ALTSVC_CTRL,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_ALTSVC_CTRL, 0), VORNE_BAD_FUNCTION_ARGUMENT);
                EXPECT_NE(h->altsvc, nullptr);  // created before the bits were refused
                EXPECT_EQ(set_long(h, VORNOPT_ALTSVC_CTRL, 1), VORNE_OK);
              }),
      limits(VORNOPT_CONN_MAX_IDLE, 0, LONG_MAX, RD(maxage_conn)),
      flag(VORNOPT_MAILRCPTALLOWFAILS, RD(mail_rcpt_allowfails)),
      special(VORNOPT_HSTS_CTRL,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_HSTS_CTRL, 1), VORNE_OK);
                EXPECT_NE(h->hsts, nullptr);
                EXPECT_EQ(set_long(h, VORNOPT_HSTS_CTRL, 0), VORNE_OK);
                EXPECT_EQ(h->hsts, nullptr);
              }),
      flag(VORNOPT_DOH_VERIFYPEER, RD(doh_verifypeer)),
      special(VORNOPT_DOH_VERIFYHOST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_DOH_VERIFYHOST, 4), VORNE_OK);
                EXPECT_FALSE(h->set.doh_verifyhost);
                EXPECT_EQ(set_long(h, VORNOPT_DOH_VERIFYHOST, 1), VORNE_OK);
                EXPECT_TRUE(h->set.doh_verifyhost);
              }),
      refused(VORNOPT_DOH_CERTSTATUS),
      limits(VORNOPT_CONN_MAX_AGE, 0, LONG_MAX, RD(maxlifetime_conn)),
      special(VORNOPT_FORMESCAPE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_long(h, VORNOPT_FORMESCAPE, 2), VORNE_OK);
                EXPECT_FALSE(h->set.mime_formescape);
                EXPECT_EQ(set_long(h, VORNOPT_FORMESCAPE, 1), VORNE_OK);
                EXPECT_TRUE(h->set.mime_formescape);
              }),
      limits(VORNOPT_LONG_321, -1, LONG_MAX, RD(long_321)),
      flag(VORNOPT_STORED_FLAG_322, RD(stored_flag_322)),

      ptr(VORNOPT_WRITEDATA, PTRRD(out)),
      special(VORNOPT_URL,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_URL, "http://a/"), VORNE_OK);
                ASSERT_NE(h->url, nullptr);
                EXPECT_STREQ(h->url, "http://a/");
                EXPECT_EQ(h->url, h->set.str[STRING_SET_URL]);
              }),
      str(VORNOPT_PROXY, STRING_PROXY),
      special(VORNOPT_USER,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_USER, "a:b"), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_USERNAME], "a");
                EXPECT_STREQ(h->set.str[STRING_PASSWORD], "b");
                EXPECT_EQ(set_ptr(h, VORNOPT_USER, nullptr), VORNE_OK);
                EXPECT_EQ(h->set.str[STRING_USERNAME], nullptr);
                EXPECT_EQ(h->set.str[STRING_PASSWORD], nullptr);
              }),
      special(VORNOPT_PROXYUSER,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_PROXYUSER, "p:q"), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_PROXYUSERNAME], "p");
                EXPECT_STREQ(h->set.str[STRING_PROXYPASSWORD], "q");
                EXPECT_EQ(h->set.str[STRING_USERNAME], nullptr);
              }),
      str(VORNOPT_RANGE, STRING_SET_RANGE),
      ptr(VORNOPT_READDATA, PTRRD(in_set)),
      ptr(VORNOPT_ERRORBUFFER, PTRRD(errorbuffer)),
      special(VORNOPT_POSTFIELDS,
              [](TransferHandle *h) {
                static const char body[] = "x=1";
                EXPECT_EQ(set_ptr(h, VORNOPT_POSTFIELDS, body), VORNE_OK);
                EXPECT_EQ(h->set.postfields, body);  // not copied
                EXPECT_EQ(h->set.method, REQUEST_POST);
              }),
      special(VORNOPT_REFERER,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_REFERER, "http://r/"), VORNE_OK);
                EXPECT_STREQ(h->referer, "http://r/");
              }),
      special(VORNOPT_FTPPORT,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_FTPPORT, "-"), VORNE_OK);
                EXPECT_TRUE(h->set.ftp_use_port);
                EXPECT_EQ(set_ptr(h, VORNOPT_FTPPORT, nullptr), VORNE_OK);
                EXPECT_FALSE(h->set.ftp_use_port);
              }),
      str(VORNOPT_USERAGENT, STRING_USERAGENT),
      str(VORNOPT_COOKIE, STRING_COOKIE),
      ptr(VORNOPT_HEADER, PTRRD(headers)),
      special(VORNOPT_FORMPOST_LIST,
              [](TransferHandle *h) {
                set_long(h, VORNOPT_HEAD, 1);
                EXPECT_EQ(set_ptr(h, VORNOPT_FORMPOST_LIST, &g_marker), VORNE_OK);
                EXPECT_EQ(static_cast<void *>(h->set.httppost), &g_marker);
                EXPECT_EQ(h->set.method, REQUEST_POST_FORM);
                EXPECT_FALSE(h->set.opt_no_body);
              }),
      str(VORNOPT_CERT, STRING_CERT),
      str(VORNOPT_PASS, STRING_KEY_PASSWD),
      ptr(VORNOPT_QUOTE, PTRRD(quote)),
      ptr(VORNOPT_HEADERDATA, PTRRD(writeheader)),
      special(VORNOPT_COOKIEFILE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIEFILE, "a.txt"), VORNE_OK);
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIEFILE, ""), VORNE_OK);
                ASSERT_NE(h->cookie_files, nullptr);
                EXPECT_STREQ(h->cookie_files->data, "a.txt");
                ASSERT_NE(h->cookie_files->next, nullptr);
                EXPECT_STREQ(h->cookie_files->next->data, "");
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIEFILE, nullptr), VORNE_OK);
                EXPECT_EQ(h->cookie_files, nullptr);
                EXPECT_EQ(h->cookies, nullptr);
              }),
      str(VORNOPT_REQUEST, STRING_CUSTOMREQUEST),
      special(VORNOPT_STDERR,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_STDERR, stdout), VORNE_OK);
                EXPECT_EQ(h->set.err, stdout);
                EXPECT_EQ(set_ptr(h, VORNOPT_STDERR, nullptr), VORNE_OK);
                EXPECT_EQ(h->set.err, stderr);
              }),
      ptr(VORNOPT_POSTQUOTE, PTRRD(postquote)),
      ptr(VORNOPT_PROGRESSDATA, PTRRD(progress_client)),
      str(VORNOPT_INTERFACE, STRING_DEVICE),
      special(VORNOPT_KRB,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_KRB, "private"), VORNE_OK);
                EXPECT_TRUE(h->set.krb);
                EXPECT_STREQ(h->set.str[STRING_KRB_LEVEL], "private");
              }),
      str(VORNOPT_CACERT, STRING_SSL_CAFILE),
      ptr(VORNOPT_TELNETOPTION, PTRRD(telnet_options)),
      ignored(VORNOPT_IGNORED_10076),
      ignored(VORNOPT_IGNORED_10077),
      special(VORNOPT_COOKIEJAR,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIEJAR, "jar.txt"), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_COOKIEJAR], "jar.txt");
                EXPECT_NE(h->cookies, nullptr);
                // No file at clean-up: the jar stays, its name goes.
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIEJAR, nullptr), VORNE_OK);
                EXPECT_NE(h->cookies, nullptr);
              }),
      str(VORNOPT_CIPHERS, STRING_SSL_CIPHER_LIST),
      str(VORNOPT_CERTTYPE, STRING_CERT_TYPE),
      str(VORNOPT_KEY, STRING_KEY),
      str(VORNOPT_KEYTYPE, STRING_KEY_TYPE),
      special(VORNOPT_ENGINE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_ENGINE, ""), VORNE_OK);
                EXPECT_EQ(set_ptr(h, VORNOPT_ENGINE, "pkcs11"), VORNE_NOT_BUILT_IN);
                EXPECT_STREQ(h->set.str[STRING_SSL_ENGINE], "pkcs11");
              }),
      ptr(VORNOPT_PREQUOTE, PTRRD(prequote)),
      ptr(VORNOPT_DEBUGDATA, PTRRD(debugdata)),
      str(VORNOPT_CAPATH, STRING_SSL_CAPATH),
      special(VORNOPT_SHARE,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_SHARE, &g_marker), VORNE_OK);  // not a share
                EXPECT_EQ(h->share, nullptr);
                ShareHandle *s = vorn_share_init();
                EXPECT_EQ(set_ptr(h, VORNOPT_SHARE, s), VORNE_OK);
                EXPECT_EQ(h->share, s);
                EXPECT_EQ(s->dirty, 1u);
                EXPECT_EQ(set_ptr(h, VORNOPT_SHARE, nullptr), VORNE_OK);
                EXPECT_EQ(s->dirty, 0u);
                EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
              }),
      special(VORNOPT_COMPRESSED,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_COMPRESSED, ""), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_ENCODING], "deflate, gzip");
                EXPECT_EQ(set_ptr(h, VORNOPT_COMPRESSED, "gzip"), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_ENCODING], "gzip");
              }),
      ptr(VORNOPT_PRIVATE, PTRRD(private_data)),
      ptr(VORNOPT_HTTP200ALIASES, PTRRD(http200aliases)),
      ptr(VORNOPT_SSL_CTX_DATA, PTRRD(ssl.ctx_data)),
      str(VORNOPT_NETRCFILE, STRING_NETRC_FILE),
      ptr(VORNOPT_IOCTLDATA, PTRRD(ioctl_client)),
      str(VORNOPT_FTPACCOUNT, STRING_FTP_ACCOUNT),
      special(VORNOPT_COOKIELIST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIELIST, nullptr), VORNE_OK);
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIELIST, "all"), VORNE_OK);
                EXPECT_EQ(h->cookies, nullptr);  // commands make no jar
                EXPECT_EQ(set_ptr(h, VORNOPT_COOKIELIST, "Set-Cookie: a=b"), VORNE_OK);
                EXPECT_NE(h->cookies, nullptr);
              }),
      str(VORNOPT_FTPALTERNATIVETOUSER, STRING_FTP_ALTERNATIVE_TO_USER),
      ptr(VORNOPT_SOCKOPTDATA, PTRRD(sockopt_client)),
      ptr(VORNOPT_OPENSOCKETDATA, PTRRD(opensocket_client)),
      special(VORNOPT_COPYPOSTFIELDS,
              [](TransferHandle *h) {
                char body[] = "abc";
                EXPECT_EQ(set_ptr(h, VORNOPT_COPYPOSTFIELDS, body), VORNE_OK);
                body[0] = 'X';
                EXPECT_STREQ(static_cast<const char *>(h->set.postfields), "abc");
                EXPECT_EQ(h->set.method, REQUEST_POST);
              }),
      ptr(VORNOPT_SEEKDATA, PTRRD(seek_client)),
      str(VORNOPT_CRLFILE, STRING_SSL_CRLFILE),
      str(VORNOPT_ISSUERCERT, STRING_SSL_ISSUERCERT),
      str(VORNOPT_USERNAME, STRING_USERNAME),
      str(VORNOPT_PASSWORD, STRING_PASSWORD),
      str(VORNOPT_PROXYUSERNAME, STRING_PROXYUSERNAME),
      str(VORNOPT_PROXYPASSWORD, STRING_PROXYPASSWORD),
      str(VORNOPT_NOPROXY, STRING_NOPROXY),
      str(VORNOPT_SOCKS5GSSAPISERVICE, STRING_PROXY_SERVICE_NAME),
      str(VORNOPT_MAILFROM, STRING_MAIL_FROM),
      ptr(VORNOPT_MAILRCPT, PTRRD(mail_rcpt)),
      str(VORNOPT_RTSP_SESSION_ID, STRING_RTSP_SESSION_ID),
      str(VORNOPT_RTSP_STREAM_URI, STRING_RTSP_STREAM_URI),
      str(VORNOPT_RTSP_TRANSPORT, STRING_RTSP_TRANSPORT),
      ptr(VORNOPT_INTERLEAVEDATA, PTRRD(rtp_out)),
      ptr(VORNOPT_CHUNK_DATA, PTRRD(wildcard_data)),
      ptr(VORNOPT_FNMATCH_DATA, PTRRD(fnmatch_data)),
      special(VORNOPT_RESOLVE,
              [](TransferHandle *h) {
                StringList node{const_cast<char *>("a:80:127.0.0.1"), nullptr};
                EXPECT_EQ(set_ptr(h, VORNOPT_RESOLVE, &node), VORNE_OK);
                EXPECT_EQ(h->set.resolve, &node);
                EXPECT_EQ(h->resolve, &node);
                set_ptr(h, VORNOPT_RESOLVE, nullptr);  // the node dies here
              }),
      ptr(VORNOPT_CLOSESOCKETDATA, PTRRD(closesocket_client)),
      str(VORNOPT_MAILAUTH, STRING_MAIL_AUTH),
      str(VORNOPT_OAUTH2BEARER, STRING_BEARER),
      str(VORNOPT_LOGINOPTIONS, STRING_OPTIONS),
      ptr(VORNOPT_PROXYHEADER, PTRRD(proxyheaders)),
      str(VORNOPT_PINNEDPUBKEY, STRING_SSL_PINNEDPUBKEY),
      str(VORNOPT_PROXYSERVICENAME, STRING_PROXY_SERVICE_NAME),
      str(VORNOPT_SERVICENAME, STRING_SERVICE_NAME),
      str(VORNOPT_PROTODEFAULT, STRING_DEFAULT_PROTOCOL),
      special(VORNOPT_STREAM_PARENT,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_STREAM_PARENT, nullptr), VORNE_NOT_BUILT_IN);
                EXPECT_EQ(set_ptr(h, VORNOPT_STREAM_PARENT, h), VORNE_NOT_BUILT_IN);
                uint32_t other = 7;
                EXPECT_EQ(set_ptr(h, VORNOPT_STREAM_PARENT, &other), VORNE_OK);
              }),
      special(VORNOPT_STREAM_PARENT_EXCL,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_STREAM_PARENT_EXCL, h), VORNE_NOT_BUILT_IN);
              }),
      ptr(VORNOPT_CONNECT_TO, PTRRD(connect_to)),
      str(VORNOPT_PROXYCACERT, STRING_SSL_CAFILE_PROXY),
      str(VORNOPT_PROXYCAPATH, STRING_SSL_CAPATH_PROXY),
      str(VORNOPT_PROXYCERT, STRING_PROXY_CERT),
      str(VORNOPT_PROXYCERTTYPE, STRING_PROXY_CERT_TYPE),
      str(VORNOPT_PROXYKEY, STRING_PROXY_KEY),
      str(VORNOPT_PROXYKEYTYPE, STRING_PROXY_KEY_TYPE),
      str(VORNOPT_PROXYPASS, STRING_PROXY_KEY_PASSWD),
      str(VORNOPT_PROXYCIPHERS, STRING_SSL_CIPHER_LIST_PROXY),
      str(VORNOPT_PROXYCRLFILE, STRING_SSL_CRLFILE_PROXY),
      str(VORNOPT_PREPROXY, STRING_PRE_PROXY),
      str(VORNOPT_PROXYPINNEDPUBKEY, STRING_SSL_PINNEDPUBKEY_PROXY),
      str(VORNOPT_REQUESTTARGET, STRING_TARGET),
      special(VORNOPT_MIMEPOST,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_MIMEPOST, nullptr), VORNE_OK);
                EXPECT_EQ(h->set.method, REQUEST_POST_MIME);
              }),
      ptr(VORNOPT_RESOLVER_START_DATA, PTRRD(resolver_start_client)),
      refused(VORNOPT_TLS13CIPHERS, STRING_SSL_CIPHER13_LIST),
      refused(VORNOPT_PROXYTLS13CIPHERS, STRING_SSL_CIPHER13_LIST_PROXY),
      special(VORNOPT_DOHURL,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_DOHURL, "https://d/q"), VORNE_OK);
                EXPECT_TRUE(h->set.doh);
                EXPECT_EQ(set_ptr(h, VORNOPT_DOHURL, nullptr), VORNE_OK);
                EXPECT_FALSE(h->set.doh);
              }),
      ptr(VORNOPT_URL_HANDLE, PTRRD(uh)),
      ptr(VORNOPT_TRAILERDATA, PTRRD(trailer_data)),
      special(VORNOPT_ALTSVC,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_ALTSVC, "/nonexistent/alt-svc.txt"), VORNE_OK);
                EXPECT_NE(h->altsvc, nullptr);
                EXPECT_STREQ(h->set.str[STRING_ALTSVC], "/nonexistent/alt-svc.txt");
              }),
      str(VORNOPT_SASLAUTHZID, STRING_SASL_AUTHZID),
      str(VORNOPT_PROXY_ISSUERCERT, STRING_SSL_ISSUERCERT_PROXY),
      str(VORNOPT_CURVES, STRING_SSL_EC_CURVES),
      special(VORNOPT_HSTS,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_HSTS, "a"), VORNE_OK);
                EXPECT_EQ(set_ptr(h, VORNOPT_HSTS, "b"), VORNE_OK);
                EXPECT_NE(h->hsts, nullptr);
                EXPECT_STREQ(h->set.str[STRING_HSTS], "b");
                ASSERT_NE(h->hsts_files, nullptr);
                ASSERT_NE(h->hsts_files->next, nullptr);
                EXPECT_STREQ(h->hsts_files->next->data, "b");
                EXPECT_EQ(set_ptr(h, VORNOPT_HSTS, nullptr), VORNE_OK);
                EXPECT_EQ(h->hsts_files, nullptr);
                EXPECT_EQ(h->hsts, nullptr);
              }),
      ptr(VORNOPT_HSTSREADDATA, PTRRD(hsts_read_userp)),
      ptr(VORNOPT_HSTSWRITEDATA, PTRRD(hsts_write_userp)),
      special(VORNOPT_AWSSIGV4,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_AWSSIGV4, "aws:amz"), VORNE_OK);
                EXPECT_EQ(h->set.httpauth, VORNAUTH_AWS_SIGV4);
              }),
      ptr(VORNOPT_PREREQDATA, PTRRD(prereq_userp)),
      special(VORNOPT_PROTO,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_PROTO, "http,FTP"), VORNE_OK);
                EXPECT_EQ(h->set.allowed_protocols, uint32_t{VORNPROTO_HTTP | VORNPROTO_FTP});
              }),
      special(VORNOPT_PROTOREDIR,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_PROTOREDIR, "https"), VORNE_OK);
                EXPECT_EQ(h->set.redir_protocols, uint32_t{VORNPROTO_HTTPS});
              }),
      special(VORNOPT_HAPROXYCLIENTIP,
              [](TransferHandle *h) {
                EXPECT_EQ(set_ptr(h, VORNOPT_HAPROXYCLIENTIP, nullptr), VORNE_OK);
                EXPECT_TRUE(h->set.haproxyprotocol);
                EXPECT_EQ(set_ptr(h, VORNOPT_HAPROXYCLIENTIP, "10.0.0.1"), VORNE_OK);
                EXPECT_STREQ(h->set.str[STRING_HAPROXY_CLIENT_IP], "10.0.0.1");
              }),

      special(VORNOPT_WRITEFUNCTION,
              [](TransferHandle *h) {
                auto before = h->set.fwrite_func;
                EXPECT_NE(before, nullptr);
                set_fn(h, VORNOPT_WRITEFUNCTION, marker_fn);
                EXPECT_EQ(reinterpret_cast<void (*)()>(h->set.fwrite_func), marker_fn);
                EXPECT_EQ(set_fn(h, VORNOPT_WRITEFUNCTION, nullptr), VORNE_OK);
                EXPECT_EQ(h->set.fwrite_func, before);  // NULL restores the default
              }),
      special(VORNOPT_READFUNCTION,
              [](TransferHandle *h) {
                EXPECT_FALSE(h->set.is_fread_set);
                set_fn(h, VORNOPT_READFUNCTION, marker_fn);
                EXPECT_TRUE(h->set.is_fread_set);
                EXPECT_EQ(set_fn(h, VORNOPT_READFUNCTION, nullptr), VORNE_OK);
                EXPECT_FALSE(h->set.is_fread_set);
                EXPECT_NE(h->set.fread_func_set, nullptr);
              }),
      fn(VORNOPT_PROGRESSFUNCTION_OLD, PTRRD(fprogress)),
      fn(VORNOPT_HEADERFUNCTION, PTRRD(fwrite_header)),
      fn(VORNOPT_DEBUGFUNCTION, PTRRD(fdebug)),
      fn(VORNOPT_SSL_CTX_FUNCTION, PTRRD(ssl.ctx_callback)),
      fn(VORNOPT_IOCTLFUNCTION, PTRRD(ioctl_func)),
      fn(VORNOPT_SOCKOPTFUNCTION, PTRRD(fsockopt)),
      fn(VORNOPT_OPENSOCKETFUNCTION, PTRRD(fopensocket)),
      fn(VORNOPT_SEEKFUNCTION, PTRRD(seek_func)),
      fn(VORNOPT_INTERLEAVEFUNCTION, PTRRD(fwrite_rtp)),
      fn(VORNOPT_CHUNK_BGN_FUNCTION, PTRRD(chunk_bgn)),
      fn(VORNOPT_CHUNK_END_FUNCTION, PTRRD(chunk_end)),
      fn(VORNOPT_FNMATCH_FUNCTION, PTRRD(fnmatch)),
      fn(VORNOPT_CLOSESOCKETFUNCTION, PTRRD(fclosesocket)),
      fn(VORNOPT_PROGRESSFUNCTION, PTRRD(fxferinfo)),
      fn(VORNOPT_RESOLVER_START_FUNCTION, PTRRD(resolver_start)),
      fn(VORNOPT_TRAILERFUNCTION, PTRRD(trailer_callback)),
      fn(VORNOPT_HSTSREADFUNCTION, PTRRD(hsts_read)),
      fn(VORNOPT_HSTSWRITEFUNCTION, PTRRD(hsts_write)),
      fn(VORNOPT_PREREQFUNCTION, PTRRD(fprereq)),

      off(VORNOPT_INFILESIZE, -1, RD(filesize)),
      off(VORNOPT_RESUME_FROM, -1, RD(set_resume_from)),
      off(VORNOPT_MAXFILESIZE, 0, RD(max_filesize)),
      off(VORNOPT_POSTFIELDSIZE, -1, RD(postfieldsize)),
      off(VORNOPT_MAX_SEND_SPEED, 0, RD(max_send_speed)),
      off(VORNOPT_MAX_RECV_SPEED, 0, RD(max_recv_speed)),
      special(VORNOPT_TIMECOND_VALUE,
              [](TransferHandle *h) {
                // Times are 32-bit seconds: the high word is dropped.
                EXPECT_EQ(set_off(h, VORNOPT_TIMECOND_VALUE, (vorn_off_t{1} << 32) + 5), VORNE_OK);
                EXPECT_EQ(h->set.timevalue, 5);
              }),

      blob(VORNOPT_CERT_BLOB, BLOB_SLOT_CERT),
      blob(VORNOPT_KEY_BLOB, BLOB_SLOT_KEY),
      blob(VORNOPT_PROXYCERT_BLOB, BLOB_SLOT_CERT_PROXY),
      blob(VORNOPT_PROXYKEY_BLOB, BLOB_SLOT_KEY_PROXY),
      blob(VORNOPT_ISSUERCERT_BLOB, BLOB_SLOT_ISSUERCERT),
      blob(VORNOPT_PROXY_ISSUERCERT_BLOB, BLOB_SLOT_ISSUERCERT_PROXY),
      blob(VORNOPT_CACERT_BLOB, BLOB_SLOT_CAINFO),
      blob(VORNOPT_PROXYCACERT_BLOB, BLOB_SLOT_CAINFO_PROXY),

      unknown(VORNOPT_SOCKS5GSSAPINEC),
      unknown(VORNOPT_COMPRESSEDSSH),
      unknown(VORNOPT_PUBKEY),
      unknown(VORNOPT_SSH_KEY),
      unknown(VORNOPT_HOSTPUBMD5),
      unknown(VORNOPT_KNOWNHOSTS),
      unknown(VORNOPT_TLSUSER),
      unknown(VORNOPT_TLSPASSWORD),
      unknown(VORNOPT_TLSAUTHTYPE),
      unknown(VORNOPT_DNSSERVERS),
      unknown(VORNOPT_DNSINTERFACE),
      unknown(VORNOPT_DNSIPV4ADDR),
      unknown(VORNOPT_DNSIPV6ADDR),
      unknown(VORNOPT_UNIXSOCKET),
      unknown(VORNOPT_PROXYTLSUSER),
      unknown(VORNOPT_PROXYTLSPASSWORD),
      unknown(VORNOPT_PROXYTLSAUTHTYPE),
      unknown(VORNOPT_ABSTRACTUNIXSOCKET),
      unknown(VORNOPT_HOSTPUBSHA256),
  };
  return kRows;
}

void run_row(const Row &r) {
  Handle h;
  ASSERT_NE(h.h, nullptr);
  switch (r.kind) {
    case Kind::Flag:
      EXPECT_EQ(set_long(h.h, r.id, 1), VORNE_OK);
      EXPECT_EQ(r.read(h.h), 1);
      EXPECT_EQ(set_long(h.h, r.id, 0), VORNE_OK);
      EXPECT_EQ(r.read(h.h), 0);
      EXPECT_EQ(set_long(h.h, r.id, 0x100), VORNE_OK);  // any non-zero value
      EXPECT_EQ(r.read(h.h), 1);
      break;
    case Kind::Limits:
    case Kind::Any:
      EXPECT_EQ(set_long(h.h, r.id, static_cast<long>(r.lo)), VORNE_OK);
      EXPECT_EQ(r.read(h.h), r.lo);
      EXPECT_EQ(set_long(h.h, r.id, static_cast<long>(r.hi)), VORNE_OK);
      EXPECT_EQ(r.read(h.h), r.hi);
      if (r.kind == Kind::Limits) {
        if (r.lo > LONG_MIN) {
          EXPECT_EQ(set_long(h.h, r.id, static_cast<long>(r.lo - 1)), VORNE_BAD_FUNCTION_ARGUMENT);
          EXPECT_EQ(r.read(h.h), r.hi);
        }
        if (r.hi < LONG_MAX) {
          EXPECT_EQ(set_long(h.h, r.id, static_cast<long>(r.hi + 1)), VORNE_BAD_FUNCTION_ARGUMENT);
          EXPECT_EQ(r.read(h.h), r.hi);
        }
      }
      break;
    case Kind::Seconds:
      EXPECT_EQ(set_long(h.h, r.id, 2147483), VORNE_OK);
      EXPECT_EQ(r.read(h.h), 2147483000LL);
      EXPECT_EQ(set_long(h.h, r.id, 2147484), VORNE_BAD_FUNCTION_ARGUMENT);
      EXPECT_EQ(set_long(h.h, r.id, -1), VORNE_BAD_FUNCTION_ARGUMENT);
      EXPECT_EQ(r.read(h.h), 2147483000LL);
      break;
    case Kind::String: {
      char text[] = "value";
      EXPECT_EQ(set_ptr(h.h, r.id, text), VORNE_OK);
      text[0] = 'X';  // the handle holds its own copy
      ASSERT_NE(h->set.str[r.slot], nullptr);
      EXPECT_STREQ(h->set.str[r.slot], "value");
      EXPECT_EQ(set_ptr(h.h, r.id, nullptr), VORNE_OK);
      EXPECT_EQ(h->set.str[r.slot], nullptr);
      break;
    }
    case Kind::Pointer:
      EXPECT_EQ(set_ptr(h.h, r.id, &g_marker), VORNE_OK);
      EXPECT_EQ(r.read(h.h), reinterpret_cast<intptr_t>(&g_marker));
      break;
    case Kind::Function:
      EXPECT_EQ(set_fn(h.h, r.id, marker_fn), VORNE_OK);
      EXPECT_EQ(r.read(h.h), reinterpret_cast<intptr_t>(marker_fn));
      EXPECT_EQ(set_fn(h.h, r.id, nullptr), VORNE_OK);
      EXPECT_EQ(r.read(h.h), 0);
      break;
    case Kind::Offset:
      EXPECT_EQ(set_off(h.h, r.id, r.lo), VORNE_OK);
      EXPECT_EQ(r.read(h.h), r.lo);
      EXPECT_EQ(set_off(h.h, r.id, vorn_off_t{1} << 40), VORNE_OK);
      EXPECT_EQ(r.read(h.h), vorn_off_t{1} << 40);
      EXPECT_EQ(set_off(h.h, r.id, r.lo - 1), VORNE_BAD_FUNCTION_ARGUMENT);
      EXPECT_EQ(r.read(h.h), vorn_off_t{1} << 40);
      break;
    case Kind::Blob: {
      char bytes[] = "\x30\x82\x00";
      OptionBlob copy{bytes, 3, BLOB_COPY};
      EXPECT_EQ(set_blob(h.h, r.id, &copy), VORNE_OK);
      const OptionBlob *b = h->set.blobs[r.slot];
      ASSERT_NE(b, nullptr);
      EXPECT_NE(b->data, bytes);
      EXPECT_EQ(b->length, 3u);
      EXPECT_EQ(std::memcmp(b->data, bytes, 3), 0);
      OptionBlob ref{bytes, 3, BLOB_NOCOPY};
      EXPECT_EQ(set_blob(h.h, r.id, &ref), VORNE_OK);
      EXPECT_EQ(h->set.blobs[r.slot]->data, bytes);  // refers to the caller's bytes
      EXPECT_EQ(set_blob(h.h, r.id, nullptr), VORNE_OK);
      EXPECT_EQ(h->set.blobs[r.slot], nullptr);
      break;
    }
    case Kind::Ignored:
      EXPECT_EQ(set_zero(h.h, r.id), VORNE_OK);
      break;
    case Kind::NotBuiltIn:
      if (r.id >= VORNOPTTYPE_OBJECTPOINT && r.id < VORNOPTTYPE_FUNCTIONPOINT) {
        EXPECT_EQ(set_ptr(h.h, r.id, "x"), VORNE_NOT_BUILT_IN);
        if (r.slot >= 0) {
          EXPECT_EQ(h->set.str[r.slot], nullptr);  // nothing stored
        }
      } else {
        EXPECT_EQ(set_long(h.h, r.id, 1), VORNE_NOT_BUILT_IN);
      }
      break;
    case Kind::Unknown:
      EXPECT_EQ(set_zero(h.h, r.id), VORNE_UNKNOWN_OPTION);
      break;
    case Kind::Special:
      r.check(h.h);
      break;
  }
}

TEST(Setopt, EveryIdAsItsTableRowSays) {
  for (const Row &r : rows()) {
    SCOPED_TRACE(testing::Message() << "option " << r.id);
    run_row(r);
  }
}

TEST(Setopt, TableCoversEveryIdAndNothingElseIsAccepted) {
  std::set<int> listed;
  for (const Row &r : rows()) {
    EXPECT_TRUE(listed.insert(r.id).second) << "row twice: " << r.id;
  }
  EXPECT_EQ(listed.size(), 292u);  // every id the public header names
  Handle h;
  for (int id = 0; id < 50001; ++id) {
    if (listed.count(id)) {
      continue;
    }
    ASSERT_EQ(set_zero(h.h, id), VORNE_UNKNOWN_OPTION) << id;
  }
}

// Ids no enumeration holds: under the sanitizers a lookup that turned them
// into an enumeration value first would abort the run.
TEST(Setopt, IdsOutsideTheEnumerationsAreUnknownEverywhere) {
  Handle h;
  MultiHandle *m = vorn_multi_init();
  ShareHandle *s = vorn_share_init();
  ASSERT_TRUE(m && s);
  for (int id : {99999, 70000, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vorn_easy_setopt(h.h, id, 1L), VORNE_UNKNOWN_OPTION);
    long out = 0;
    EXPECT_EQ(vorn_easy_getinfo(h.h, id, &out), VORNE_UNKNOWN_OPTION);
    EXPECT_EQ(vorn_multi_setopt(m, id, 1L), VORNM_UNKNOWN_OPTION);
    EXPECT_EQ(vorn_share_setopt(s, id, 1L), VORNSHE_BAD_OPTION);
  }
  vorn_share_cleanup(s);
  vorn_multi_cleanup(m);
}

TEST(Setopt, NullOrStaleHandleIsABadArgument) {
  EXPECT_EQ(vorn_easy_setopt(nullptr, VORNOPT_VERBOSE, 1L), VORNE_BAD_FUNCTION_ARGUMENT);
  alignas(TransferHandle) static unsigned char stale[sizeof(TransferHandle)];  // magic 0
  auto *h = reinterpret_cast<TransferHandle *>(stale);
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_USERAGENT, "x"), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.str[STRING_USERAGENT], nullptr);
}

// ---- Edge cases ----

TEST(Setopt, StringAboveCapClearsTheSlot) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, "old"), VORNE_OK);
  std::string big(8000001, 'a');
  EXPECT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, big.c_str()), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.str[STRING_USERAGENT], nullptr);  // the earlier value is gone too
  big.pop_back();
  EXPECT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, big.c_str()), VORNE_OK);  // exactly the cap
  EXPECT_EQ(std::strlen(h->set.str[STRING_USERAGENT]), 8000000u);
}

TEST(Setopt, BlobAboveCapClearsTheSlot) {
  Handle h;
  char b[] = "x";
  OptionBlob small{b, 1, BLOB_COPY};
  ASSERT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &small), VORNE_OK);
  OptionBlob big{b, 8000001, BLOB_NOCOPY};
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &big), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.blobs[BLOB_SLOT_CERT], nullptr);
  OptionBlob no_bytes{nullptr, 4, BLOB_COPY};  // would be copied from address zero
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &no_bytes), VORNE_BAD_FUNCTION_ARGUMENT);
  OptionBlob empty{nullptr, 0, BLOB_COPY};
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &empty), VORNE_OK);
}

struct UserCase {
  const char *text;
  const char *user;
  const char *password;
};

TEST(Setopt, UserSplitsIntoUserAndPassword) {
  const UserCase cases[] = {
      {":x", "", "x"},        // no user before the colon: an empty one
      {"u", "u", nullptr},    // no colon: the password is cleared
      {"u:", "u", ""},        // an empty password is still a password
      {"a:b:c", "a", "b:c"},  // only the first colon splits
  };
  for (const UserCase &c : cases) {
    Handle h;
    set_ptr(h.h, VORNOPT_PASSWORD, "old");
    ASSERT_EQ(set_ptr(h.h, VORNOPT_USER, c.text), VORNE_OK) << c.text;
    ASSERT_NE(h->set.str[STRING_USERNAME], nullptr) << c.text;
    EXPECT_STREQ(h->set.str[STRING_USERNAME], c.user) << c.text;
    if (c.password) {
      ASSERT_NE(h->set.str[STRING_PASSWORD], nullptr) << c.text;
      EXPECT_STREQ(h->set.str[STRING_PASSWORD], c.password) << c.text;
    } else {
      EXPECT_EQ(h->set.str[STRING_PASSWORD], nullptr) << c.text;
    }
  }
}

TEST(Setopt, UserAboveCapChangesNothing) {
  Handle h;
  set_ptr(h.h, VORNOPT_USER, "a:b");
  std::string big(8000001, 'u');
  EXPECT_EQ(set_ptr(h.h, VORNOPT_USER, big.c_str()), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_STREQ(h->set.str[STRING_USERNAME], "a");
  EXPECT_STREQ(h->set.str[STRING_PASSWORD], "b");
}

struct ProtoCase {
  const char *text;
  VornCode want;
  uint32_t mask;  // stored mask afterwards (the old one on failure)
};

TEST(Setopt, ProtocolLists) {
  const uint32_t kOld = VORNPROTO_DICT;
  const ProtoCase cases[] = {
      {"http,,ftp", VORNE_OK, VORNPROTO_HTTP | VORNPROTO_FTP},  // empty names skipped
      {"HTTPS", VORNE_OK, VORNPROTO_HTTPS},                     // case ignored
      {"ALL", VORNE_OK, 0xffffffffu},
      {"http,gopherx", VORNE_UNSUPPORTED_PROTOCOL, kOld},  // one unknown name spoils all
      {"htt", VORNE_UNSUPPORTED_PROTOCOL, kOld},           // names match by exact length
      {"", VORNE_BAD_FUNCTION_ARGUMENT, kOld},
      {",", VORNE_BAD_FUNCTION_ARGUMENT, kOld},
      {nullptr, VORNE_BAD_FUNCTION_ARGUMENT, kOld},
  };
  for (const ProtoCase &c : cases) {
    Handle h;
    ASSERT_EQ(set_long(h.h, VORNOPT_PROTO_MASK, kOld), VORNE_OK);
    EXPECT_EQ(set_ptr(h.h, VORNOPT_PROTO, c.text), c.want) << (c.text ? c.text : "NULL");
    EXPECT_EQ(h->set.allowed_protocols, c.mask) << (c.text ? c.text : "NULL");
  }
}

TEST(Setopt, AuthMasks) {
  Handle h;
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_NEGOTIATE), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(h->set.httpauth, VORNAUTH_BASIC);  // unchanged
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_NTLM_WB), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_DIGEST_IE), VORNE_OK);
  EXPECT_EQ(h->set.httpauth, VORNAUTH_DIGEST);
  EXPECT_TRUE(h->auth_host.iestyle);
  // "Any" from the tool: every bit but the IE one.
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, 0xffffffefL), VORNE_OK);
  EXPECT_EQ(h->set.httpauth, 0xffffffefu & ~uint32_t{VORNAUTH_NEGOTIATE | VORNAUTH_NTLM_WB});
  EXPECT_FALSE(h->auth_host.iestyle);
}

// ---- Texts that become request or header lines ----

// A CR or LF anywhere would let the text add lines of its own to a request:
// refused, and the text set before stays.
struct LineTextCase {
  const char *name;
  const char *text;
};
const LineTextCase kLineTexts[] = {
    {"crlf", "a\r\nX-Injected: 1"},
    {"lf_only", "a\nX-Injected: 1"},
    {"cr_only", "a\rb"},
    {"trailing_lf", "a\n"},
    {"leading_cr", "\ra"},
};

class LineTextTest : public testing::TestWithParam<LineTextCase> {};
INSTANTIATE_TEST_SUITE_P(Table, LineTextTest, testing::ValuesIn(kLineTexts),
                         [](const testing::TestParamInfo<LineTextCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(LineTextTest, TextOptionsRefuseItAndKeepTheirText) {
  const struct {
    VornOption id;
    int slot;
  } options[] = {
      {VORNOPT_USERAGENT, STRING_USERAGENT},   {VORNOPT_REFERER, STRING_SET_REFERER},
      {VORNOPT_COOKIE, STRING_COOKIE},         {VORNOPT_REQUEST, STRING_CUSTOMREQUEST},
      {VORNOPT_REQUESTTARGET, STRING_TARGET},  {VORNOPT_RANGE, STRING_SET_RANGE},
  };
  for (const auto &o : options) {
    SCOPED_TRACE(testing::Message() << "option " << o.id);
    Handle h;
    ASSERT_EQ(set_ptr(h.h, o.id, "kept"), VORNE_OK);
    EXPECT_EQ(set_ptr(h.h, o.id, GetParam().text), VORNE_BAD_FUNCTION_ARGUMENT);
    ASSERT_NE(h->set.str[o.slot], nullptr);
    EXPECT_STREQ(h->set.str[o.slot], "kept");
  }
}

TEST_P(LineTextTest, HeaderListsRefuseAnyEntryWithIt) {
  std::string bad = std::string("X-B: ") + GetParam().text;
  StringList third{const_cast<char *>("X-C: 3"), nullptr};
  StringList second{bad.data(), &third};
  StringList first{const_cast<char *>("X-A: 1"), &second};
  StringList good{const_cast<char *>("X-Good: 1"), nullptr};
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_HEADER, &good), VORNE_OK);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_PROXYHEADER, &good), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_HEADER, &first), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROXYHEADER, &first), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.headers, &good);
  EXPECT_EQ(h->set.proxyheaders, &good);
}

TEST(Setopt, BufferSizeClampsAndIsFixedOnceTheBufferExists) {
  const struct {
    long in, stored;
  } cases[] = {{0, 16384}, {-5, 16384}, {1, 1024}, {100, 1024}, {1024, 1024},
               {20000000, 10485760}};
  for (const auto &c : cases) {
    Handle h;
    EXPECT_EQ(set_long(h.h, VORNOPT_BUFFERSIZE, c.in), VORNE_OK);
    EXPECT_EQ(h->set.buffer_size, c.stored) << c.in;
  }
  Handle h;
  char buffer[8];
  h->recv_buffer = buffer;  // as after the first transfer
  EXPECT_EQ(set_long(h.h, VORNOPT_BUFFERSIZE, 4096), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.buffer_size, 16384);
  h->recv_buffer = nullptr;
}

TEST(Setopt, CopyPostFieldsTakesExactlyTheSize) {
  Handle h;
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, 3), VORNE_OK);
  long before = alloc_test::live_blocks();
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "abcdef"), VORNE_OK);
  EXPECT_EQ(alloc_test::live_blocks(), before + 1);
  EXPECT_EQ(std::memcmp(h->set.postfields, "abc", 3), 0);
  EXPECT_EQ(h->set.postfields, h->set.str[STRING_COPYPOSTFIELDS]);
  // Raising the size must not let a reader run past the 3-byte copy.
  ASSERT_EQ(set_long(h.h, VORNOPT_POSTFIELDSIZE_LONG, 10), VORNE_OK);
  EXPECT_EQ(h->set.postfields, nullptr);
  EXPECT_EQ(h->set.str[STRING_COPYPOSTFIELDS], nullptr);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(Setopt, PostFieldSizeLeavesTheCallersBodyAlone) {
  Handle h;
  static const char body[] = "caller";
  set_ptr(h.h, VORNOPT_POSTFIELDS, body);
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, 100), VORNE_OK);
  EXPECT_EQ(h->set.postfields, body);
  EXPECT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, -2), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.postfieldsize, 100);
}

TEST(Setopt, CopyPostFieldsOfSizeZeroAndWithoutSize) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "text"), VORNE_OK);  // size unknown: a string
  EXPECT_STREQ(static_cast<const char *>(h->set.postfields), "text");
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, 0), VORNE_OK);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "ignored"), VORNE_OK);
  EXPECT_NE(h->set.postfields, nullptr);
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, vorn_off_t{1} << 32), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "x"), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(h->set.postfields, nullptr);
}

TEST(Setopt, HstsCtrlOffLeavesTheSharedStoreAlone) {
  ShareHandle *s = vorn_share_init();
  ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_HSTS), VORNSHE_OK);
  {
    Handle h;
    ASSERT_EQ(set_ptr(h.h, VORNOPT_SHARE, s), VORNE_OK);
    ASSERT_EQ(h->hsts, s->hsts);
    EXPECT_EQ(set_long(h.h, VORNOPT_HSTS_CTRL, 0), VORNE_OK);
    EXPECT_EQ(h->hsts, nullptr);
    EXPECT_NE(s->hsts, nullptr);  // still the share's, not freed
    EXPECT_EQ(set_ptr(h.h, VORNOPT_HSTS, nullptr), VORNE_OK);
    EXPECT_NE(s->hsts, nullptr);
  }
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Setopt, DefaultsOfANewHandle) {
  Handle h;
  const OptionBlock &s = h->set;
  EXPECT_EQ(s.maxredirs, 30);
  EXPECT_EQ(s.buffer_size, 16384);
  EXPECT_EQ(s.upload_buffer_size, 65536);
  EXPECT_EQ(s.httpauth, VORNAUTH_BASIC);
  EXPECT_EQ(s.proxyauth, VORNAUTH_BASIC);
  EXPECT_TRUE(s.hide_progress);
  EXPECT_EQ(s.filesize, -1);
  EXPECT_EQ(s.postfieldsize, -1);
  EXPECT_EQ(s.method, REQUEST_GET);
  EXPECT_EQ(s.rtspreq, 1);
  EXPECT_EQ(s.ftp_filemethod, 1);
  EXPECT_EQ(s.dns_cache_timeout, 60);
  EXPECT_EQ(s.tls_session_cache_size, 5);
  EXPECT_EQ(s.long_321, 86400);
  EXPECT_EQ(s.socks5auth, 5);
  EXPECT_EQ(s.new_file_perms, 0644);
  EXPECT_EQ(s.allowed_protocols, 0xffffffffu);
  EXPECT_EQ(s.redir_protocols, 15u);
  EXPECT_EQ(s.tcp_keepidle, 60);
  EXPECT_EQ(s.tcp_keepintvl, 60);
  EXPECT_EQ(s.expect_100_timeout_ms, 1000);
  EXPECT_EQ(s.happy_eyeballs_timeout_ms, 200);
  EXPECT_EQ(s.upkeep_interval_ms, 60000);
  EXPECT_EQ(s.maxconnects, 5);
  EXPECT_EQ(s.maxage_conn, 118);
  EXPECT_TRUE(s.sep_headers && s.ftp_use_epsv && s.ftp_use_eprt && s.ftp_skip_ip);
  EXPECT_TRUE(s.tcp_nodelay && s.ssl_enable_alpn && s.doh_verifypeer && s.doh_verifyhost);
  EXPECT_FALSE(s.ftp_use_pret || s.wildcard_enabled || s.stored_flag_322 || s.tcp_keepalive ||
               s.http09_allowed);
  EXPECT_TRUE(s.ssl.primary.verify_peer && s.ssl.primary.verify_host && s.ssl.primary.session_id);
  EXPECT_TRUE(s.proxy_ssl.primary.verify_peer && s.proxy_ssl.primary.verify_host);
  EXPECT_EQ(s.err, stderr);
  EXPECT_EQ(s.out, stdout);
  EXPECT_EQ(s.in_set, stdin);
  EXPECT_FALSE(s.is_fread_set);
  EXPECT_STREQ(s.str[STRING_SSL_CAFILE], "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(s.str[STRING_SSL_CAFILE_PROXY], "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(s.str[STRING_SSL_CAPATH], "/etc/ssl/certs");
  EXPECT_STREQ(s.str[STRING_SSL_CAPATH_PROXY], "/etc/ssl/certs");
}

// ---- Allocation failures ----

TEST(Setopt, AllocationFailuresLeakNothing) {
  Handle h;
  ASSERT_NE(h.h, nullptr);
  char bytes[] = "blob-bytes";
  OptionBlob b{bytes, sizeof(bytes), BLOB_COPY};
  auto op = [&]() -> int {
    VornCode first = VORNE_OK;
    auto step = [&](VornCode r) {
      if (first == VORNE_OK) {
        first = r;
      }
    };
    step(set_ptr(h.h, VORNOPT_USERAGENT, "agent/1"));
    step(set_ptr(h.h, VORNOPT_USER, "name:secret"));
    step(set_blob(h.h, VORNOPT_CERT_BLOB, &b));
    step(set_ptr(h.h, VORNOPT_PROXYUSER, "proxy:secret"));
    step(set_ptr(h.h, VORNOPT_URL, "http://h/"));
    step(set_ptr(h.h, VORNOPT_COOKIEFILE, "cookies.txt"));
    step(set_ptr(h.h, VORNOPT_HSTS, "hsts.txt"));
    step(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "a=b"));
    step(set_ptr(h.h, VORNOPT_COOKIEJAR, "jar.txt"));
    step(set_ptr(h.h, VORNOPT_COMPRESSED, ""));
    // Undo, so that every run ends where it began.
    set_ptr(h.h, VORNOPT_USERAGENT, nullptr);
    set_ptr(h.h, VORNOPT_USER, nullptr);
    set_blob(h.h, VORNOPT_CERT_BLOB, nullptr);
    set_ptr(h.h, VORNOPT_PROXYUSER, nullptr);
    set_ptr(h.h, VORNOPT_URL, nullptr);
    set_ptr(h.h, VORNOPT_COOKIEJAR, nullptr);  // keeps the jar
    set_ptr(h.h, VORNOPT_COOKIEFILE, nullptr);  // drops it
    set_ptr(h.h, VORNOPT_HSTS, nullptr);
    setopt_copy_string(&h->set.str[STRING_HSTS], nullptr);  // turning HSTS off keeps the name
    set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, nullptr);
    set_ptr(h.h, VORNOPT_COMPRESSED, nullptr);
    return first;
  };
  EXPECT_GT(alloc_test::sweep(op), 6);
}

}  // namespace
