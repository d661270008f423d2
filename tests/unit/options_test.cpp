// options_test.cpp: vorn_easy_setopt by kind of option (flag, number, text,
// list, blob, object, function), the ranges, duplicate and reset over every
// kind, the options with rules of their own, the copy routines and the edge
// cases where a slip loses or exposes data.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/options.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/transfer.h"

namespace {

// Sets options on a transfer handle and then reads the handle's own fields to see what was kept,
// changed, refused or cleared. Small helpers fix the argument's type for each kind of option, and
// a guard object gives a test a fresh handle and cleans it up at the end of the scope. The tests
// start with one option per kind, go on to tables of ranges and to duplicate and reset on a handle
// with many kinds set, then to options with rules of their own, and end with size caps, line
// breaks and allocation failures. A refusal is usually checked twice, by the code returned and by
// the field, because some refusals keep the earlier value and others clear it.
struct Handle {
  Handle() : h(vorn_easy_init()) {}
  ~Handle() { vorn_easy_cleanup(h); }
  TransferHandle *operator->() const { return h; }
  TransferHandle *h;
};

// The parameter type turns a plain integer such as 1 into the long these options are given, so the
// tests can pass int literals.
VornCode set_long(TransferHandle *h, VornOption id, long v) { return vorn_easy_setopt(h, id, v); }
// Takes texts, lists, streams and share handles alike, and turns nullptr into a null of pointer
// type.
VornCode set_ptr(TransferHandle *h, VornOption id, const void *v) {
  return vorn_easy_setopt(h, id, v);
}
// Separate from set_ptr because C++ has no implicit conversion from a function pointer to const
// void *.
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
  // The limits must stay in rising order: each check relies on the ones before it having failed. A
  // negative id counts as a number option.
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

// Only its address matters: the tests store it, cast the stored field back to this type and
// compare. C++ guarantees that such a round trip gives the original pointer.
void marker_fn() {}
// Stored by address; zero-filled it is also an empty header list, which the
// header-list options read through.
StringList g_marker;

// ---- Each kind of option, shown on one of its options ----

TEST(SetoptKind, AFlagIsOnForAnyNonZeroValue) {
  Handle h;
  // 0x100 would be lost if the value were cut to a byte, and -1 if only positive values counted.
  // The zero at the end of each round makes the next one start from off.
  for (long v : {1L, 0x100L, -1L}) {
    ASSERT_EQ(set_long(h.h, VORNOPT_VERBOSE, v), VORNE_OK);
    EXPECT_TRUE(h->set.verbose) << v;
    ASSERT_EQ(set_long(h.h, VORNOPT_VERBOSE, 0), VORNE_OK);
    EXPECT_FALSE(h->set.verbose);
  }
  // The decoding options turn a feature on; what is kept says "off".
  ASSERT_EQ(set_long(h.h, VORNOPT_TRANSFER_DECODING, 0), VORNE_OK);
  ASSERT_EQ(set_long(h.h, VORNOPT_CONTENT_DECODING, 0), VORNE_OK);
  EXPECT_TRUE(h->set.http_te_skip && h->set.http_ce_skip);
  ASSERT_EQ(set_long(h.h, VORNOPT_TRANSFER_DECODING, 2), VORNE_OK);
  // Any non-zero value counts here too, so 2 asks for decoding and clears the skip flag that 0 had
  // set.
  EXPECT_FALSE(h->set.http_te_skip);
}

// Tries one step past each end of the 16-bit range. The field still holds 65535 after both
// refusals, so the range check has to come before the store. Zero is an ordinary value and
// replaces the earlier port.
TEST(SetoptKind, ANumberOutsideItsRangeIsRefusedAndChangesNothing) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_PORT, 65535), VORNE_OK);
  EXPECT_EQ(h->set.use_port, 65535);
  EXPECT_EQ(set_long(h.h, VORNOPT_PORT, 65536), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(set_long(h.h, VORNOPT_PORT, -1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.use_port, 65535);
  ASSERT_EQ(set_long(h.h, VORNOPT_PORT, 0), VORNE_OK);
  EXPECT_EQ(h->set.use_port, 0);
}

// The limit follows from keeping milliseconds in a signed 32-bit range, whose top is 2147483647:
// 2147483 seconds make 2147483000 and fit, 2147484 seconds make 2147484000 and do not.
TEST(SetoptKind, SecondsAreKeptAsMillisecondsBesideTheirMillisecondTwin) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_MAXTIME_SECS, 2147483), VORNE_OK);
  EXPECT_EQ(h->set.timeout_ms, 2147483000L);
  EXPECT_EQ(set_long(h.h, VORNOPT_MAXTIME_SECS, 2147484), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(set_long(h.h, VORNOPT_MAXTIME_SECS, -1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.timeout_ms, 2147483000L);
  // The millisecond option writes the same time-out and checks nothing.
  ASSERT_EQ(set_long(h.h, VORNOPT_MAXTIME, 1500), VORNE_OK);
  EXPECT_EQ(h->set.timeout_ms, 1500);
  // The same -1 that the option in seconds refuses above. Only the answer is checked, not what is
  // stored.
  ASSERT_EQ(set_long(h.h, VORNOPT_MAXTIME, -1), VORNE_OK);
}

// 1 << 40 has its one set bit above the low 32, so a value cut to 32 bits would be stored as 0.
// The long option writes the same field, so whichever of the two is called last decides.
TEST(SetoptKind, AnOffsetHoldsSixtyFourBitsAndItsLongTwinSharesIt) {
  Handle h;
  ASSERT_EQ(set_off(h.h, VORNOPT_MAXFILESIZE, vorn_off_t{1} << 40), VORNE_OK);
  EXPECT_EQ(h->set.max_filesize, vorn_off_t{1} << 40);
  EXPECT_EQ(set_off(h.h, VORNOPT_MAXFILESIZE, -1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.max_filesize, vorn_off_t{1} << 40);
  ASSERT_EQ(set_long(h.h, VORNOPT_MAXFILESIZE_LONG, 7), VORNE_OK);
  EXPECT_EQ(h->set.max_filesize, 7);
  // Times are 32-bit seconds: the high word is dropped.
  ASSERT_EQ(set_off(h.h, VORNOPT_TIMECOND_VALUE, (vorn_off_t{1} << 32) + 5), VORNE_OK);
  // (1 << 32) + 5 has 5 in its low 32 bits, and that is all that is left. The call still answers
  // VORNE_OK, so the caller is not told of the loss.
  EXPECT_EQ(h->set.timevalue, 5);
}

// The caller's buffer is changed after the call and the slot must still read "value". A caller may
// therefore reuse or free its text as soon as the call returns.
TEST(SetoptKind, ATextIsTheHandlesOwnCopyAndNullClearsIt) {
  Handle h;
  char text[] = "value";
  ASSERT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, text), VORNE_OK);
  text[0] = 'X';
  ASSERT_NE(h->set.str[STRING_USERAGENT], nullptr);
  EXPECT_STREQ(h->set.str[STRING_USERAGENT], "value");
  EXPECT_NE(h->set.str[STRING_USERAGENT], text);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, "other"), VORNE_OK);  // replaces, frees the old
  EXPECT_STREQ(h->set.str[STRING_USERAGENT], "other");
  ASSERT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.str[STRING_USERAGENT], nullptr);
}

