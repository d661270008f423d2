// getinfo.cpp: vorn_easy_getinfo over the information block, the progress
// state and the options.
#include "engine/getinfo.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "util/text.h"
#include "engine/transfer.h"
#include "tls/tls.h"
#include "web/webstate.h"

// ---- Information block ----

void info_reset(InfoBlock *info) {
  mem_free(info->contenttype);
  mem_free(info->wouldredirect);
  mem_free(info->ftp_entry_path);
  for (int i = 0; info->certs.certinfo && i < info->certs.num_of_certs; ++i) {
    vorn_strlist_free_all(info->certs.certinfo[i]);
  }
  mem_free(info->certs.certinfo);
  *info = InfoBlock{};
  info->filetime = -1;  // unknown
  info->lastsocket = -1;
}

// ---- Information queries ----

namespace {

const char *info_method(const TransferHandle *xfer) {
  const OptionBlock &s = xfer->set;
  if (s.str[STRING_CUSTOMREQUEST]) {
    return s.str[STRING_CUSTOMREQUEST];
  }
  if (s.opt_no_body) {
    return "HEAD";
  }
  switch (s.method) {
    case REQUEST_PUT:
      return "PUT";
    case REQUEST_HEAD:
      return "HEAD";
    case REQUEST_POST:
    case REQUEST_POST_FORM:
    case REQUEST_POST_MIME:
      return "POST";
    default:
      return "GET";
  }
}

VornCode info_text(TransferHandle *xfer, int id, const char **out) {
  const InfoBlock &i = xfer->info;
  switch (id) {
    case VORNINFO_URL_EFFECTIVE:
      *out = xfer->url ? xfer->url : "";
      return VORNE_OK;
    case VORNINFO_CONTENT_TYPE:
      *out = i.contenttype;
      return VORNE_OK;
    case VORNINFO_PRIVATE:
      *out = static_cast<const char *>(xfer->set.private_data);
      return VORNE_OK;
    case VORNINFO_FTP_ENTRY_PATH:
      *out = i.ftp_entry_path;
      return VORNE_OK;
    case VORNINFO_REDIRECT_URL:
      *out = i.wouldredirect;
      return VORNE_OK;
    case VORNINFO_REMOTE_IP:
      *out = i.conn_primary_ip;
      return VORNE_OK;
    case VORNINFO_RTSP_SESSION_ID:
      *out = xfer->set.str[STRING_RTSP_SESSION_ID];
      return VORNE_OK;
    case VORNINFO_LOCAL_IP:
      *out = i.conn_local_ip;
      return VORNE_OK;
    case VORNINFO_SCHEME:
      *out = i.conn_scheme;
      return VORNE_OK;
    case VORNINFO_METHOD:
      *out = info_method(xfer);
      return VORNE_OK;
    case VORNINFO_REFERER:
      *out = xfer->referer;
      return VORNE_OK;
    case VORNINFO_CAINFO_DEFAULT:
      *out = kDefaultCaFile;
      return VORNE_OK;
    case VORNINFO_CAPATH_DEFAULT:
      *out = kDefaultCaPath;
      return VORNE_OK;
    default:
      return VORNE_UNKNOWN_OPTION;
  }
}

long http_version_code(int stored) {
  switch (stored) {
    case 10:
      return 1;
    case 11:
      return 2;
    case 20:
      return 3;
    case 30:
      return 30;
    default:
      return 0;
  }
}

VornCode info_long(TransferHandle *xfer, int id, long *out) {
  const InfoBlock &i = xfer->info;
  switch (id) {
    case VORNINFO_RESPONSE_CODE:
      *out = i.httpcode;
      break;
    case VORNINFO_SIZE_HEADER:
      *out = i.header_size;
      break;
    case VORNINFO_SIZE_REQUEST:
      *out = i.request_size;
      break;
    case VORNINFO_SSL_VERIFY_RESULT:
      *out = xfer->set.ssl.verify_result;
      break;
    case VORNINFO_FILETIME_LONG:
      *out = static_cast<long>(std::clamp<int64_t>(i.filetime, LONG_MIN, LONG_MAX));
      break;
    case VORNINFO_NUM_REDIRECTS:
      *out = xfer->req.follows;
      break;
    case VORNINFO_HTTP_CONNECT:
      *out = i.httpproxycode;
      break;
    case VORNINFO_HTTPAUTH_AVAIL:
      *out = static_cast<long>(i.httpauthavail);
      break;
    case VORNINFO_PROXYAUTH_AVAIL:
      *out = static_cast<long>(i.proxyauthavail);
      break;
    case VORNINFO_OS_ERRNO:
      *out = i.os_errno;
      break;
    case VORNINFO_NUM_CONNECTS:
      *out = i.numconnects;
      break;
    case VORNINFO_LASTSOCKET:
      *out = transfer_last_socket(xfer, nullptr);
      break;
    case VORNINFO_CONDITION_UNMET:
      *out = i.timecond ? 1 : 0;
      break;
    case VORNINFO_RTSP_CLIENT_CSEQ:
      *out = xfer->set.rtsp_next_client_cseq;
      break;
    case VORNINFO_RTSP_SERVER_CSEQ:
      *out = xfer->set.rtsp_next_server_cseq;
      break;
    case VORNINFO_RTSP_CSEQ_RECV:
      *out = i.rtsp_cseq_recv;
      break;
    case VORNINFO_REMOTE_PORT:
      *out = i.conn_primary_port;
      break;
    case VORNINFO_LOCAL_PORT:
      *out = i.conn_local_port;
      break;
    case VORNINFO_HTTP_VERSION:
      *out = http_version_code(i.httpversion);
      break;
    case VORNINFO_PROXY_SSL_VERIFY_RESULT:
      *out = xfer->set.proxy_ssl.verify_result;
      break;
    case VORNINFO_PROTOCOL:
      *out = static_cast<long>(i.conn_protocol & 0x3ffffffu);
      break;
    case VORNINFO_PROXY_ERROR:
      *out = i.proxy_error;
      break;
    default:
      return VORNE_UNKNOWN_OPTION;
  }
  return VORNE_OK;
}

int64_t expected_size(const ProgressState &p, bool download) {
  unsigned known = download ? PROGRESS_FLAG_DL_SIZE_KNOWN : PROGRESS_FLAG_UL_SIZE_KNOWN;
  if (!(p.flags & known)) {
    return -1;
  }
  return download ? p.size_download : p.size_upload;
}

VornCode info_double(TransferHandle *xfer, int id, double *out) {
  const ProgressState &p = xfer->progress;
  constexpr double kUs = 1000000.0;
  switch (id) {
    case VORNINFO_TIME_TOTAL_SECS:
      *out = static_cast<double>(p.time_spent_us) / kUs;
      break;
    case VORNINFO_TIME_NAMELOOKUP_SECS:
      *out = static_cast<double>(p.t_name_lookup) / kUs;
      break;
    case VORNINFO_TIME_CONNECT_SECS:
      *out = static_cast<double>(p.t_connect) / kUs;
      break;
    case VORNINFO_TIME_PRETRANSFER_SECS:
      *out = static_cast<double>(p.t_pre_transfer) / kUs;
      break;
    case VORNINFO_TIME_STARTTRANSFER_SECS:
      *out = static_cast<double>(p.t_start_transfer) / kUs;
      break;
    case VORNINFO_TIME_REDIRECT_SECS:
      *out = static_cast<double>(p.t_redirect) / kUs;
      break;
    case VORNINFO_TIME_APPCONNECT_SECS:
      *out = static_cast<double>(p.t_app_connect) / kUs;
      break;
    case VORNINFO_SIZE_UPLOAD_DOUBLE:
      *out = static_cast<double>(p.uploaded);
      break;
    case VORNINFO_SIZE_DOWNLOAD_DOUBLE:
      *out = static_cast<double>(p.downloaded);
      break;
    case VORNINFO_SPEED_DOWNLOAD_DOUBLE:
      *out = static_cast<double>(p.speed_download);
      break;
    case VORNINFO_SPEED_UPLOAD_DOUBLE:
      *out = static_cast<double>(p.speed_upload);
      break;
    case VORNINFO_CONTENT_LENGTH_DOWNLOAD_DOUBLE:
      *out = static_cast<double>(expected_size(p, true));
      break;
    case VORNINFO_CONTENT_LENGTH_UPLOAD_DOUBLE:
      *out = static_cast<double>(expected_size(p, false));
      break;
    default:
      return VORNE_UNKNOWN_OPTION;
  }
  return VORNE_OK;
}

VornCode info_list(TransferHandle *xfer, int id, void *out) {
  switch (id) {
    case VORNINFO_SSL_ENGINES:
      *static_cast<StringList **>(out) = tls_engines_list(xfer);
      return VORNE_OK;
    case VORNINFO_COOKIELIST:
      *static_cast<StringList **>(out) = cookie_jar_export_lines(xfer);
      return VORNE_OK;
    case VORNINFO_CERTINFO:
      *static_cast<VornCertInfo **>(out) = &xfer->info.certs;
      return VORNE_OK;
    case VORNINFO_TLS_SESSION:
    case VORNINFO_TLS_SSL_PTR: {
      VornTlsSessionInfo &t = xfer->info.tls_info;
      t.backend = tls_backend_id();
      t.internals = tls_get_internals(xfer, 0, static_cast<int>(id));
      *static_cast<VornTlsSessionInfo **>(out) = &t;
      return VORNE_OK;
    }
    default:
      return VORNE_UNKNOWN_OPTION;
  }
}

VornCode info_offset(TransferHandle *xfer, int id, vorn_off_t *out) {
  const ProgressState &p = xfer->progress;
  switch (id) {
    case VORNINFO_SIZE_UPLOAD:
      *out = p.uploaded;
      break;
    case VORNINFO_SIZE_DOWNLOAD:
      *out = p.downloaded;
      break;
    case VORNINFO_SPEED_DOWNLOAD:
      *out = p.speed_download;
      break;
    case VORNINFO_SPEED_UPLOAD:
      *out = p.speed_upload;
      break;
    case VORNINFO_FILETIME:
      *out = xfer->info.filetime;
      break;
    case VORNINFO_CONTENT_LENGTH_DOWNLOAD:
      *out = expected_size(p, true);
      break;
    case VORNINFO_CONTENT_LENGTH_UPLOAD:
      *out = expected_size(p, false);
      break;
    case VORNINFO_TIME_TOTAL:
      *out = p.time_spent_us;
      break;
    case VORNINFO_TIME_NAMELOOKUP:
      *out = p.t_name_lookup;
      break;
    case VORNINFO_TIME_CONNECT:
      *out = p.t_connect;
      break;
    case VORNINFO_TIME_PRETRANSFER:
      *out = p.t_pre_transfer;
      break;
    case VORNINFO_TIME_STARTTRANSFER:
      *out = p.t_start_transfer;
      break;
    case VORNINFO_TIME_REDIRECT:
      *out = p.t_redirect;
      break;
    case VORNINFO_TIME_APPCONNECT:
      *out = p.t_app_connect;
      break;
    case VORNINFO_RETRY_AFTER:
      *out = xfer->info.retry_after;
      break;
    case VORNINFO_XFER_ID:
      *out = xfer->id;
      break;
    case VORNINFO_CONN_ID:
      *out = xfer->conn ? xfer->conn->id : xfer->last_conn_id;
      break;
    default:
      return VORNE_UNKNOWN_OPTION;
  }
  return VORNE_OK;
}

}  // namespace

