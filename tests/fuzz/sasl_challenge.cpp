// sasl_challenge.cpp: the SASL challenge decoders over outside input: the
// base64 decode of a challenge line, then the decoded bytes as a DIGEST-MD5
// challenge, as an NTLM type-2 message and as a CRAM-MD5 challenge.
// Nothing may crash or leak; a decoded challenge holds exactly the bytes
// the text's length promises; a DIGEST-MD5 answer carries its response and
// the service's digest-uri; a type-2 message shorter than its header is
// refused.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/digest.h"
#include "auth/ntlm.h"
#include "protocols/sasl.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

const char *no_message(TransferHandle *) { return ""; }

const SaslProtocol kBase64 = {
    .service = "imap",
    .send_auth = nullptr,
    .continue_auth = nullptr,
    .cancel_auth = nullptr,
    .get_message = no_message,
    .max_initial = 0,
    .continuation_code = '+',
    .final_code = 1,
    .default_mechs = kSaslAllButExternal,
    .flags = SASL_FLAG_BASE64,
};

void check_decoded(const unsigned char *bytes, size_t len) {
  std::string text(reinterpret_cast<const char *>(bytes), len);  // NUL-terminated copy
  BufferHolder out;
  bufholder_init(&out);
  if (auth_sasl_digest_md5_response(nullptr, text.c_str(), "user", "pw", "imap", "mail.test",
                                    &out) == VORNE_OK) {
    std::string msg(reinterpret_cast<const char *>(bufholder_ptr(&out)), bufholder_len(&out));
    if (msg.find("response=") == std::string::npos ||
        msg.find("digest-uri=\"imap/mail.test\"") == std::string::npos) {
      __builtin_trap();
    }
  }
  bufholder_free(&out);
  NtlmContext ctx{};
  if (auth_ntlm_read_type2(nullptr, bytes, len, &ctx) == VORNE_OK && len < 32) {
    __builtin_trap();
  }
  auth_ntlm_reset_context(&ctx);
  if (sasl_build_cram_md5(bytes, len, "user", "pw", &out) == VORNE_OK &&
      bufholder_len(&out) != std::strlen("user") + 1 + 32) {
    __builtin_trap();
  }
  bufholder_free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  text = text.substr(0, text.find('\0'));
  BufferHolder decoded;
  bufholder_init(&decoded);
  if (sasl_decode_challenge(&kBase64, text.c_str(), &decoded) == VORNE_OK) {
    const unsigned char *bytes = bufholder_ptr(&decoded);
    const size_t len = bufholder_len(&decoded);
    if (bytes) {
      const size_t tail = std::min<size_t>(2, text.size());
      const size_t pads = std::count(text.end() - tail, text.end(), '=');
      if (text.size() % 4 != 0 || len != text.size() / 4 * 3 - pads) {
        __builtin_trap();
      }
      check_decoded(bytes, len);
    } else if (!text.empty() && text[0] != '=') {
      __builtin_trap();  // only empty and '='-led texts are absent messages
    }
  }
  bufholder_free(&decoded);
  // The raw text as a challenge too (servers without base64 would send it so).
  check_decoded(reinterpret_cast<const unsigned char *>(text.data()), text.size());
  return 0;
}