// Text and flag have to change together: a null text that left the flag on would leave the feature
// enabled with nothing to work from. For VORNOPT_KRB only switching on is tested.
TEST(SetoptKind, ATextThatSetsAFlagTooClearsItWithTheText) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_FTPPORT, "-"), VORNE_OK);
  EXPECT_TRUE(h->set.ftp_use_port);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_FTPPORT, nullptr), VORNE_OK);
  EXPECT_FALSE(h->set.ftp_use_port);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_KRB, "private"), VORNE_OK);
  EXPECT_TRUE(h->set.krb);
  EXPECT_STREQ(h->set.str[STRING_KRB_LEVEL], "private");
  ASSERT_EQ(set_ptr(h.h, VORNOPT_DOHURL, "https://d/q"), VORNE_OK);
  EXPECT_TRUE(h->set.doh);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_DOHURL, nullptr), VORNE_OK);
  EXPECT_FALSE(h->set.doh);
}

// The handle stores the address of the first node, so the nodes and their texts have to live for
// as long as the option is set. Replacing first.data after the call shows this, as the handle sees
// the new text.
TEST(SetoptKind, AListIsTheCallersAndIsNotCopied) {
  Handle h;
  StringList second{const_cast<char *>("NOOP"), nullptr};
  StringList first{const_cast<char *>("PWD"), &second};
  ASSERT_EQ(set_ptr(h.h, VORNOPT_QUOTE, &first), VORNE_OK);
  EXPECT_EQ(h->set.quote, &first);
  first.data = const_cast<char *>("SYST");  // a later change is seen
  EXPECT_STREQ(h->set.quote->data, "SYST");
  ASSERT_EQ(set_ptr(h.h, VORNOPT_QUOTE, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.quote, nullptr);
  // The resolve list is also taken up for the next transfer.
  StringList node{const_cast<char *>("a:80:127.0.0.1"), nullptr};
  ASSERT_EQ(set_ptr(h.h, VORNOPT_RESOLVE, &node), VORNE_OK);
  EXPECT_EQ(h->set.resolve, &node);
  EXPECT_EQ(h->resolve, &node);
  // Locals are destroyed in reverse order, so node goes before h. The pointer is taken out here so
  // that the handle does not hold a dead node while it is cleaned up.
  set_ptr(h.h, VORNOPT_RESOLVE, nullptr);
}

TEST(SetoptKind, ABlobIsCopiedOrReferredToAsItsFlagSays) {
  Handle h;
  // The third byte is a NUL, which a copy made as a C string would lose; hence the explicit length
  // of 3 and the memcmp below.
  char bytes[] = "\x30\x82\x00";
  OptionBlob copy{bytes, 3, BLOB_COPY};
  ASSERT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &copy), VORNE_OK);
  const OptionBlob *b = h->set.blobs[BLOB_SLOT_CERT];
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->data, bytes);
  EXPECT_EQ(b->length, 3u);
  EXPECT_EQ(std::memcmp(b->data, bytes, 3), 0);
  OptionBlob ref{bytes, 3, BLOB_NOCOPY};
  // Replaces the copy made above. From here the slot refers to the caller's array itself, which
  // must stay in place until the slot is cleared or replaced.
  ASSERT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &ref), VORNE_OK);
  EXPECT_EQ(h->set.blobs[BLOB_SLOT_CERT]->data, bytes);
  ASSERT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.blobs[BLOB_SLOT_CERT], nullptr);
}

TEST(SetoptKind, AnObjectIsKeptAsGiven) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_PRIVATE, &g_marker), VORNE_OK);
  EXPECT_EQ(h->set.private_data, &g_marker);
  // The error stream falls back to stderr.
  ASSERT_EQ(set_ptr(h.h, VORNOPT_STDERR, stdout), VORNE_OK);
  EXPECT_EQ(h->set.err, stdout);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_STDERR, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.err, stderr);
}

TEST(SetoptKind, AFunctionIsKeptAsGivenAndNullRestoresTheStreamDefaults) {
  Handle h;
  ASSERT_EQ(set_fn(h.h, VORNOPT_HEADERFUNCTION, marker_fn), VORNE_OK);
  EXPECT_EQ(reinterpret_cast<void (*)()>(h->set.fwrite_header), marker_fn);
  // Null stays null for the header function, as it has no default to return to, unlike the write
  // and read functions below.
  ASSERT_EQ(set_fn(h.h, VORNOPT_HEADERFUNCTION, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.fwrite_header, nullptr);

  // Read from the new handle, so the test need not name the built-in writer. Setting null must
  // bring back this very function, not leave an empty pointer.
  auto default_write = h->set.fwrite_func;
  EXPECT_NE(default_write, nullptr);
  set_fn(h.h, VORNOPT_WRITEFUNCTION, marker_fn);
  EXPECT_EQ(reinterpret_cast<void (*)()>(h->set.fwrite_func), marker_fn);
  ASSERT_EQ(set_fn(h.h, VORNOPT_WRITEFUNCTION, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.fwrite_func, default_write);

  // The flag records that the caller supplied a reader. Null must clear it and still leave a
  // usable function in fread_func_set, so the pointer alone does not tell the two states apart.
  EXPECT_FALSE(h->set.is_fread_set);
  set_fn(h.h, VORNOPT_READFUNCTION, marker_fn);
  EXPECT_TRUE(h->set.is_fread_set);
  ASSERT_EQ(set_fn(h.h, VORNOPT_READFUNCTION, nullptr), VORNE_OK);
  EXPECT_FALSE(h->set.is_fread_set);
  EXPECT_NE(h->set.fread_func_set, nullptr);
}

TEST(SetoptKind, IgnoredIdsAreAcceptedAndAbsentFeaturesAreUnknown) {
  Handle h;
  for (int id : {VORNOPT_IGNORED_91, VORNOPT_IGNORED_225, VORNOPT_IGNORED_10076,
                 VORNOPT_IGNORED_10077}) {
    EXPECT_EQ(set_zero(h.h, id), VORNE_OK) << id;
  }
  // These 19 ids are the ones that OnlyTheNamedIdsAreAccepted subtracts from its total. When one
  // of these features is built in, this list and that number have to change together.
  for (int id : {VORNOPT_SOCKS5GSSAPINEC, VORNOPT_COMPRESSEDSSH, VORNOPT_PUBKEY,
                 VORNOPT_SSH_KEY, VORNOPT_HOSTPUBMD5, VORNOPT_KNOWNHOSTS, VORNOPT_TLSUSER,
                 VORNOPT_TLSPASSWORD, VORNOPT_TLSAUTHTYPE, VORNOPT_DNSSERVERS,
                 VORNOPT_DNSINTERFACE, VORNOPT_DNSIPV4ADDR, VORNOPT_DNSIPV6ADDR,
                 VORNOPT_UNIXSOCKET, VORNOPT_PROXYTLSUSER, VORNOPT_PROXYTLSPASSWORD,
                 VORNOPT_PROXYTLSAUTHTYPE, VORNOPT_ABSTRACTUNIXSOCKET, VORNOPT_HOSTPUBSHA256}) {
    EXPECT_EQ(set_zero(h.h, id), VORNE_UNKNOWN_OPTION) << id;
  }
}

// What the TLS backend lacks is refused without storing anything.
TEST(SetoptKind, WhatTheTlsBackendLacksIsNotBuiltIn) {
  Handle h;
  for (int id : {VORNOPT_CERTINFO, VORNOPT_CERTSTATUS, VORNOPT_FALSESTART,
                 VORNOPT_NOT_AVAILABLE_239, VORNOPT_TCPFASTOPEN, VORNOPT_DOH_CERTSTATUS}) {
    EXPECT_EQ(set_long(h.h, static_cast<VornOption>(id), 1), VORNE_NOT_BUILT_IN) << id;
  }
  EXPECT_EQ(set_ptr(h.h, VORNOPT_TLS13CIPHERS, "x"), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROXYTLS13CIPHERS, "x"), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(h->set.str[STRING_SSL_CIPHER13_LIST], nullptr);
  EXPECT_EQ(h->set.str[STRING_SSL_CIPHER13_LIST_PROXY], nullptr);
  EXPECT_EQ(set_long(h.h, VORNOPT_ENGINE_DEFAULT, 0), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(h->set.str[STRING_SSL_ENGINE], nullptr);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_ENGINE, ""), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_ENGINE, "pkcs11"), VORNE_NOT_BUILT_IN);
  // Unlike the cipher lists above, the engine name is kept in its slot although the option answers
  // VORNE_NOT_BUILT_IN, so here the code returned does not tell whether something was stored.
  EXPECT_STREQ(h->set.str[STRING_SSL_ENGINE], "pkcs11");
}

