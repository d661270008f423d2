// smb_test.cpp: SMB message bytes, the checks a reply passes before its
// fields are read, the splitting of the URL path and of the login, and the
// file time conversion.
#include "protocols/smb.h"

#include <gtest/gtest.h>

#include <string>

#include "util/memory.h"

namespace {

using Bytes = std::string;
// Taking the length from sizeof keeps NUL bytes inside the literal and drops the one the compiler
// adds. It needs a literal or an array: for a pointer, sizeof would give the size of the pointer.
#define LIT(s) Bytes(s, sizeof(s) - 1)

// The length is passed on because the blocks contain zero bytes, where a C string would end.
Bytes bytes_of(const unsigned char *p, size_t n) {
  return Bytes(reinterpret_cast<const char *>(p), n);
}

// For a refused URL the expected share and path are null and not compared, as the test returns
// after checking the code.
struct SplitCase {
  const char *name;
  const char *url_path;
  VornCode rc;
  const char *share;
  const char *path;
};

// The first '/' after the leading one ends the share, and a '\\' does so when there is no such
// '/'. In the first case the cut falls after "share", and the later '/' in "dir/file.txt" becomes
// a backslash. Percent codes are decoded, so %61 gives 'a', while %0A gives a control byte and is
// refused.
const SplitCase kSplits[] = {
    {"ShareAndFile", "/share/dir/file.txt", VORNE_OK, "share", "dir\\file.txt"},
    {"SlashIsSearchedFirst", "/share\\dir/file", VORNE_OK, "share\\dir", "file"},
    {"BackslashWithoutSlash", "/share\\dir\\file", VORNE_OK, "share", "dir\\file"},
    {"EmptyFilePath", "/share/", VORNE_OK, "share", ""},
    {"Decoded", "/sh%61re/a%20b", VORNE_OK, "share", "a b"},
    {"ShareAlone", "/share", VORNE_BAD_URL, nullptr, nullptr},
    {"RootAlone", "/", VORNE_BAD_URL, nullptr, nullptr},
    {"ControlByte", "/share/a%0Ab", VORNE_BAD_URL, nullptr, nullptr},
};

class SmbSplitTest : public testing::TestWithParam<SplitCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SmbSplitTest, testing::ValuesIn(kSplits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(SmbSplitTest, SplitsShareAndPath) {
  const SplitCase &c = GetParam();
  char *share = nullptr;
  const char *path = nullptr;
  ASSERT_EQ(smb_split_path(c.url_path, &share, &path), c.rc);
  if (c.rc != VORNE_OK) {
    // A refused path leaves the pointer null, so the caller has nothing to free.
    EXPECT_EQ(share, nullptr);
    return;
  }
  EXPECT_STREQ(share, c.share);
  EXPECT_STREQ(path, c.path);
  // The path is compared before this call, while the memory behind share still exists; it is not
  // freed separately.
  mem_free(share);
}

TEST(SmbUser, DomainFromTheLoginOrTheHost) {
  const struct {
    const char *login;
    const char *account;
    const char *domain;
  } kCases[] = {
      {"DOM/alice", "alice", "DOM"},
      {"DOM\\alice", "alice", "DOM"},
      {"A/B\\c", "B\\c", "A"},  // '/' first
      {"alice", "alice", "files.example"},
  };
  for (const auto &c : kCases) {
    const char *account = nullptr;
    char *domain = nullptr;
    ASSERT_EQ(smb_split_user(c.login, "files.example", &account, &domain), VORNE_OK);
    EXPECT_STREQ(account, c.account) << c.login;
    EXPECT_STREQ(domain, c.domain) << c.login;
    // The domain is the caller's to free in each case, also when it came from the host name; the
    // account is not freed.
    mem_free(domain);
  }
}

TEST(SmbFileTime, ClampsToUnsigned32BitSeconds) {
  // File times count units of 100 nanoseconds, 10000000 to the second, and this one corresponds to
  // Unix time 0.
  constexpr int64_t kEpoch = 116444736000000000LL;
  EXPECT_EQ(smb_filetime_to_unix(kEpoch), 0);
  EXPECT_EQ(smb_filetime_to_unix(kEpoch + 10000000LL * 1700000000), 1700000000);
  EXPECT_EQ(smb_filetime_to_unix(kEpoch - 10000000LL * 86400), 0);  // before 1970
  EXPECT_EQ(smb_filetime_to_unix(0), 0);
  // Unclamped, this would be about 910 billion seconds; the result stops at 4294967295, the
  // largest unsigned 32-bit value.
  EXPECT_EQ(smb_filetime_to_unix(INT64_MAX), 4294967295LL);
}

// A reply of `total` bytes (NetBIOS header included) whose block has the
// given word and byte counts.
Bytes reply(size_t total, int words, int bytes) {
  Bytes r(total, '\0');
  // The length is big-endian and leaves out the four header bytes themselves: a total of 40000 is
  // stored as 39996, bytes 9c 3c.
  r[2] = static_cast<char>((total - 4) >> 8);
  r[3] = static_cast<char>(total - 4);
  if (total > 36) {
    r[36] = static_cast<char>(words);
  }
  // The byte count follows the word count at 36 and two bytes per word. With 12 words it sits at
  // 61 and the data starts at 63, so a total of 68 has room for 5 bytes and a count of 6 overruns.
  // If the reply is too short for the count, it is left unwritten.
  size_t at = 37 + 2 * static_cast<size_t>(words);
  if (total >= at + 2) {
    r[at] = static_cast<char>(bytes);
    r[at + 1] = static_cast<char>(bytes >> 8);
  }
  return r;
}

TEST(SmbReply, CheckedBeforeAnyFieldIsRead) {
  const struct {
    const char *name;
    Bytes buf;
    size_t got;  // bytes received so far (the whole buffer when 0)
    SmbReplyState want;
  } kCases[] = {
      {"HeaderNotThere", reply(39, 0, 0), 3, SMB_REPLY_MORE},
      {"NotComplete", reply(39, 0, 0), 38, SMB_REPLY_MORE},
      {"NoBlock", reply(36, 0, 0), 0, SMB_REPLY_COMPLETE},
      {"EmptyBlock", reply(39, 0, 0), 0, SMB_REPLY_COMPLETE},
      {"BytesFit", reply(39 + 24 + 5, 12, 5), 0, SMB_REPLY_COMPLETE},
      {"BytesRunPastTheEnd", reply(39 + 24 + 5, 12, 6), 0, SMB_REPLY_OVERRUN},
      {"WordsRunPastTheEnd", reply(40, 12, 0), 0, SMB_REPLY_COMPLETE},  // handlers check lengths
      {"TooBigKnownAtOnce", reply(40000, 0, 0), 4, SMB_REPLY_TOO_BIG},
      {"LargestThatFits", reply(kSmbRecvSize, 0, 0), 0, SMB_REPLY_COMPLETE},
  };
  for (const auto &c : kCases) {
    size_t got = c.got ? c.got : c.buf.size();
    size_t len = 0;
    auto *p = reinterpret_cast<const unsigned char *>(c.buf.data());
    EXPECT_EQ(smb_check_reply(p, got, kSmbRecvSize, &len), c.want) << c.name;
    // The length is compared for complete replies alone, and it includes the four NetBIOS bytes.
    if (c.want == SMB_REPLY_COMPLETE) {
      EXPECT_EQ(len, c.buf.size()) << c.name;
    }
  }
}

TEST(SmbMessages, HeaderCarriesIdsAndLength) {
  unsigned char out[kSmbHeaderSize];
  smb_fill_header(out, SMB_COM_READ_ANDX, 27, SmbIds{0x12345678, 0x0102, 0x0a0b});
  // The length 0x3b is 59: the 32 header bytes after the NetBIOS part plus the 27 of the block.
  // The first id is split, with its upper half as 34 12 and its lower half further on as 78 56,
  // each low byte first.
  EXPECT_EQ(bytes_of(out, sizeof(out)),
            LIT("\0\0\0\x3b\xffSMB\x2e\0\0\0\0\x18\x41\0\x34\x12\0\0\0\0\0\0\0\0\0\0"
                "\x02\x01\x78\x56\x0b\x0a\0\0"));
}

TEST(SmbMessages, NegotiateNamesTheOneDialect) {
  unsigned char out[64];
  size_t n = smb_block_negotiate(out);
  // No words, then a byte count of 12: the 0x02 marker, ten characters of dialect name and a NUL.
  EXPECT_EQ(bytes_of(out, n), LIT("\0\x0c\0\x02NT LM 0.12\0"));
}

TEST(SmbMessages, SessionSetupSendsTheNtResponseInBothFields) {
  unsigned char nt[24];
  for (int i = 0; i < 24; ++i) {
    // The bytes run from a0 to b7 without a repeat, so a shifted or truncated copy would show.
    nt[i] = static_cast<unsigned char>(0xa0 + i);
  }
  unsigned char out[kSmbMaxData + 64];
  size_t n = smb_block_session_setup(out, 0x11223344, nt, "alice", "DOM", "host-os");
  Bytes block = bytes_of(out, n);
  // The fixed part is 29 bytes: the word count, 13 words and the byte count. Two responses of 24
  // follow, then four texts with their NULs. The byte count covers what comes after it: 48 + 6 + 4
  // + 8 + 5 = 71, or 0x47.
  ASSERT_EQ(n, 29 + 48 + 6 + 4 + 8 + 5u);
  EXPECT_EQ(block.substr(0, 29),
            LIT("\x0d\xff\0\0\0\0\x90\x01\0\x01\0\x44\x33\x22\x11\x18\0\x18\0\0\0\0\0"
                "\x08\0\0\0\x47\0"));
  EXPECT_EQ(block.substr(29, 24), bytes_of(nt, 24));
  EXPECT_EQ(block.substr(53, 24), bytes_of(nt, 24));
  EXPECT_EQ(block.substr(77), LIT("alice\0DOM\0host-os\0vorn\0"));
}

TEST(SmbMessages, TextsBeyondTheDataAreaAreNotSent) {
  unsigned char nt[24] = {};
  // The extra 64 bytes hold the fixed part in front of the data area, which is 51 bytes in the
  // open request below.
  unsigned char out[kSmbMaxData + 64];
  std::string name(1000, 'u');
  // A result of 0 means that no block was built, so a caller must check for it before sending.
  EXPECT_EQ(smb_block_session_setup(out, 0, nt, name.c_str(), "", ""), 0u);
  std::string share(1016, 's');  // with "h" and the 8 bytes around: 1025
  EXPECT_EQ(smb_block_tree_connect(out, "h", share.c_str()), 0u);
  share.pop_back();
  EXPECT_GT(smb_block_tree_connect(out, "h", share.c_str()), 0u);
  // The closing NUL counts: 1024 characters need 1025 bytes and are refused, while 1023 need 1024
  // and fit.
  std::string path(1024, 'p');
  EXPECT_EQ(smb_block_nt_create(out, path.c_str(), false), 0u);
  path.pop_back();
  EXPECT_EQ(smb_block_nt_create(out, path.c_str(), false), 51 + 1024u);
}

TEST(SmbMessages, TreeConnectAndOpen) {
  unsigned char out[kSmbMaxData + 64];
  size_t n = smb_block_tree_connect(out, "srv", "share");
  // The byte count 0x12 is 18: the path \\srv\share with its NUL takes 12 and the service text
  // with its NUL takes 6.
  EXPECT_EQ(bytes_of(out, n), LIT("\x04\xff\0\0\0\0\0\0\0\x12\0\\\\srv\\share\0?????\0"));
  n = smb_block_nt_create(out, "dir\\f", true);
  Bytes b = bytes_of(out, n);
  ASSERT_EQ(n, 51 + 6u);
  // The name length leaves out the NUL, giving 5, while the byte count at 49 includes it, giving
  // 6.
  EXPECT_EQ(b.substr(6, 2), LIT("\x05\0"));               // name length
  EXPECT_EQ(b.substr(16, 4), LIT("\0\0\0\xc0"));          // generic read and write
  EXPECT_EQ(b.substr(36, 4), LIT("\x05\0\0\0"));          // overwrite or create
  EXPECT_EQ(b.substr(49), LIT("\x06\0dir\\f\0"));
  n = smb_block_nt_create(out, "", false);
  b = bytes_of(out, n);
  EXPECT_EQ(b.substr(16, 4), LIT("\0\0\0\x80"));  // generic read
  EXPECT_EQ(b.substr(36, 4), LIT("\x01\0\0\0"));  // open an existing file
  EXPECT_EQ(b.substr(49), LIT("\x01\0\0"));       // a bare NUL
}

TEST(SmbMessages, ReadAndWriteCarryTheWholeOffset) {
  unsigned char out[64];
  size_t n = smb_block_read(out, 0x4242, 0x0000000500000010ULL);
  // The 64-bit offset travels in two halves, low byte first: 0x10 right after the file id, and the
  // upper 0x5 near the end of the block.
  EXPECT_EQ(bytes_of(out, n), LIT("\x0c\xff\0\0\0\x42\x42\x10\0\0\0\0\x80\0\x80\0\0\0\0\0\0"
                                  "\x05\0\0\0\0\0"));
  n = smb_block_write(out, 0x4242, 0x0000000100000002ULL, 0x7fff);
  // The length 0x7fff is followed by the data offset 0x40, which is 64: the 32-byte header, 31
  // bytes of words and counts, and one padding byte. That padding byte is also in the byte count,
  // hence 0x8000.
  EXPECT_EQ(bytes_of(out, n), LIT("\x0e\xff\0\0\0\x42\x42\x02\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                  "\xff\x7f\x40\0\x01\0\0\0\0\x80\0"));
}

}  // namespace

namespace {

TEST(SmbReply, ReadDataMustLieInsideTheReply) {
  const struct {
    size_t total;
    uint16_t n;
    uint16_t offset;  // from the protocol field
    bool ok;
  } kCases[] = {
      {73, 10, 59, true},    // exactly to the end
      {73, 11, 59, false},   // one byte beyond
      {73, 10, 200, false},  // offset outside
      {51, 0, 0, true},      // nothing read: the end of the file
      {50, 0, 0, false},     // too short to hold the offset field
  };
  // Offsets start at the protocol field, four bytes into the buffer. An offset of 59 therefore
  // means position 63, where 10 bytes end exactly at 73 and 11 do not fit. Both fields must be
  // present first, which takes 51 bytes.
  for (const auto &c : kCases) {
    Bytes r(c.total, '\0');
    // The guards keep the test from writing outside the short buffers; the 50-byte case gets its
    // count but no offset.
    if (c.total > 48) {
      r[47] = static_cast<char>(c.n);
      r[48] = static_cast<char>(c.n >> 8);
    }
    if (c.total > 50) {
      r[49] = static_cast<char>(c.offset);
      r[50] = static_cast<char>(c.offset >> 8);
    }
    size_t at = 0;
    size_t n = 0;
    bool ok = smb_read_data(reinterpret_cast<const unsigned char *>(r.data()), r.size(), &at, &n);
    EXPECT_EQ(ok, c.ok) << c.total << " " << c.n << " " << c.offset;
    if (ok) {
      EXPECT_EQ(n, c.n);
      EXPECT_LE(at + n, r.size());
    }
  }
}

}  // namespace
