// ntlm.cpp: NTLM negotiate, challenge and authenticate messages, the LM, NT
// and NTLMv2 hashes and responses.
#include "auth/ntlm.h"

#include <mbedtls/platform_util.h>

#include <climits>
#include <cstring>

#include "auth/des.h"
#include "auth/hash.h"
#include "auth/md4.h"
#include "engine/trace.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/random.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

// Builds and decodes the three NTLM messages and computes the responses that prove a password
// without sending it. Data runs from auth_ntlm_build_type1 through auth_ntlm_read_type2, which
// stores the server's flags, challenge and target information in an NtlmContext, to
// auth_ntlm_build_type3, which reads them back, derives the hashes and lays out the answer. The
// order matters because the last step has no other source for the challenge. A connection holds
// one such context per side, host and proxy, and ntlm_conn_mark sums up both states in the
// connection's handshake field.
constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// The negotiate flags: OEM strings, request target, NTLM, always sign and
// the NTLMv2 request. Unicode is not offered.
constexpr uint32_t kType1Flags = NTLM_FLAG_OEM | NTLM_FLAG_REQUEST_TARGET | NTLM_FLAG_NTLM |
                                 NTLM_FLAG_ALWAYS_SIGN | NTLM_FLAG_NTLM2_KEY;
// The negotiate message ends with the 8-byte version field, all zero because
// no version is claimed; servers that decode the message by its full layout
// refuse it without the field.
constexpr size_t kType1Size = 40;
constexpr uint32_t kVersionFlag = 0x02000000;
// Size of the stack buffer the authenticate message is built in; auth_ntlm_build_type3 refuses a
// message of more than 1023 bytes.
constexpr size_t kType3Buffer = 1024;
// The fixed part ends with the 4 flag bytes at offset 60, so the first response starts at 64.
constexpr size_t kType3Header = 64;
constexpr char kWorkstation[] = "WORKSTATION";
// Keeps the doubled sum in ntlm_v2_hash small: at most 2 * (8000000 + 8000000) = 32000000 bytes,
// which cannot wrap even a 32-bit size_t.
constexpr size_t kMaxNameLen = 8000000;

// Low byte first, so 0x1234 becomes 34 12; bits above the sixteenth are dropped.
void put_le16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_le32(unsigned char *p, uint32_t v) {
  put_le16(p, v & 0xffff);
  put_le16(p + 2, v >> 16);
}

// A security buffer: length, the same again, offset.
void put_secbuf(unsigned char *p, size_t len, size_t offset) {
  // The length is cut to 16 bits, so callers must bound it first; auth_ntlm_build_type3 checks its
  // sizes against the buffer before it gets here.
  put_le16(p, static_cast<unsigned>(len));
  put_le16(p + 2, static_cast<unsigned>(len));
  put_le32(p + 4, static_cast<uint32_t>(offset));
}

// Each byte followed by a zero byte; no character-set conversion.
void widen(unsigned char *out, const char *text, size_t len, bool upper) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = static_cast<unsigned char>(upper ? char_to_upper(text[i]) : text[i]);
    out[2 * i + 1] = 0;
  }
}

// Writes 2 * len bytes for Unicode and len bytes otherwise, with no terminator.
// auth_ntlm_build_type3 computes its offsets by the same rule, so the two must change together.
void put_text(unsigned char *out, const char *text, size_t len, bool unicode) {
  if (unicode) {
    widen(out, text, len, false);
  } else if (len) {
    std::memcpy(out, text, len);
  }
}

}  // namespace

NtlmState *ntlm_state_ensure(Connection *conn, bool proxy) {
  NtlmState *&slot = proxy ? conn->proxy_ntlm : conn->ntlm;
  if (!slot) {
    // Zeroed memory matters: a null target_info lets the first auth_ntlm_reset_context run on a
    // fresh record.
    slot = static_cast<NtlmState *>(mem_calloc(1, sizeof(NtlmState)));
    conn->auth_free = ntlm_conn_release;
  }
  return slot;
}

