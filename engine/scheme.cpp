// scheme.cpp: the scheme table, a fixed hash table in which each handler
// record sits alone in its slot, so a lookup probes exactly one slot.
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/text.h"

namespace {

// Turns URL scheme text into the protocol record that describes it, through a table computed
// entirely at compile time. A lookup hashes the text without regard to case, reads the one slot
// the hash names and then compares the record's own name, since foreign text can land on an
// occupied slot. The slot numbers are written by hand and checked against the hash during
// compilation, so a new scheme or another table size means new numbers. URL parser codes are also
// mapped to transfer results here. The records at the end carry ports, bits and flags, and share
// one request function that always fails.
constexpr size_t kSchemeSlots = 67;
// The longest scheme name in the table; longer texts are never looked up.
constexpr size_t kSchemeMaxLength = 7;

// The multiplier is 32 and the start value 978. For "ftp" the hash goes 31398, 1004852, 32155376,
// and the remainder modulo 67 is 66, the slot listed for kFtpHandler.
constexpr size_t scheme_slot(const char *text, size_t n) {
  uint32_t h = 978;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Folding to lower case here has to agree with the case-blind comparison in scheme_lookup_n;
    // otherwise "HTTP" and "http" would probe different slots. Only ASCII letters are folded, so
    // the locale has no influence.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The byte is added as a signed value, wrapping in 32 bits.
    h = (h << 5) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h % kSchemeSlots;
}

// Counts the length by hand because std::strlen cannot be used portably in a constant expression,
// and the static_assert below needs one.
constexpr size_t literal_slot(const char *text) {
  size_t n = 0;
  while (text[n]) {
    ++n;
  }
  return scheme_slot(text, n);
}

// Pairs a record with its expected slot; this list is only the input from which make_table fills
// the real table.
struct SchemeSlot {
  size_t slot;
  const ProtocolHandler *handler;
};

// Written out so that a changed hash or a collision fails to compile.
constexpr SchemeSlot kSlots[] = {
    {0, &kFileHandler},   {3, &kGophersHandler}, {6, &kSmtpHandler},   {8, &kSmbHandler},
    {9, &kSmtpsHandler},  {10, &kTelnetHandler}, {11, &kGopherHandler}, {12, &kTftpHandler},
    {16, &kFtpsHandler},  {17, &kHttpHandler},   {18, &kImapHandler},  {26, &kHttpsHandler},
    {35, &kRtspHandler},  {36, &kSmbsHandler},   {41, &kPop3Handler},  {52, &kDictHandler},
    {56, &kMqttHandler},  {57, &kPop3sHandler},  {58, &kImapsHandler}, {66, &kFtpHandler},
};
// Ties each number to the hash of its scheme name. The numbers stand both here and in kSlots, and
// this check does not read kSlots, so change the two together.
static_assert(literal_slot("file") == 0 && literal_slot("gophers") == 3 &&
              literal_slot("smtp") == 6 && literal_slot("smb") == 8 &&
              literal_slot("smtps") == 9 && literal_slot("telnet") == 10 &&
              literal_slot("gopher") == 11 && literal_slot("tftp") == 12 &&
              literal_slot("ftps") == 16 && literal_slot("http") == 17 &&
              literal_slot("imap") == 18 && literal_slot("https") == 26 &&
              literal_slot("rtsp") == 35 && literal_slot("smbs") == 36 &&
              literal_slot("pop3") == 41 && literal_slot("dict") == 52 &&
              literal_slot("mqtt") == 56 && literal_slot("pop3s") == 57 &&
              literal_slot("imaps") == 58 && literal_slot("ftp") == 66);

// Compares each pair of entries once. Two entries with the same slot would make the later one
// overwrite the earlier in make_table, and that scheme could no longer be found.
constexpr bool slots_distinct() {
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    for (size_t j = i + 1; j < std::size(kSlots); ++j) {
      if (kSlots[i].slot == kSlots[j].slot || kSlots[i].slot >= kSchemeSlots) {
        return false;
      }
    }
  }
  return true;
}
static_assert(slots_distinct(), "each record sits alone in its slot");

constexpr std::array<const ProtocolHandler *, kSchemeSlots> make_table() {
  // The empty braces set every slot to nullptr, which scheme_lookup_n reads as "no such scheme";
  // only 20 of the 67 slots are filled afterwards.
  std::array<const ProtocolHandler *, kSchemeSlots> table{};
  for (const SchemeSlot &s : kSlots) {
    table[s.slot] = s.handler;
  }
  return table;
}