// Every id the public header names is accepted but those of absent
// features; no other id is.
TEST(Setopt, OnlyTheNamedIdsAreAccepted) {
  Handle h;
  int accepted = 0;
  // Any answer other than VORNE_UNKNOWN_OPTION counts, so an id that refuses a zero argument or is
  // not built in is accepted in this sense. One handle takes all the values in turn.
  for (int id = 0; id < 50001; ++id) {
    if (set_zero(h.h, id) != VORNE_UNKNOWN_OPTION) {
      ++accepted;
    }
  }
  // 273 ids: all the named ones less the 19 of absent features. Adding an option to the public
  // header means raising the first number.
  EXPECT_EQ(accepted, 292 - 19);
}

// ---- Range checks ----

// The lowest and highest value each ranged option takes: one step further
// is refused.
struct RangeCase {
  VornOption id;
  // LONG_MIN here, or LONG_MAX in hi, stands for no limit on that side, and the test then tries
  // nothing beyond it.
  long lo;
  long hi;
};

class OptionRangeTest : public testing::TestWithParam<RangeCase> {};

// Tests are named by option number and gtest demands unique names, so an id can have only one row.
// A lower limit of LONG_MIN beside an upper one of 1 or 2 means that only large values are refused
// and negative ones are taken.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRangeTest,
    testing::Values(
        // 16-bit ports.
        RangeCase{VORNOPT_PORT, 0, 65535}, RangeCase{VORNOPT_PROXYPORT, 0, 65535},
        RangeCase{VORNOPT_LOCALPORT, 0, 65535}, RangeCase{VORNOPT_LOCALPORTRANGE, 0, 65535},
        // Choices.
        RangeCase{VORNOPT_TIMECOND, 0, 3}, RangeCase{VORNOPT_NETRC, 0, 2},
        RangeCase{VORNOPT_PROXYTYPE, 0, 7}, RangeCase{VORNOPT_FTPCREATEDIRS, 0, 2},
        RangeCase{VORNOPT_IPRESOLVE, 0, 2}, RangeCase{VORNOPT_USE_SSL, 0, 3},
        RangeCase{VORNOPT_FTPSSLAUTH, 0, 2}, RangeCase{VORNOPT_FTPMETHOD, 0, 3},
        RangeCase{VORNOPT_FTPSSLCCC, 0, 2}, RangeCase{VORNOPT_PROXY_TRANSFER_MODE, 0, 1},
        RangeCase{VORNOPT_HTTP09, LONG_MIN, 1}, RangeCase{VORNOPT_CONNECT_ONLY, LONG_MIN, 2},
        RangeCase{VORNOPT_CREATEFILEMODE, 0, 0777}, RangeCase{VORNOPT_TFTPBLKSIZE, 8, 65464},
        // Seconds kept in milliseconds.
        RangeCase{VORNOPT_MAXTIME_SECS, 0, 2147483},
        RangeCase{VORNOPT_CONNECTTIMEOUT_SECS, 0, 2147483},
        RangeCase{VORNOPT_SERVER_RESPONSE_TIMEOUT, 0, 2147483},
        // -1 (unknown, unlimited or forever) or more.
        RangeCase{VORNOPT_INFILESIZE_LONG, -1, LONG_MAX},
        RangeCase{VORNOPT_RESUME_FROM_LONG, -1, LONG_MAX},
        RangeCase{VORNOPT_POSTFIELDSIZE_LONG, -1, LONG_MAX},
        RangeCase{VORNOPT_MAXREDIRS, -1, LONG_MAX},
        RangeCase{VORNOPT_DNS_CACHE_TIMEOUT, -1, LONG_MAX},
        RangeCase{VORNOPT_LONG_321, -1, LONG_MAX},
        // 0 or more.
        RangeCase{VORNOPT_SPEEDLIMIT, 0, LONG_MAX}, RangeCase{VORNOPT_SPEEDTIME, 0, LONG_MAX},
        RangeCase{VORNOPT_MAXFILESIZE_LONG, 0, LONG_MAX},
        RangeCase{VORNOPT_KEEPALIVE_IDLE, 0, LONG_MAX},
        RangeCase{VORNOPT_KEEPALIVE_INTERVAL, 0, LONG_MAX},
        RangeCase{VORNOPT_EXPECT100TIMEOUT, 0, LONG_MAX},
        RangeCase{VORNOPT_UPKEEP_INTERVAL, 0, LONG_MAX},
        RangeCase{VORNOPT_CONN_MAX_IDLE, 0, LONG_MAX},
        RangeCase{VORNOPT_CONN_MAX_AGE, 0, LONG_MAX}, RangeCase{VORNOPT_POSTREDIR, 0, LONG_MAX},
        // Unchecked.
        RangeCase{VORNOPT_MAXCONNECTS, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_MAXTIME, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_CONNECTTIMEOUT, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_FTP_ACCEPT_TIMEOUT, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_HAPPYEYEBALLSTIMEOUTMS, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_RTSP_CLIENT_CSEQ, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_RTSP_SERVER_CSEQ, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_TIMECOND_VALUE_LONG, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_PROTO_MASK, LONG_MIN, LONG_MAX},
        RangeCase{VORNOPT_PROTOREDIR_MASK, LONG_MIN, LONG_MAX}),
    [](const testing::TestParamInfo<RangeCase> &i) { return std::to_string(i.param.id); });

// VORNOPT_TFTPBLKSIZE, for example, is called with 8, 65464, 7 and 65465, and
// VORNOPT_CREATEFILEMODE, whose top is octal 777, must refuse 512. Only the answers are compared
// here; that a refusal leaves the field alone is shown on VORNOPT_PORT above.
TEST_P(OptionRangeTest, AcceptsItsLimitsAndRefusesOneStepBeyond) {
  const RangeCase &c = GetParam();
  Handle h;
  EXPECT_EQ(set_long(h.h, c.id, c.lo), VORNE_OK);
  EXPECT_EQ(set_long(h.h, c.id, c.hi), VORNE_OK);
  // Signed overflow is undefined, so the step beyond is computed only where the limit leaves room
  // for it.
  if (c.lo > LONG_MIN) {
    EXPECT_EQ(set_long(h.h, c.id, c.lo - 1), VORNE_BAD_FUNCTION_ARGUMENT);
  }
  if (c.hi < LONG_MAX) {
    EXPECT_EQ(set_long(h.h, c.id, c.hi + 1), VORNE_BAD_FUNCTION_ARGUMENT);
  }
}

struct OffsetCase {
  VornOption id;
  // The lowest value taken. There is no field for a highest, since the test only shows that a
  // value wider than 32 bits passes.
  vorn_off_t lo;
};

class OptionOffsetRangeTest : public testing::TestWithParam<OffsetCase> {};