uint8_t ntlm_conn_state(const Connection *conn, bool proxy) {
  const NtlmState *st = proxy ? conn->proxy_ntlm : conn->ntlm;
  return st ? st->state : static_cast<uint8_t>(NTLM_STATE_NONE);
}

// The mark is built anew from both sides rather than updated, so a side that went back to NONE
// loses its bit. With the host at TYPE2_RECEIVED and no proxy record the result is HOST and KEEP.
void ntlm_conn_mark(Connection *conn) {
  const uint8_t host = ntlm_conn_state(conn, false);
  const uint8_t proxy = ntlm_conn_state(conn, true);
  uint8_t mark = 0;
  if (host != NTLM_STATE_NONE) {
    mark |= CONN_HANDSHAKE_HOST;
  }
  if (proxy != NTLM_STATE_NONE) {
    mark |= CONN_HANDSHAKE_PROXY;
  }
  // A challenge is in: the answer to it only means something on this connection.
  if (host == NTLM_STATE_TYPE2_RECEIVED || proxy == NTLM_STATE_TYPE2_RECEIVED) {
    mark |= CONN_HANDSHAKE_KEEP;
  }
  conn->handshake = mark;
}

void ntlm_conn_release(Connection *conn) {
  // Walks the addresses of the two pointers so that each can be cleared after its record is freed;
  // a second call then finds nothing to free. The context goes first because the record holds the
  // only pointer to its target information.
  for (NtlmState **slot : {&conn->ntlm, &conn->proxy_ntlm}) {
    if (*slot) {
      auth_ntlm_reset_context(&(*slot)->ctx);
      mem_free(*slot);
      *slot = nullptr;
    }
  }
  conn->handshake = 0;
}

bool auth_ntlm_is_available() { return true; }

void auth_ntlm_reset_context(NtlmContext *ctx) {
  mem_free(ctx->target_info);
  ctx->target_info = nullptr;
  ctx->target_info_len = 0;
}

VornCode auth_ntlm_build_type1(TransferHandle *, const char *, const char *, const char *,
                               const char *, NtlmContext *ctx, BufferHolder *out) {
  // The target information is freed here, so a handshake that starts again does not carry over
  // data from the one before.
  auth_ntlm_reset_context(ctx);
  unsigned char msg[kType1Size] = {};
  std::memcpy(msg, kSignature, sizeof(kSignature));
  put_le32(msg + 8, 1);
  put_le32(msg + 12, kType1Flags);
  // Domain and workstation buffers stay empty, the version field zero.
  return bufholder_copy(out, msg, sizeof(msg));
}

VornCode auth_ntlm_read_type2(TransferHandle *, const unsigned char *msg, size_t msg_len,
                              NtlmContext *ctx) {
  // Cleared before any check and set again only at the very end, so a message that fails to decode
  // leaves no flags from an earlier challenge.
  ctx->flags = 0;
  // 32 bytes is the least that holds the 8-byte challenge read from offset 24.
  if (msg_len < 32 || std::memcmp(msg, kSignature, sizeof(kSignature)) != 0 ||
      bytes_get_le32(msg + 8) != 2) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  uint32_t flags = bytes_get_le32(msg + 20);
  std::memcpy(ctx->challenge, msg + 24, 8);
  // Target information of an earlier challenge never outlives this one.
  auth_ntlm_reset_context(ctx);
  // A message too short for the buffer fields at 40 to 47 is taken as having no target
  // information, even with the flag set; it is not an error.
  if ((flags & NTLM_FLAG_TARGET_INFO) && msg_len >= 48) {
    unsigned len = bytes_get_le16(msg + 40);
    uint32_t offset = bytes_get_le32(msg + 44);
    if (len) {
      // The length is compared with what is left after the offset, not added to it, so a huge
      // offset cannot wrap the sum. With msg_len 100 and offset 60, a length of 50 is refused
      // because only 40 bytes remain. The subtraction relies on the test for offset > msg_len
      // coming first.
      if (offset < 48 || offset > msg_len || len > msg_len - offset) {
        return VORNE_BAD_CONTENT_ENCODING;
      }
      auto *copy = static_cast<unsigned char *>(mem_malloc(len));
      if (!copy) {
        return VORNE_OUT_OF_MEMORY;
      }
      std::memcpy(copy, msg + offset, len);
      ctx->target_info = copy;
      ctx->target_info_len = len;
    }
  }
  ctx->flags = flags;
  return VORNE_OK;
}

