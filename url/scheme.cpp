// scheme.cpp: the scheme table, a fixed hash table in which each handler
// record sits alone in its slot, so a lookup probes exactly one slot.
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "util/text.h"

namespace {

constexpr size_t kSchemeSlots = 67;
// The longest scheme name in the table; longer texts are never looked up.
constexpr size_t kSchemeMaxLength = 7;

constexpr size_t scheme_slot(const char *text, size_t n) {
  uint32_t h = 978;
  for (size_t i = 0; i < n; ++i) {
    char c = char_to_lower(text[i]);
    // The byte is added as a signed value, wrapping in 32 bits.
    h = (h << 5) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h % kSchemeSlots;
}

constexpr size_t literal_slot(const char *text) {
  size_t n = 0;
  while (text[n]) {
    ++n;
  }
  return scheme_slot(text, n);
}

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
  std::array<const ProtocolHandler *, kSchemeSlots> table{};
  for (const SchemeSlot &s : kSlots) {
    table[s.slot] = s.handler;
  }
  return table;
}

constexpr std::array<const ProtocolHandler *, kSchemeSlots> kSchemeTable = make_table();

}  // namespace

const ProtocolHandler *scheme_lookup_n(const char *text, size_t n) {
  if (!text || n == 0 || n > kSchemeMaxLength) {
    return nullptr;
  }
  const ProtocolHandler *h = kSchemeTable[scheme_slot(text, n)];
  // The length first: a text with a NUL inside n must not match a prefix.
  if (!h || std::strlen(h->scheme) != n || !vorn_strcase_equal_n(h->scheme, text, n) ||
      std::memchr(text, '\0', n)) {
    return nullptr;
  }
  return h;
}

const ProtocolHandler *scheme_lookup(const char *text) {
  return text ? scheme_lookup_n(text, std::strlen(text)) : nullptr;
}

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
