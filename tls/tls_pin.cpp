// tls_pin.cpp: public-key pinning (hashes or a key file) and the release
// of collected certificate information.
#include "tls/tls_pin.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/base64.h"
#include "util/memory.h"
#include "engine/transfer.h"
#include "tls/tls.h"

// ---- Pinning ----

namespace {

constexpr std::string_view kPinHashPrefix = "sha256//";
// 1 MiB (1024 * 1024); a larger key file is not read and counts as a mismatch.
constexpr long kPinFileMax = 1048576;

// Hashes the key once, encodes the digest as base64 (32 bytes give 44 characters) and compares
// that text with each listed item until one matches. A backend without SHA-256 can't confirm any
// pin, so the check fails.
VornCode pin_check_hashes(std::string_view pinned, const unsigned char *key, size_t key_len) {
  if (!g_tls_backend->sha256) {
    return VORNE_PINNED_KEY_MISMATCH;
  }
  unsigned char digest[32];
  VornCode result = g_tls_backend->sha256(key, key_len, digest, sizeof(digest));
  if (result != VORNE_OK) {
    return result;
  }
  char *encoded = nullptr;
  size_t encoded_len = 0;
  result = base64_encode(reinterpret_cast<const char *>(digest), sizeof(digest), &encoded,
                         &encoded_len);
  if (result != VORNE_OK) {
    return result;
  }
  std::string_view want(encoded, encoded_len);
  result = VORNE_PINNED_KEY_MISMATCH;
  // Items are "sha256//<base64>", joined by ";".
  while (pinned.substr(0, kPinHashPrefix.size()) == kPinHashPrefix) {
    pinned.remove_prefix(kPinHashPrefix.size());
    // Searching for the separator together with the next prefix ends an item only where another
    // begins. In "sha256//AAA=;sha256//BBB=" the first cut is 4, and removing 5 characters leaves
    // "sha256//BBB=" for the next round. For the last item cut is npos, and substr takes the rest.
    size_t cut = pinned.find(";sha256//");
    if (pinned.substr(0, cut) == want) {
      result = VORNE_OK;
      break;
    }
    if (cut == std::string_view::npos) {
      break;
    }
    pinned.remove_prefix(cut + 1);
  }
  mem_free(encoded);
  return result;
}

// The base64 text between the PEM markers of a public key, line ends removed,
// decoded and compared.
bool pin_pem_matches(std::string_view file, const unsigned char *key, size_t key_len) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  // The leading newline makes the end marker count only at the start of a line.
  constexpr std::string_view kEnd = "\n-----END PUBLIC KEY-----";
  size_t begin = 0;
  for (;;) {
    begin = file.find(kBegin, begin);
    if (begin == std::string_view::npos) {
      return false;
    }
    // The same rule for the begin marker: one in the middle of a line is skipped and the search
    // goes on behind it.
    if (begin == 0 || file[begin - 1] == '\n') {
      break;
    }
    begin += kBegin.size();
  }
  std::string_view body = file.substr(begin + kBegin.size());
  size_t end = body.find(kEnd);
  if (end == std::string_view::npos) {
    return false;
  }
  body = body.substr(0, end);
  char *text = static_cast<char *>(mem_malloc(body.size() + 1));
  if (!text) {
    return false;
  }
  size_t n = 0;
  for (char c : body) {
    if (c != '\r' && c != '\n') {
      text[n++] = c;
    }
  }
  text[n] = '\0';
  unsigned char *decoded = nullptr;
  size_t decoded_len = 0;
  // The lengths are compared before the bytes, so memcmp never reads past the decoded data.
  bool match = base64_decode(text, &decoded, &decoded_len) == VORNE_OK &&
               decoded_len == key_len && std::memcmp(decoded, key, key_len) == 0;
  mem_free(decoded);
  mem_free(text);
  return match;
}

bool pin_file_matches(const char *name, const unsigned char *key, size_t key_len) {
  FILE *f = std::fopen(name, "rb");
  if (!f) {
    return false;
  }
  bool match = false;
  char *data = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
  }
  // A file shorter than the key can't match, since the raw form has equal length and base64 text
  // is longer still. The size of -1 from a failed seek or tell is refused here too.
  if (size >= 0 && size <= kPinFileMax && static_cast<size_t>(size) >= key_len &&
      std::fseek(f, 0, SEEK_SET) == 0) {
    data = static_cast<char *>(mem_malloc(static_cast<size_t>(size) + 1));
  }
  // A short read counts as a mismatch, so a partly read file is never compared.
  if (data && std::fread(data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)) {
    data[size] = '\0';
    match = tls_pin_data_matches(data, static_cast<size_t>(size), key, key_len);
  }
  mem_free(data);
  std::fclose(f);
  return match;
}

}  // namespace

bool tls_pin_data_matches(const char *data, size_t len, const unsigned char *key, size_t key_len) {
  // An empty key is refused first; otherwise empty data would have equal length and match it.
  if (len < key_len || key_len == 0) {
    return false;
  }
  // Equal length means the raw binary form. With a 91-byte key, 91 bytes of data are compared
  // directly, and anything longer is searched for a PEM block.
  if (len == key_len) {
    return std::memcmp(data, key, key_len) == 0;
  }
  return pin_pem_matches(std::string_view(data, len), key, key_len);
}

VornCode tls_pinned_key_check(TransferHandle *, const char *pinned, const unsigned char *key,
                              size_t key_len) {
  // No pin configured means nothing to check, but a configured pin with no key to compare is a
  // mismatch.
  if (!pinned) {
    return VORNE_OK;
  }
  if (!key || key_len == 0) {
    return VORNE_PINNED_KEY_MISMATCH;
  }
  std::string_view setting(pinned);
  // Without the hash prefix the setting is taken as a file name.
  if (setting.substr(0, kPinHashPrefix.size()) == kPinHashPrefix) {
    return pin_check_hashes(setting, key, key_len);
  }
  return pin_file_matches(pinned, key, key_len) ? VORNE_OK : VORNE_PINNED_KEY_MISMATCH;
}

void tls_certinfo_free(TransferHandle *xfer) {
  VornCertInfo &certs = xfer->info.certs;
  for (int i = 0; certs.certinfo && i < certs.num_of_certs; ++i) {
    vorn_strlist_free_all(certs.certinfo[i]);
  }
  mem_free(certs.certinfo);
  // Pointer and count are reset together, so a second call finds nothing to free.
  certs.certinfo = nullptr;
  certs.num_of_certs = 0;
}
