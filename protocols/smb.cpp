// smb.cpp: the SMB and SMBS handlers (SMB1, dialect "NT LM 0.12"). A
// connection negotiates once and logs in with an NTLMv1 response; each
// transfer then connects to its share's tree, opens the file, reads or
// writes it in pieces, closes it and leaves the tree. Every exchange is one
// request and one reply.
#include "protocols/smb.h"

#include <unistd.h>

#include <cstring>
#include <iterator>

#include "auth/ntlm.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/syshelp.h"
#include "util/text.h"

#ifndef VORN_BUILD_HOST
#error "VORN_BUILD_HOST must name the build host"
#endif

namespace {

// The header's flags: canonical, case-less path names; long names known
// and used.
constexpr uint8_t kFlags = 0x18;
constexpr uint16_t kFlags2 = 0x0041;
constexpr uint32_t kStatusAccessDenied = 0x50001;  // DOS class 1, code 5
constexpr char kLanManager[] = "vorn";

void put_andx(unsigned char *block) {
  block[1] = 0xff;  // no follow-on command
  block[2] = 0;
  bytes_put_le16(block + 3, 0);
}

uint64_t get_le64(const unsigned char *p) {
  return bytes_get_le32(p) | static_cast<uint64_t>(bytes_get_le32(p + 4)) << 32;
}

// Appends text and its NUL.
unsigned char *put_text(unsigned char *p, const char *text) {
  size_t n = std::strlen(text) + 1;
  std::memcpy(p, text, n);
  return p + n;
}

}  // namespace

void smb_fill_header(unsigned char *out, uint8_t command, size_t block_len, const SmbIds &ids) {
  std::memset(out, 0, kSmbHeaderSize);
  bytes_put_be16(out + 2, static_cast<uint16_t>(32 + block_len));
  std::memcpy(out + 4, "\xffSMB", 4);
  out[8] = command;
  out[13] = kFlags;
  bytes_put_le16(out + 14, kFlags2);
  bytes_put_le16(out + 16, static_cast<uint16_t>(ids.pid >> 16));
  bytes_put_le16(out + 28, ids.tid);
  bytes_put_le16(out + 30, static_cast<uint16_t>(ids.pid));
  bytes_put_le16(out + 32, ids.uid);
}

size_t smb_block_negotiate(unsigned char *out) {
  out[0] = 0;  // word count
  bytes_put_le16(out + 1, 12);
  out[3] = 0x02;  // dialect buffer format
  std::memcpy(out + 4, "NT LM 0.12", 11);
  return 15;
}

size_t smb_block_session_setup(unsigned char *out, uint32_t session_key,
                               const unsigned char nt_response[24], const char *user,
                               const char *domain, const char *os_text) {
  const size_t bytes = 48 + std::strlen(user) + 1 + std::strlen(domain) + 1 +
                       std::strlen(os_text) + 1 + sizeof(kLanManager);
  if (bytes > kSmbMaxData) {
    return 0;
  }
  std::memset(out, 0, 29);
  out[0] = 13;
  put_andx(out);
  bytes_put_le16(out + 5, static_cast<uint16_t>(kSmbRecvSize));  // max buffer
  bytes_put_le16(out + 7, 1);                                     // max multiplex
  bytes_put_le16(out + 9, 1);                                     // virtual circuit
  bytes_put_le32(out + 11, session_key);
  bytes_put_le16(out + 15, 24);
  bytes_put_le16(out + 17, 24);
  bytes_put_le32(out + 23, 0x8);  // large files
  bytes_put_le16(out + 27, static_cast<uint16_t>(bytes));
  // The LM field carries a copy of the NT response: the LM hash is never
  // made.
  std::memcpy(out + 29, nt_response, 24);
  std::memcpy(out + 53, nt_response, 24);
  unsigned char *p = out + 77;
  p = put_text(p, user);
  p = put_text(p, domain);
  p = put_text(p, os_text);
  p = put_text(p, kLanManager);
  return static_cast<size_t>(p - out);
}

size_t smb_block_tree_connect(unsigned char *out, const char *host, const char *share) {
  const size_t hlen = std::strlen(host);
  const size_t slen = std::strlen(share);
  if (hlen + slen + 8 > kSmbMaxData) {
    return 0;
  }
  std::memset(out, 0, 11);
  out[0] = 4;
  put_andx(out);
  const size_t bytes = 2 + hlen + 1 + slen + 1 + 6;
  bytes_put_le16(out + 9, static_cast<uint16_t>(bytes));
  unsigned char *p = out + 11;
  *p++ = '\\';
  *p++ = '\\';
  std::memcpy(p, host, hlen);
  p += hlen;
  *p++ = '\\';
  p = put_text(p, share);
  p = put_text(p, "?????");  // any device type
  return static_cast<size_t>(p - out);
}