INSTANTIATE_TEST_SUITE_P(Table, OptionOffsetRangeTest,
                         testing::Values(OffsetCase{VORNOPT_INFILESIZE, -1},
                                         OffsetCase{VORNOPT_RESUME_FROM, -1},
                                         OffsetCase{VORNOPT_MAXFILESIZE, 0},
                                         OffsetCase{VORNOPT_POSTFIELDSIZE, -1},
                                         OffsetCase{VORNOPT_MAX_SEND_SPEED, 0},
                                         OffsetCase{VORNOPT_MAX_RECV_SPEED, 0}),
                         [](const testing::TestParamInfo<OffsetCase> &i) {
                           return std::to_string(i.param.id);
                         });

// The lowest values are 0 and -1, so the refused ones are -1 and -2 and the subtraction cannot
// overflow.
TEST_P(OptionOffsetRangeTest, AcceptsSixtyFourBitsAndRefusesBelowItsLowest) {
  const OffsetCase &c = GetParam();
  Handle h;
  EXPECT_EQ(set_off(h.h, c.id, c.lo), VORNE_OK);
  EXPECT_EQ(set_off(h.h, c.id, vorn_off_t{1} << 40), VORNE_OK);
  EXPECT_EQ(set_off(h.h, c.id, c.lo - 1), VORNE_BAD_FUNCTION_ARGUMENT);
}

// ---- Duplicate and reset, over every kind ----

// A handle with one option of each kind set away from its default.
void set_one_of_each(TransferHandle *h, OptionBlob *blob, StringList *list) {
  // A failing ASSERT returns from this helper only; the calling test carries on with a handle that
  // is partly set.
  ASSERT_EQ(set_long(h, VORNOPT_VERBOSE, 1), VORNE_OK);
  ASSERT_EQ(set_long(h, VORNOPT_MAXREDIRS, 3), VORNE_OK);
  ASSERT_EQ(set_off(h, VORNOPT_MAX_RECV_SPEED, vorn_off_t{1} << 33), VORNE_OK);
  // Two text slots far apart, 0 here and 77 below, so that a duplicate or reset that handles only
  // part of the slot array is noticed.
  ASSERT_EQ(set_ptr(h, VORNOPT_CERT, "slot 0"), VORNE_OK);
  ASSERT_EQ(set_ptr(h, VORNOPT_HAPROXYCLIENTIP, "10.0.0.1"), VORNE_OK);  // slot 77
  ASSERT_EQ(set_blob(h, VORNOPT_PROXYCACERT_BLOB, blob), VORNE_OK);     // blob slot 7
  ASSERT_EQ(set_ptr(h, VORNOPT_HEADER, list), VORNE_OK);
  ASSERT_EQ(set_ptr(h, VORNOPT_PRIVATE, &g_marker), VORNE_OK);
  ASSERT_EQ(set_fn(h, VORNOPT_DEBUGFUNCTION, marker_fn), VORNE_OK);
}

// What the handle owns must be copied, and what the caller owns must be shared. Both handles are
// cleaned up at the end, so a text or blob owned by both would be freed twice.
TEST(SetoptDuplicate, CopiesTextsAndBlobsAndSharesListsAndPointers) {
  Handle h;
  char bytes[] = "key";
  OptionBlob blob{bytes, 3, BLOB_COPY};
  StringList list{const_cast<char *>("X-A: 1"), nullptr};
  set_one_of_each(h.h, &blob, &list);
  TransferHandle *d = vorn_easy_duplicate(h.h);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->set.verbose);
  EXPECT_EQ(d->set.maxredirs, 3);
  EXPECT_EQ(d->set.max_recv_speed, vorn_off_t{1} << 33);
  for (int slot : {int{STRING_CERT}, int{STRING_HAPROXY_CLIENT_IP}}) {
    ASSERT_NE(d->set.str[slot], nullptr) << slot;
    EXPECT_NE(d->set.str[slot], h->set.str[slot]) << slot;  // its own copy
    EXPECT_STREQ(d->set.str[slot], h->set.str[slot]) << slot;
  }
  const OptionBlob *b = d->set.blobs[BLOB_SLOT_CAINFO_PROXY];
  ASSERT_NE(b, nullptr);
  // Both the blob's descriptor and its bytes are compared, since each is a separate pointer that
  // could be shared by mistake.
  EXPECT_NE(b, h->set.blobs[BLOB_SLOT_CAINFO_PROXY]);
  EXPECT_NE(b->data, h->set.blobs[BLOB_SLOT_CAINFO_PROXY]->data);
  EXPECT_EQ(b->length, 3u);
  EXPECT_EQ(std::memcmp(b->data, "key", 3), 0);
  EXPECT_EQ(d->set.headers, &list);  // the caller's list, not a copy
  EXPECT_EQ(d->set.private_data, &g_marker);
  EXPECT_EQ(reinterpret_cast<void (*)()>(d->set.fdebug), marker_fn);
  vorn_easy_cleanup(d);
}

TEST(SetoptReset, BringsEveryKindBackToItsDefault) {
  Handle h;
  char bytes[] = "key";
  OptionBlob blob{bytes, 3, BLOB_COPY};
  StringList list{const_cast<char *>("X-A: 1"), nullptr};
  set_one_of_each(h.h, &blob, &list);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "body"), VORNE_OK);
  long before = alloc_test::live_blocks();
  vorn_easy_reset(h.h);
  // Asks for fewer blocks and not for an exact number, because after the reset the handle still
  // holds texts of its own, such as the default CA path checked below.
  EXPECT_LT(alloc_test::live_blocks(), before);  // the texts and the blob were freed
  EXPECT_FALSE(h->set.verbose);
  EXPECT_EQ(h->set.maxredirs, 30);
  EXPECT_EQ(h->set.max_recv_speed, 0);
  EXPECT_EQ(h->set.str[STRING_CERT], nullptr);
  EXPECT_EQ(h->set.str[STRING_HAPROXY_CLIENT_IP], nullptr);
  EXPECT_EQ(h->set.str[STRING_COPYPOSTFIELDS], nullptr);
  // The copied body is reachable through the slot and through postfields. Clearing just the slot
  // would leave postfields pointing at freed memory.
  EXPECT_EQ(h->set.postfields, nullptr);
  EXPECT_EQ(h->set.blobs[BLOB_SLOT_CAINFO_PROXY], nullptr);
  EXPECT_EQ(h->set.headers, nullptr);
  EXPECT_EQ(h->set.private_data, nullptr);
  EXPECT_EQ(h->set.fdebug, nullptr);
  EXPECT_NE(h->set.fwrite_func, nullptr);  // the defaults are back
  EXPECT_STREQ(h->set.str[STRING_SSL_CAPATH], "/etc/ssl/certs");
}

// ---- Options with rules of their own ----

