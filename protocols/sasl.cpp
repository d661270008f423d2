// sasl.cpp: the SASL mechanism table, the choice of a mechanism, the
// exchange's state machine and the messages of each mechanism.
#include "protocols/sasl.h"

#include <cstring>

#include "auth/digest.h"
#include "auth/hash.h"
#include "auth/ntlm.h"
#include "engine/options.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "net/cfilter.h"
#include "net/connect.h"
#include "util/base64.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/text.h"

namespace {

struct Mechanism {
  const char *name;
  size_t len;
  uint16_t bit;
};

constexpr Mechanism kMechanisms[] = {
    {"LOGIN", 5, SASL_BIT_LOGIN},
    {"PLAIN", 5, SASL_BIT_PLAIN},
    {"CRAM-MD5", 8, SASL_BIT_CRAM_MD5},
    {"DIGEST-MD5", 10, SASL_BIT_DIGEST_MD5},
    {"GSSAPI", 6, SASL_BIT_GSSAPI},
    {"EXTERNAL", 8, SASL_BIT_EXTERNAL},
    {"NTLM", 4, SASL_BIT_NTLM},
    {"XOAUTH2", 7, SASL_BIT_XOAUTH2},
    {"OAUTHBEARER", 11, SASL_BIT_OAUTHBEARER},
    {"SCRAM-SHA-1", 11, SASL_BIT_SCRAM_SHA_1},
    {"SCRAM-SHA-256", 13, SASL_BIT_SCRAM_SHA_256},
};

const char *mechanism_name(uint16_t bit) {
  for (const Mechanism &m : kMechanisms) {
    if (m.bit == bit) {
      return m.name;
    }
  }
  return "";
}

bool name_char(char c) { return char_is_upper(c) || char_is_digit(c) || c == '-' || c == '_'; }

bool empty_text(const char *text) { return !text || !*text; }

// Holds a copy of the text without its NUL (an explicitly empty message for
// an empty or absent text).
VornCode hold_text(BufferHolder *out, const char *text) {
  return bufholder_copy(out, text ? text : "", text ? std::strlen(text) : 0);
}

// Holds a formatted text (the builders' results are ours to free).
VornCode hold_printf(BufferHolder *out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
VornCode hold_printf(BufferHolder *out, const char *format, ...) {
  GrowBuffer buf;
  growbuf_init(&buf, 0x10000);
  va_list args;
  va_start(args, format);
  VornCode rc = growbuf_append_vprintf(&buf, format, args);
  va_end(args);
  if (rc != VORNE_OK) {
    return rc;
  }
  bufholder_set(out, growbuf_data(&buf), growbuf_length(&buf), mem_free);
  return VORNE_OK;
}

struct Credentials {
  const char *user;
  const char *passwd;
  const char *authzid;
  const char *bearer;
  const char *service;
  const char *host;
  long port;
};

Credentials credentials_of(const SaslContext *ctx, TransferHandle *x) {
  Connection *conn = x->conn;
  Credentials c{};
  c.user = conn->user;
  c.passwd = conn->passwd;
  c.authzid = conn->sasl_authzid;
  c.bearer = conn->oauth_bearer;
  c.service = x->set.str[STRING_SERVICE_NAME] ? x->set.str[STRING_SERVICE_NAME]
                                                : ctx->params->service;
  const char *display = nullptr;
  int port = 0;
  conn_get_host(x, 0, &c.host, &display, &port);
  if (!c.host) {
    c.host = "";
  }
  c.port = port;
  return c;
}

VornCode ntlm_type1(TransferHandle *x, const Credentials &c, BufferHolder *out) {
  NtlmState *ntlm = ntlm_state_ensure(x->conn, false);
  if (!ntlm) {
    return VORNE_OUT_OF_MEMORY;
  }
  return auth_ntlm_build_type1(x, c.user, c.passwd, c.service, c.host, &ntlm->ctx, out);
}

VornCode oauth_message(const SaslContext *ctx, const Credentials &c, BufferHolder *out) {
  if (ctx->authused == SASL_BIT_OAUTHBEARER) {
    return sasl_build_oauthbearer(c.user, c.host, c.port, c.bearer, out);
  }
  return sasl_build_xoauth2(c.user, c.bearer, out);
}

// The last reply's challenge, decoded.
VornCode server_message(const SaslContext *ctx, TransferHandle *x, BufferHolder *out) {
  return sasl_decode_challenge(ctx->params, ctx->params->get_message(x), out);
}

VornCode send_encoded(SaslContext *ctx, TransferHandle *x, const BufferHolder *msg,
                      bool initial) {
  char *wire = nullptr;
  size_t wire_len = 0;
  VornCode rc = sasl_encode_message(ctx->params, msg, &wire, &wire_len);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (initial) {
    rc = ctx->params->send_auth(x, ctx->curmech, wire);
  } else {
    rc = ctx->params->continue_auth(x, ctx->curmech, wire);
  }
  mem_free(wire);
  return rc;
}

}  // namespace

void sasl_init(SaslContext *ctx, TransferHandle *x, const SaslProtocol *params) {
  ctx->params = params;
  ctx->state = SASL_ST_STOP;
  ctx->curmech = nullptr;
  ctx->authmechs = 0;
  ctx->prefmech = params->default_mechs;
  ctx->authused = 0;
  ctx->flags = SASL_CTX_RESET_PREFS;
  const uint32_t auth = x->set.httpauth;
  if (auth != VORNAUTH_BASIC) {
    ctx->flags &= static_cast<uint8_t>(~SASL_CTX_RESET_PREFS);
    ctx->prefmech = 0;
    if (auth & VORNAUTH_BASIC) {
      ctx->prefmech |= SASL_BIT_PLAIN | SASL_BIT_LOGIN;
    }
    if (auth & VORNAUTH_DIGEST) {
      ctx->prefmech |= SASL_BIT_DIGEST_MD5;
    }
    if (auth & VORNAUTH_NTLM) {
      ctx->prefmech |= SASL_BIT_NTLM;
    }
    if (auth & VORNAUTH_BEARER) {
      ctx->prefmech |= SASL_BIT_OAUTHBEARER | SASL_BIT_XOAUTH2;
    }
    if (auth & VORNAUTH_NEGOTIATE) {
      ctx->prefmech |= SASL_BIT_GSSAPI;
    }
  }
}

uint16_t sasl_decode_mechanism(const char *text, size_t len, size_t *name_len) {
  for (const Mechanism &m : kMechanisms) {
    if (len >= m.len && std::memcmp(text, m.name, m.len) == 0 &&
        (len == m.len || !name_char(text[m.len]))) {
      if (name_len) {
        *name_len = m.len;
      }
      return m.bit;
    }
  }
  return 0;
}

void sasl_add_offered(SaslContext *ctx, const char *text) {
  auto blank = [](char c) { return char_is_blank(c) || c == '\r' || c == '\n'; };
  const char *p = text;
  while (*p) {
    while (blank(*p)) {
      ++p;
    }
    const char *word = p;
    while (*p && !blank(*p)) {
      ++p;
    }
    const size_t len = static_cast<size_t>(p - word);
    size_t name_len = 0;
    const uint16_t bit = len ? sasl_decode_mechanism(word, len, &name_len) : 0;
    if (bit && name_len == len) {
      ctx->authmechs |= bit;
    }
  }
}

VornCode sasl_parse_url_auth_option(SaslContext *ctx, const char *value, size_t len) {
  if (!len) {
    return VORNE_BAD_URL;
  }
  if (ctx->flags & SASL_CTX_RESET_PREFS) {
    ctx->flags &= static_cast<uint8_t>(~SASL_CTX_RESET_PREFS);
    ctx->prefmech = 0;
  }
  if (len == 1 && value[0] == '*') {
    ctx->prefmech = kSaslAllButExternal;
    return VORNE_OK;
  }
  size_t name_len = 0;
  const uint16_t bit = sasl_decode_mechanism(value, len, &name_len);
  if (!bit || name_len != len) {
    return VORNE_BAD_URL;
  }
  ctx->prefmech |= bit;
  return VORNE_OK;
}

bool sasl_can_authenticate(const SaslContext *ctx, TransferHandle *x) {
  // The connection always has a user text (maybe empty); the transfer has
  // one only when it was given.
  if (x->req.user) {
    return true;
  }
  return (ctx->authmechs & ctx->prefmech & SASL_BIT_EXTERNAL) != 0;
}

VornCode sasl_start(SaslContext *ctx, TransferHandle *x, bool force_ir,
                    SaslProgress *progress) {
  *progress = SASL_PROGRESS_IDLE;
  const Credentials c = credentials_of(ctx, x);
  if (force_ir) {
    ctx->flags |= SASL_CTX_FORCE_IR;
  } else {
    ctx->flags &= static_cast<uint8_t>(~SASL_CTX_FORCE_IR);
  }
  const bool ir = force_ir || x->set.sasl_ir;
  ctx->authused = 0;
  const uint16_t enabled = ctx->authmechs & ctx->prefmech;
  SaslState first = SASL_ST_STOP;
  SaslState second = SASL_ST_FINAL;
  uint16_t pick = 0;
  BufferHolder resp;
  bufholder_init(&resp);
  VornCode rc = VORNE_OK;
  if ((enabled & SASL_BIT_EXTERNAL) && empty_text(c.passwd)) {
    pick = SASL_BIT_EXTERNAL;
    first = SASL_ST_EXTERNAL;
    if (ir) {
      rc = hold_text(&resp, c.user);
    }
  } else if (x->req.user) {
    if (enabled & SASL_BIT_DIGEST_MD5) {
      pick = SASL_BIT_DIGEST_MD5;
      first = SASL_ST_DIGESTMD5;
    } else if (enabled & SASL_BIT_CRAM_MD5) {
      pick = SASL_BIT_CRAM_MD5;
      first = SASL_ST_CRAMMD5;
    } else if (enabled & SASL_BIT_NTLM) {
      pick = SASL_BIT_NTLM;
      first = SASL_ST_NTLM;
      second = SASL_ST_NTLM_TYPE2;
      if (ir) {
        rc = ntlm_type1(x, c, &resp);
      }
    } else if ((enabled & SASL_BIT_OAUTHBEARER) && c.bearer) {
      pick = SASL_BIT_OAUTHBEARER;
      first = SASL_ST_OAUTH2;
      second = SASL_ST_OAUTH2_RESP;
      if (ir) {
        rc = sasl_build_oauthbearer(c.user, c.host, c.port, c.bearer, &resp);
      }
    } else if ((enabled & SASL_BIT_XOAUTH2) && c.bearer) {
      pick = SASL_BIT_XOAUTH2;
      first = SASL_ST_OAUTH2;
      if (ir) {
        rc = sasl_build_xoauth2(c.user, c.bearer, &resp);
      }
    } else if (enabled & SASL_BIT_PLAIN) {
      pick = SASL_BIT_PLAIN;
      first = SASL_ST_PLAIN;
      if (ir) {
        rc = sasl_build_plain(c.authzid, c.user, c.passwd, &resp);
      }
    } else if (enabled & SASL_BIT_LOGIN) {
      pick = SASL_BIT_LOGIN;
      first = SASL_ST_LOGIN;
      second = SASL_ST_LOGIN_PASSWD;
      if (ir) {
        rc = hold_text(&resp, c.user);
      }
    }
  }
  if (rc != VORNE_OK) {
    bufholder_free(&resp);
    return rc;
  }
  if (!pick) {
    return VORNE_OK;
  }
  ctx->authused = pick;
  ctx->curmech = mechanism_name(pick);
  char *wire = nullptr;
  size_t wire_len = 0;
  if (bufholder_ptr(&resp)) {
    rc = sasl_encode_message(ctx->params, &resp, &wire, &wire_len);
    bufholder_free(&resp);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (ctx->params->max_initial &&
        std::strlen(ctx->curmech) + wire_len > ctx->params->max_initial) {
      // Too long for the command line: it goes after the first continuation.
      mem_free(wire);
      wire = nullptr;
    }
  }
  rc = ctx->params->send_auth(x, ctx->curmech, wire);
  const bool sent_ir = wire != nullptr;
  mem_free(wire);
  if (rc != VORNE_OK) {
    return rc;
  }
  *progress = SASL_PROGRESS_RUNNING;
  ctx->state = sent_ir ? second : first;
  return VORNE_OK;
}

VornCode sasl_continue(SaslContext *ctx, TransferHandle *x, int code, SaslProgress *progress) {
  *progress = SASL_PROGRESS_RUNNING;
  const SaslProtocol *p = ctx->params;
  if (ctx->state == SASL_ST_FINAL) {
    *progress = SASL_PROGRESS_DONE;
    ctx->state = SASL_ST_STOP;
    if (code == p->final_code) {
      return VORNE_OK;
    }
    error_report(x, "Authentication with %s failed", ctx->curmech ? ctx->curmech : "SASL");
    return VORNE_LOGIN_DENIED;
  }
  if (ctx->state != SASL_ST_CANCEL && ctx->state != SASL_ST_OAUTH2_RESP &&
      code != p->continuation_code) {
    *progress = SASL_PROGRESS_DONE;
    ctx->state = SASL_ST_STOP;
    error_report(x, "Authentication with %s failed", ctx->curmech ? ctx->curmech : "SASL");
    return VORNE_LOGIN_DENIED;
  }
  const Credentials c = credentials_of(ctx, x);
  SaslState next = SASL_ST_FINAL;
  BufferHolder resp;
  bufholder_init(&resp);
  VornCode rc = VORNE_OK;
  switch (ctx->state) {
    case SASL_ST_STOP:
      *progress = SASL_PROGRESS_DONE;
      return VORNE_OK;
    case SASL_ST_PLAIN:
      rc = sasl_build_plain(c.authzid, c.user, c.passwd, &resp);
      break;
    case SASL_ST_LOGIN:
      rc = hold_text(&resp, c.user);
      next = SASL_ST_LOGIN_PASSWD;
      break;
    case SASL_ST_LOGIN_PASSWD:
      rc = hold_text(&resp, c.passwd);
      break;
    case SASL_ST_EXTERNAL:
      rc = hold_text(&resp, c.user);
      break;
    case SASL_ST_CRAMMD5: {
      BufferHolder chal;
      bufholder_init(&chal);
      rc = server_message(ctx, x, &chal);
      if (rc == VORNE_OK) {
        rc = sasl_build_cram_md5(bufholder_ptr(&chal), bufholder_len(&chal), c.user, c.passwd,
                                 &resp);
      }
      bufholder_free(&chal);
      break;
    }
    case SASL_ST_DIGESTMD5: {
      BufferHolder chal;
      bufholder_init(&chal);
      rc = server_message(ctx, x, &chal);
      if (rc == VORNE_OK) {
        rc = auth_sasl_digest_md5_response(x, reinterpret_cast<const char *>(bufholder_ptr(&chal)),
                                           c.user, c.passwd, c.service, c.host, &resp);
      }
      bufholder_free(&chal);
      next = (p->flags & SASL_FLAG_BASE64) ? SASL_ST_DIGESTMD5_RESP : SASL_ST_FINAL;
      break;
    }
    case SASL_ST_DIGESTMD5_RESP:
      break;  // an absent message: the empty line
    case SASL_ST_NTLM:
      rc = ntlm_type1(x, c, &resp);
      next = SASL_ST_NTLM_TYPE2;
      break;
    case SASL_ST_NTLM_TYPE2: {
      BufferHolder chal;
      bufholder_init(&chal);
      rc = server_message(ctx, x, &chal);
      NtlmState *ntlm = nullptr;
      if (rc == VORNE_OK && !(ntlm = ntlm_state_ensure(x->conn, false))) {
        rc = VORNE_OUT_OF_MEMORY;
      }
      if (rc == VORNE_OK) {
        rc = auth_ntlm_read_type2(x, bufholder_ptr(&chal), bufholder_len(&chal), &ntlm->ctx);
      }
      if (rc == VORNE_OK) {
        rc = auth_ntlm_build_type3(x, c.user, c.passwd, &ntlm->ctx, &resp);
      }
      bufholder_free(&chal);
      break;
    }
    case SASL_ST_OAUTH2:
      rc = oauth_message(ctx, c, &resp);
      next = ctx->authused == SASL_BIT_OAUTHBEARER ? SASL_ST_OAUTH2_RESP : SASL_ST_FINAL;
      break;
    case SASL_ST_OAUTH2_RESP:
      if (code == p->final_code) {
        *progress = SASL_PROGRESS_DONE;
        ctx->state = SASL_ST_STOP;
        return VORNE_OK;
      }
      if (code != p->continuation_code) {
        *progress = SASL_PROGRESS_DONE;
        ctx->state = SASL_ST_STOP;
        error_report(x, "Authentication with %s failed", ctx->curmech);
        return VORNE_LOGIN_DENIED;
      }
      // The server sent its error as a continuation: a lone 0x01 ends it.
      rc = bufholder_copy(&resp, "\x01", 1);
      break;
    case SASL_ST_CANCEL:
      // The cancelled mechanism is out for the rest of the connection.
      ctx->authmechs &= static_cast<uint16_t>(~ctx->authused);
      ctx->state = SASL_ST_STOP;
      return sasl_start(ctx, x, (ctx->flags & SASL_CTX_FORCE_IR) != 0, progress);
    default:
      error_report(x, "Unsupported SASL authentication mechanism");
      ctx->state = SASL_ST_STOP;
      *progress = SASL_PROGRESS_DONE;
      return VORNE_UNSUPPORTED_PROTOCOL;
  }
  if (rc == VORNE_BAD_CONTENT_ENCODING) {
    bufholder_free(&resp);
    if (!conn_is_tls(x->conn, 0)) {
      // A fallback could hand the password in the clear to whoever
      // garbled the challenge.
      error_report(x, "Authentication with %s cancelled: the server's challenge could not be "
                      "decoded", ctx->curmech);
      ctx->state = SASL_ST_STOP;
      *progress = SASL_PROGRESS_DONE;
      return VORNE_LOGIN_DENIED;
    }
    rc = p->cancel_auth(x, ctx->curmech);
    if (rc != VORNE_OK) {
      ctx->state = SASL_ST_STOP;
      *progress = SASL_PROGRESS_DONE;
      return rc;
    }
    ctx->state = SASL_ST_CANCEL;
    return VORNE_OK;
  }
  if (rc == VORNE_OK) {
    rc = send_encoded(ctx, x, &resp, false);
  }
  bufholder_free(&resp);
  if (rc != VORNE_OK) {
    ctx->state = SASL_ST_STOP;
    *progress = SASL_PROGRESS_DONE;
    return rc;
  }
  ctx->state = next;
  return VORNE_OK;
}

void sasl_cleanup(Connection *conn, uint16_t authused) {
  if (conn && authused == SASL_BIT_NTLM && conn->ntlm) {
    auth_ntlm_reset_context(&conn->ntlm->ctx);
  }
}

// ---- Message builders ----

VornCode sasl_build_plain(const char *authzid, const char *user, const char *passwd,
                          BufferHolder *out) {
  const size_t zlen = authzid ? std::strlen(authzid) : 0;
  const size_t clen = user ? std::strlen(user) : 0;
  const size_t plen = passwd ? std::strlen(passwd) : 0;
  if (zlen > 0x3fffffff || clen > 0x3fffffff || plen > 0x7ffffffd) {
    return VORNE_OUT_OF_MEMORY;
  }
  const size_t len = zlen + 1 + clen + 1 + plen;
  auto *msg = static_cast<unsigned char *>(mem_malloc(len + 1));
  if (!msg) {
    return VORNE_OUT_OF_MEMORY;
  }
  unsigned char *p = msg;
  if (zlen) {
    std::memcpy(p, authzid, zlen);
  }
  p += zlen;
  *p++ = '\0';
  if (clen) {
    std::memcpy(p, user, clen);
  }
  p += clen;
  *p++ = '\0';
  if (plen) {
    std::memcpy(p, passwd, plen);
  }
  msg[len] = '\0';
  bufholder_set(out, msg, len, mem_free);
  return VORNE_OK;
}

VornCode sasl_build_cram_md5(const unsigned char *challenge, size_t challenge_len,
                             const char *user, const char *passwd, BufferHolder *out) {
  const char *key = passwd ? passwd : "";
  unsigned char digest[16];
  VornCode rc = hmac_digest(&kMd5HmacParams, digest, key, std::strlen(key),
                            challenge ? challenge : reinterpret_cast<const unsigned char *>(""),
                            challenge ? challenge_len : 0);
  if (rc != VORNE_OK) {
    return rc;
  }
  char hex[33];
  hex_encode_lower(digest, sizeof(digest), hex, sizeof(hex));
  return hold_printf(out, "%s %s", user ? user : "", hex);
}

VornCode sasl_build_oauthbearer(const char *user, const char *host, long port,
                                const char *token, BufferHolder *out) {
  if (port == 0 || port == 80) {
    return hold_printf(out, "n,a=%s,\1host=%s\1auth=Bearer %s\1\1", user ? user : "",
                       host ? host : "", token ? token : "");
  }
  return hold_printf(out, "n,a=%s,\1host=%s\1port=%ld\1auth=Bearer %s\1\1", user ? user : "",
                     host ? host : "", port, token ? token : "");
}

VornCode sasl_build_xoauth2(const char *user, const char *token, BufferHolder *out) {
  return hold_printf(out, "user=%s\1auth=Bearer %s\1\1", user ? user : "", token ? token : "");
}

VornCode sasl_decode_challenge(const SaslProtocol *params, const char *text, BufferHolder *out) {
  if (!(params->flags & SASL_FLAG_BASE64)) {
    return bufholder_copy(out, text, std::strlen(text));
  }
  if (!*text || *text == '=') {
    bufholder_set(out, nullptr, 0, nullptr);
    return VORNE_OK;
  }
  unsigned char *bytes = nullptr;
  size_t len = 0;
  VornCode rc = base64_decode(text, &bytes, &len);
  if (rc != VORNE_OK) {
    return rc;
  }
  bufholder_set(out, bytes, len, mem_free);
  return VORNE_OK;
}

VornCode sasl_encode_message(const SaslProtocol *params, const BufferHolder *msg, char **out,
                             size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  const unsigned char *ptr = bufholder_ptr(msg);
  const size_t len = bufholder_len(msg);
  if (!(params->flags & SASL_FLAG_BASE64)) {
    *out = str_duplicate_bounded(ptr ? reinterpret_cast<const char *>(ptr) : "", ptr ? len : 0);
    *out_len = ptr ? len : 0;
    return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  if (!ptr || len == 0) {
    *out = mem_strdup(ptr ? "=" : "");
    *out_len = ptr ? 1 : 0;
    return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  return base64_encode(reinterpret_cast<const char *>(ptr), len, out, out_len);
}

const char *sasl_reply_text(char *line, size_t skip) {
  size_t len = std::strlen(line);
  if (len <= skip) {
    return "";
  }
  char *start = text_skip_blanks(line + skip);
  char *end = line + len;
  while (end > start && (end[-1] == '\r' || end[-1] == '\n' || char_is_blank(end[-1]))) {
    --end;
  }
  *end = '\0';
  return start;
}
