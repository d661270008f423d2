// auth_challenge.cpp: authentication challenges from a peer: a
// WWW-Authenticate value through the scheme parser (with NTLM picked, so an
// NTLM challenge reaches the type-2 decoder), a Digest challenge decoded and
// answered, a raw NTLM type-2 decoded and answered, and a SASL DIGEST-MD5
// challenge. The first input byte picks the path.
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/digest.h"
#include "auth/http_auth.h"
#include "auth/ntlm.h"
#include "engine/handlers.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

// Traps instead of using assert, so a broken expectation still stops the run when NDEBUG is
// defined.
void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

void header_value(const std::string &text, bool proxy) {
  TransferHandle *x = vorn_easy_init();
  check(x != nullptr);
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  check(c != nullptr);
  c->handler = c->given_handler = &kHttpHandler;
  x->conn = c;
  AuthPick &pick = proxy ? x->auth_proxy : x->auth_host;
  // Every scheme bit is wanted, so none is ruled out by preference; the picked scheme is preset to
  // NTLM.
  pick.want = ~0u;
  pick.picked = VORNAUTH_NTLM;
  // Twice: the second round meets the state the first one left.
  for (int round = 0; round < 2; ++round) {
    VornCode rc = http_auth_input(x, proxy, text.c_str());
    check(rc == VORNE_OK || rc == VORNE_OUT_OF_MEMORY);
    check((pick.avail & ~uint32_t{VORNAUTH_NTLM | VORNAUTH_DIGEST | VORNAUTH_BASIC |
                                  VORNAUTH_BEARER}) == 0);
  }
  // Digest may be reported available only if a state for the same side, proxy or host, holds a
  // nonce.
  const DigestState *st = proxy ? x->proxy_digest : x->digest;
  check(!(pick.avail & VORNAUTH_DIGEST) || (st && st->nonce));
  // The connection was allocated by hand, so its NTLM state is released while the struct still
  // exists, and x->conn is cleared before cleanup can follow a freed pointer.
  ntlm_conn_release(c);
  mem_free(c);
  x->conn = nullptr;
  vorn_easy_cleanup(x);
}

void digest(const std::string &text) {
  DigestState st{};
  VornCode rc = digest_decode_challenge(text.c_str(), &st);
  check(rc != VORNE_OK || st.nonce);
  if (rc == VORNE_OK) {
    // Decodes into the already filled state, as a repeated challenge would; other failures are
    // accepted, and the answer is then built from whatever state remains.
    check(digest_decode_challenge(text.c_str(), &st) != VORNE_BAD_FUNCTION_ARGUMENT);
    char *out = nullptr;
    size_t len = 0;
    // The quote and backslash in the user name exercise quoting in the answer, which must stay one
    // line without embedded NULs.
    if (digest_create_response(nullptr, "user\"\\", "pw", "GET", "/", &st, &out, &len) ==
        VORNE_OK) {
      check(out && std::strlen(out) == len && !std::strpbrk(out, "\r\n"));
      mem_free(out);
    }
  }
  digest_state_clear(&st);
}

void ntlm(const std::string &bytes) {
  NtlmContext ctx{};
  VornCode rc = auth_ntlm_read_type2(nullptr, reinterpret_cast<const unsigned char *>(bytes.data()),
                                     bytes.size(), &ctx);
  // Checked even when decoding failed: the target info can't be longer than the message it came
  // from.
  check(ctx.target_info_len <= bytes.size());
  if (rc == VORNE_OK) {
    BufferHolder out;
    bufholder_init(&out);
    rc = auth_ntlm_build_type3(nullptr, "DOM\\user", "pw", &ctx, &out);
    check(rc != VORNE_OK || (bufholder_len(&out) >= 64 && bufholder_len(&out) <= 1023));
    bufholder_free(&out);
  }
  auth_ntlm_reset_context(&ctx);
}

void sasl(const std::string &text) {
  BufferHolder out;
  bufholder_init(&out);
  if (auth_sasl_digest_md5_response(nullptr, text.c_str(), "u", "p", "imap", "h", &out) ==
      VORNE_OK) {
    check(bufholder_len(&out) > 0);
  }
  bufholder_free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1 < 8192 ? size - 1 : 8192);
  // A first byte of 6 gives 1, the proxy header path; 8 gives 3, raw NTLM.
  switch (data[0] % 5) {
    case 0:
    case 1:
      // Going through c_str() cuts the text at its first NUL; only the NTLM path keeps all bytes,
      // since it takes a length.
      header_value(std::string(in.c_str()), data[0] % 5 == 1);
      break;
    case 2:
      digest(std::string(in.c_str()));
      break;
    case 3:
      ntlm(in);
      break;
    default:
      sasl(std::string(in.c_str()));
      break;
  }
  return 0;
}