size_t smb_block_nt_create(unsigned char *out, const char *path, bool upload) {
  const size_t plen = std::strlen(path);
  if (plen + 1 > kSmbMaxData) {
    return 0;
  }
  std::memset(out, 0, 51);
  out[0] = 24;
  put_andx(out);
  bytes_put_le16(out + 6, static_cast<uint16_t>(plen));
  bytes_put_le32(out + 16, upload ? 0xc0000000u : 0x80000000u);  // generic (read and) write
  bytes_put_le32(out + 32, 7);                                    // share read, write, delete
  bytes_put_le32(out + 36, upload ? 5 : 1);  // overwrite or create; open existing
  bytes_put_le16(out + 49, static_cast<uint16_t>(plen + 1));
  std::memcpy(out + 51, path, plen + 1);
  return 51 + plen + 1;
}

size_t smb_block_read(unsigned char *out, uint16_t fid, uint64_t offset) {
  std::memset(out, 0, 27);
  out[0] = 12;
  put_andx(out);
  bytes_put_le16(out + 5, fid);
  bytes_put_le32(out + 7, static_cast<uint32_t>(offset));
  bytes_put_le16(out + 11, kSmbReadSize);
  bytes_put_le16(out + 13, kSmbReadSize);
  bytes_put_le32(out + 21, static_cast<uint32_t>(offset >> 32));
  return 27;
}

size_t smb_block_write(unsigned char *out, uint16_t fid, uint64_t offset, uint16_t n) {
  std::memset(out, 0, 32);
  out[0] = 14;
  put_andx(out);
  bytes_put_le16(out + 5, fid);
  bytes_put_le32(out + 7, static_cast<uint32_t>(offset));
  bytes_put_le16(out + 21, n);
  bytes_put_le16(out + 23, 64);  // data offset, from the protocol field
  bytes_put_le32(out + 25, static_cast<uint32_t>(offset >> 32));
  bytes_put_le16(out + 29, static_cast<uint16_t>(n + 1));
  return 32;
}

size_t smb_block_close(unsigned char *out, uint16_t fid) {
  std::memset(out, 0, 9);
  out[0] = 3;
  bytes_put_le16(out + 1, fid);
  return 9;
}

size_t smb_block_tree_disconnect(unsigned char *out) {
  std::memset(out, 0, 3);
  return 3;
}

SmbReplyState smb_check_reply(const unsigned char *buf, size_t got, size_t cap, size_t *len) {
  if (got < 4) {
    return SMB_REPLY_MORE;
  }
  const size_t nbt = bytes_get_be16(buf + 2);
  const size_t total = 4 + nbt;
  if (total > cap) {
    return SMB_REPLY_TOO_BIG;
  }
  if (got < total) {
    return SMB_REPLY_MORE;
  }
  if (nbt >= 33) {
    const size_t block_end = 39 + 2 * static_cast<size_t>(buf[36]);
    if (total >= block_end &&
        total < block_end + bytes_get_le16(buf + 37 + 2 * static_cast<size_t>(buf[36]))) {
      return SMB_REPLY_OVERRUN;
    }
  }
  *len = total;
  return SMB_REPLY_COMPLETE;
}

bool smb_read_data(const unsigned char *msg, size_t len, size_t *at, size_t *n) {
  if (len < kSmbReadMin) {
    return false;
  }
  *n = bytes_get_le16(msg + kSmbReadLengthAt);
  *at = 4 + static_cast<size_t>(bytes_get_le16(msg + kSmbReadOffsetAt));
  if (!*n) {
    *at = len;
  }
  return *at <= len && *n <= len - *at;
}

VornCode smb_split_path(const char *url_path, char **out_share, const char **out_path) {
  *out_share = nullptr;
  *out_path = nullptr;
  char *decoded = nullptr;
  VornCode rc = percent_decode(url_path ? url_path : "", 0, &decoded, nullptr,
                               UNESCAPE_REJECT_CONTROL);
  if (rc != VORNE_OK) {
    return rc;
  }
  char *share = decoded;
  if (*share == '/' || *share == '\\') {
    ++share;
  }
  char *sep = std::strchr(share, '/');
  if (!sep) {
    sep = std::strchr(share, '\\');
  }
  if (!sep) {
    mem_free(decoded);
    return VORNE_BAD_URL;
  }
  *sep = '\0';
  for (char *p = sep + 1; *p; ++p) {
    if (*p == '/') {
      *p = '\\';
    }
  }
  // The share name moves to the front, so that one block holds both.
  size_t share_len = static_cast<size_t>(sep - share);
  std::memmove(decoded, share, std::strlen(share) + 1 + std::strlen(sep + 1) + 1);
  *out_share = decoded;
  *out_path = decoded + share_len + 1;
  return VORNE_OK;
}