VornCode ntlm_lm_hash_from_password(const char *passwd, unsigned char out[21]) {
  static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  unsigned char pw[14] = {};
  size_t len = std::strlen(passwd);
  // A shorter password leaves zero bytes behind it: "secret" gives SECRET and eight zeros, so the
  // second 7-byte key is all zero.
  str_copy_upper(reinterpret_cast<char *>(pw), passwd, len < 14 ? len : 14);
  ntlm_des_encrypt(pw, kMagic, out);
  ntlm_des_encrypt(pw + 7, kMagic, out + 8);
  // The hash is padded from 16 to 21 bytes so that ntlm_lm_response_from_hash can cut it into
  // three 7-byte keys.
  std::memset(out + 16, 0, 5);
  mbedtls_platform_zeroize(pw, sizeof(pw));
  return VORNE_OK;
}

VornCode ntlm_nt_hash_from_password(const char *passwd, unsigned char out[21]) {
  size_t len = std::strlen(passwd);
  // Keeps the doubled length within INT_MAX, so the allocation size below cannot wrap.
  if (len > static_cast<size_t>(INT_MAX) / 2) {
    return VORNE_OUT_OF_MEMORY;
  }
  unsigned char *wide = nullptr;
  // An empty password needs no buffer: the digest is then taken over zero bytes with a null
  // pointer.
  if (len) {
    wide = static_cast<unsigned char *>(mem_malloc(2 * len));
    if (!wide) {
      return VORNE_OUT_OF_MEMORY;
    }
    widen(wide, passwd, len, false);
  }
  md4_digest(out, wide, 2 * len);
  if (wide) {
    // The widened copy is the password in readable form, so it is wiped before its memory goes
    // back.
    mbedtls_platform_zeroize(wide, 2 * len);
    mem_free(wide);
  }
  std::memset(out + 16, 0, 5);
  return VORNE_OK;
}

void ntlm_lm_response_from_hash(const unsigned char hash[21], const unsigned char challenge[8],
                                unsigned char out[24]) {
  ntlm_des_encrypt(hash, challenge, out);
  ntlm_des_encrypt(hash + 7, challenge, out + 8);
  // The third key is the last two hash bytes followed by the five zeros of the padding.
  ntlm_des_encrypt(hash + 14, challenge, out + 16);
}

VornCode ntlm_v2_hash(const char *user, size_t user_len, const char *domain, size_t domain_len,
                      const unsigned char nt_hash[16], unsigned char out[16]) {
  if (user_len > kMaxNameLen || domain_len > kMaxNameLen) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t len = 2 * (user_len + domain_len);
  // The extra byte keeps the request above zero when both names are empty.
  auto *id = static_cast<unsigned char *>(mem_malloc(len + 1));
  if (!id) {
    return VORNE_OUT_OF_MEMORY;
  }
  // Only the user is upper-cased; the domain enters as typed. User "bob" and domain "Dom" give the
  // 12 bytes of BOBDom, each letter followed by a zero.
  widen(id, user, user_len, true);
  widen(id + 2 * user_len, domain, domain_len, false);
  VornCode rc = hmac_digest(&kMd5HmacParams, out, nt_hash, 16, id, len);
  mem_free(id);
  return rc;
}