TEST(SetoptRequestKind, TheLastCallWinsAndOnlyHeadSetsTheNoBodyBit) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_HEAD, 1), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_HEAD);
  EXPECT_TRUE(h->set.opt_no_body);
  ASSERT_EQ(set_long(h.h, VORNOPT_HEAD, 0), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_GET);
  EXPECT_FALSE(h->set.opt_no_body);

  // HEAD comes first so that there is a no-body bit for the upload to clear; a PUT that kept the
  // bit would be sent without its body.
  set_long(h.h, VORNOPT_HEAD, 1);
  ASSERT_EQ(set_long(h.h, VORNOPT_UPLOADFILE, 1), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_PUT);
  EXPECT_FALSE(h->set.opt_no_body);
  // The kind chosen earlier is not remembered: switching the upload off gives GET, although HEAD
  // was set before it.
  ASSERT_EQ(set_long(h.h, VORNOPT_UPLOADFILE, 0), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_GET);
  ASSERT_EQ(set_long(h.h, VORNOPT_PUT, 1), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_PUT);

  ASSERT_EQ(set_long(h.h, VORNOPT_POST, 1), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_POST);
  // The exception among the switches: 0 for HEAD, UPLOADFILE or POST falls back to GET, while 0
  // for GET leaves the present kind alone.
  ASSERT_EQ(set_long(h.h, VORNOPT_GET, 0), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_POST);  // turning GET off does nothing
  ASSERT_EQ(set_long(h.h, VORNOPT_GET, 1), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_GET);
  set_long(h.h, VORNOPT_POST, 1);
  ASSERT_EQ(set_long(h.h, VORNOPT_POST, 0), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_GET);

  set_long(h.h, VORNOPT_HEAD, 1);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_FORMPOST_LIST, &g_marker), VORNE_OK);
  EXPECT_EQ(static_cast<void *>(h->set.httppost), &g_marker);
  EXPECT_EQ(h->set.method, REQUEST_POST_FORM);
  EXPECT_FALSE(h->set.opt_no_body);
  // Even a null body selects the MIME kind, so clearing this option does not take the handle back
  // to GET.
  ASSERT_EQ(set_ptr(h.h, VORNOPT_MIMEPOST, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.method, REQUEST_POST_MIME);
}

TEST(SetoptRequestKind, PostBodiesSelectPostAndOnlyTheCopyIsCopied) {
  Handle h;
  // The handle keeps this very address. A static array is still there when h, which is declared
  // before it, is destroyed.
  static const char body[] = "x=1";
  ASSERT_EQ(set_ptr(h.h, VORNOPT_POSTFIELDS, body), VORNE_OK);
  EXPECT_EQ(h->set.postfields, body);
  EXPECT_EQ(h->set.method, REQUEST_POST);
  // Moves the method away from POST, so that the last check shows what VORNOPT_COPYPOSTFIELDS does
  // and not what VORNOPT_POSTFIELDS left behind.
  set_long(h.h, VORNOPT_GET, 1);
  char copied[] = "abc";
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, copied), VORNE_OK);
  copied[0] = 'X';
  EXPECT_STREQ(static_cast<const char *>(h->set.postfields), "abc");
  EXPECT_EQ(h->set.method, REQUEST_POST);
}

TEST(SetoptTls, VersionsTakeAMinimumAndAMaximumPerSide) {
  Handle h;
  // One number carries both limits, the minimum in the low 16 bits and the maximum above them:
  // 0x60000 is 6 << 16. The maximum is stored still shifted, while the minimum is stored plain.
  EXPECT_EQ(
      set_long(h.h, VORNOPT_SSLVERSION, VORN_SSLVERSION_TLSV1_1 | VORN_SSLVERSION_MAX_TLSV1_2),
      VORNE_OK);
  EXPECT_EQ(h->set.ssl.primary.version, VORN_SSLVERSION_TLSV1_1);
  EXPECT_EQ(h->set.ssl.primary.version_max, 0x60000u);
  EXPECT_EQ(h->set.proxy_ssl.primary.version, 0);
  // SSLv2, SSLv3, unknown minimum, unknown maximum, a negative value.
  for (long bad : {2L, 3L, 8L, 8L << 16, -65532L}) {
    // -65532 has 4 in its low 16 bits, which is not among the minimums refused here, so looking at
    // the low half alone would miss it. The earlier version must survive all five refusals.
    EXPECT_EQ(set_long(h.h, VORNOPT_SSLVERSION, bad), VORNE_BAD_FUNCTION_ARGUMENT) << bad;
  }
  EXPECT_EQ(h->set.ssl.primary.version, VORN_SSLVERSION_TLSV1_1);
  EXPECT_EQ(set_long(h.h, VORNOPT_PROXY_SSLVERSION, VORN_SSLVERSION_TLSV1_2), VORNE_OK);
  EXPECT_EQ(h->set.proxy_ssl.primary.version, VORN_SSLVERSION_TLSV1_2);
  EXPECT_EQ(h->set.ssl.primary.version, VORN_SSLVERSION_TLSV1_1);
}

// 0x1ff has a ninth bit that the stored byte drops, leaving 0xff. The named flags are worked out
// from the same bits and kept beside them, and the host and proxy sides must not touch each other.
TEST(SetoptTls, OptionBitsKeepTheLowByteAndTheirSixFlagsPerSide) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_PROXY_SSL_OPTIONS, 2), VORNE_OK);
  EXPECT_TRUE(h->set.proxy_ssl.no_revoke);
  EXPECT_FALSE(h->set.ssl.no_revoke);
  ASSERT_EQ(set_long(h.h, VORNOPT_SSL_OPTIONS, 0x1ff), VORNE_OK);
  EXPECT_EQ(h->set.ssl.primary.ssl_options, 0xff);
  EXPECT_TRUE(h->set.ssl.enable_beast && h->set.ssl.auto_client_cert);
  EXPECT_EQ(h->set.proxy_ssl.primary.ssl_options, 2);
  ASSERT_EQ(set_long(h.h, VORNOPT_SSL_OPTIONS, 0), VORNE_OK);
  // Each call rewrites the flags from the new bits, so a flag whose bit is missing goes off and
  // does not linger from the call before.
  EXPECT_FALSE(h->set.ssl.no_revoke);
}

// 4 is 100 in binary: its low two bits are zero, so the check is off although the value is not. 2
// switches it on. The DoH option follows the same rule with a field of its own.
TEST(SetoptTls, VerifyHostLooksAtTheLowTwoBitsOfItsOwnSide) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_VERIFYHOST, 4), VORNE_OK);
  EXPECT_FALSE(h->set.ssl.primary.verify_host);
  ASSERT_EQ(set_long(h.h, VORNOPT_VERIFYHOST, 2), VORNE_OK);
  EXPECT_TRUE(h->set.ssl.primary.verify_host);
  ASSERT_EQ(set_long(h.h, VORNOPT_PROXY_VERIFYHOST, 0), VORNE_OK);
  EXPECT_FALSE(h->set.proxy_ssl.primary.verify_host);
  EXPECT_TRUE(h->set.ssl.primary.verify_host);
  ASSERT_EQ(set_long(h.h, VORNOPT_DOH_VERIFYHOST, 4), VORNE_OK);
  EXPECT_FALSE(h->set.doh_verifyhost);
  ASSERT_EQ(set_long(h.h, VORNOPT_DOH_VERIFYHOST, 1), VORNE_OK);
  EXPECT_TRUE(h->set.doh_verifyhost);
}

// A single option writes both sides here, unlike the other TLS options in this group, which have
// one for the host and one for the proxy.
TEST(SetoptTls, SessionIdTurnsBothSidesOff) {
  Handle h;
  EXPECT_TRUE(h->set.ssl.primary.session_id);
  ASSERT_EQ(set_long(h.h, VORNOPT_SESSIONID, 0), VORNE_OK);
  EXPECT_FALSE(h->set.ssl.primary.session_id);
  EXPECT_FALSE(h->set.proxy_ssl.primary.session_id);
}

