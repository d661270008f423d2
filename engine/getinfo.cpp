// getinfo.cpp: vorn_easy_getinfo and the received-header store.
#include "engine/getinfo.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>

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

// ---- Header store ----

namespace {

void stored_header_free(void *, void *payload) { mem_free(payload); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One allocation holding the record, the name and the value.
StoredHeader *stored_header_new(const char *name, size_t name_len, const char *value,
                                size_t value_len, const char *more, size_t more_len) {
  size_t total_value = value_len + (more ? 1 + more_len : 0);
  auto *hs = static_cast<StoredHeader *>(
      mem_malloc(sizeof(StoredHeader) + name_len + 1 + total_value + 1));
  if (!hs) {
    return nullptr;
  }
  *hs = StoredHeader{};
  hs->name = reinterpret_cast<char *>(hs + 1);
  std::memcpy(hs->name, name, name_len);
  hs->name[name_len] = '\0';
  hs->value = hs->name + name_len + 1;
  std::memcpy(hs->value, value, value_len);
  if (more) {
    hs->value[value_len] = ' ';
    std::memcpy(hs->value + value_len + 1, more, more_len);
  }
  hs->value[total_value] = '\0';
  return hs;
}

// A continuation line: the previous header's value grows by one blank and
// the line without its surrounding white space.
VornCode header_store_unfold(HeaderStore *store, const char *text, size_t len) {
  ListElement *last = store->list.tail;
  if (!last) {
    return VORNE_OK;
  }
  while (len && is_blank(text[len - 1])) {
    --len;
  }
  while (len && is_blank(*text)) {
    ++text;
    --len;
  }
  auto *old = static_cast<StoredHeader *>(last->payload);
  size_t old_len = std::strlen(old->value);
  if (!len) {
    return VORNE_OK;  // a blank continuation adds nothing
  }
  // The joining blank only goes between two non-empty parts.
  StoredHeader *hs = old_len ? stored_header_new(old->name, std::strlen(old->name), old->value,
                                                 old_len, text, len)
                             : stored_header_new(old->name, std::strlen(old->name), text, len,
                                                 nullptr, 0);
  if (!hs) {
    return VORNE_OUT_OF_MEMORY;
  }
  hs->request = old->request;
  hs->origin = old->origin;
  list_remove(&store->list, last, nullptr);  // frees old
  list_insert_after(&store->list, store->list.tail, hs, &hs->node);
  return VORNE_OK;
}

bool header_matches(const StoredHeader *hs, unsigned mask, int request) {
  return (hs->origin & mask) && hs->request == request;
}

// Fills *out for hs and counts its name's headers of that mask and request.
void header_fill(const LinkedList *list, const StoredHeader *hs, unsigned mask, int request,
                 VornHeader *out) {
  size_t amount = 0;
  size_t index = 0;
  for (const ListElement *e = list->head; e; e = e->next) {
    auto *other = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(other, mask, request) && vorn_strcase_equal(other->name, hs->name)) {
      if (other == hs) {
        index = amount;
      }
      amount++;
    }
  }
  out->name = hs->name;
  out->value = hs->value;
  out->amount = amount;
  out->index = index;
  out->origin = hs->origin | kHeaderOriginMark;
  out->anchor = const_cast<ListElement *>(&hs->node);
}

}  // namespace

void header_store_init(HeaderStore *store) {
  *store = HeaderStore{};
  list_init(&store->list, stored_header_free);
}

VornCode header_store_push(HeaderStore *store, const char *line, size_t len, unsigned origin,
                           int request) {
  if (!line) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (len && (line[0] == '\r' || line[0] == '\n')) {
    return VORNE_OK;  // the empty line that ends the block
  }
  size_t end = 0;
  while (end < len && line[end] != '\r' && line[end] != '\n') {
    ++end;
  }
  if (end == len) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // no line end
  }
  if (std::memchr(line, '\0', end)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // a stored text would end early
  }
  if (is_blank(line[0])) {
    return header_store_unfold(store, line, end);
  }
  // A pseudo header keeps its leading colon in the name.
  size_t name_start_skip = line[0] == ':' ? 1 : 0;
  const char *colon = static_cast<const char *>(
      std::memchr(line + name_start_skip, ':', end - name_start_skip));
  if (!colon) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (name_start_skip) {
    origin = VORNH_PSEUDO;
  }
  size_t name_len = static_cast<size_t>(colon - line);
  const char *value = colon + 1;
  size_t value_len = static_cast<size_t>(line + end - value);
  while (value_len && is_blank(*value)) {
    ++value;
    --value_len;
  }
  while (value_len && is_blank(value[value_len - 1])) {
    --value_len;
  }
  StoredHeader *hs = stored_header_new(line, name_len, value, value_len, nullptr, 0);
  if (!hs) {
    return VORNE_OUT_OF_MEMORY;
  }
  hs->request = request;
  hs->origin = origin;
  list_insert_after(&store->list, store->list.tail, hs, &hs->node);
  return VORNE_OK;
}

