// ntlm.h: NTLM messages (negotiate, challenge, authenticate) and the hashes
// and responses behind them. Nothing here knows HTTP: the HTTP glue is in
// http_auth.h, and SASL and SMB call these builders and hashes directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"

struct Connection;

// Message flags this code reads or writes.
enum : uint32_t {
  NTLM_FLAG_UNICODE = 0x1,
  NTLM_FLAG_OEM = 0x2,
  NTLM_FLAG_REQUEST_TARGET = 0x4,
  NTLM_FLAG_NTLM = 0x200,
  NTLM_FLAG_ALWAYS_SIGN = 0x8000,
  NTLM_FLAG_NTLM2_KEY = 0x80000,  // taken as the request for NTLMv2 responses
  NTLM_FLAG_TARGET_INFO = 0x800000,
};

// What one side learnt from the last challenge message.
struct NtlmContext {
  uint32_t flags;               // of the last challenge (cleared at each decode)
  unsigned char challenge[8];   // the server's challenge
  unsigned target_info_len;     // 0 to 65535
  unsigned char *target_info;   // owned, NULL when target_info_len is 0
};

// Where a connection's handshake with one side stands.
enum : uint8_t {
  NTLM_STATE_NONE = 0,
  NTLM_STATE_TYPE1_SENT = 1,       // a negotiate message is to be sent or was sent
  NTLM_STATE_TYPE2_RECEIVED = 2,   // a challenge was decoded into the context
  NTLM_STATE_TYPE3_SENT = 3,
  NTLM_STATE_DONE = 4,             // authenticated: no more headers
};

// One side's handshake on one connection (Connection.ntlm, .proxy_ntlm).
// It exists only while the state is not NTLM_STATE_NONE.
struct NtlmState {
  NtlmContext ctx;
  uint8_t state;  // NTLM_STATE_*
};

// The side's record of the connection, made (zeroed, state NONE) when it has
// none; the connection frees it with ntlm_conn_release. NULL when memory
// runs out.
NtlmState *ntlm_state_ensure(Connection *conn, bool proxy);
// The side's handshake state; NTLM_STATE_NONE without a record.
uint8_t ntlm_conn_state(const Connection *conn, bool proxy);
// Sets the connection's handshake mark (Connection.handshake) from both
// sides' states; called whenever a state changes.
void ntlm_conn_mark(Connection *conn);
// Frees both sides' records of the connection and clears its mark.
void ntlm_conn_release(Connection *conn);

bool auth_ntlm_is_available();
// Frees the target information; flags and challenge stay.
void auth_ntlm_reset_context(NtlmContext *ctx);

// The negotiate message (40 bytes, the same every time): the context is
// reset first. The names are not sent. VORNE_OUT_OF_MEMORY leaves `out`
// unchanged.
VornCode auth_ntlm_build_type1(TransferHandle *xfer, const char *user, const char *passwd,
                               const char *service, const char *host, NtlmContext *ctx,
                               BufferHolder *out);
// Decodes a challenge message (already base64-decoded) into the context:
// VORNE_BAD_CONTENT_ENCODING for a short message, a wrong signature or type,
// or target information outside the message; VORNE_OUT_OF_MEMORY.
VornCode auth_ntlm_read_type2(TransferHandle *xfer, const unsigned char *msg, size_t msg_len,
                              NtlmContext *ctx);
// The authenticate message for `user` (DOMAIN\user or DOMAIN/user, or a bare
// user) and `passwd`: NTLMv2 when the challenge asked for it, else the NT
// response in both response fields. The context is reset on success.
// VORNE_OUT_OF_MEMORY (also, with a message, when the message would not fit
// its 1024 bytes), or the random source's failure.
VornCode auth_ntlm_build_type3(TransferHandle *xfer, const char *user, const char *passwd,
                               NtlmContext *ctx, BufferHolder *out);

// The LM hash: DES of a constant under the upper-cased first 14 password
// bytes, then 5 zero bytes. Always VORNE_OK.
VornCode ntlm_lm_hash_from_password(const char *passwd, unsigned char out[21]);
// The NT hash: MD4 of the password widened byte by byte to UTF-16LE, then 5
// zero bytes. VORNE_OUT_OF_MEMORY.
VornCode ntlm_nt_hash_from_password(const char *passwd, unsigned char out[21]);
// The 24-byte v1 response: three DES blocks of the challenge under the
// three 7-byte pieces of a 21-byte hash.
void ntlm_lm_response_from_hash(const unsigned char hash[21], const unsigned char challenge[8],
                                unsigned char out[24]);
// HMAC-MD5 under the NT hash over the upper-cased user and the domain,
// widened. VORNE_OUT_OF_MEMORY.
VornCode ntlm_v2_hash(const char *user, size_t user_len, const char *domain, size_t domain_len,
                      const unsigned char nt_hash[16], unsigned char out[16]);
// HMAC-MD5 over challenge and client nonce, followed by the nonce.
VornCode ntlm_lmv2_response(const unsigned char v2_hash[16], const unsigned char client_nonce[8],
                            const unsigned char challenge[8], unsigned char out[24]);
// The NTLMv2 response block (target information length + 48 bytes, a new
// block for mem_free) for a timestamp in tenths of a microsecond since 1601.
VornCode ntlm_v2_response(const unsigned char v2_hash[16], const unsigned char client_nonce[8],
                          const NtlmContext *ctx, uint64_t timestamp, unsigned char **out,
                          size_t *out_len);
// Now, in the NTLMv2 timestamp's units.
uint64_t ntlm_timestamp_now();