TEST(SetoptBits, OptionsThatKeepSomeBitsOfTheirValue) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_POSTREDIR, 0xff), VORNE_OK);
  // Three bits are kept, so 0xff becomes 7; the delegation option below keeps two, so 7 becomes 3.
  // The surplus bits are dropped without an error.
  EXPECT_EQ(h->set.keep_post, 7);
  ASSERT_EQ(set_long(h.h, VORNOPT_DELEGATION, 7), VORNE_OK);
  EXPECT_EQ(h->set.gssapi_delegation, 3);
  // Only bit 0 counts.
  ASSERT_EQ(set_long(h.h, VORNOPT_PROXYHEADER_SEPARATE, 2), VORNE_OK);
  // 2 is not zero and would switch on an ordinary flag such as VORNOPT_VERBOSE, but its bit 0 is
  // clear. 3 has that bit set and counts as on.
  EXPECT_FALSE(h->set.sep_headers);
  ASSERT_EQ(set_long(h.h, VORNOPT_PROXYHEADER_SEPARATE, 3), VORNE_OK);
  EXPECT_TRUE(h->set.sep_headers);
  ASSERT_EQ(set_long(h.h, VORNOPT_FORMESCAPE, 2), VORNE_OK);
  EXPECT_FALSE(h->set.mime_formescape);
  ASSERT_EQ(set_long(h.h, VORNOPT_FORMESCAPE, 1), VORNE_OK);
  EXPECT_TRUE(h->set.mime_formescape);
}

TEST(SetoptChoices, RefusedValuesKeepTheEarlierChoice) {
  Handle h;
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP_VERSION, 2), VORNE_OK);
  // The two refusals differ: 3 is answered as an unsupported protocol and -1 as a bad argument.
  // Neither may replace the 2 stored before.
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP_VERSION, 3), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP_VERSION, -1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.httpwant, 2);
  EXPECT_EQ(set_long(h.h, VORNOPT_CONNECT_ONLY, 2), VORNE_OK);
  EXPECT_EQ(set_long(h.h, VORNOPT_CONNECT_ONLY, 3), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.connect_only, 2);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP09, 1), VORNE_OK);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP09, 2), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_TRUE(h->set.http09_allowed);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTP09, 0), VORNE_OK);
  EXPECT_FALSE(h->set.http09_allowed);
  // An RTSP request kind past the last one is stored as none.
  EXPECT_EQ(set_long(h.h, VORNOPT_RTSP_REQUEST, 11), VORNE_OK);
  EXPECT_EQ(h->set.rtspreq, 11);
  EXPECT_EQ(set_long(h.h, VORNOPT_RTSP_REQUEST, 12), VORNE_OK);
  EXPECT_EQ(h->set.rtspreq, 0);
  // SOCKS5 GSS-API is absent, but the choice is stored all the same.
  EXPECT_EQ(set_long(h.h, VORNOPT_SOCKS5_AUTH, 1), VORNE_OK);
  EXPECT_EQ(set_long(h.h, VORNOPT_SOCKS5_AUTH, 2), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(h->set.socks5auth, 2);
}

// Out-of-range sizes are adjusted and still answered with VORNE_OK: 1 is raised to 16384 and 1 <<
// 30 is cut to 2097152, which is 2 * 1024 * 1024. A caller who needs the real size cannot go by
// the return code.
TEST(SetoptBuffers, UploadBufferSizeIsClampedToItsLimits) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_UPLOAD_BUFFERSIZE, 1), VORNE_OK);
  EXPECT_EQ(h->set.upload_buffer_size, 16384);
  ASSERT_EQ(set_long(h.h, VORNOPT_UPLOAD_BUFFERSIZE, 1L << 30), VORNE_OK);
  EXPECT_EQ(h->set.upload_buffer_size, 2097152);
  ASSERT_EQ(set_long(h.h, VORNOPT_BUFFERSIZE, 50000), VORNE_OK);
  EXPECT_EQ(h->set.buffer_size, 50000);
}

// The setting lives in two places, the option block and the flags of the progress state, and one
// call must update both. A new handle hides the meter, so the test starts with 0 to see a change.
TEST(SetoptProgress, TheMeterOptionAlsoSetsTheProgressState) {
  Handle h;
  ASSERT_EQ(set_long(h.h, VORNOPT_NOPROGRESSMETER, 0), VORNE_OK);
  EXPECT_FALSE(h->set.hide_progress);
  EXPECT_FALSE(h->progress.flags & PROGRESS_FLAG_HIDE);
  ASSERT_EQ(set_long(h.h, VORNOPT_NOPROGRESSMETER, 1), VORNE_OK);
  EXPECT_TRUE(h->progress.flags & PROGRESS_FLAG_HIDE);
}

TEST(SetoptStores, AltSvcAndHstsControlsMakeAndDropTheirStores) {
  Handle h;
  EXPECT_EQ(set_long(h.h, VORNOPT_ALTSVC_CTRL, 0), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_NE(h->altsvc, nullptr);  // created before the bits were refused
  EXPECT_EQ(set_long(h.h, VORNOPT_ALTSVC_CTRL, 1), VORNE_OK);
  EXPECT_EQ(set_long(h.h, VORNOPT_HSTS_CTRL, 1), VORNE_OK);
  EXPECT_NE(h->hsts, nullptr);
  // Zero means different things to the two options: VORNOPT_ALTSVC_CTRL refuses it, while here it
  // switches HSTS off and drops the store.
  EXPECT_EQ(set_long(h.h, VORNOPT_HSTS_CTRL, 0), VORNE_OK);
  EXPECT_EQ(h->hsts, nullptr);
}

// Naming a file only queues it, so the path need not exist and the call still answers VORNE_OK.
// The string slot holds the last name given, while the list grows by one node per call in the
// order of the calls.
TEST(SetoptStores, FileOptionsQueueTheirFiles) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_ALTSVC, "/nonexistent/alt-svc.txt"), VORNE_OK);
  EXPECT_NE(h->altsvc, nullptr);
  EXPECT_STREQ(h->set.str[STRING_ALTSVC], "/nonexistent/alt-svc.txt");

  ASSERT_EQ(set_ptr(h.h, VORNOPT_HSTS, "a"), VORNE_OK);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_HSTS, "b"), VORNE_OK);
  EXPECT_NE(h->hsts, nullptr);
  EXPECT_STREQ(h->set.str[STRING_HSTS], "b");
  ASSERT_NE(h->hsts_files, nullptr);
  ASSERT_NE(h->hsts_files->next, nullptr);
  EXPECT_STREQ(h->hsts_files->next->data, "b");
  // Null undoes all of it at once: the queue is emptied and the store is dropped.
  ASSERT_EQ(set_ptr(h.h, VORNOPT_HSTS, nullptr), VORNE_OK);
  EXPECT_EQ(h->hsts_files, nullptr);
  EXPECT_EQ(h->hsts, nullptr);

  ASSERT_EQ(set_ptr(h.h, VORNOPT_COOKIEFILE, "a.txt"), VORNE_OK);
  // An empty name is queued like any other, as the second node shows. Only a null pointer clears
  // the queue.
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COOKIEFILE, ""), VORNE_OK);
  ASSERT_NE(h->cookie_files, nullptr);
  EXPECT_STREQ(h->cookie_files->data, "a.txt");
  ASSERT_NE(h->cookie_files->next, nullptr);
  EXPECT_STREQ(h->cookie_files->next->data, "");
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COOKIEFILE, nullptr), VORNE_OK);
  EXPECT_EQ(h->cookie_files, nullptr);
  EXPECT_EQ(h->cookies, nullptr);
}

// Clearing the jar's file name leaves the cookies in memory. AllocationFailuresLeakNothing depends
// on this difference and drops the jar with a null VORNOPT_COOKIEFILE.
TEST(SetoptStores, TheCookieJarStaysWhenItsNameGoes) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COOKIEJAR, "jar.txt"), VORNE_OK);
  EXPECT_STREQ(h->set.str[STRING_COOKIEJAR], "jar.txt");
  EXPECT_NE(h->cookies, nullptr);
  // No file at clean-up: the jar stays, its name goes.
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COOKIEJAR, nullptr), VORNE_OK);
  EXPECT_NE(h->cookies, nullptr);
}