VornCode transfer_header_push(TransferHandle *xfer, const char *line, size_t len,
                              unsigned origin) {
  return header_store_push(&xfer->header_store, line, len, origin,
                           static_cast<int>(xfer->req.requests));
}

void header_store_clear(HeaderStore *store) {
  list_destroy(&store->list, nullptr);
  store->lookup = VornHeader{};
  store->iter = VornHeader{};
}

VornHcode header_store_get(HeaderStore *store, const char *name, size_t index, unsigned origin,
                           int request, int current_request, VornHeader **out) {
  if (!name || !out || origin == 0 || origin >= 32 || request < -1) {
    return VORNHE_BAD_ARGUMENT;
  }
  if (!store->list.head) {
    return VORNHE_NO_HEADERS;
  }
  if (request > current_request) {
    return VORNHE_NO_REQUEST;
  }
  if (request == -1) {
    request = current_request;
  }
  size_t amount = 0;
  const StoredHeader *pick = nullptr;
  for (const ListElement *e = store->list.head; e; e = e->next) {
    auto *hs = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(hs, origin, request) && vorn_strcase_equal(hs->name, name)) {
      if (amount == index) {
        pick = hs;
      }
      amount++;
    }
  }
  if (!amount) {
    return VORNHE_MISSING;
  }
  if (!pick) {
    return VORNHE_BAD_INDEX;
  }
  header_fill(&store->list, pick, origin, request, &store->lookup);
  *out = &store->lookup;
  return VORNHE_OK;
}

VornHeader *header_store_next(HeaderStore *store, unsigned origin, int request,
                              int current_request, VornHeader *previous) {
  if (request > current_request || request < -1) {
    return nullptr;
  }
  if (request == -1) {
    request = current_request;
  }
  const ListElement *start = store->list.head;
  if (previous) {
    // Only an anchor that is still stored is followed; a stale record from
    // an earlier transfer ends the walk instead of reading freed memory.
    const ListElement *e = store->list.head;
    while (e && e != previous->anchor) {
      e = e->next;
    }
    if (!e) {
      return nullptr;
    }
    start = e->next;
  }
  for (const ListElement *e = start; e; e = e->next) {
    auto *hs = static_cast<const StoredHeader *>(e->payload);
    if (header_matches(hs, origin, request)) {
      header_fill(&store->list, hs, origin, request, &store->iter);
      return &store->iter;
    }
  }
  return nullptr;
}

extern "C" VornHcode vorn_easy_header(TransferHandle *handle, const char *name, size_t index,
                                      unsigned int origin, int request,
                                      VornHeader **out) noexcept {
  if (!transfer_is_good(handle)) {
    return VORNHE_BAD_ARGUMENT;
  }
  return header_store_get(&handle->header_store, name, index, origin, request,
                          static_cast<int>(handle->req.requests), out);
}

extern "C" VornHeader *vorn_easy_nextheader(TransferHandle *handle, unsigned int origin,
                                            int request, VornHeader *previous) noexcept {
  if (!transfer_is_good(handle)) {
    return nullptr;
  }
  return header_store_next(&handle->header_store, origin, request,
                           static_cast<int>(handle->req.requests), previous);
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

VornCode info_text(TransferHandle *xfer, VornInfo id, const char **out) {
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

VornCode info_long(TransferHandle *xfer, VornInfo id, long *out) {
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

VornCode info_double(TransferHandle *xfer, VornInfo id, double *out) {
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

VornCode info_list(TransferHandle *xfer, VornInfo id, void *out) {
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

VornCode info_offset(TransferHandle *xfer, VornInfo id, vorn_off_t *out) {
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

VornCode getinfo_dispatch(TransferHandle *xfer, VornInfo id, void *out) {
  if (!xfer || !out) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  switch (static_cast<int>(id) & VORNINFO_TYPEMASK) {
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
  return getinfo_dispatch(handle, static_cast<VornInfo>(info), out);
}
