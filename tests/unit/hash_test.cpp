// hash_test.cpp: MD4, MD5, SHA-256, HMAC-MD5, HMAC-SHA256 and single-block
// DES against published vectors, streaming against one-shot, and the
// allocation failures of the running contexts.
#include <gtest/gtest.h>

#include <string>

#include "hex_text.h"
#include "alloc_fail.h"
#include "case_name.h"
#include "vorn/vorn.h"
#include "auth/des.h"
#include "auth/hash.h"
#include "auth/md4.h"

namespace {

using hex_text::hex;

std::string bytes_from(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) {
    s += static_cast<char>(b);
  }
  return s;
}

std::string counting_bytes(int first, int last) {
  std::string s;
  for (int b = first; b <= last; ++b) {
    s += static_cast<char>(b);
  }
  return s;
}

// "Password" widened to UTF-16LE, as the NT hash feeds it to MD4.
const std::string kWidePassword = bytes_from(
    {'P', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0});
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

enum class Algo { kMd4, kMd5, kSha256 };

struct DigestCase {
  Algo algo;
  std::string message;
  const char *want;
};

void PrintTo(const DigestCase &c, std::ostream *os) {
  *os << static_cast<int>(c.algo) << ":" << testing::PrintToString(c.message.substr(0, 40));
}