TEST(SetoptStores, CookieListCommandsMakeNoJarButCookiesDo) {
  Handle h;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COOKIELIST, nullptr), VORNE_OK);
  // A command that acts on the cookies held has nothing to do when there are none, so it must not
  // create a jar. The header line below brings a cookie and needs one.
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COOKIELIST, "all"), VORNE_OK);
  EXPECT_EQ(h->cookies, nullptr);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COOKIELIST, "Set-Cookie: a=b"), VORNE_OK);
  EXPECT_NE(h->cookies, nullptr);
}

TEST(SetoptShare, OnlyAShareHandleIsTakenAndItsUseIsCounted) {
  Handle h;
  // The answer is VORNE_OK although the object is not taken, so only h->share tells whether a
  // share is in use.
  EXPECT_EQ(set_ptr(h.h, VORNOPT_SHARE, &g_marker), VORNE_OK);  // not a share
  EXPECT_EQ(h->share, nullptr);
  ShareHandle *s = vorn_share_init();
  EXPECT_EQ(set_ptr(h.h, VORNOPT_SHARE, s), VORNE_OK);
  EXPECT_EQ(h->share, s);
  EXPECT_EQ(s->dirty, 1u);
  // Lets go of the share before it is cleaned up. dirty counts the handles that use it, from 1
  // after the set back to 0 here.
  EXPECT_EQ(set_ptr(h.h, VORNOPT_SHARE, nullptr), VORNE_OK);
  EXPECT_EQ(s->dirty, 0u);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(SetoptTexts, TextsWithEffectsBeyondTheirSlot) {
  Handle h;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_URL, "http://a/"), VORNE_OK);
  ASSERT_NE(h->url, nullptr);
  EXPECT_STREQ(h->url, "http://a/");
  // Both names hold one pointer and there is a single copy, so whatever replaces the slot has to
  // renew h->url too, or it would point at freed memory.
  EXPECT_EQ(h->url, h->set.str[STRING_SET_URL]);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_REFERER, "http://r/"), VORNE_OK);
  EXPECT_STREQ(h->referer, "http://r/");
  // An empty encoding text asks for every one built in.
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COMPRESSED, ""), VORNE_OK);
  EXPECT_STREQ(h->set.str[STRING_ENCODING], "deflate, gzip");
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COMPRESSED, "gzip"), VORNE_OK);
  EXPECT_STREQ(h->set.str[STRING_ENCODING], "gzip");
  EXPECT_EQ(set_ptr(h.h, VORNOPT_AWSSIGV4, "aws:amz"), VORNE_OK);
  // The signing option replaces the authentication mask outright: the Basic bit that a new handle
  // starts with is gone.
  EXPECT_EQ(h->set.httpauth, VORNAUTH_AWS_SIGV4);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_HAPROXYCLIENTIP, nullptr), VORNE_OK);
  // On even for a null address, unlike the flags in ATextThatSetsAFlagTooClearsItWithTheText,
  // which go off with their text.
  EXPECT_TRUE(h->set.haproxyprotocol);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_HAPROXYCLIENTIP, "10.0.0.1"), VORNE_OK);
  EXPECT_STREQ(h->set.str[STRING_HAPROXY_CLIENT_IP], "10.0.0.1");
}

// One text fills two slots, split at the colon, and the host's own user slot has to stay empty. A
// null text clears name and password together.
TEST(SetoptTexts, ProxyUserSplitsIntoTheProxySlotsOnly) {
  Handle h;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROXYUSER, "p:q"), VORNE_OK);
  EXPECT_STREQ(h->set.str[STRING_PROXYUSERNAME], "p");
  EXPECT_STREQ(h->set.str[STRING_PROXYPASSWORD], "q");
  EXPECT_EQ(h->set.str[STRING_USERNAME], nullptr);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_USER, "a:b"), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_USER, nullptr), VORNE_OK);
  EXPECT_EQ(h->set.str[STRING_USERNAME], nullptr);
  EXPECT_EQ(h->set.str[STRING_PASSWORD], nullptr);
}

TEST(SetoptProtocols, MasksAndListsSetTheSameBits) {
  Handle h;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROTO, "http,FTP"), VORNE_OK);
  EXPECT_EQ(h->set.allowed_protocols, uint32_t{VORNPROTO_HTTP | VORNPROTO_FTP});
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROTOREDIR, "https"), VORNE_OK);
  EXPECT_EQ(h->set.redir_protocols, uint32_t{VORNPROTO_HTTPS});
  // The mask is stored as given, with all 31 bits, and is not checked against the protocols that
  // exist.
  EXPECT_EQ(set_long(h.h, VORNOPT_PROTOREDIR_MASK, 0x7fffffff), VORNE_OK);
  EXPECT_EQ(h->set.redir_protocols, 0x7fffffffu);
}

TEST(SetoptStreams, ParentsOtherThanAnotherHandleAreNotBuiltIn) {
  Handle h;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_STREAM_PARENT, nullptr), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_STREAM_PARENT, h.h), VORNE_NOT_BUILT_IN);
  uint32_t other = 7;
  EXPECT_EQ(set_ptr(h.h, VORNOPT_STREAM_PARENT, &other), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_STREAM_PARENT_EXCL, h.h), VORNE_NOT_BUILT_IN);
}

TEST(Setopt, AuthMasksKeepTheirBits) {
  Handle h;
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, 0x41), VORNE_OK);
  EXPECT_EQ(h->set.httpauth, 0x41u);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, 0), VORNE_OK);
  EXPECT_EQ(h->set.httpauth, 0u);
  EXPECT_EQ(set_long(h.h, VORNOPT_PROXYAUTH, 0x10), VORNE_OK);
  // 0x10 is the IE variant of Digest. It is not stored as a bit of its own but becomes 0x2 plus
  // the iestyle flag, which is set on the proxy's side alone.
  EXPECT_EQ(h->set.proxyauth, 0x2u);
  EXPECT_TRUE(h->auth_proxy.iestyle);
  EXPECT_FALSE(h->auth_host.iestyle);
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
  // h was never attached to the share or the multi handle, so both can go before it does.
  vorn_share_cleanup(s);
  vorn_multi_cleanup(m);
}

TEST(Setopt, NullOrStaleHandleIsABadArgument) {
  EXPECT_EQ(vorn_easy_setopt(nullptr, VORNOPT_VERBOSE, 1L), VORNE_BAD_FUNCTION_ARGUMENT);
  // The right size and alignment but all zeros, since it is static. The magic number must be
  // checked before anything is stored, which the empty slot at the end confirms.
  alignas(TransferHandle) static unsigned char stale[sizeof(TransferHandle)];  // magic 0
  auto *h = reinterpret_cast<TransferHandle *>(stale);
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_USERAGENT, "x"), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.str[STRING_USERAGENT], nullptr);
}

// ---- Edge cases ----

TEST(Setopt, StringAboveCapClearsTheSlot) {
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_USERAGENT, "old"), VORNE_OK);
  // One character above the cap of 8000000. The terminating NUL is not counted, so after pop_back
  // the text has exactly the allowed length.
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
  // The array has one byte and the length claims 8000001, so the refusal has to come from the
  // length alone, before any byte is read. It must apply to uncopied blobs as well.
  OptionBlob big{b, 8000001, BLOB_NOCOPY};
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &big), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.blobs[BLOB_SLOT_CERT], nullptr);
  OptionBlob no_bytes{nullptr, 4, BLOB_COPY};  // would be copied from address zero
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &no_bytes), VORNE_BAD_FUNCTION_ARGUMENT);
  // With length 0 there is nothing to copy, so a null data pointer is acceptable here, whereas the
  // blob of length 4 above is refused for it.
  OptionBlob empty{nullptr, 0, BLOB_COPY};
  EXPECT_EQ(set_blob(h.h, VORNOPT_CERT_BLOB, &empty), VORNE_OK);
}