VornCode ntlm_lmv2_response(const unsigned char v2_hash[16], const unsigned char client_nonce[8],
                            const unsigned char challenge[8], unsigned char out[24]) {
  unsigned char data[16];
  std::memcpy(data, challenge, 8);
  std::memcpy(data + 8, client_nonce, 8);
  VornCode rc = hmac_digest(&kMd5HmacParams, out, v2_hash, 16, data, sizeof(data));
  if (rc == VORNE_OK) {
    // The nonce fills bytes 16 to 23 in clear, since the server needs it to repeat the HMAC.
    std::memcpy(out + 16, client_nonce, 8);
  }
  return rc;
}

VornCode ntlm_v2_response(const unsigned char v2_hash[16], const unsigned char client_nonce[8],
                          const NtlmContext *ctx, uint64_t timestamp, unsigned char **out,
                          size_t *out_len) {
  size_t t = ctx->target_info_len;
  // 16 bytes of proof, 28 of fixed blob fields, the target information from offset 44, and 4 zero
  // bytes at the end. With 100 bytes of target information that makes 148.
  size_t len = t + 48;
  auto *block = static_cast<unsigned char *>(mem_calloc(1, len));
  if (!block) {
    return VORNE_OUT_OF_MEMORY;
  }
  block[16] = 1;
  block[17] = 1;
  put_le32(block + 24, static_cast<uint32_t>(timestamp));
  put_le32(block + 28, static_cast<uint32_t>(timestamp >> 32));
  std::memcpy(block + 32, client_nonce, 8);
  if (t) {
    std::memcpy(block + 44, ctx->target_info, t);
  }
  // The proof covers the server challenge followed by the blob.
  std::memcpy(block + 8, ctx->challenge, 8);
  // A separate buffer, because the proof's final place, bytes 0 to 15, overlaps the challenge at 8
  // to 15 that the HMAC is still reading. Copying it in afterwards overwrites the challenge, which
  // is not sent back.
  unsigned char proof[16];
  VornCode rc = hmac_digest(&kMd5HmacParams, proof, v2_hash, 16, block + 8, t + 40);
  if (rc != VORNE_OK) {
    mem_free(block);
    return rc;
  }
  std::memcpy(block, proof, 16);
  *out = block;
  *out_len = len;
  return VORNE_OK;
}

uint64_t ntlm_timestamp_now() {
  TimeValue now = time_now();
  // 11644473600 is the number of seconds from 1601 to 1970. Only whole seconds are used, so the
  // result is a multiple of 10000000.
  return (static_cast<uint64_t>(now.seconds) + 11644473600ULL) * 10000000ULL;
}

