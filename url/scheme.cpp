// scheme.cpp: the scheme table, a fixed hash table made at compile time from
// the protocol list (engine/handlers.h) in which each handler record sits
// alone in its slot, so a lookup probes exactly one slot.
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "util/text.h"

namespace {

constexpr size_t kSchemeSlots = 67;

constexpr size_t scheme_slot(const char *text, size_t n) {
  uint32_t h = 978;
  for (size_t i = 0; i < n; ++i) {
    char c = char_to_lower(text[i]);
    // The byte is added as a signed value, wrapping in 32 bits.
    h = (h << 5) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h % kSchemeSlots;
}

constexpr size_t literal_length(const char *text) {
  size_t n = 0;
  while (text[n]) {
    ++n;
  }
  return n;
}

constexpr size_t literal_slot(const char *text) { return scheme_slot(text, literal_length(text)); }

// The hash is part of the table's contract: these slots are fixed.
static_assert(literal_slot("file") == 0 && literal_slot("http") == 17 &&
              literal_slot("https") == 26 && literal_slot("ftp") == 66);

struct SchemeRow {
  const char *name;
  const ProtocolHandler *handler;
};

#define SCHEME_ROW(tag, name, bit, record, redirect) {name, &record},
constexpr SchemeRow kRows[] = {VORN_PROTOCOLS(SCHEME_ROW)};
#undef SCHEME_ROW

constexpr size_t longest_name() {
  size_t longest = 0;
  for (const SchemeRow &r : kRows) {
    longest = literal_length(r.name) > longest ? literal_length(r.name) : longest;
  }
  return longest;
}

// The longest scheme name in the table; longer texts are never looked up.
constexpr size_t kSchemeMaxLength = longest_name();

constexpr bool slots_distinct() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    for (size_t j = i + 1; j < std::size(kRows); ++j) {
      if (literal_slot(kRows[i].name) == literal_slot(kRows[j].name)) {
        return false;
      }
    }
  }
  return true;
}
// A new scheme whose slot is taken needs another table size.
static_assert(slots_distinct(), "each record sits alone in its slot");

constexpr std::array<const ProtocolHandler *, kSchemeSlots> make_table() {
  std::array<const ProtocolHandler *, kSchemeSlots> table{};
  for (const SchemeRow &r : kRows) {
    table[literal_slot(r.name)] = r.handler;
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