struct UserCase {
  const char *text;
  const char *user;
  // nullptr means that the slot itself must be null. The test stores "old" there first, so a
  // password left over from an earlier user would be noticed.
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

// The opposite of StringAboveCapClearsTheSlot: a user text that is too long leaves the name and
// the password as they were, so its length has to be checked before either slot is written.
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
  // Set before each list and different from every mask a good list gives, so a failing row shows
  // that the old mask survived. In "http,gopherx" the first name is valid, so the new mask must be
  // built aside and stored only after the last name has matched.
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
    // A null pointer cannot be streamed as text into the message, so the row without a list prints
    // NULL instead.
    EXPECT_EQ(set_ptr(h.h, VORNOPT_PROTO, c.text), c.want) << (c.text ? c.text : "NULL");
    EXPECT_EQ(h->set.allowed_protocols, c.mask) << (c.text ? c.text : "NULL");
  }
}

TEST(Setopt, AuthMasks) {
  Handle h;
  // A mask made up of absent methods alone is refused, as nothing would be left of it. In the
  // mixed mask further down the same bits are simply dropped and the rest is stored.
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_NEGOTIATE), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(h->set.httpauth, VORNAUTH_BASIC);  // unchanged
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_NTLM_WB), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, VORNAUTH_DIGEST_IE), VORNE_OK);
  EXPECT_EQ(h->set.httpauth, VORNAUTH_DIGEST);
  EXPECT_TRUE(h->auth_host.iestyle);
  // "Any" from the tool: every bit but the IE one.
  EXPECT_EQ(set_long(h.h, VORNOPT_HTTPAUTH, 0xffffffefL), VORNE_OK);
  // The plain Digest bit is among those kept, yet iestyle goes off again, because 0xffffffef lacks
  // the IE bit 0x10 and each call sets the flag anew.
  EXPECT_EQ(h->set.httpauth, 0xffffffefu & ~uint32_t{VORNAUTH_NEGOTIATE | VORNAUTH_NTLM_WB});
  EXPECT_FALSE(h->auth_host.iestyle);
}

// ---- Texts that become request or header lines ----

// A CR or LF anywhere would let the text add lines of its own to a request:
// refused, and the text set before stays.
struct LineTextCase {
  // Becomes part of the test's name, where gtest allows letters, digits and underscores only.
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

// VORNOPT_USERAGENT shows two kinds of refusal: a line break keeps the text set before, as checked
// here, while a text above the length cap clears the slot.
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

// The bad entry is the second of three, so a check of just the first or the last node would miss
// it. One bad entry refuses the whole list, and the good one set before stays in use.
TEST_P(LineTextTest, HeaderListsRefuseAnyEntryWithIt) {
  std::string bad = std::string("X-B: ") + GetParam().text;
  StringList third{const_cast<char *>("X-C: 3"), nullptr};
  StringList second{bad.data(), &third};
  StringList first{const_cast<char *>("X-A: 1"), &second};
  StringList good{const_cast<char *>("X-Good: 1"), nullptr};
  // Made after the nodes and therefore destroyed before them, as the handle keeps the address of
  // good until its clean-up.
  Handle h;
  ASSERT_EQ(set_ptr(h.h, VORNOPT_HEADER, &good), VORNE_OK);
  ASSERT_EQ(set_ptr(h.h, VORNOPT_PROXYHEADER, &good), VORNE_OK);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_HEADER, &first), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(set_ptr(h.h, VORNOPT_PROXYHEADER, &first), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(h->set.headers, &good);
  EXPECT_EQ(h->set.proxyheaders, &good);
}

TEST(Setopt, BufferSizeClampsAndIsFixedOnceTheBufferExists) {
  // Zero and below mean the default of 16384, and are not raised to the minimum as 1 and 100 are,
  // to 1024. The top is 10485760, which is 10 * 1024 * 1024.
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
  // The array is on the stack, so the handle must not still point at it when it is cleaned up.
  h->recv_buffer = nullptr;
}

// With the size set to 3, only "abc" of the six characters is copied, in one allocation that the
// slot and postfields both point to. The size has to be set before the body for this to work.
TEST(Setopt, CopyPostFieldsTakesExactlyTheSize) {
  Handle h;
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, 3), VORNE_OK);
  long before = alloc_test::live_blocks();
  ASSERT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "abcdef"), VORNE_OK);
  EXPECT_EQ(alloc_test::live_blocks(), before + 1);
  // Compared as three bytes, not as a string, because a copy of a given size need not end in a
  // NUL.
  EXPECT_EQ(std::memcmp(h->set.postfields, "abc", 3), 0);
  EXPECT_EQ(h->set.postfields, h->set.str[STRING_COPYPOSTFIELDS]);
  // Raising the size must not let a reader run past the 3-byte copy.
  ASSERT_EQ(set_long(h.h, VORNOPT_POSTFIELDSIZE_LONG, 10), VORNE_OK);
  EXPECT_EQ(h->set.postfields, nullptr);
  EXPECT_EQ(h->set.str[STRING_COPYPOSTFIELDS], nullptr);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

// The counterpart of the test above: raising the size drops only a body the handle copied itself.
// For a body of the caller's, the size is the caller's word and is not checked against the text,
// so 100 is accepted for a 6-character one.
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
  // A body of size zero is still a body: the pointer must not be null, or it would look as if none
  // had been set.
  EXPECT_NE(h->set.postfields, nullptr);
  ASSERT_EQ(set_off(h.h, VORNOPT_POSTFIELDSIZE, vorn_off_t{1} << 32), VORNE_OK);
  // The text is two bytes long with its NUL, so the claimed 1 << 32 bytes must be refused without
  // reading them. No body is left afterwards.
  EXPECT_EQ(set_ptr(h.h, VORNOPT_COPYPOSTFIELDS, "x"), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(h->set.postfields, nullptr);
}

TEST(Setopt, HstsCtrlOffLeavesTheSharedStoreAlone) {
  ShareHandle *s = vorn_share_init();
  ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_HSTS), VORNSHE_OK);
  {
    // Lives in a block of its own, so that it has let go of the share before vorn_share_cleanup
    // runs.
    Handle h;
    ASSERT_EQ(set_ptr(h.h, VORNOPT_SHARE, s), VORNE_OK);
    ASSERT_EQ(h->hsts, s->hsts);
    // The handle and the share hold the same store here. Both ways of switching HSTS off, this one
    // and the null file name below, may drop the handle's pointer but must not free what belongs
    // to the share.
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
  // SetoptReset expects some of the same values again, such as 30 redirects and the CA path, so a
  // changed default has to be changed in both tests.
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
  // 15 is the lowest four bits, so a redirect may go to far fewer protocols than the first
  // request, whose mask has all 32 bits set.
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
  // Made outside op, so its own allocations are not part of what the sweep runs, and shared by all
  // the runs.
  Handle h;
  ASSERT_NE(h.h, nullptr);
  char bytes[] = "blob-bytes";
  OptionBlob b{bytes, sizeof(bytes), BLOB_COPY};
  auto op = [&]() -> int {
    VornCode first = VORNE_OK;
    // Remembers the first failure but lets the later steps run, so options are also set on a
    // handle where an earlier one has just failed.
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