VornCode auth_ntlm_build_type3(TransferHandle *xfer, const char *user, const char *passwd,
                               NtlmContext *ctx, BufferHolder *out) {
  const char *domain = "";
  size_t domain_len = 0;
  // A backslash wins over a slash wherever it stands: "a/b\c" splits into domain "a/b" and user
  // "c". The domain then points into the caller's string without a terminator, so it is only
  // usable with domain_len.
  const char *sep = std::strchr(user, '\\');
  if (!sep) {
    sep = std::strchr(user, '/');
  }
  if (sep) {
    domain = user;
    domain_len = static_cast<size_t>(sep - user);
    user = sep + 1;
  }
  size_t user_len = std::strlen(user);
  size_t host_len = sizeof(kWorkstation) - 1;
  bool unicode = (ctx->flags & NTLM_FLAG_UNICODE) != 0;

  unsigned char lm_resp[24];
  unsigned char nt_v1[24];
  unsigned char *nt_v2 = nullptr;
  const unsigned char *nt_resp = nt_v1;
  size_t nt_len = 24;
  unsigned char nt_hash[21];
  VornCode rc = ntlm_nt_hash_from_password(passwd, nt_hash);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (ctx->flags & NTLM_FLAG_NTLM2_KEY) {
    unsigned char nonce[8];
    unsigned char v2_hash[16];
    // One nonce serves both responses below, so each proof is tied to the same client value.
    rc = random_bytes(xfer, nonce, sizeof(nonce));
    if (rc == VORNE_OK) {
      rc = ntlm_v2_hash(user, user_len, domain, domain_len, nt_hash, v2_hash);
    }
    if (rc == VORNE_OK) {
      rc = ntlm_lmv2_response(v2_hash, nonce, ctx->challenge, lm_resp);
    }
    if (rc == VORNE_OK) {
      // nt_v2 is set only on success, which is why the failure path below has nothing to free.
      rc = ntlm_v2_response(v2_hash, nonce, ctx, ntlm_timestamp_now(), &nt_v2, &nt_len);
    }
    mbedtls_platform_zeroize(v2_hash, sizeof(v2_hash));
    if (rc != VORNE_OK) {
      mbedtls_platform_zeroize(nt_hash, sizeof(nt_hash));
      return rc;
    }
    nt_resp = nt_v2;
  } else {
    // A response made from the LM hash would make the password cheap to
    // recover; the NT response stands in its field too.
    ntlm_lm_response_from_hash(nt_hash, ctx->challenge, nt_v1);
    std::memcpy(lm_resp, nt_v1, 24);
    ctx->flags &= ~static_cast<uint32_t>(NTLM_FLAG_NTLM2_KEY);
  }
  mbedtls_platform_zeroize(nt_hash, sizeof(nt_hash));

  // Sizes as they will be on the wire. For a bare user "bob" without Unicode and with a v1
  // response, nt_off is 88, the domain and user both start at 112, the host at 115, and the total
  // is 126.
  size_t d = unicode ? 2 * domain_len : domain_len;
  size_t u = unicode ? 2 * user_len : user_len;
  size_t w = unicode ? 2 * host_len : host_len;
  size_t nt_off = kType3Header + 24;
  // The response length grows with the server's target information, so it is checked before the
  // message is laid out: above 936 bytes it would run past the buffer.
  if (nt_off + nt_len > kType3Buffer) {
    mem_free(nt_v2);
    error_report(xfer, "incoming NTLM message too big");
    return VORNE_OUT_OF_MEMORY;
  }
  size_t domain_off = nt_off + nt_len;
  size_t user_off = domain_off + d;
  size_t host_off = user_off + u;
  size_t total = host_off + w;
  // The two names are also checked one by one, so that very long ones are refused even if the sum
  // had wrapped.
  if (d > kType3Buffer || u > kType3Buffer || total > kType3Buffer - 1) {
    mem_free(nt_v2);
    error_report(xfer, "user + domain + host name too big");
    return VORNE_OUT_OF_MEMORY;
  }
  unsigned char msg[kType3Buffer] = {};
  std::memcpy(msg, kSignature, sizeof(kSignature));
  put_le32(msg + 8, 3);
  put_secbuf(msg + 12, 24, kType3Header);
  put_secbuf(msg + 20, nt_len, nt_off);
  put_secbuf(msg + 28, d, domain_off);
  put_secbuf(msg + 36, u, user_off);
  put_secbuf(msg + 44, w, host_off);
  // The session key buffer stays empty, as no key is exchanged.
  put_secbuf(msg + 52, 0, 0);
  // No version field is sent, so the message must not claim one: decoders
  // would read the responses as that field.
  put_le32(msg + 60, ctx->flags & ~kVersionFlag);
  std::memcpy(msg + kType3Header, lm_resp, 24);
  std::memcpy(msg + nt_off, nt_resp, nt_len);
  put_text(msg + domain_off, domain, domain_len, unicode);
  put_text(msg + user_off, user, user_len, unicode);
  put_text(msg + host_off, kWorkstation, host_len, unicode);
  mem_free(nt_v2);
  rc = bufholder_copy(out, msg, total);
  mbedtls_platform_zeroize(msg, sizeof(msg));
  mbedtls_platform_zeroize(lm_resp, sizeof(lm_resp));
  mbedtls_platform_zeroize(nt_v1, sizeof(nt_v1));
  // After a failed copy the target information stays in the context.
  if (rc == VORNE_OK) {
    auth_ntlm_reset_context(ctx);
  }
  return rc;
}
