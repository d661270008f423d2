// digest.h: HTTP Digest authentication (challenge decoding and the
// Authorization value of each request) and the SASL DIGEST-MD5 response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"

enum : uint8_t {
  DIGEST_ALGO_MD5 = 0,
  DIGEST_ALGO_MD5_SESS = 1,
  DIGEST_ALGO_SHA256 = 2,
  DIGEST_ALGO_SHA256_SESS = 3,
};

enum : uint8_t {
  DIGEST_FLAG_STALE = 0x1,
  DIGEST_FLAG_USERHASH = 0x2,
};

// What the last challenge of one side (host or proxy) said. Texts are owned,
// NULL until set.
struct DigestState {
  char *nonce;
  char *cnonce;   // made for the first response to a challenge, then kept
  char *realm;
  char *opaque;
  char *qop;      // "auth", "auth-int" or NULL
  char *algorithm;  // as the challenge wrote it
  uint32_t nc;    // nonce count
  uint8_t algo;   // DIGEST_ALGO_*
  uint8_t flags;  // DIGEST_FLAG_*
};

inline constexpr size_t kDigestKeyMax = 256;
inline constexpr size_t kDigestValueMax = 1024;

// Frees the texts and zeroes the rest.
void digest_state_clear(DigestState *st);
// Frees both sides' states of the transfer (handle reset and close).
void digest_state_release(TransferHandle *xfer);
bool auth_digest_is_available();

// Decodes the pairs after the scheme word into `st`. The state changes only
// on success, when it is replaced whole. VORNE_BAD_CONTENT_ENCODING for a
// malformed challenge (no nonce, an unknown algorithm, a -sess algorithm
// without a usable qop, a value too long to hold); VORNE_NOT_BUILT_IN for an algorithm this build
// cannot compute (SHA-512-256); VORNE_LOGIN_DENIED when `st` held a nonce
// and the new challenge is not marked stale: the credentials were refused.
// VORNE_OUT_OF_MEMORY.
VornCode digest_decode_challenge(const char *text, DigestState *st);
// Reads one key=value pair (quoted or not) from `text`: key at most 255
// characters, value at most 1023 (a longer one fails the pair). On success
// *end points past the value.
bool digest_get_pair(const char *text, char key[kDigestKeyMax], char value[kDigestValueMax],
                     const char **end);
// A copy with a backslash before every double quote and backslash; NULL when
// memory runs out.
char *digest_escape_quotes(const char *text);
// The pairs of an Authorization: Digest value for one request (without the
// scheme word), a new text for mem_free. Counts the nonce up after a
// request with a qop. VORNE_OUT_OF_MEMORY or the random source's failure.
VornCode digest_create_response(TransferHandle *xfer, const char *user, const char *passwd,
                                const char *method, const char *uri, DigestState *st,
                                char **out, size_t *out_len);

// One "WWW-Authenticate:" (proxy false) or "Proxy-authenticate:" value that
// begins with the Digest scheme word, into the side's state. Results as for
// digest_decode_challenge; a value without the word and a blank after it is
// VORNE_BAD_CONTENT_ENCODING.
VornCode http_digest_input(TransferHandle *xfer, bool proxy, const char *value);
// Replaces the side's Authorization line with this request's Digest line, or
// leaves it empty while no challenge is known.
VornCode http_digest_output(TransferHandle *xfer, bool proxy, const char *method,
                            const char *path);

// The SASL DIGEST-MD5 answer to `challenge` (already base64-decoded, NUL
// terminated) for `service` on `host`, held in `out` (mem_free) for the
// caller to encode. VORNE_BAD_CONTENT_ENCODING for a malformed or
// unsupported challenge, VORNE_OUT_OF_MEMORY, or the random source's failure.
VornCode auth_sasl_digest_md5_response(TransferHandle *xfer, const char *challenge,
                                       const char *user, const char *passwd,
                                       const char *service, const char *host, BufferHolder *out);
// The message itself once the challenge's values and a cnonce are known.
VornCode sasl_digest_md5_message(const char *user, const char *passwd, const char *realm,
                                 const char *nonce, const char *cnonce, const char *digest_uri,
                                 BufferHolder *out);
// The copy of `key`'s value in `challenge` (the first place the key text
// occurs), up to `end_char` or the end; false when the key is missing or
// the value holds more than size - 1 characters.
bool digest_find_key_value(const char *challenge, const char *key, char *buf, size_t size,
                           char end_char);
