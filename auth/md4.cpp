// md4.cpp: MD4 (RFC 1320). NTLM needs it for the NT hash; it is ours rather
// than the TLS library's, whose newer releases no longer carry MD4.
#include "auth/md4.h"

#include <cstdint>
#include <cstring>

namespace {

struct Md4State {
  uint32_t a, b, c, d;
  unsigned char block[64];
};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t md4_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t md4_g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t md4_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

inline uint32_t load_le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The three rounds over one 64-byte block. Each round visits the sixteen
// words in its own order with its own rotation cycle.
void md4_transform(Md4State *s, const unsigned char *block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = load_le32(block + 4 * i);
  }
  uint32_t a = s->a, b = s->b, c = s->c, d = s->d;

  static constexpr int kShift1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; i += 4) {
    a = rotl(a + md4_f(b, c, d) + x[i], kShift1[0]);
    d = rotl(d + md4_f(a, b, c) + x[i + 1], kShift1[1]);
    c = rotl(c + md4_f(d, a, b) + x[i + 2], kShift1[2]);
    b = rotl(b + md4_f(c, d, a) + x[i + 3], kShift1[3]);
  }

  static constexpr int kShift2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 4; ++i) {
    a = rotl(a + md4_g(b, c, d) + x[i] + 0x5a827999u, kShift2[0]);
    d = rotl(d + md4_g(a, b, c) + x[i + 4] + 0x5a827999u, kShift2[1]);
    c = rotl(c + md4_g(d, a, b) + x[i + 8] + 0x5a827999u, kShift2[2]);
    b = rotl(b + md4_g(c, d, a) + x[i + 12] + 0x5a827999u, kShift2[3]);
  }

  static constexpr int kShift3[4] = {3, 9, 11, 15};
  static constexpr int kOrder3[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    int i = kOrder3[j];
    a = rotl(a + md4_h(b, c, d) + x[i] + 0x6ed9eba1u, kShift3[0]);
    d = rotl(d + md4_h(a, b, c) + x[i + 8] + 0x6ed9eba1u, kShift3[1]);
    c = rotl(c + md4_h(d, a, b) + x[i + 4] + 0x6ed9eba1u, kShift3[2]);
    b = rotl(b + md4_h(c, d, a) + x[i + 12] + 0x6ed9eba1u, kShift3[3]);
  }

  s->a += a;
  s->b += b;
  s->c += c;
  s->d += d;
  volatile uint32_t *wipe = x;  // the words may come from a password
  for (int i = 0; i < 16; ++i) {
    wipe[i] = 0;
  }
}

}  // namespace

VornCode md4_digest(unsigned char out[16], const void *data, size_t len) {
  Md4State s{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, {}};
  const auto *p = static_cast<const unsigned char *>(data);
  size_t left = len;
  for (; left >= 64; left -= 64, p += 64) {
    md4_transform(&s, p);
  }
  // Padding: a 1 bit, zeros to 56 bytes modulo 64, then the bit length as a
  // little-endian 64-bit number.
  if (left > 0) {
    memcpy(s.block, p, left);
  }
  s.block[left] = 0x80;
  if (left >= 56) {
    memset(s.block + left + 1, 0, 63 - left);
    md4_transform(&s, s.block);
    memset(s.block, 0, 56);
  } else {
    memset(s.block + left + 1, 0, 55 - left);
  }
  uint64_t bits = static_cast<uint64_t>(len) << 3;
  store_le32(s.block + 56, static_cast<uint32_t>(bits));
  store_le32(s.block + 60, static_cast<uint32_t>(bits >> 32));
  md4_transform(&s, s.block);

  store_le32(out, s.a);
  store_le32(out + 4, s.b);
  store_le32(out + 8, s.c);
  store_le32(out + 12, s.d);
  volatile unsigned char *wipe = reinterpret_cast<unsigned char *>(&s);
  for (size_t i = 0; i < sizeof(s); ++i) {
    wipe[i] = 0;
  }
  return VORNE_OK;
}