// Being a compile-time constant, the table is ready before any dynamic initialisation runs and
// needs no locking for concurrent lookups.
constexpr std::array<const ProtocolHandler *, kSchemeSlots> kSchemeTable = make_table();

}  // namespace

// The text needs no terminating NUL as long as n bytes are readable, so a scheme can be looked up
// in place inside a longer URL.
const ProtocolHandler *scheme_lookup_n(const char *text, size_t n) {
  if (!text || n == 0 || n > kSchemeMaxLength) {
    return nullptr;
  }
  // The modulo keeps the index in range for any bytes. A hit proves nothing yet: "e" hashes to
  // 31397 and so to slot 41, where the POP3 record sits, and is turned away because its length is
  // 1 and not 4.
  const ProtocolHandler *h = kSchemeTable[scheme_slot(text, n)];
  // The length first: a text with a NUL inside n must not match a prefix.
  if (!h || std::strlen(h->scheme) != n || !vorn_strcase_equal_n(h->scheme, text, n) ||
      std::memchr(text, '\0', n)) {
    return nullptr;
  }
  return h;
}

// An empty string has length 0 and gives nullptr, just as a null pointer does.
const ProtocolHandler *scheme_lookup(const char *text) {
  return text ? scheme_lookup_n(text, std::strlen(text)) : nullptr;
}

// Meant for failures only: every code without a case of its own, a success code included, comes
// out as VORNE_BAD_URL.
VornCode url_result_to_transfer_result(VornUcode code) {
  switch (code) {
    case VORNUE_OUT_OF_MEMORY:
      return VORNE_OUT_OF_MEMORY;
    case VORNUE_UNSUPPORTED_SCHEME:
      return VORNE_UNSUPPORTED_PROTOCOL;
    case VORNUE_USER_NOT_ALLOWED:
      return VORNE_LOGIN_DENIED;
    default:
      return VORNE_BAD_URL;
  }
}

// ---- Handler records of protocols not built yet ----
// Each record already carries its scheme's port, bits and flags; its request
// fails until the protocol's own code replaces the record.

namespace {

// Leaves *done untouched. The result equals the one for an unknown scheme, although lookup
// succeeds and the record's port and flags can be read.
VornCode unbuilt_do_request(TransferHandle *, bool *) { return VORNE_UNSUPPORTED_PROTOCOL; }

}  // namespace

// The designated initialisers must follow the member order of ProtocolHandler. Members left out
// keep their defaults: nullptr for hooks and 0 for traits, here and in the records below.
const ProtocolHandler kDictHandler = {
    .scheme = "DICT",
    .do_request = unbuilt_do_request,
    .default_port = 2628,
    .protocol = VORNPROTO_DICT,
    .family = VORNPROTO_DICT,
    .flags = PROTO_FLAG_NO_QUERY,
};

// Port 0 fits PROTO_FLAG_NO_NETWORK: no connection is made that would need one.
const ProtocolHandler kFileHandler = {
    .scheme = "FILE",
    .do_request = unbuilt_do_request,
    .default_port = 0,
    .protocol = VORNPROTO_FILE,
    .family = VORNPROTO_FILE,
    .flags = PROTO_FLAG_NO_NETWORK | PROTO_FLAG_NO_QUERY,
};

const ProtocolHandler kFtpHandler = {
    .scheme = "FTP",
    .do_request = unbuilt_do_request,
    .default_port = 21,
    .protocol = VORNPROTO_FTP,
    .family = VORNPROTO_FTP,
    .flags = PROTO_FLAG_DUAL | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NEEDS_PASSWORD |
             PROTO_FLAG_NO_QUERY | PROTO_FLAG_PROXY_AS_HTTP | PROTO_FLAG_WILDCARD,
};

// The family is the plain FTP bit, so a test on the family covers both schemes while protocol
// still tells them apart. Unlike kFtpHandler, it has no PROTO_FLAG_PROXY_AS_HTTP.
const ProtocolHandler kFtpsHandler = {
    .scheme = "FTPS",
    .do_request = unbuilt_do_request,
    .default_port = 990,
    .protocol = VORNPROTO_FTPS,
    .family = VORNPROTO_FTP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_DUAL | PROTO_FLAG_CLOSE_ACTION |
             PROTO_FLAG_NEEDS_PASSWORD | PROTO_FLAG_NO_QUERY | PROTO_FLAG_WILDCARD,
};