VornCode smb_split_user(const char *login, const char *host, const char **account,
                        char **domain) {
  const char *sep = std::strchr(login, '/');
  if (!sep) {
    sep = std::strchr(login, '\\');
  }
  if (sep) {
    *domain = str_duplicate_bounded(login, static_cast<size_t>(sep - login));
    *account = sep + 1;
  } else {
    *domain = mem_strdup(host ? host : "");
    *account = login;
  }
  return *domain ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

int64_t smb_filetime_to_unix(int64_t filetime) {
  int64_t seconds = (filetime - 116444736000000000LL) / 10000000;
  return seconds < 0 ? 0 : seconds > 4294967295LL ? 4294967295LL : seconds;
}

namespace {

// ---- The connection's and the request's records ----

// The log-in of a connection.
enum class SmbConnState : uint8_t {
  IDLE,           // never connected
  CONNECTING,     // the TLS layer may still be connecting
  NEGOTIATING,    // NEGOTIATE sent
  SESSION_SETUP,  // SESSION_SETUP_ANDX sent
  READY,          // logged in
};

// The requests of a transfer: each state names the request whose reply it
// awaits.
enum class SmbRequestState : uint8_t {
  START,
  TREE_CONNECT,
  OPEN,
  READ,
  WRITE,
  CLOSE,
  TREE_DISCONNECT,
  DONE,
};

const char *smb_conn_state_name(SmbConnState state) {
  static constexpr const char *kNames[] = {"IDLE", "CONNECTING", "NEGOTIATING", "SESSION_SETUP",
                                           "READY"};
  static_assert(std::size(kNames) == static_cast<size_t>(SmbConnState::READY) + 1);
  return trace_state_name(kNames, state);
}

const char *smb_request_state_name(SmbRequestState state) {
  static constexpr const char *kNames[] = {"START", "TREE_CONNECT",    "OPEN", "READ", "WRITE",
                                           "CLOSE", "TREE_DISCONNECT", "DONE"};
  static_assert(std::size(kNames) == static_cast<size_t>(SmbRequestState::DONE) + 1);
  return trace_state_name(kNames, state);
}

struct SmbConnection {
  SmbConnState state;
  unsigned char challenge[8];
  uint32_t session_key;
  uint16_t uid;
  unsigned char recv_buffer[kSmbRecvSize];
  size_t got;          // bytes in recv_buffer
  size_t reply_len;    // of the complete reply in it
  size_t upload_left;  // file bytes still to send behind the current write request
  size_t send_size;    // bytes of the upload buffer waiting to go (0: none)
  size_t sent;
};

// Per transfer. Share and path are the transfer's own: a reused connection
// serves other files of other shares.
struct SmbRequest {
  SmbRequestState state;
  char *share;       // the decoded path's block: share name, NUL, file path
  const char *path;  // inside it, with '\' separators
  uint16_t tid;
  uint16_t fid;
  uint64_t offset;
  uint16_t last_write;  // data bytes of the write request in flight
  VornCode result;
};

void smb_conn_free(void *proto) { mem_free(proto); }

SmbConnection *conn_of(TransferHandle *x) {
  Connection *conn = x->conn;
  return conn && conn->proto_free == smb_conn_free ? static_cast<SmbConnection *>(conn->proto)
                                                    : nullptr;
}

SmbRequest *request_of(TransferHandle *x) { return static_cast<SmbRequest *>(x->req.proto); }

void request_free(TransferHandle *x) {
  if (SmbRequest *r = request_of(x)) {
    mem_free(r->share);
    mem_free_clear(x->req.proto);
  }
}

void smb_set_conn_state(TransferHandle *x, SmbConnection *c, SmbConnState state) {
  debug_state_change(x, "SMB", smb_conn_state_name(c->state), smb_conn_state_name(state));
  c->state = state;
}

void smb_set_request_state(TransferHandle *x, SmbRequest *r, SmbRequestState state) {
  debug_state_change(x, "SMB request", smb_request_state_name(r->state),
                     smb_request_state_name(state));
  r->state = state;
}

SmbIds ids_of(TransferHandle *x, const SmbConnection *c) {
  const SmbRequest *r = request_of(x);
  return SmbIds{static_cast<uint32_t>(getpid()), r ? r->tid : uint16_t{0}, c->uid};
}

// Sends length bytes from the start of the upload buffer; what the socket
// does not take waits in send_size. Behind them, `upload` bytes of file
// data are still to go.
VornCode send_raw(TransferHandle *x, SmbConnection *c, size_t length, size_t upload) {
  ssize_t n = 0;
  VornCode rc = transfer_send_raw(x, 0, x->upload_buffer, length, &n);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (static_cast<size_t>(n) < length) {
    c->send_size = length;
    c->sent = static_cast<size_t>(n);
  }
  c->upload_left = upload;
  return VORNE_OK;
}

// Builds header and block in the upload buffer and sends them.
using BlockBuilder = size_t (*)(TransferHandle *x, SmbConnection *c, unsigned char *block);

VornCode send_request(TransferHandle *x, SmbConnection *c, uint8_t command, BlockBuilder build) {
  VornCode rc = transfer_alloc_upload_buffer(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  auto *buf = reinterpret_cast<unsigned char *>(x->upload_buffer);
  size_t len = build(x, c, buf + kSmbHeaderSize);
  if (!len) {
    return VORNE_FILESIZE_EXCEEDED;
  }
  smb_fill_header(buf, command, len, ids_of(x, c));
  return send_raw(x, c, kSmbHeaderSize + len, 0);
}

// The upload source ran dry before the size it announced.
VornCode short_source(TransferHandle *x) {
  error_report(x, "The upload source ended before the size announced");
  return VORNE_READ_ERROR;
}

// Moves pending bytes out, then takes one reply. VORNE_AGAIN while there
// is none yet.
VornCode pump(TransferHandle *x, SmbConnection *c) {
  if (!c->send_size && c->upload_left) {
    size_t room = x->upload_buffer_size < c->upload_left ? x->upload_buffer_size : c->upload_left;
    x->req.upload_fromhere = x->upload_buffer;
    size_t n = 0;
    VornCode rc = upload_fill_buffer(x, room, &n);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!n) {
      return (x->req.keepon & KEEP_SEND_PAUSE) ? VORNE_AGAIN : short_source(x);
    }
    // A stage may hand its own bytes; they go out from the upload buffer.
    if (x->req.upload_fromhere != x->upload_buffer) {
      std::memmove(x->upload_buffer, x->req.upload_fromhere, n);
    }
    c->upload_left -= n;
    c->send_size = n;
    c->sent = 0;
  }
  if (c->send_size) {
    ssize_t n = 0;
    VornCode rc = transfer_send_raw(x, 0, x->upload_buffer + c->sent, c->send_size - c->sent, &n);
    if (rc != VORNE_OK) {
      return rc;
    }
    c->sent += static_cast<size_t>(n);
    if (c->sent == c->send_size) {
      c->send_size = 0;
    }
  }
  if (c->send_size || c->upload_left) {
    return VORNE_AGAIN;
  }
  ssize_t n = 0;
  VornCode rc = transfer_recv_raw(x, conn_get_socket(x, 0),
                                  reinterpret_cast<char *>(c->recv_buffer) + c->got,
                                  kSmbRecvSize - c->got, &n);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (n == 0) {
    error_report(x, "The SMB server closed the connection");
    return VORNE_RECV_ERROR;
  }
  c->got += static_cast<size_t>(n);
  switch (smb_check_reply(c->recv_buffer, c->got, kSmbRecvSize, &c->reply_len)) {
    case SMB_REPLY_MORE:
      return VORNE_AGAIN;
    case SMB_REPLY_TOO_BIG:
      error_report(x, "SMB reply too large");
      return VORNE_RECV_ERROR;
    case SMB_REPLY_OVERRUN:
      return VORNE_READ_ERROR;
    case SMB_REPLY_COMPLETE:
      break;
  }
  return VORNE_OK;
}

uint32_t reply_status(const SmbConnection *c) {
  return bytes_get_le32(c->recv_buffer + kSmbStatusAt);
}

// ---- Blocks from the records ----

size_t build_negotiate(TransferHandle *, SmbConnection *, unsigned char *block) {
  return smb_block_negotiate(block);
}

size_t build_tree_connect(TransferHandle *x, SmbConnection *, unsigned char *block) {
  return smb_block_tree_connect(block, x->conn->host.name ? x->conn->host.name : "",
                                request_of(x)->share);
}

size_t build_open(TransferHandle *x, SmbConnection *, unsigned char *block) {
  return smb_block_nt_create(block, request_of(x)->path, x->req.upload);
}

size_t build_read(TransferHandle *x, SmbConnection *, unsigned char *block) {
  const SmbRequest *r = request_of(x);
  return smb_block_read(block, r->fid, r->offset);
}

size_t build_close(TransferHandle *x, SmbConnection *, unsigned char *block) {
  return smb_block_close(block, request_of(x)->fid);
}

size_t build_tree_disconnect(TransferHandle *, SmbConnection *, unsigned char *block) {
  return smb_block_tree_disconnect(block);
}

VornCode send_session_setup(TransferHandle *x, SmbConnection *c) {
  unsigned char hash[21];
  VornCode rc = ntlm_nt_hash_from_password(x->conn->passwd ? x->conn->passwd : "", hash);
  if (rc != VORNE_OK) {
    return rc;
  }
  unsigned char nt[24];
  ntlm_lm_response_from_hash(hash, c->challenge, nt);
  std::memset(hash, 0, sizeof(hash));
  const char *account = nullptr;
  char *domain = nullptr;
  rc = smb_split_user(x->conn->user, x->conn->host.name, &account, &domain);
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = transfer_alloc_upload_buffer(x);
  if (rc == VORNE_OK) {
    auto *buf = reinterpret_cast<unsigned char *>(x->upload_buffer);
    // The native OS text names the system the client runs on. The host the
    // library was built for (x86_64-linux-gnu here) is that system, and the
    // version record shows the same text, so it stands in.
    size_t len = smb_block_session_setup(buf + kSmbHeaderSize, c->session_key, nt, account, domain,
                                         VORN_BUILD_HOST);
    if (!len) {
      rc = VORNE_FILESIZE_EXCEEDED;
    } else {
      smb_fill_header(buf, SMB_COM_SESSION_SETUP_ANDX, len, ids_of(x, c));
      rc = send_raw(x, c, kSmbHeaderSize + len, 0);
    }
  }
  mem_free(domain);
  return rc;
}

VornCode send_write(TransferHandle *x, SmbConnection *c, SmbRequest *r) {
  VornCode rc = transfer_alloc_upload_buffer(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  const int64_t left = x->req.size - x->req.writebytecount;
  const size_t n = left < static_cast<int64_t>(kSmbWriteSize) ? static_cast<size_t>(left)
                                                              : kSmbWriteSize;
  r->last_write = static_cast<uint16_t>(n);
  auto *buf = reinterpret_cast<unsigned char *>(x->upload_buffer);
  size_t len = smb_block_write(buf + kSmbHeaderSize, r->fid, r->offset, r->last_write);
  // The length field counts the data bytes that follow the block.
  smb_fill_header(buf, SMB_COM_WRITE_ANDX, len + n, ids_of(x, c));
  return send_raw(x, c, kSmbHeaderSize + len, n);
}

// ---- Handler operations ----

// The split URL path in a new request record.
VornCode make_request(TransferHandle *x, SmbRequest **out) {
  *out = nullptr;
  auto *r = static_cast<SmbRequest *>(mem_calloc(1, sizeof(SmbRequest)));
  if (!r) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = smb_split_path(x->up.path, &r->share, &r->path);
  if (rc != VORNE_OK) {
    mem_free(r);
    if (rc == VORNE_BAD_URL) {
      error_report(x, "missing share in URL path for SMB");
    }
    return rc;
  }
  *out = r;
  return VORNE_OK;
}

// Refuses a URL without share and file path before anything connects. The
// record itself is made by the do operation, which the done operation
// always follows: a set-up that fails after this point frees nothing.
VornCode smb_setup_connection(TransferHandle *x, Connection *) {
  mem_free_clear(x->req.proto);
  SmbRequest *r = nullptr;
  VornCode rc = make_request(x, &r);
  if (r) {
    mem_free(r->share);
    mem_free(r);
  }
  return rc;
}

VornCode smb_connect(TransferHandle *x, bool *done) {
  *done = false;
  Connection *conn = x->conn;
  if (!conn->user || !conn->user[0]) {
    return VORNE_LOGIN_DENIED;  // no anonymous or guest log-in
  }
  auto *c = static_cast<SmbConnection *>(mem_calloc(1, sizeof(SmbConnection)));
  if (!c) {
    return VORNE_OUT_OF_MEMORY;
  }
  conn->proto = c;
  conn->proto_free = smb_conn_free;
  smb_set_conn_state(x, c, SmbConnState::CONNECTING);
  // Later transfers may use the logged-in connection.
  conn_mark_close(conn, CONN_KEEP);
  return VORNE_OK;
}

VornCode close_after(TransferHandle *x, VornCode rc) {
  if (rc != VORNE_OK) {
    conn_mark_close(x->conn, CONN_CLOSE);
  }
  return rc;
}

// One reply, when one came (*got). A failure closes the connection after use.
VornCode take_reply(TransferHandle *x, SmbConnection *c, bool *got) {
  *got = false;
  VornCode rc = pump(x, c);
  if (rc == VORNE_AGAIN) {
    return VORNE_OK;
  }
  if (rc != VORNE_OK) {
    return close_after(x, rc);
  }
  *got = true;
  return VORNE_OK;
}

// ---- The log-in: one function per state ----

// SMBS: the TLS layer may still be on its way; then NEGOTIATE goes.
VornCode smb_conn_connecting(TransferHandle *x, SmbConnection *c) {
  bool connected = false;
  VornCode rc = conn_connect(x, 0, false, &connected);
  if (rc != VORNE_OK && rc != VORNE_AGAIN) {
    return rc;
  }
  if (!connected) {
    return VORNE_OK;
  }
  rc = send_request(x, c, SMB_COM_NEGOTIATE, build_negotiate);
  if (rc != VORNE_OK) {
    return close_after(x, rc);
  }
  smb_set_conn_state(x, c, SmbConnState::NEGOTIATING);
  return VORNE_OK;
}

VornCode smb_conn_negotiating(TransferHandle *x, SmbConnection *c) {
  if (c->reply_len < kSmbNegotiateMin || reply_status(c)) {
    return close_after(x, VORNE_COULDNT_CONNECT);
  }
  std::memcpy(c->challenge, c->recv_buffer + kSmbChallengeAt, 8);
  c->session_key = bytes_get_le32(c->recv_buffer + kSmbSessionKeyAt);
  c->got = 0;
  VornCode rc = send_session_setup(x, c);
  if (rc != VORNE_OK) {
    return close_after(x, rc);
  }
  smb_set_conn_state(x, c, SmbConnState::SESSION_SETUP);
  return VORNE_OK;
}

VornCode smb_conn_session_setup(TransferHandle *x, SmbConnection *c) {
  if (c->reply_len < kSmbSetupMin || reply_status(c)) {
    return close_after(x, VORNE_LOGIN_DENIED);
  }
  c->uid = bytes_get_le16(c->recv_buffer + kSmbUidAt);
  smb_set_conn_state(x, c, SmbConnState::READY);
  return VORNE_OK;
}

// The connecting operation drives the log-in; *done once logged in.
VornCode smb_drive_connect(TransferHandle *x, bool *done) {
  *done = false;
  SmbConnection *c = conn_of(x);
  if (!c) {
    return VORNE_FAILED_INIT;
  }
  if (c->state == SmbConnState::CONNECTING) {
    VornCode rc = smb_conn_connecting(x, c);
    if (rc != VORNE_OK || c->state == SmbConnState::CONNECTING) {
      return rc;
    }
  }
  bool got = false;
  VornCode rc = take_reply(x, c, &got);
  if (rc != VORNE_OK || !got) {
    return rc;
  }
  switch (c->state) {
    case SmbConnState::NEGOTIATING:
      rc = smb_conn_negotiating(x, c);
      break;
    case SmbConnState::SESSION_SETUP:
      rc = smb_conn_session_setup(x, c);
      *done = rc == VORNE_OK;
      break;
    case SmbConnState::IDLE:
    case SmbConnState::CONNECTING:
    case SmbConnState::READY:
      break;  // a reply nothing waits for is dropped
  }
  if (rc == VORNE_OK) {
    c->got = 0;
  }
  return rc;
}

VornCode smb_do(TransferHandle *x, bool *done) {
  *done = false;
  request_free(x);
  SmbRequest *r = nullptr;
  VornCode rc = make_request(x, &r);
  x->req.proto = r;
  return rc;
}

// The result of a refused tree connect or open.
VornCode refused(uint32_t status) {
  return status == kStatusAccessDenied ? VORNE_REMOTE_ACCESS_DENIED : VORNE_REMOTE_FILE_NOT_FOUND;
}

// ---- The requests: one function per state ----

// Each takes the reply to the request its state names and answers the
// next state, whose request goes out then.

SmbRequestState smb_request_tree_connect(TransferHandle *, SmbConnection *c, SmbRequest *r) {
  const uint32_t status = reply_status(c);
  if (status || c->reply_len < kSmbSetupMin) {
    r->result = refused(status);
    return SmbRequestState::DONE;
  }
  r->tid = bytes_get_le16(c->recv_buffer + kSmbTidAt);
  return SmbRequestState::OPEN;
}

SmbRequestState smb_request_open(TransferHandle *x, SmbConnection *c, SmbRequest *r) {
  const uint32_t status = reply_status(c);
  const unsigned char *msg = c->recv_buffer;
  if (status || c->reply_len < kSmbCreateMin) {
    r->result = refused(status);
    return SmbRequestState::TREE_DISCONNECT;
  }
  r->fid = bytes_get_le16(msg + kSmbFidAt);
  r->offset = 0;
  if (x->req.upload) {
    x->req.size = x->req.infilesize;
    progress_set_upload_size(x, x->req.infilesize);
    return SmbRequestState::WRITE;
  }
  auto eof = static_cast<int64_t>(get_le64(msg + kSmbEndOfFileAt));
  if (eof < 0) {
    r->result = VORNE_BAD_SERVER_REPLY;
    return SmbRequestState::CLOSE;
  }
  x->req.size = eof;
  progress_set_download_size(x, eof);
  if (x->set.get_filetime) {
    x->info.filetime =
        smb_filetime_to_unix(static_cast<int64_t>(get_le64(msg + kSmbChangeTimeAt)));
  }
  return SmbRequestState::READ;
}

SmbRequestState smb_request_read(TransferHandle *x, SmbConnection *c, SmbRequest *r) {
  const unsigned char *msg = c->recv_buffer;
  if (reply_status(c) || c->reply_len < kSmbReadMin) {
    r->result = VORNE_RECV_ERROR;
    return SmbRequestState::CLOSE;
  }
  size_t at = 0;
  size_t n = 0;
  if (!smb_read_data(msg, c->reply_len, &at, &n)) {
    error_report(x, "Invalid input packet");
    r->result = VORNE_RECV_ERROR;
    return SmbRequestState::CLOSE;
  }
  if (n) {
    VornCode rc = writers_write(x, WRITE_KIND_BODY, reinterpret_cast<const char *>(msg + at), n);
    if (rc != VORNE_OK) {
      r->result = rc;
      return SmbRequestState::CLOSE;
    }
  }
  r->offset += n;
  // A full piece may have more behind it; so may a short one before the
  // end the open announced (servers may cut a read).
  if (n >= kSmbReadSize || (n && static_cast<int64_t>(r->offset) < x->req.size)) {
    return SmbRequestState::READ;
  }
  if (static_cast<int64_t>(r->offset) < x->req.size) {
    error_report(x, "transfer closed with %lld bytes remaining to read",
                 static_cast<long long>(x->req.size - static_cast<int64_t>(r->offset)));
    r->result = VORNE_PARTIAL_FILE;
  }
  return SmbRequestState::CLOSE;
}

SmbRequestState smb_request_write(TransferHandle *x, SmbConnection *c, SmbRequest *r) {
  if (reply_status(c) || c->reply_len < kSmbWriteMin) {
    r->result = VORNE_UPLOAD_FAILED;
    return SmbRequestState::CLOSE;
  }
  const uint16_t count = bytes_get_le16(c->recv_buffer + kSmbWriteCountAt);
  if (count != r->last_write) {
    // Going on would put the next piece at the wrong place in the file.
    error_report(x, "The SMB server wrote %u of %u bytes", count, r->last_write);
    r->result = VORNE_UPLOAD_FAILED;
    return SmbRequestState::CLOSE;
  }
  x->req.writebytecount += count;
  r->offset += count;
  progress_set_uploaded(x, x->req.writebytecount);
  return x->req.writebytecount < x->req.size ? SmbRequestState::WRITE : SmbRequestState::CLOSE;
}

// Whatever the status: the file is closed either way.
SmbRequestState smb_request_close(TransferHandle *, SmbConnection *, SmbRequest *) {
  return SmbRequestState::TREE_DISCONNECT;
}

SmbRequestState smb_request_tree_disconnect(TransferHandle *, SmbConnection *, SmbRequest *) {
  return SmbRequestState::DONE;
}

// Sends the request the next state awaits; at DONE the outcome is the
// stored result and *done is set.
VornCode send_for(TransferHandle *x, SmbConnection *c, SmbRequest *r, SmbRequestState next,
                  bool *done) {
  switch (next) {
    case SmbRequestState::OPEN:
      return send_request(x, c, SMB_COM_NT_CREATE_ANDX, build_open);
    case SmbRequestState::READ:
      return send_request(x, c, SMB_COM_READ_ANDX, build_read);
    case SmbRequestState::WRITE:
      return send_write(x, c, r);
    case SmbRequestState::CLOSE:
      return send_request(x, c, SMB_COM_CLOSE, build_close);
    case SmbRequestState::TREE_DISCONNECT:
      return send_request(x, c, SMB_COM_TREE_DISCONNECT, build_tree_disconnect);
    case SmbRequestState::START:
    case SmbRequestState::TREE_CONNECT:
    case SmbRequestState::DONE:
      break;
  }
  *done = r->result == VORNE_OK;
  return r->result;
}

// The doing operation drives the requests; *done after TREE_DISCONNECT's
// reply.
VornCode smb_drive_request(TransferHandle *x, bool *done) {
  *done = false;
  SmbConnection *c = conn_of(x);
  SmbRequest *r = request_of(x);
  if (!c || !r) {
    return VORNE_FAILED_INIT;
  }
  if (x->req.upload && x->req.infilesize < 0) {
    error_report(x, "SMB upload needs to know the size up front");
    return VORNE_SEND_ERROR;
  }
  if (r->state == SmbRequestState::START) {
    VornCode rc = send_request(x, c, SMB_COM_TREE_CONNECT_ANDX, build_tree_connect);
    if (rc != VORNE_OK) {
      return close_after(x, rc);
    }
    smb_set_request_state(x, r, SmbRequestState::TREE_CONNECT);
  }
  bool got = false;
  VornCode rc = take_reply(x, c, &got);
  if (rc != VORNE_OK || !got) {
    return rc;
  }
  SmbRequestState next;
  switch (r->state) {
    case SmbRequestState::TREE_CONNECT:
      next = smb_request_tree_connect(x, c, r);
      break;
    case SmbRequestState::OPEN:
      next = smb_request_open(x, c, r);
      break;
    case SmbRequestState::READ:
      next = smb_request_read(x, c, r);
      break;
    case SmbRequestState::WRITE:
      next = smb_request_write(x, c, r);
      break;
    case SmbRequestState::CLOSE:
      next = smb_request_close(x, c, r);
      break;
    case SmbRequestState::TREE_DISCONNECT:
      next = smb_request_tree_disconnect(x, c, r);
      break;
    case SmbRequestState::START:
    case SmbRequestState::DONE:
    default:
      c->got = 0;  // a reply nothing waits for
      return VORNE_OK;
  }
  c->got = 0;
  rc = send_for(x, c, r, next, done);
  if (rc != VORNE_OK) {
    return close_after(x, rc);
  }
  smb_set_request_state(x, r, next);
  if (*done) {
    transfer_setup_io(x, -1, -1, false, -1);
  }
  return VORNE_OK;
}

// Writable only while something waits to go: the socket is writable almost
// always, and asking for it then would wake the transfer for nothing.
unsigned smb_pollset(TransferHandle *x, Connection *, plat_socket_t *socks) {
  socks[0] = conn_get_socket(x, 0);
  const SmbConnection *c = conn_of(x);
  const bool sending =
      c && (c->send_size || c->upload_left || c->state == SmbConnState::CONNECTING);
  return sending ? PROTO_POLL_WRITE(0) : PROTO_POLL_READ(0);
}

VornCode smb_done(TransferHandle *x, VornCode status, bool) {
  request_free(x);
  return status;
}

// Both schemes share every operation; SMBS is TLS from the start.
constexpr ProtocolHandler smb_record(const char *scheme, uint32_t protocol, uint32_t flags) {
  return ProtocolHandler{
      .scheme = scheme,
      .setup_connection = smb_setup_connection,
      .do_request = smb_do,
      .done = smb_done,
      .connect = smb_connect,
      .connecting = smb_drive_connect,
      .doing = smb_drive_request,
      .connecting_pollset = smb_pollset,
      .doing_pollset = smb_pollset,
      .default_port = 445,
      .protocol = protocol,
      .family = VORNPROTO_SMB,
      .flags = flags,
  };
}

}  // namespace

constinit const ProtocolHandler kSmbHandler = smb_record("SMB", VORNPROTO_SMB, 0);
constinit const ProtocolHandler kSmbsHandler = smb_record("SMBS", VORNPROTO_SMBS, PROTO_FLAG_TLS);