VornCode getinfo_dispatch(TransferHandle *xfer, int id, void *out) {
  if (!xfer || !out) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  switch (id & VORNINFO_TYPEMASK) {
    case VORNINFO_STRING:
      return info_text(xfer, id, static_cast<const char **>(out));
    case VORNINFO_LONG:
      return info_long(xfer, id, static_cast<long *>(out));
    case VORNINFO_DOUBLE:
      return info_double(xfer, id, static_cast<double *>(out));
    case VORNINFO_SLIST:
      return info_list(xfer, id, out);
    case VORNINFO_SOCKET:
      if (id != VORNINFO_ACTIVESOCKET) {
        return VORNE_UNKNOWN_OPTION;
      }
      *static_cast<int *>(out) = transfer_last_socket(xfer, nullptr);
      return VORNE_OK;
    case VORNINFO_OFF_T:
      return info_offset(xfer, id, static_cast<vorn_off_t *>(out));
    default:
      return VORNE_UNKNOWN_OPTION;
  }
}

extern "C" VornCode vorn_easy_getinfo(TransferHandle *handle, int info, ...) noexcept {
  if (!transfer_is_good(handle)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  va_list args;
  va_start(args, info);
  void *out = va_arg(args, void *);
  va_end(args);
  return getinfo_dispatch(handle, info, out);
}