const DigestCase kDigestCases[] = {
    // RFC 1320, appendix A.5.
    {Algo::kMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {Algo::kMd4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {Algo::kMd4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {Algo::kMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {Algo::kMd4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {Algo::kMd4, kAlnum, "043f8582f241db351ce627e153e7f0e4"},  // 62 bytes: padding spills
    {Algo::kMd4, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {Algo::kMd4, kWidePassword, "a4f49c406510bdcab6824ee7c30fd852"},  // NTLM's NT hash
    // RFC 1321, appendix A.5.
    {Algo::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {Algo::kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {Algo::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {Algo::kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {Algo::kMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {Algo::kMd5, kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {Algo::kMd5, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-2, appendix B, and the empty message.
    {Algo::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Algo::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Algo::kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Algo::kSha256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class DigestTest : public testing::TestWithParam<DigestCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DigestTest, testing::ValuesIn(kDigestCases),
                         case_name::Printed{});

TEST_P(DigestTest, OneShotMatchesVector) {
  const DigestCase &c = GetParam();
  unsigned char out[32] = {};
  size_t n = 0;
  switch (c.algo) {
    case Algo::kMd4:
      ASSERT_EQ(md4_digest(out, c.message.data(), c.message.size()), VORNE_OK);
      n = 16;
      break;
    case Algo::kMd5:
      ASSERT_EQ(md5_digest(out, c.message.data(), c.message.size()), VORNE_OK);
      n = 16;
      break;
    case Algo::kSha256:
      ASSERT_EQ(sha256_digest(out, c.message.data(), c.message.size()), VORNE_OK);
      n = 32;
      break;
  }
  EXPECT_EQ(hex(out, n), c.want);
}

// Feeds `message` in pieces of 1, 2, 3 ... bytes (cycling through `limit`),
// so piece edges land everywhere relative to the 64-byte blocks.
template <typename Feed>
void feed_in_pieces(const std::string &message, size_t limit, Feed feed) {
  size_t at = 0;
  for (size_t piece = 1; at < message.size(); piece = piece % limit + 1) {
    size_t n = std::min(piece, message.size() - at);
    feed(message.data() + at, n);
    at += n;
  }
}

TEST(HashContext, StreamingInPiecesEqualsOneShot) {
  const std::string inputs[] = {"", "abc", kAlnum, kDigits80, std::string(1000, 'x') + kAlnum};
  for (const std::string &m : inputs) {
    for (size_t limit : {1, 7, 64, 65}) {
      HashContext *ctx = hash_context_create(&kMd5HashParams);
      ASSERT_NE(ctx, nullptr);
      feed_in_pieces(m, limit, [&](const char *p, size_t n) {
        EXPECT_EQ(hash_context_update(ctx, p, n), VORNE_OK);
      });
      unsigned char streamed[16], whole[16];
      ASSERT_EQ(hash_context_finish(ctx, streamed), VORNE_OK);
      ASSERT_EQ(md5_digest(whole, m.data(), m.size()), VORNE_OK);
      EXPECT_EQ(hex(streamed, 16), hex(whole, 16)) << m.size() << " bytes, pieces up to " << limit;
    }
  }
}

struct HmacCase {
  const HmacParams *params;
  std::string key;
  std::string data;
  const char *want;
};

void PrintTo(const HmacCase &c, std::ostream *os) {
  *os << c.params->digest_size << "-byte MAC, key " << c.key.size() << " bytes";
}

const std::string kLargerKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
const HmacCase kHmacCases[] = {
    // RFC 2202, section 2.
    {&kMd5HmacParams, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {&kMd5HmacParams, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {&kMd5HmacParams, std::string(16, '\xaa'), std::string(50, '\xdd'),
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {&kMd5HmacParams, counting_bytes(1, 25), std::string(50, '\xcd'),
     "697eaf0aca3a3aea3a75164746ffaa79"},
    {&kMd5HmacParams, std::string(16, '\x0c'), "Test With Truncation",
     "56461ef2342edc00f9bab995690efd4c"},
    {&kMd5HmacParams, std::string(80, '\xaa'), kLargerKeyData,  // key hashed first
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {&kMd5HmacParams, std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    // RFC 4231, section 4 (test case 5 is a truncated MAC and left out).
    {&kSha256HmacParams, std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {&kSha256HmacParams, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {&kSha256HmacParams, std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {&kSha256HmacParams, counting_bytes(1, 25), std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {&kSha256HmacParams, std::string(131, '\xaa'), kLargerKeyData,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {&kSha256HmacParams, std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    // A key of exactly the block size is used as it is, not hashed.
    {&kMd5HmacParams, counting_bytes(0, 63), "block-size key", "1376511963e7395a28c4e787da782be5"},
    {&kSha256HmacParams, counting_bytes(0, 63), "block-size key",
     "1dad230598e011a4e4eabc6c8da8f55ef9a66a8881d1e16e23ea116ae28231ec"},
};

class HmacTest : public testing::TestWithParam<HmacCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HmacTest, testing::ValuesIn(kHmacCases),
                         case_name::Printed{});

TEST_P(HmacTest, OneShotAndStreamingMatchVector) {
  const HmacCase &c = GetParam();
  size_t n = c.params->digest_size;
  unsigned char out[32] = {};
  ASSERT_EQ(hmac_digest(c.params, out, c.key.data(), c.key.size(), c.data.data(), c.data.size()),
            VORNE_OK);
  EXPECT_EQ(hex(out, n), c.want);

  for (size_t limit : {1, 5, 64}) {
    HmacContext *ctx = hmac_context_create(c.params, c.key.data(), c.key.size());
    ASSERT_NE(ctx, nullptr);
    feed_in_pieces(c.data, limit, [&](const char *p, size_t len) {
      EXPECT_EQ(hmac_context_update(ctx, p, len), VORNE_OK);
    });
    unsigned char streamed[32] = {};
    ASSERT_EQ(hmac_context_finish(ctx, streamed), VORNE_OK);
    EXPECT_EQ(hex(streamed, n), c.want) << "pieces up to " << limit;
  }
}

TEST(HmacContext, EmptyKeyAndMessage) {
  unsigned char out[32];
  ASSERT_EQ(hmac_digest(&kMd5HmacParams, out, nullptr, 0, nullptr, 0), VORNE_OK);
  EXPECT_EQ(hex(out, 16), "74e6f7298a9c2d168935f58c001bad88");
  ASSERT_EQ(hmac_digest(&kSha256HmacParams, out, "", 0, "", 0), VORNE_OK);
  EXPECT_EQ(hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacContext, FinishWithoutOutputReleasesEverything) {
  long before = alloc_test::live_blocks();
  HmacContext *ctx = hmac_context_create(&kSha256HmacParams, "key", 3);
  ASSERT_NE(ctx, nullptr);
  hmac_context_update(ctx, "abc", 3);
  EXPECT_EQ(hmac_context_finish(ctx, nullptr), VORNE_OK);
  HashContext *hash = hash_context_create(&kMd5HashParams);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash_context_finish(hash, nullptr), VORNE_OK);
  EXPECT_EQ(alloc_test::live_blocks(), before);
  EXPECT_EQ(hmac_context_finish(nullptr, nullptr), VORNE_OK);
  EXPECT_EQ(hash_context_finish(nullptr, nullptr), VORNE_OK);
}

TEST(HashAllocation, FailuresLeakNothing) {
  long points = alloc_test::sweep([] {
    HashContext *ctx = hash_context_create(&kMd5HashParams);
    if (!ctx) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    hash_context_update(ctx, "abc", 3);
    unsigned char out[16];
    hash_context_finish(ctx, out);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    return static_cast<int>(VORNE_OK);
  });
  EXPECT_EQ(points, 2);  // the record and the hash state

  const std::string long_key(100, 'k');  // hashed first, inside the one allocation
  for (const HmacParams *params : {&kMd5HmacParams, &kSha256HmacParams}) {
    points = alloc_test::sweep([&] {
      unsigned char out[32];
      return static_cast<int>(
          hmac_digest(params, out, long_key.data(), long_key.size(), "data", 4));
    });
    EXPECT_EQ(points, 1);
  }
}

// Packs the 56 key bits of an 8-byte DES key (the top 7 bits of each byte)
// into the 7-byte form the encryption takes.
std::string pack_des_key(const std::string &k8) {
  std::string k7(7, '\0');
  int bit = 0;
  for (unsigned char byte : k8) {
    for (int i = 7; i >= 1; --i, ++bit) {
      if (byte >> i & 1) {
        k7[bit / 8] = static_cast<char>(k7[bit / 8] | 0x80 >> (bit % 8));
      }
    }
  }
  return k7;
}

const unsigned char *u8(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

TEST(Des, KnownAnswer) {
  // The classic worked example: key 133457799BBCDFF1, plaintext 0123456789ABCDEF.
  std::string key = pack_des_key(bytes_from({0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1}));
  std::string plain = bytes_from({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  unsigned char out[8];
  ASSERT_TRUE(ntlm_des_encrypt(u8(key), u8(plain), out));
  EXPECT_EQ(hex(out, 8), "85e813540f0ab405");
}

TEST(Des, LmHashOfPassword) {
  // The LM hash of "Password": the upper-cased, zero-padded 14 bytes key two
  // encryptions of "KGS!@#$%" (the example in NTLM's protocol document).
  std::string pw = std::string("PASSWORD") + std::string(6, '\0');
  const std::string magic = "KGS!@#$%";
  unsigned char lm[16];
  ASSERT_TRUE(ntlm_des_encrypt(u8(pw), u8(magic), lm));
  ASSERT_TRUE(ntlm_des_encrypt(u8(pw) + 7, u8(magic), lm + 8));
  EXPECT_EQ(hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
}

}  // namespace