const ProtocolHandler kGopherHandler = {
    .scheme = "GOPHER",
    .do_request = unbuilt_do_request,
    .default_port = 70,
    .protocol = VORNPROTO_GOPHER,
    .family = VORNPROTO_GOPHER,
    .flags = 0,
};

// Shares port 70 with the plain scheme, so the port cannot tell whether TLS is used;
// PROTO_FLAG_TLS does.
const ProtocolHandler kGophersHandler = {
    .scheme = "GOPHERS",
    .do_request = unbuilt_do_request,
    .default_port = 70,
    .protocol = VORNPROTO_GOPHERS,
    .family = VORNPROTO_GOPHER,
    .flags = PROTO_FLAG_TLS,
};

// PROTO_FLAG_NO_QUERY is absent, unlike in the POP3 and SMTP records, so a URL query stays part of
// the request.
const ProtocolHandler kImapHandler = {
    .scheme = "IMAP",
    .do_request = unbuilt_do_request,
    .default_port = 143,
    .protocol = VORNPROTO_IMAP,
    .family = VORNPROTO_IMAP,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kImapsHandler = {
    .scheme = "IMAPS",
    .do_request = unbuilt_do_request,
    .default_port = 993,
    .protocol = VORNPROTO_IMAPS,
    .family = VORNPROTO_IMAP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kMqttHandler = {
    .scheme = "MQTT",
    .do_request = unbuilt_do_request,
    .default_port = 1883,
    .protocol = VORNPROTO_MQTT,
    .family = VORNPROTO_MQTT,
    .flags = 0,
};

const ProtocolHandler kPop3Handler = {
    .scheme = "POP3",
    .do_request = unbuilt_do_request,
    .default_port = 110,
    .protocol = VORNPROTO_POP3,
    .family = VORNPROTO_POP3,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS,
};

// Repeats the flags of kPop3Handler and adds TLS; nothing links the two records, so a flag meant
// for both must be set in both.
const ProtocolHandler kPop3sHandler = {
    .scheme = "POP3S",
    .do_request = unbuilt_do_request,
    .default_port = 995,
    .protocol = VORNPROTO_POP3S,
    .family = VORNPROTO_POP3,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY |
             PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kRtspHandler = {
    .scheme = "RTSP",
    .do_request = unbuilt_do_request,
    .default_port = 554,
    .protocol = VORNPROTO_RTSP,
    .family = VORNPROTO_RTSP,
    .flags = 0,
};

const ProtocolHandler kSmbHandler = {
    .scheme = "SMB",
    .do_request = unbuilt_do_request,
    .default_port = 445,
    .protocol = VORNPROTO_SMB,
    .family = VORNPROTO_SMB,
    .flags = 0,
};

// As with Gopher, both SMB schemes use one port, 445, and differ by the TLS flag and the protocol
// bit.
const ProtocolHandler kSmbsHandler = {
    .scheme = "SMBS",
    .do_request = unbuilt_do_request,
    .default_port = 445,
    .protocol = VORNPROTO_SMBS,
    .family = VORNPROTO_SMB,
    .flags = PROTO_FLAG_TLS,
};

const ProtocolHandler kSmtpHandler = {
    .scheme = "SMTP",
    .do_request = unbuilt_do_request,
    .default_port = 25,
    .protocol = VORNPROTO_SMTP,
    .family = VORNPROTO_SMTP,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kSmtpsHandler = {
    .scheme = "SMTPS",
    .do_request = unbuilt_do_request,
    .default_port = 465,
    .protocol = VORNPROTO_SMTPS,
    .family = VORNPROTO_SMTP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY |
             PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kTelnetHandler = {
    .scheme = "TELNET",
    .do_request = unbuilt_do_request,
    .default_port = 23,
    .protocol = VORNPROTO_TELNET,
    .family = VORNPROTO_TELNET,
    .flags = PROTO_FLAG_NO_QUERY,
};

// TFTP runs over UDP, while a CONNECT tunnel carries a TCP stream, hence PROTO_FLAG_NO_TUNNEL.
const ProtocolHandler kTftpHandler = {
    .scheme = "TFTP",
    .do_request = unbuilt_do_request,
    .default_port = 69,
    .protocol = VORNPROTO_TFTP,
    .family = VORNPROTO_TFTP,
    .flags = PROTO_FLAG_NO_QUERY | PROTO_FLAG_NO_TUNNEL,
};
