// options.cpp: vorn_easy_setopt. One table maps every accepted option id to
// the function that stores it; most entries are instances of a few generic
// storers (flag, ranged number, owned string, caller's pointer...), and the
// options with effects beyond their own field get a function of their own.
#include "engine/options.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "url/login.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/strlist.h"
#include "util/text.h"
#include "engine/transfer.h"
#include "tls/tls.h"
#include "web/content_decode.h"
#include "web/webstate.h"

namespace {

// The C library's stream functions behind the default callbacks. They are
// wrapped so that every call goes through a function of the callback's type.
size_t default_fwrite(char *data, size_t size, size_t count, void *user) {
  return std::fwrite(data, size, count, static_cast<FILE *>(user));
}
size_t default_fread(char *buffer, size_t size, size_t count, void *user) {
  return std::fread(buffer, size, count, static_cast<FILE *>(user));
}

using ApplyFn = VornCode (*)(TransferHandle *xfer, OptionValue value);

// One accepted option. rule_apply checks the gate before it calls apply, so a storer behind a gate
// need not ask the TLS backend itself.
struct OptionRule {
  VornOption id;
  ApplyFn apply;
  uint32_t gate;  // TLS_SUPPORTS_* the backend must have; 0 none
};

// ---- Generic storers ----

template <bool OptionBlock::*Field>
VornCode store_flag(TransferHandle *xfer, OptionValue v) {
  // Any value but 0 turns the flag on, so 2 counts as true here, unlike in store_bit0.
  xfer->set.*Field = v.number != 0;
  return VORNE_OK;
}

// Stored inverted: the option turns a feature on, the field says "off".
template <bool OptionBlock::*Field>
VornCode store_flag_inverted(TransferHandle *xfer, OptionValue v) {
  // An argument of 1 stores false and 0 stores true, so a zeroed field means that the feature is
  // on.
  xfer->set.*Field = v.number == 0;
  return VORNE_OK;
}

// On when the argument's bit 0 is set.
template <bool OptionBlock::*Field>
VornCode store_bit0(TransferHandle *xfer, OptionValue v) {
  // Even numbers turn it off: 1 and 3 store true, 0 and 2 store false.
  xfer->set.*Field = (v.number & 1) != 0;
  return VORNE_OK;
}

// A long within [Min, Max], stored in a field of any integer width.
template <typename T, T OptionBlock::*Field, long Min, long Max>
VornCode store_long(TransferHandle *xfer, OptionValue v) {
  // Both limits are allowed values. A refused number leaves the field as it was, and nothing is
  // clamped.
  if (v.number < Min || v.number > Max) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  xfer->set.*Field = static_cast<T>(v.number);
  return VORNE_OK;
}

// A 64-bit offset of at least Min.
template <vorn_off_t OptionBlock::*Field, long Min>
VornCode store_offset(TransferHandle *xfer, OptionValue v) {
  // A Min of -1 allows the caller to put back the default of -1 that options_set_defaults gives to
  // fields such as filesize.
  if (v.offset < Min) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  xfer->set.*Field = v.offset;
  return VORNE_OK;
}

// Seconds from 0 to 2,147,483, kept in milliseconds so that the value still
// fits 32 bits.
template <long OptionBlock::*Field>
VornCode store_seconds_as_ms(TransferHandle *xfer, OptionValue v) {
  // 2147483 s becomes 2147483000 ms, just under the 32-bit limit of 2147483647; one second more
  // would be 2147484000 and over it.
  if (v.number < 0 || v.number > 2147483L) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  xfer->set.*Field = v.number * 1000;
  return VORNE_OK;
}

// The handle keeps its own copy, so the caller may free the text after the call. NULL empties the
// slot, and so does a text that is refused as too long.
template <int Slot>
VornCode store_string(TransferHandle *xfer, OptionValue v) {
  return setopt_copy_string(&xfer->set.str[Slot], static_cast<const char *>(v.pointer));
}

// A text that goes into a request line or a header line as it is. A CR or
// LF in it would let the caller's text add lines of its own, so it is refused
// and the earlier text stays.
template <int Slot>
VornCode store_line_text(TransferHandle *xfer, OptionValue v) {
  if (text_has_line_end(static_cast<const char *>(v.pointer))) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  return store_string<Slot>(xfer, v);
}

// A list of header lines, kept as the caller's pointer: every entry is
// checked as store_line_text checks a text. The request is checked again
// when it is built, since the caller may change the list in between.
template <StringList *OptionBlock::*Field>
VornCode store_header_list(TransferHandle *xfer, OptionValue v) {
  // The whole list is checked before the pointer is stored, so one bad entry leaves the earlier
  // list in place. NULL skips the loop and clears the field. The list is not copied and must
  // outlive its use by the transfer.
  for (const StringList *e = static_cast<const StringList *>(v.pointer); e; e = e->next) {
    if (text_has_line_end(e->data)) {
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
  }
  xfer->set.*Field = static_cast<StringList *>(v.pointer);
  return VORNE_OK;
}

// The slot owns what it holds, but the bytes themselves are copied only if the blob asks for it
// with BLOB_COPY; see setopt_copy_blob.
template <int Slot>
VornCode store_blob(TransferHandle *xfer, OptionValue v) {
  return setopt_copy_blob(&xfer->set.blobs[Slot], v.blob);
}

// T is taken from the field, so one template serves fields of different pointer types. Nothing is
// copied: what the pointer leads to stays the caller's and has to live as long as transfers use
// it.
template <auto Field>
VornCode store_pointer(TransferHandle *xfer, OptionValue v) {
  using T = std::remove_reference_t<decltype(xfer->set.*Field)>;
  xfer->set.*Field = static_cast<T>(v.pointer);
  return VORNE_OK;
}

// The callback travels as a plain function pointer and is cast back to the field's type here. The
// caller must have passed a function of that very type, since calling it through another is
// undefined. NULL is stored as it is, with no default put in its place.
template <auto Field>
VornCode store_function(TransferHandle *xfer, OptionValue v) {
  using T = std::remove_reference_t<decltype(xfer->set.*Field)>;
  xfer->set.*Field = reinterpret_cast<T>(v.function);
  return VORNE_OK;
}

// For ids that are accepted without effect, so that a program setting them gets success and not
// VORNE_UNKNOWN_OPTION.
VornCode store_nothing(TransferHandle *, OptionValue) { return VORNE_OK; }
// For ids that are known while their feature is absent: the caller can tell this answer from that
// for an unknown id.
VornCode refuse_not_built_in(TransferHandle *, OptionValue) { return VORNE_NOT_BUILT_IN; }

// ---- Request kind ----

VornCode set_head(TransferHandle *xfer, OptionValue v) {
  OptionBlock &s = xfer->set;
  if (v.number) {
    s.opt_no_body = true;
    s.method = REQUEST_HEAD;
    return VORNE_OK;
  }
  s.opt_no_body = false;
  // Turning HEAD off goes back to GET only if HEAD is still the method. After HEAD on, POST on,
  // HEAD off, the method stays POST.
  if (s.method == REQUEST_HEAD) {
    s.method = REQUEST_GET;
  }
  return VORNE_OK;
}

// Turning the option off selects GET whatever kind was chosen before, so switching
// VORNOPT_UPLOADFILE off also ends a POST set earlier.
template <RequestKind Kind>
VornCode set_request_kind(TransferHandle *xfer, OptionValue v) {
  OptionBlock &s = xfer->set;
  if (v.number) {
    s.method = Kind;
    s.opt_no_body = false;
  } else {
    s.method = REQUEST_GET;
  }
  return VORNE_OK;
}

VornCode set_get(TransferHandle *xfer, OptionValue v) {
  // Zero is ignored: there is no other kind that "not GET" could stand for.
  if (v.number) {
    xfer->set.method = REQUEST_GET;
    xfer->set.opt_no_body = false;
  }
  return VORNE_OK;
}

// The form stays the caller's, as the pointer alone is stored. The handle's form part is released
// because it would belong to the previous form, not this one.
VornCode set_formpost(TransferHandle *xfer, OptionValue v) {
  xfer->set.httppost = static_cast<FormPost *>(v.pointer);
  xfer->set.method = REQUEST_POST_FORM;
  xfer->set.opt_no_body = false;
  mime_form_part_release(xfer);
  return VORNE_OK;
}

VornCode set_mimepost(TransferHandle *xfer, OptionValue v) {
  // Attached before anything else changes, so that after a failure the method and the earlier body
  // are still in force.
  VornCode r = mime_post_attach(xfer, static_cast<Mime *>(v.pointer));
  if (r != VORNE_OK) {
    return r;
  }
  xfer->set.method = REQUEST_POST_MIME;
  xfer->set.opt_no_body = false;
  mime_form_part_release(xfer);
  return VORNE_OK;
}

// ---- POST body ----

VornCode set_postfields(TransferHandle *xfer, OptionValue v) {
  // The body is not copied and must stay valid during the transfer. Freeing the handle's own copy
  // also matters to apply_postfieldsize, which compares the two pointers to tell whether the body
  // is its own.
  xfer->set.postfields = v.pointer;
  mem_free_clear(xfer->set.str[STRING_COPYPOSTFIELDS]);
  xfer->set.method = REQUEST_POST;
  return VORNE_OK;
}

// Copies the body at once, so its size has to be known by now: VORNOPT_POSTFIELDSIZE must be set
// before this option if the body may hold zero bytes.
VornCode set_copypostfields(TransferHandle *xfer, OptionValue v) {
  OptionBlock &s = xfer->set;
  const char *body = static_cast<const char *>(v.pointer);
  VornCode r = VORNE_OK;
  // With the size at -1 the body is taken as a C string and ends at its first zero byte; a NULL
  // body just empties the slot. Any other size copies exactly that many bytes.
  if (!body || s.postfieldsize == -1) {
    r = setopt_copy_string(&s.str[STRING_COPYPOSTFIELDS], body);
  } else if (s.postfieldsize >= (vorn_off_t{1} << 32)) {
    // The body size is a 32-bit quantity.
    r = VORNE_OUT_OF_MEMORY;
  } else {
    mem_free_clear(s.str[STRING_COPYPOSTFIELDS]);
    size_t n = static_cast<size_t>(s.postfieldsize);
    // An empty body still gets one byte of memory, so that the slot is not NULL: a POST with an
    // empty body differs from one without a body.
    char *copy = static_cast<char *>(mem_malloc(n ? n : 1));
    if (!copy) {
      r = VORNE_OUT_OF_MEMORY;
    } else {
      if (n) {
        std::memcpy(copy, body, n);
      } else {
        copy[0] = '\0';
      }
      s.str[STRING_COPYPOSTFIELDS] = copy;
    }
  }
  // Reached after a failure too, so that postfields does not go on pointing at a copy that was
  // just freed.
  s.postfields = s.str[STRING_COPYPOSTFIELDS];
  s.method = REQUEST_POST;
  return r;
}

VornCode apply_postfieldsize(TransferHandle *xfer, vorn_off_t size) {
  OptionBlock &s = xfer->set;
  // -1 means that the body's length is found from its text; anything lower has no meaning.
  if (size < -1) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // A larger size must never make the reader run past our own copy.
  if (s.postfieldsize < size && s.postfields == s.str[STRING_COPYPOSTFIELDS]) {
    mem_free_clear(s.str[STRING_COPYPOSTFIELDS]);
    s.postfields = nullptr;
  }
  s.postfieldsize = size;
  return VORNE_OK;
}
VornCode set_postfieldsize_long(TransferHandle *xfer, OptionValue v) {
  return apply_postfieldsize(xfer, v.number);
}
VornCode set_postfieldsize(TransferHandle *xfer, OptionValue v) {
  return apply_postfieldsize(xfer, v.offset);
}

// ---- Simple values with a twist ----

VornCode set_timevalue_long(TransferHandle *xfer, OptionValue v) {
  xfer->set.timevalue = v.number;
  return VORNE_OK;
}
// Times are 32-bit seconds: only the low 32 bits count.
VornCode set_timevalue(TransferHandle *xfer, OptionValue v) {
  // The value 4294967301 is thus stored as 5, where the variant taking a long stores its number
  // unchanged.
  xfer->set.timevalue = static_cast<uint32_t>(v.offset);
  return VORNE_OK;
}

VornCode set_noprogress(TransferHandle *xfer, OptionValue v) {
  // The setting is held twice, as an option and as a flag of the progress state; both are changed
  // together so that they cannot disagree.
  xfer->set.hide_progress = v.number != 0;
  if (v.number) {
    xfer->progress.flags |= PROGRESS_FLAG_HIDE;
  } else {
    xfer->progress.flags &= ~PROGRESS_FLAG_HIDE;
  }
  return VORNE_OK;
}

VornCode set_http_version(TransferHandle *xfer, OptionValue v) {
  // Two different refusals: a negative number is no version at all, while one above HTTP/1.1 may
  // well be a version but is not spoken here.
  if (v.number < 0) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (v.number > VORN_HTTP_VERSION_1_1) {
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  xfer->set.httpwant = static_cast<uint8_t>(v.number);
  return VORNE_OK;
}

VornCode set_buffersize(TransferHandle *xfer, OptionValue v) {
  if (xfer->recv_buffer) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // the buffer exists with its size
  }
  long n = v.number;
  // Sizes are adjusted instead of refused: 20000000 becomes 10485760, 500 becomes 1024, and 0 or a
  // negative number gives the default of 16384.
  if (n > 10485760L) {
    n = 10485760L;
  } else if (n < 1) {
    n = 16384;
  } else if (n < 1024) {
    n = 1024;
  }
  xfer->set.buffer_size = n;
  return VORNE_OK;
}

VornCode set_upload_buffersize(TransferHandle *xfer, OptionValue v) {
  // Brought into the range from 16 KiB to 2 MiB: 1000 is stored as 16384 and 5000000 as 2097152.
  // Unlike the receive buffer, an existing one does not block the change.
  xfer->set.upload_buffer_size = std::clamp(v.number, 16384L, 2097152L);
  // Made again with the new size at its next use.
  mem_free_clear(xfer->upload_buffer);
  return VORNE_OK;
}

VornCode set_postredir(TransferHandle *xfer, OptionValue v) {
  if (v.number < 0) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // Three bits are kept, so 15 is stored as 7. Negative numbers were refused above because their
  // low bits would otherwise turn everything on.
  xfer->set.keep_post = static_cast<uint8_t>(v.number & 7);
  return VORNE_OK;
}

VornCode set_rtsp_request(TransferHandle *xfer, OptionValue v) {
  // A number outside 1 to 11 is stored as 0 and reported as success, so the caller does not learn
  // of it here.
  xfer->set.rtspreq = (v.number >= 1 && v.number <= 11) ? static_cast<uint8_t>(v.number) : 0;
  return VORNE_OK;
}

VornCode set_delegation(TransferHandle *xfer, OptionValue v) {
  // Keeps the two lowest bits and ignores the others: 6 is stored as 2.
  xfer->set.gssapi_delegation = static_cast<uint8_t>(v.number & 3);
  return VORNE_OK;
}

VornCode set_socks5_auth(TransferHandle *xfer, OptionValue v) {
  xfer->set.socks5auth = static_cast<uint8_t>(v.number);
  // Only user/password (1) and GSS-API (4) exist.
  return (v.number & ~5L) ? VORNE_NOT_BUILT_IN : VORNE_OK;
}

VornCode set_doh_verifyhost(TransferHandle *xfer, OptionValue v) {
  // Both 1 and 2 turn the check on, as in set_verifyhost; 4, which has neither bit, leaves it off.
  xfer->set.doh_verifyhost = (v.number & 3) != 0;
  return VORNE_OK;
}

VornCode set_doh_certstatus(TransferHandle *xfer, OptionValue v) {
  // Refused for 0 as well: without backend support the option is absent, not merely off.
  if (!tls_cert_status_supported()) {
    return VORNE_NOT_BUILT_IN;
  }
  xfer->set.doh_verifystatus = v.number != 0;
  return VORNE_OK;
}

// ---- Authentication masks ----

template <bool Proxy>
VornCode set_auth(TransferHandle *xfer, OptionValue v) {
  // One body serves both masks; the template argument picks the server's or the proxy's mask along
  // with the matching pick state.
  uint32_t &mask = Proxy ? xfer->set.proxyauth : xfer->set.httpauth;
  AuthPick &pick = Proxy ? xfer->auth_proxy : xfer->auth_host;
  uint32_t auth = static_cast<uint32_t>(v.number);
  // No authentication is a valid wish and returns before the check below, which refuses a mask
  // that ends up empty.
  if (auth == VORNAUTH_NONE) {
    mask = 0;
    return VORNE_OK;
  }
  bool iestyle = (auth & VORNAUTH_DIGEST_IE) != 0;
  // The IE variant is not a scheme of its own but a way of doing Digest. The mask gets the plain
  // Digest bit and the difference is kept in pick.iestyle.
  if (iestyle) {
    auth = (auth | VORNAUTH_DIGEST) & ~static_cast<uint32_t>(VORNAUTH_DIGEST_IE);
  }
  // Neither scheme exists in this library.
  auth &= ~static_cast<uint32_t>(VORNAUTH_NEGOTIATE | VORNAUTH_NTLM_WB);
  // The top bit does not count as a scheme. If nothing else is left after the removal, the call
  // fails and the earlier mask and style stay.
  if ((auth & 0x7fffffffu) == 0) {
    return VORNE_NOT_BUILT_IN;
  }
  pick.iestyle = iestyle;
  mask = auth;
  return VORNE_OK;
}

// ---- TLS ----

template <bool Proxy>
VornCode set_sslversion(TransferHandle *xfer, OptionValue v) {
  // The minimum sits in the low 16 bits, the maximum in the next 16; nothing
  // else may be set (a negative value would pass a signed comparison).
  long arg = v.number;
  // An argument of 0x70006 splits into a minimum of 6 and a maximum index of 7; the maximum is
  // stored shifted back, as 0x70000, and the minimum as 6. All checks come before the first store,
  // so a refusal changes nothing.
  long min = arg & 0xffff;
  long max_index = arg >> 16;
  if (arg < 0 || min >= 8 || min == VORN_SSLVERSION_SSLV2 || min == VORN_SSLVERSION_SSLV3 ||
      max_index >= 8) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  TlsSettings &t = Proxy ? xfer->set.proxy_ssl : xfer->set.ssl;
  t.primary.version = static_cast<uint8_t>(min);
  t.primary.version_max = static_cast<uint32_t>(max_index << 16);
  return VORNE_OK;
}

template <bool Proxy>
VornCode set_ssl_options(TransferHandle *xfer, OptionValue v) {
  TlsSettings &t = Proxy ? xfer->set.proxy_ssl : xfer->set.ssl;
  long arg = v.number;
  // The low eight bits are kept as they are and also spread over single flags. Every flag is
  // written at each call, so a bit missing from a later call turns its flag off again; the caller
  // has to pass the full set.
  t.primary.ssl_options = static_cast<uint8_t>(arg & 0xff);
  t.enable_beast = (arg & VORNSSLOPT_ALLOW_BEAST) != 0;
  t.no_revoke = (arg & VORNSSLOPT_NO_REVOKE) != 0;
  t.no_partialchain = (arg & VORNSSLOPT_NO_PARTIALCHAIN) != 0;
  t.revoke_best_effort = (arg & VORNSSLOPT_REVOKE_BEST_EFFORT) != 0;
  t.native_ca_store = (arg & VORNSSLOPT_NATIVE_CA) != 0;
  t.auto_client_cert = (arg & VORNSSLOPT_AUTO_CLIENT_CERT) != 0;
  return VORNE_OK;
}

template <bool Proxy>
VornCode set_verifypeer(TransferHandle *xfer, OptionValue v) {
  (Proxy ? xfer->set.proxy_ssl : xfer->set.ssl).primary.verify_peer = v.number != 0;
  // Passes the new setting on to the TLS configuration held with a connection, which has its own
  // copy of it; the option field alone would not reach it.
  tls_conn_config_update_verify(xfer, Proxy);
  return VORNE_OK;
}

// The argument is a number, not a plain switch: 1 and 2 both turn the host name check on, 0 turns
// it off, and bits above the lowest two are ignored.
template <bool Proxy>
VornCode set_verifyhost(TransferHandle *xfer, OptionValue v) {
  (Proxy ? xfer->set.proxy_ssl : xfer->set.ssl).primary.verify_host = (v.number & 3) != 0;
  tls_conn_config_update_verify(xfer, Proxy);
  return VORNE_OK;
}

VornCode set_certstatus(TransferHandle *xfer, OptionValue v) {
  if (!tls_cert_status_supported()) {
    return VORNE_NOT_BUILT_IN;
  }
  xfer->set.ssl.primary.verify_status = v.number != 0;
  tls_conn_config_update_verify(xfer, false);
  return VORNE_OK;
}

VornCode set_falsestart(TransferHandle *xfer, OptionValue v) {
  // The answer may depend on the handle's backend, so it is asked for at each call, and 0 is
  // refused too if the feature is absent.
  if (!tls_false_start_supported(xfer)) {
    return VORNE_NOT_BUILT_IN;
  }
  xfer->set.ssl.falsestart = v.number != 0;
  return VORNE_OK;
}

// No support check here, because the table entry carries a gate and rule_apply has tested it; the
// same goes for the two SSL context options below.
VornCode set_certinfo(TransferHandle *xfer, OptionValue v) {
  xfer->set.ssl.certinfo = v.number != 0;
  return VORNE_OK;
}

VornCode set_sessionid(TransferHandle *xfer, OptionValue v) {
  // One option governs session reuse for the server and the proxy alike, so both settings have to
  // be written.
  xfer->set.ssl.primary.session_id = v.number != 0;
  xfer->set.proxy_ssl.primary.session_id = v.number != 0;
  return VORNE_OK;
}

VornCode set_ssl_ctx_function(TransferHandle *xfer, OptionValue v) {
  xfer->set.ssl.ctx_callback = reinterpret_cast<vorn_ssl_ctx_callback>(v.function);
  return VORNE_OK;
}

VornCode set_ssl_ctx_data(TransferHandle *xfer, OptionValue v) {
  xfer->set.ssl.ctx_data = v.pointer;
  return VORNE_OK;
}

VornCode set_engine(TransferHandle *xfer, OptionValue v) {
  const char *name = static_cast<const char *>(v.pointer);
  // Neither NULL nor an empty name selects anything: the call succeeds and the engine chosen
  // before remains.
  if (!name || !*name) {
    return VORNE_OK;
  }
  VornCode r = setopt_copy_string(&xfer->set.str[STRING_SSL_ENGINE], name);
  if (r != VORNE_OK) {
    return r;
  }
  // Works from the handle's own copy, so the caller's text need not last. If the engine cannot be
  // set, its name still stays in the slot.
  return tls_set_engine(xfer, xfer->set.str[STRING_SSL_ENGINE]);
}

VornCode set_engine_default(TransferHandle *xfer, OptionValue) {
  // The stored name goes first, since it would no longer tell which engine is in use.
  mem_free_clear(xfer->set.str[STRING_SSL_ENGINE]);
  return tls_set_engine_default(xfer);
}

// ---- Texts with side effects ----

VornCode set_url(TransferHandle *xfer, OptionValue v) {
  // The current URL may be one the handle allocated itself, for example after a redirect. It must
  // be freed before the pointer is overwritten, or it would be lost.
  if (xfer->flags & XFER_FLAG_URL_ALLOC) {
    request_url_free(xfer);
  }
  VornCode r = store_string<STRING_SET_URL>(xfer, v);
  // url only borrows the slot's text, so it is set anew whenever the slot changes. It becomes NULL
  // if the copy failed, because the slot was emptied first, and so does not point at freed text.
  xfer->url = xfer->set.str[STRING_SET_URL];
  return r;
}

VornCode set_referer(TransferHandle *xfer, OptionValue v) {
  // Checked before anything is freed, so a refused text leaves the present referer in use.
  if (text_has_line_end(static_cast<const char *>(v.pointer))) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // The flag tells whether referer is memory of its own or borrowed from the slot. It is cleared
  // along with the free, as the pointer will borrow again below and must not be freed then.
  if (xfer->flags & XFER_FLAG_REFERER_ALLOC) {
    mem_free_clear(xfer->referer);
    xfer->flags &= ~XFER_FLAG_REFERER_ALLOC;
  }
  VornCode r = store_string<STRING_SET_REFERER>(xfer, v);
  xfer->referer = xfer->set.str[STRING_SET_REFERER];
  return r;
}

// A text option whose flag tells whether the text is set.
template <int Slot, bool OptionBlock::*Flag>
VornCode store_string_flagged(TransferHandle *xfer, OptionValue v) {
  VornCode r = store_string<Slot>(xfer, v);
  // Taken from the slot and not from the argument: NULL turns the flag off, a failed copy does
  // too, and an empty text turns it on since it is stored as a real string.
  xfer->set.*Flag = xfer->set.str[Slot] != nullptr;
  return r;
}

// One text "user:password" fills the same two slots that VORNOPT_USERNAME and VORNOPT_PASSWORD
// write one at a time, so the option set last wins.
VornCode set_user(TransferHandle *xfer, OptionValue v) {
  return setopt_split_userpwd(static_cast<const char *>(v.pointer),
                              &xfer->set.str[STRING_USERNAME], &xfer->set.str[STRING_PASSWORD]);
}

VornCode set_proxyuser(TransferHandle *xfer, OptionValue v) {
  return setopt_split_userpwd(static_cast<const char *>(v.pointer),
                              &xfer->set.str[STRING_PROXYUSERNAME],
                              &xfer->set.str[STRING_PROXYPASSWORD]);
}

VornCode set_compressed(TransferHandle *xfer, OptionValue v) {
  const char *text = static_cast<const char *>(v.pointer);
  char names[256];
  // An empty text asks for every encoding there is, so the names of the built-in decoders are put
  // in its place. They stand in a local array, which is fine because the text is copied before the
  // return. NULL stays NULL and empties the slot.
  if (text && !*text) {
    content_decoders_list_names(names, sizeof(names));
    text = names;
  }
  return setopt_copy_string(&xfer->set.str[STRING_ENCODING], text);
}

VornCode set_aws_sigv4(TransferHandle *xfer, OptionValue v) {
  VornCode r = store_string<STRING_AWS_SIGV4>(xfer, v);
  if (xfer->set.str[STRING_AWS_SIGV4]) {
    // Replaces the whole mask instead of adding to it, so schemes chosen earlier are gone.
    // Clearing the text with NULL leaves the mask as it is.
    xfer->set.httpauth = VORNAUTH_AWS_SIGV4;
  }
  return r;
}

VornCode set_haproxy_client_ip(TransferHandle *xfer, OptionValue v) {
  VornCode r = store_string<STRING_HAPROXY_CLIENT_IP>(xfer, v);
  // Naming the address also turns the HAProxy header on, so VORNOPT_HAPROXYPROTOCOL need not be
  // set as well.
  if (r == VORNE_OK) {
    xfer->set.haproxyprotocol = true;
  }
  return r;
}

template <bool Redirect>
VornCode set_protocols(TransferHandle *xfer, OptionValue v) {
  // Parsed into a local mask first: a list with an unknown name leaves the allowed protocols
  // unchanged. The template argument picks between the mask for the first request and the one for
  // redirects.
  uint32_t mask = 0;
  VornCode r = setopt_parse_protocols(static_cast<const char *>(v.pointer), &mask);
  if (r == VORNE_OK) {
    (Redirect ? xfer->set.redir_protocols : xfer->set.allowed_protocols) = mask;
  }
  return r;
}

// ---- Pointers with side effects ----

VornCode set_stderr(TransferHandle *xfer, OptionValue v) {
  // NULL goes back to the process's stderr, so the field holds a usable stream either way.
  xfer->set.err = v.pointer ? static_cast<FILE *>(v.pointer) : stderr;
  return VORNE_OK;
}

VornCode set_resolve(TransferHandle *xfer, OptionValue v) {
  xfer->set.resolve = static_cast<StringList *>(v.pointer);
  xfer->resolve = xfer->set.resolve;  // applied when the next transfer starts
  return VORNE_OK;
}

VornCode set_stream_parent(TransferHandle *, OptionValue v) {
  // Stream dependencies need multiplexing, which this library lacks; other
  // values have no meaning and are ignored.
  const auto *parent = static_cast<const TransferHandle *>(v.pointer);
  if (!parent || parent->magic == TRANSFER_HANDLE_MAGIC) {
    return VORNE_NOT_BUILT_IN;
  }
  return VORNE_OK;
}

VornCode set_writefunction(TransferHandle *xfer, OptionValue v) {
  auto fn = reinterpret_cast<vorn_write_callback>(v.function);
  // NULL restores the default, so the field can be called without a test. The default writes to
  // its user pointer as a FILE, so VORNOPT_WRITEDATA must then be a stream and not the data of an
  // earlier callback.
  xfer->set.fwrite_func = fn ? fn : default_fwrite;
  return VORNE_OK;
}

VornCode set_readfunction(TransferHandle *xfer, OptionValue v) {
  auto fn = reinterpret_cast<vorn_read_callback>(v.function);
  xfer->set.fread_func_set = fn ? fn : default_fread;
  // Records whether the reader is the caller's own, which fread_func_set no longer shows once the
  // default has been filled in.
  xfer->set.is_fread_set = fn != nullptr;
  return VORNE_OK;
}

// ---- Share ----

void share_detach(TransferHandle *xfer) {
  // Needs an attached share. It lets go of what the handle borrowed and destroys nothing, as the
  // share and its other handles still use it.
  ShareHandle *share = xfer->share;
  share_lock(share, xfer, VORN_LOCK_DATA_SHARE);
  if (xfer->dns_cache_kind == DNS_CACHE_SHARED) {
    xfer->dns_cache = nullptr;
    xfer->dns_cache_kind = DNS_CACHE_NONE;
  }
  // Compared by address, so that a store which belongs to the handle itself is kept.
  if (share->cookies && xfer->cookies == share->cookies) {
    xfer->cookies = nullptr;
  }
  if (share->hsts && xfer->hsts == share->hsts) {
    xfer->hsts = nullptr;
  }
  if (share->tls_sessions && xfer->tls_sessions == share->tls_sessions) {
    xfer->tls_sessions = nullptr;
    // The count describes the table just dropped; left in place, it would promise entries behind a
    // NULL pointer.
    xfer->num_tls_sessions = 0;
  }
  // Counts the handles attached to the share; set_share adds one for each.
  if (share->dirty > 0) {
    share->dirty--;
  }
  share_unlock(share, xfer, VORN_LOCK_DATA_SHARE);
  xfer->share = nullptr;
}

VornCode set_share(TransferHandle *xfer, OptionValue v) {
  // The old share is let go before the new value is looked at, so NULL, or a pointer that is not a
  // share, just detaches and reports success.
  if (xfer->share) {
    share_detach(xfer);
  }
  auto *share = static_cast<ShareHandle *>(v.pointer);
  if (!share || share->magic != SHARE_HANDLE_MAGIC) {
    return VORNE_OK;
  }
  xfer->share = share;
  // The share's stores and its count are read and changed under its lock, since handles of other
  // threads may be attaching or detaching too.
  share_lock(share, xfer, VORN_LOCK_DATA_SHARE);
  share->dirty++;
  if (share_has(share, VORN_LOCK_DATA_DNS)) {
    xfer->dns_cache = &share->hostcache;
    xfer->dns_cache_kind = DNS_CACHE_SHARED;
  }
  if (share->cookies) {
    // The handle's own cookies are destroyed before the share's take their place, or nothing would
    // point to them any more. They are not merged into the share.
    if (xfer->cookies != share->cookies) {
      cookie_jar_destroy(xfer->cookies);
    }
    xfer->cookies = share->cookies;
  }
  if (share->hsts) {
    if (xfer->hsts != share->hsts) {
      hsts_store_destroy(&xfer->hsts);
    }
    xfer->hsts = share->hsts;
  }
  if (share->tls_sessions) {
    // The handle's own table would be lost otherwise.
    if (xfer->tls_sessions != share->tls_sessions) {
      tls_session_table_free(xfer->tls_sessions, xfer->num_tls_sessions);
    }
    xfer->tls_sessions = share->tls_sessions;
    // Table and count have to be taken together, since the count is the table's length. The option
    // follows, so that it states the size really in use.
    xfer->num_tls_sessions = share->num_tls_sessions;
    xfer->set.tls_session_cache_size = static_cast<long>(share->num_tls_sessions);
  }
  share_unlock(share, xfer, VORN_LOCK_DATA_SHARE);
  return VORNE_OK;
}

// ---- Cookies ----

bool share_holds_cookies(const TransferHandle *xfer) {
  return xfer->share && xfer->share->cookies;
}

VornCode set_cookiefile(TransferHandle *xfer, OptionValue v) {
  const char *name = static_cast<const char *>(v.pointer);
  // NULL switches cookies off: the queued file names are freed and the handle's own store is
  // destroyed. A store that comes from a share is left whole, and just the handle's pointer to it
  // is cleared.
  if (!name) {
    vorn_strlist_free_all(xfer->cookie_files);
    xfer->cookie_files = nullptr;
    if (!share_holds_cookies(xfer) && xfer->cookies) {
      cookie_jar_remove_all(xfer->cookies);
      cookie_jar_destroy(xfer->cookies);
    }
    xfer->cookies = nullptr;
    return VORNE_OK;
  }
  // Looking one byte past the limit is enough to tell that a text is too long, without running
  // through all of it.
  if (strnlen(name, kOptionMaxLength + 1) > kOptionMaxLength) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // The name is only queued here; the files are read later by cookie_jar_load_queued_files, which
  // the RELOAD command below also calls. Several calls add several files.
  StringList *list = vorn_strlist_append(xfer->cookie_files, name);
  // The append failed, so the names queued so far are given up as well and the handle is left with
  // an empty queue.
  if (!list) {
    vorn_strlist_free_all(xfer->cookie_files);
    xfer->cookie_files = nullptr;
    return VORNE_OUT_OF_MEMORY;
  }
  xfer->cookie_files = list;
  return VORNE_OK;
}

VornCode set_cookiejar(TransferHandle *xfer, OptionValue v) {
  VornCode r = store_string<STRING_COOKIEJAR>(xfer, v);
  if (r != VORNE_OK) {
    return r;
  }
  // Naming a jar turns cookies on. No file is read, as the name passed is NULL; the store the
  // handle already has is handed in, and the result is stored as its cookies.
  CookieJar *jar = cookie_jar_create_or_load(xfer, nullptr, xfer->cookies, xfer->set.cookiesession);
  if (!jar) {
    return VORNE_OUT_OF_MEMORY;
  }
  xfer->cookies = jar;
  return VORNE_OK;
}

// The texts of VORNOPT_COOKIELIST that are commands rather than cookie lines.
enum class CookieCommand { None, All, Session, Flush, Reload };

// The whole text must match, in any letter case: "all" is the command, while "all=1" is taken as a
// cookie line.
CookieCommand cookie_command_of(const char *text) {
  if (vorn_strcase_equal(text, "ALL")) {
    return CookieCommand::All;
  }
  if (vorn_strcase_equal(text, "SESS")) {
    return CookieCommand::Session;
  }
  if (vorn_strcase_equal(text, "FLUSH")) {
    return CookieCommand::Flush;
  }
  if (vorn_strcase_equal(text, "RELOAD")) {
    return CookieCommand::Reload;
  }
  return CookieCommand::None;
}

VornCode set_cookielist(TransferHandle *xfer, OptionValue v) {
  const char *text = static_cast<const char *>(v.pointer);
  if (!text) {
    return VORNE_OK;
  }
  CookieCommand command = cookie_command_of(text);
  switch (command) {
    case CookieCommand::All:
    case CookieCommand::Session:
      // The store may be shared with handles of other threads, so it is emptied under the cookie
      // lock, and the pointer is tested under it as well.
      share_lock_kind(xfer, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE);
      if (xfer->cookies) {
        if (command == CookieCommand::All) {
          cookie_jar_remove_all(xfer->cookies);
        } else {
          cookie_jar_remove_session(xfer->cookies);
        }
      }
      share_unlock_kind(xfer, VORN_LOCK_DATA_COOKIE);
      return VORNE_OK;
    case CookieCommand::Flush:
      cookie_jar_flush(xfer, false);
      return VORNE_OK;
    case CookieCommand::Reload:
      cookie_jar_load_queued_files(xfer);
      return VORNE_OK;
    case CookieCommand::None:
      break;
  }
  // A cookie can be added to a handle that has not used cookies yet: the store is made on demand.
  // A failure shows up in the test of xfer->cookies further down.
  if (!xfer->cookies) {
    xfer->cookies = cookie_jar_create_or_load(xfer, nullptr, nullptr, true);
  }
  if (strnlen(text, kOptionMaxLength + 1) > kOptionMaxLength) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  char *line = mem_strdup(text);
  // Either the copy or the store could not be made; both are reported as lack of memory, and the
  // copy is released if it was the store that failed.
  if (!line || !xfer->cookies) {
    mem_free(line);
    return VORNE_OUT_OF_MEMORY;
  }
  share_lock_kind(xfer, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE);
  // The prefix has 11 characters, so for "Set-Cookie: a=b" the parser gets " a=b" and is told that
  // it is a header. Any other text goes to it whole, as a cookie file line.
  if (vorn_strcase_equal_n(line, "Set-Cookie:", 11)) {
    cookie_parse_and_add(xfer, xfer->cookies, true, false, line + 11, nullptr, nullptr, true);
  } else {
    cookie_parse_and_add(xfer, xfer->cookies, false, false, line, nullptr, nullptr, true);
  }
  share_unlock_kind(xfer, VORN_LOCK_DATA_COOKIE);
  mem_free(line);
  return VORNE_OK;
}

// ---- HSTS and alt-svc ----

bool hsts_is_shared(const TransferHandle *xfer) {
  // Compares addresses: a share that holds an HSTS store does not mean the handle uses that one.
  return xfer->share && xfer->share->hsts && xfer->share->hsts == xfer->hsts;
}

// Drops the handle's HSTS store: its own is destroyed, the share's only let go.
void hsts_drop(TransferHandle *xfer) {
  if (hsts_is_shared(xfer)) {
    xfer->hsts = nullptr;
    return;
  }
  hsts_store_destroy(&xfer->hsts);
}

VornCode set_hsts_ctrl(TransferHandle *xfer, OptionValue v) {
  // Turning it on again keeps the present store with its entries; a new one is made only if there
  // is none. Without the bit the store is dropped.
  if (v.number & VORNHSTS_ENABLE) {
    if (!xfer->hsts) {
      xfer->hsts = hsts_store_create();
      if (!xfer->hsts) {
        return VORNE_OUT_OF_MEMORY;
      }
    }
    return VORNE_OK;
  }
  hsts_drop(xfer);
  return VORNE_OK;
}

VornCode set_hsts(TransferHandle *xfer, OptionValue v) {
  const char *name = static_cast<const char *>(v.pointer);
  // NULL undoes the option: queued names are freed and the store is let go, in whichever way
  // hsts_drop finds right for its owner.
  if (!name) {
    vorn_strlist_free_all(xfer->hsts_files);
    xfer->hsts_files = nullptr;
    hsts_drop(xfer);
    return VORNE_OK;
  }
  if (!xfer->hsts) {
    xfer->hsts = hsts_store_create();
    if (!xfer->hsts) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  // The name is kept twice: in the slot, which holds the latest one, and in the queue, which
  // collects every file given.
  VornCode r = store_string<STRING_HSTS>(xfer, v);
  if (r != VORNE_OK) {
    return r;
  }
  StringList *list = vorn_strlist_append(xfer->hsts_files, name);
  // As with the cookie files, a failed append gives up the whole queue. The store and the name in
  // the slot remain.
  if (!list) {
    vorn_strlist_free_all(xfer->hsts_files);
    xfer->hsts_files = nullptr;
    return VORNE_OUT_OF_MEMORY;
  }
  xfer->hsts_files = list;
  return VORNE_OK;
}

VornCode altsvc_ensure(TransferHandle *xfer) {
  // Shared by the two alt-svc options, so that they can be set in either order and work on the
  // same store.
  if (!xfer->altsvc) {
    xfer->altsvc = altsvc_store_create();
    if (!xfer->altsvc) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  return VORNE_OK;
}

VornCode set_altsvc(TransferHandle *xfer, OptionValue v) {
  VornCode r = altsvc_ensure(xfer);
  if (r == VORNE_OK) {
    r = store_string<STRING_ALTSVC>(xfer, v);
  }
  // NULL empties the file name but still leaves the handle with a store; there is simply nothing
  // to load into it.
  if (r == VORNE_OK && v.pointer) {
    // A file that cannot be read leaves an empty store; that is no error.
    (void)altsvc_store_load_file(xfer, xfer->altsvc, static_cast<const char *>(v.pointer));
  }
  return r;
}

VornCode set_altsvc_ctrl(TransferHandle *xfer, OptionValue v) {
  VornCode r = altsvc_ensure(xfer);
  return r != VORNE_OK ? r : altsvc_store_set_control(xfer->altsvc, v.number);
}

// ---- The table ----

#define FLAG(id, field) {id, store_flag<&OptionBlock::field>, 0}
// store_long takes the field's exact type as a template argument, which is why long, 8-bit, 16-bit
// and 32-bit fields have macros of their own. Using the wrong one does not compile, so a field
// cannot be cut short unnoticed.
#define LONG_IN(id, field, lo, hi) {id, store_long<long, &OptionBlock::field, lo, hi>, 0}
#define BYTE_IN(id, field, lo, hi) {id, store_long<uint8_t, &OptionBlock::field, lo, hi>, 0}
#define PORT16(id, field) {id, store_long<uint16_t, &OptionBlock::field, 0, 65535>, 0}
// Any long is accepted and its low 32 bits are kept, so -1 sets every bit of the mask.
#define MASK32(id, field) {id, store_long<uint32_t, &OptionBlock::field, LONG_MIN, LONG_MAX>, 0}
// For options passed as a long but stored in a 64-bit field; OFF below is for those whose argument
// is itself 64 bits wide. Both kinds may write the same field, as VORNOPT_INFILESIZE_LONG and
// VORNOPT_INFILESIZE do.
#define OFF_LONG(id, field, lo) \
  {id, store_long<vorn_off_t, &OptionBlock::field, lo, LONG_MAX>, 0}
#define OFF(id, field, lo) {id, store_offset<&OptionBlock::field, lo>, 0}
#define SECS(id, field) {id, store_seconds_as_ms<&OptionBlock::field>, 0}
#define STR(id, slot) {id, store_string<slot>, 0}
#define LINE(id, slot) {id, store_line_text<slot>, 0}
#define HEADERS(id, field) {id, store_header_list<&OptionBlock::field>, 0}
// Like STR, with a backend feature that must be present; without it the option answers
// VORNE_NOT_BUILT_IN and the slot is not touched.
#define STR_GATED(id, slot, gate) {id, store_string<slot>, gate}
#define PTR(id, field) {id, store_pointer<&OptionBlock::field>, 0}
#define FN(id, field) {id, store_function<&OptionBlock::field>, 0}
#define BLOB(id, slot, gate) {id, store_blob<slot>, gate}
#define SPECIAL(id, fn) {id, fn, 0}

// In ascending order of id, which also groups the entries by argument type. A new entry goes to
// the place of its id, and its storer must read the member of OptionValue that setopt_apply fills
// for that range: a storer reading v.pointer under a long's id would find no pointer there.
constexpr OptionRule kOptionRules[] = {
    // Longs.
    PORT16(VORNOPT_PORT, use_port),
    SECS(VORNOPT_MAXTIME_SECS, timeout_ms),
    OFF_LONG(VORNOPT_INFILESIZE_LONG, filesize, -1),
    LONG_IN(VORNOPT_SPEEDLIMIT, low_speed_limit, 0, LONG_MAX),
    LONG_IN(VORNOPT_SPEEDTIME, low_speed_time, 0, LONG_MAX),
    OFF_LONG(VORNOPT_RESUME_FROM_LONG, set_resume_from, -1),
    FLAG(VORNOPT_CRLF, crlf),
    SPECIAL(VORNOPT_SSLVERSION, set_sslversion<false>),
    BYTE_IN(VORNOPT_TIMECOND, timecondition, 0, 3),
    SPECIAL(VORNOPT_TIMECOND_VALUE_LONG, set_timevalue_long),
    FLAG(VORNOPT_VERBOSE, verbose),
    FLAG(VORNOPT_HEADER_IN_BODY, include_header),
    SPECIAL(VORNOPT_NOPROGRESSMETER, set_noprogress),
    SPECIAL(VORNOPT_HEAD, set_head),
    FLAG(VORNOPT_FAIL, http_fail_on_error),
    SPECIAL(VORNOPT_UPLOADFILE, set_request_kind<REQUEST_PUT>),
    SPECIAL(VORNOPT_POST, set_request_kind<REQUEST_POST>),
    FLAG(VORNOPT_LISTONLY, list_only),
    FLAG(VORNOPT_APPEND, remote_append),
    BYTE_IN(VORNOPT_NETRC, use_netrc, 0, 2),
    FLAG(VORNOPT_LOCATION, http_follow_location),
    FLAG(VORNOPT_USEASCII, prefer_ascii),
    SPECIAL(VORNOPT_PUT, set_request_kind<REQUEST_PUT>),
    FLAG(VORNOPT_REFERER_AUTO, http_auto_referer),
    PORT16(VORNOPT_PROXYPORT, proxyport),
    SPECIAL(VORNOPT_POSTFIELDSIZE_LONG, set_postfieldsize_long),
    FLAG(VORNOPT_PROXYTUNNEL, tunnel_thru_httpproxy),
    SPECIAL(VORNOPT_VERIFYPEER, set_verifypeer<false>),
    LONG_IN(VORNOPT_MAXREDIRS, maxredirs, -1, LONG_MAX),
    FLAG(VORNOPT_REMOTETIME, get_filetime),
    LONG_IN(VORNOPT_MAXCONNECTS, maxconnects, LONG_MIN, LONG_MAX),
    FLAG(VORNOPT_FRESH_CONNECT, reuse_fresh),
    FLAG(VORNOPT_FORBID_REUSE, reuse_forbid),
    SECS(VORNOPT_CONNECTTIMEOUT_SECS, connecttimeout_ms),
    SPECIAL(VORNOPT_GET, set_get),
    SPECIAL(VORNOPT_VERIFYHOST, set_verifyhost<false>),
    SPECIAL(VORNOPT_HTTP_VERSION, set_http_version),
    FLAG(VORNOPT_EPSV, ftp_use_epsv),
    SPECIAL(VORNOPT_ENGINE_DEFAULT, set_engine_default),
    SPECIAL(VORNOPT_IGNORED_91, store_nothing),
    LONG_IN(VORNOPT_DNS_CACHE_TIMEOUT, dns_cache_timeout, -1, LONG_MAX),
    FLAG(VORNOPT_JUNKSESSIONCOOKIES, cookiesession),
    SPECIAL(VORNOPT_BUFFERSIZE, set_buffersize),
    FLAG(VORNOPT_NOSIGNAL, no_signal),
    BYTE_IN(VORNOPT_PROXYTYPE, proxytype, 0, 7),
    FLAG(VORNOPT_LOCATIONTRUSTED, allow_auth_to_other_hosts),
    FLAG(VORNOPT_EPRT, ftp_use_eprt),
    SPECIAL(VORNOPT_HTTPAUTH, set_auth<false>),
    BYTE_IN(VORNOPT_FTPCREATEDIRS, ftp_create_missing_dirs, 0, 2),
    SPECIAL(VORNOPT_PROXYAUTH, set_auth<true>),
    SECS(VORNOPT_SERVER_RESPONSE_TIMEOUT, server_response_timeout_ms),
    BYTE_IN(VORNOPT_IPRESOLVE, ipver, 0, 2),
    OFF_LONG(VORNOPT_MAXFILESIZE_LONG, max_filesize, 0),
    BYTE_IN(VORNOPT_USE_SSL, use_ssl, 0, 3),
    FLAG(VORNOPT_TCPNODELAY, tcp_nodelay),
    BYTE_IN(VORNOPT_FTPSSLAUTH, ftpsslauth, 0, 2),
    FLAG(VORNOPT_IGNORECONTENTLENGTH, ignorecl),
    FLAG(VORNOPT_FTPSKIPPASVIP, ftp_skip_ip),
    BYTE_IN(VORNOPT_FTPMETHOD, ftp_filemethod, 0, 3),
    PORT16(VORNOPT_LOCALPORT, localport),
    PORT16(VORNOPT_LOCALPORTRANGE, localportrange),
    BYTE_IN(VORNOPT_CONNECT_ONLY, connect_only, LONG_MIN, 2),
    SPECIAL(VORNOPT_SESSIONID, set_sessionid),
    BYTE_IN(VORNOPT_FTPSSLCCC, ftp_ccc, 0, 2),
    LONG_IN(VORNOPT_MAXTIME, timeout_ms, LONG_MIN, LONG_MAX),
    LONG_IN(VORNOPT_CONNECTTIMEOUT, connecttimeout_ms, LONG_MIN, LONG_MAX),
    {VORNOPT_TRANSFER_DECODING, store_flag_inverted<&OptionBlock::http_te_skip>, 0},
    {VORNOPT_CONTENT_DECODING, store_flag_inverted<&OptionBlock::http_ce_skip>, 0},
    LONG_IN(VORNOPT_CREATEFILEMODE, new_file_perms, 0, 0777),
    SPECIAL(VORNOPT_POSTREDIR, set_postredir),
    {VORNOPT_PROXY_TRANSFER_MODE, store_long<bool, &OptionBlock::proxy_transfer_mode, 0, 1>, 0},
    {VORNOPT_CERTINFO, set_certinfo, TLS_SUPPORTS_CERT_INFO},
    LONG_IN(VORNOPT_TFTPBLKSIZE, tftp_blksize, 8, 65464),
    MASK32(VORNOPT_PROTO_MASK, allowed_protocols),
    MASK32(VORNOPT_PROTOREDIR_MASK, redir_protocols),
    FLAG(VORNOPT_FTPPRET, ftp_use_pret),
    SPECIAL(VORNOPT_RTSP_REQUEST, set_rtsp_request),
    LONG_IN(VORNOPT_RTSP_CLIENT_CSEQ, rtsp_next_client_cseq, LONG_MIN, LONG_MAX),
    LONG_IN(VORNOPT_RTSP_SERVER_CSEQ, rtsp_next_server_cseq, LONG_MIN, LONG_MAX),
    FLAG(VORNOPT_WILDCARDMATCH, wildcard_enabled),
    FLAG(VORNOPT_TRENCODING, http_transfer_encoding),
    SPECIAL(VORNOPT_DELEGATION, set_delegation),
    LONG_IN(VORNOPT_FTP_ACCEPT_TIMEOUT, accepttimeout_ms, LONG_MIN, LONG_MAX),
    FLAG(VORNOPT_KEEPALIVE, tcp_keepalive),
    LONG_IN(VORNOPT_KEEPALIVE_IDLE, tcp_keepidle, 0, LONG_MAX),
    LONG_IN(VORNOPT_KEEPALIVE_INTERVAL, tcp_keepintvl, 0, LONG_MAX),
    SPECIAL(VORNOPT_SSL_OPTIONS, set_ssl_options<false>),
    FLAG(VORNOPT_SASLIR, sasl_ir),
    SPECIAL(VORNOPT_IGNORED_225, store_nothing),
    FLAG(VORNOPT_ALPN, ssl_enable_alpn),
    LONG_IN(VORNOPT_EXPECT100TIMEOUT, expect_100_timeout_ms, 0, LONG_MAX),
    {VORNOPT_PROXYHEADER_SEPARATE, store_bit0<&OptionBlock::sep_headers>, 0},
    SPECIAL(VORNOPT_CERTSTATUS, set_certstatus),
    SPECIAL(VORNOPT_FALSESTART, set_falsestart),
    FLAG(VORNOPT_PATHASIS, path_as_is),
    FLAG(VORNOPT_PIPEWAIT, pipewait),
    SPECIAL(VORNOPT_NOT_AVAILABLE_239, refuse_not_built_in),
    FLAG(VORNOPT_TFTPNOOPTIONS, tftp_no_options),
    SPECIAL(VORNOPT_TCPFASTOPEN, refuse_not_built_in),
    FLAG(VORNOPT_KEEP_SENDING_ON_ERROR, http_keep_sending_on_error),
    SPECIAL(VORNOPT_PROXY_VERIFYPEER, set_verifypeer<true>),
    SPECIAL(VORNOPT_PROXY_VERIFYHOST, set_verifyhost<true>),
    SPECIAL(VORNOPT_PROXY_SSLVERSION, set_sslversion<true>),
    SPECIAL(VORNOPT_PROXY_SSL_OPTIONS, set_ssl_options<true>),
    FLAG(VORNOPT_SUPPRESSCONNECTHEADERS, suppress_connect_headers),
    SPECIAL(VORNOPT_SOCKS5_AUTH, set_socks5_auth),
    LONG_IN(VORNOPT_HAPPYEYEBALLSTIMEOUTMS, happy_eyeballs_timeout_ms, LONG_MIN, LONG_MAX),
    FLAG(VORNOPT_HAPROXYPROTOCOL, haproxyprotocol),
    FLAG(VORNOPT_DNS_SHUFFLE_ADDRESSES, dns_shuffle_addresses),
    FLAG(VORNOPT_DISALLOWUSERNAMEINURL, disallow_username_in_url),
    SPECIAL(VORNOPT_UPLOAD_BUFFERSIZE, set_upload_buffersize),
    LONG_IN(VORNOPT_UPKEEP_INTERVAL, upkeep_interval_ms, 0, LONG_MAX),
    {VORNOPT_HTTP09, store_long<bool, &OptionBlock::http09_allowed, LONG_MIN, 1>, 0},
    SPECIAL(VORNOPT_ALTSVC_CTRL, set_altsvc_ctrl),
    LONG_IN(VORNOPT_CONN_MAX_IDLE, maxage_conn, 0, LONG_MAX),
    FLAG(VORNOPT_MAILRCPTALLOWFAILS, mail_rcpt_allowfails),
    SPECIAL(VORNOPT_HSTS_CTRL, set_hsts_ctrl),
    FLAG(VORNOPT_DOH_VERIFYPEER, doh_verifypeer),
    SPECIAL(VORNOPT_DOH_VERIFYHOST, set_doh_verifyhost),
    SPECIAL(VORNOPT_DOH_CERTSTATUS, set_doh_certstatus),
    LONG_IN(VORNOPT_CONN_MAX_AGE, maxlifetime_conn, 0, LONG_MAX),
    {VORNOPT_FORMESCAPE, store_bit0<&OptionBlock::mime_formescape>, 0},
    LONG_IN(VORNOPT_LONG_321, long_321, -1, LONG_MAX),
    FLAG(VORNOPT_STORED_FLAG_322, stored_flag_322),

    // Object pointers.
    PTR(VORNOPT_WRITEDATA, out),
    SPECIAL(VORNOPT_URL, set_url),
    STR(VORNOPT_PROXY, STRING_PROXY),
    SPECIAL(VORNOPT_USER, set_user),
    SPECIAL(VORNOPT_PROXYUSER, set_proxyuser),
    LINE(VORNOPT_RANGE, STRING_SET_RANGE),
    PTR(VORNOPT_READDATA, in_set),
    PTR(VORNOPT_ERRORBUFFER, errorbuffer),
    SPECIAL(VORNOPT_POSTFIELDS, set_postfields),
    SPECIAL(VORNOPT_REFERER, set_referer),
    {VORNOPT_FTPPORT, store_string_flagged<STRING_FTPPORT, &OptionBlock::ftp_use_port>, 0},
    LINE(VORNOPT_USERAGENT, STRING_USERAGENT),
    LINE(VORNOPT_COOKIE, STRING_COOKIE),
    HEADERS(VORNOPT_HEADER, headers),
    SPECIAL(VORNOPT_FORMPOST_LIST, set_formpost),
    STR(VORNOPT_CERT, STRING_CERT),
    STR(VORNOPT_PASS, STRING_KEY_PASSWD),
    PTR(VORNOPT_QUOTE, quote),
    PTR(VORNOPT_HEADERDATA, writeheader),
    SPECIAL(VORNOPT_COOKIEFILE, set_cookiefile),
    LINE(VORNOPT_REQUEST, STRING_CUSTOMREQUEST),
    SPECIAL(VORNOPT_STDERR, set_stderr),
    PTR(VORNOPT_POSTQUOTE, postquote),
    PTR(VORNOPT_PROGRESSDATA, progress_client),
    STR(VORNOPT_INTERFACE, STRING_DEVICE),
    {VORNOPT_KRB, store_string_flagged<STRING_KRB_LEVEL, &OptionBlock::krb>, 0},
    STR(VORNOPT_CACERT, STRING_SSL_CAFILE),
    PTR(VORNOPT_TELNETOPTION, telnet_options),
    SPECIAL(VORNOPT_IGNORED_10076, store_nothing),
    SPECIAL(VORNOPT_IGNORED_10077, store_nothing),
    SPECIAL(VORNOPT_COOKIEJAR, set_cookiejar),
    STR(VORNOPT_CIPHERS, STRING_SSL_CIPHER_LIST),
    STR(VORNOPT_CERTTYPE, STRING_CERT_TYPE),
    STR(VORNOPT_KEY, STRING_KEY),
    STR(VORNOPT_KEYTYPE, STRING_KEY_TYPE),
    SPECIAL(VORNOPT_ENGINE, set_engine),
    PTR(VORNOPT_PREQUOTE, prequote),
    PTR(VORNOPT_DEBUGDATA, debugdata),
    STR_GATED(VORNOPT_CAPATH, STRING_SSL_CAPATH, TLS_SUPPORTS_CA_PATH),
    SPECIAL(VORNOPT_SHARE, set_share),
    SPECIAL(VORNOPT_COMPRESSED, set_compressed),
    PTR(VORNOPT_PRIVATE, private_data),
    PTR(VORNOPT_HTTP200ALIASES, http200aliases),
    {VORNOPT_SSL_CTX_DATA, set_ssl_ctx_data, TLS_SUPPORTS_CTX_CALLBACK},
    STR(VORNOPT_NETRCFILE, STRING_NETRC_FILE),
    PTR(VORNOPT_IOCTLDATA, ioctl_client),
    STR(VORNOPT_FTPACCOUNT, STRING_FTP_ACCOUNT),
    SPECIAL(VORNOPT_COOKIELIST, set_cookielist),
    STR(VORNOPT_FTPALTERNATIVETOUSER, STRING_FTP_ALTERNATIVE_TO_USER),
    PTR(VORNOPT_SOCKOPTDATA, sockopt_client),
    PTR(VORNOPT_OPENSOCKETDATA, opensocket_client),
    SPECIAL(VORNOPT_COPYPOSTFIELDS, set_copypostfields),
    PTR(VORNOPT_SEEKDATA, seek_client),
    STR(VORNOPT_CRLFILE, STRING_SSL_CRLFILE),
    STR(VORNOPT_ISSUERCERT, STRING_SSL_ISSUERCERT),
    STR(VORNOPT_USERNAME, STRING_USERNAME),
    STR(VORNOPT_PASSWORD, STRING_PASSWORD),
    STR(VORNOPT_PROXYUSERNAME, STRING_PROXYUSERNAME),
    STR(VORNOPT_PROXYPASSWORD, STRING_PROXYPASSWORD),
    STR(VORNOPT_NOPROXY, STRING_NOPROXY),
    STR(VORNOPT_SOCKS5GSSAPISERVICE, STRING_PROXY_SERVICE_NAME),
    STR(VORNOPT_MAILFROM, STRING_MAIL_FROM),
    PTR(VORNOPT_MAILRCPT, mail_rcpt),
    STR(VORNOPT_RTSP_SESSION_ID, STRING_RTSP_SESSION_ID),
    STR(VORNOPT_RTSP_STREAM_URI, STRING_RTSP_STREAM_URI),
    STR(VORNOPT_RTSP_TRANSPORT, STRING_RTSP_TRANSPORT),
    PTR(VORNOPT_INTERLEAVEDATA, rtp_out),
    PTR(VORNOPT_CHUNK_DATA, wildcard_data),
    PTR(VORNOPT_FNMATCH_DATA, fnmatch_data),
    SPECIAL(VORNOPT_RESOLVE, set_resolve),
    PTR(VORNOPT_CLOSESOCKETDATA, closesocket_client),
    STR(VORNOPT_MAILAUTH, STRING_MAIL_AUTH),
    STR(VORNOPT_OAUTH2BEARER, STRING_BEARER),
    STR(VORNOPT_LOGINOPTIONS, STRING_OPTIONS),
    HEADERS(VORNOPT_PROXYHEADER, proxyheaders),
    STR_GATED(VORNOPT_PINNEDPUBKEY, STRING_SSL_PINNEDPUBKEY, TLS_SUPPORTS_PINNED_KEY),
    STR(VORNOPT_PROXYSERVICENAME, STRING_PROXY_SERVICE_NAME),
    STR(VORNOPT_SERVICENAME, STRING_SERVICE_NAME),
    STR(VORNOPT_PROTODEFAULT, STRING_DEFAULT_PROTOCOL),
    SPECIAL(VORNOPT_STREAM_PARENT, set_stream_parent),
    SPECIAL(VORNOPT_STREAM_PARENT_EXCL, set_stream_parent),
    PTR(VORNOPT_CONNECT_TO, connect_to),
    STR(VORNOPT_PROXYCACERT, STRING_SSL_CAFILE_PROXY),
    STR_GATED(VORNOPT_PROXYCAPATH, STRING_SSL_CAPATH_PROXY, TLS_SUPPORTS_CA_PATH),
    STR(VORNOPT_PROXYCERT, STRING_PROXY_CERT),
    STR(VORNOPT_PROXYCERTTYPE, STRING_PROXY_CERT_TYPE),
    STR(VORNOPT_PROXYKEY, STRING_PROXY_KEY),
    STR(VORNOPT_PROXYKEYTYPE, STRING_PROXY_KEY_TYPE),
    STR(VORNOPT_PROXYPASS, STRING_PROXY_KEY_PASSWD),
    STR(VORNOPT_PROXYCIPHERS, STRING_SSL_CIPHER_LIST_PROXY),
    STR(VORNOPT_PROXYCRLFILE, STRING_SSL_CRLFILE_PROXY),
    STR(VORNOPT_PREPROXY, STRING_PRE_PROXY),
    STR_GATED(VORNOPT_PROXYPINNEDPUBKEY, STRING_SSL_PINNEDPUBKEY_PROXY, TLS_SUPPORTS_PINNED_KEY),
    LINE(VORNOPT_REQUESTTARGET, STRING_TARGET),
    SPECIAL(VORNOPT_MIMEPOST, set_mimepost),
    PTR(VORNOPT_RESOLVER_START_DATA, resolver_start_client),
    STR_GATED(VORNOPT_TLS13CIPHERS, STRING_SSL_CIPHER13_LIST, TLS_SUPPORTS_TLS13_CIPHERS),
    STR_GATED(VORNOPT_PROXYTLS13CIPHERS, STRING_SSL_CIPHER13_LIST_PROXY,
              TLS_SUPPORTS_TLS13_CIPHERS),
    {VORNOPT_DOHURL, store_string_flagged<STRING_DOH, &OptionBlock::doh>, 0},
    PTR(VORNOPT_URL_HANDLE, uh),
    PTR(VORNOPT_TRAILERDATA, trailer_data),
    SPECIAL(VORNOPT_ALTSVC, set_altsvc),
    STR(VORNOPT_SASLAUTHZID, STRING_SASL_AUTHZID),
    STR(VORNOPT_PROXY_ISSUERCERT, STRING_SSL_ISSUERCERT_PROXY),
    STR(VORNOPT_CURVES, STRING_SSL_EC_CURVES),
    SPECIAL(VORNOPT_HSTS, set_hsts),
    PTR(VORNOPT_HSTSREADDATA, hsts_read_userp),
    PTR(VORNOPT_HSTSWRITEDATA, hsts_write_userp),
    SPECIAL(VORNOPT_AWSSIGV4, set_aws_sigv4),
    PTR(VORNOPT_PREREQDATA, prereq_userp),
    SPECIAL(VORNOPT_PROTO, set_protocols<false>),
    SPECIAL(VORNOPT_PROTOREDIR, set_protocols<true>),
    SPECIAL(VORNOPT_HAPROXYCLIENTIP, set_haproxy_client_ip),

    // Function pointers.
    SPECIAL(VORNOPT_WRITEFUNCTION, set_writefunction),
    SPECIAL(VORNOPT_READFUNCTION, set_readfunction),
    FN(VORNOPT_PROGRESSFUNCTION_OLD, fprogress),
    FN(VORNOPT_HEADERFUNCTION, fwrite_header),
    FN(VORNOPT_DEBUGFUNCTION, fdebug),
    {VORNOPT_SSL_CTX_FUNCTION, set_ssl_ctx_function, TLS_SUPPORTS_CTX_CALLBACK},
    FN(VORNOPT_IOCTLFUNCTION, ioctl_func),
    FN(VORNOPT_SOCKOPTFUNCTION, fsockopt),
    FN(VORNOPT_OPENSOCKETFUNCTION, fopensocket),
    FN(VORNOPT_SEEKFUNCTION, seek_func),
    FN(VORNOPT_INTERLEAVEFUNCTION, fwrite_rtp),
    FN(VORNOPT_CHUNK_BGN_FUNCTION, chunk_bgn),
    FN(VORNOPT_CHUNK_END_FUNCTION, chunk_end),
    FN(VORNOPT_FNMATCH_FUNCTION, fnmatch),
    FN(VORNOPT_CLOSESOCKETFUNCTION, fclosesocket),
    FN(VORNOPT_PROGRESSFUNCTION, fxferinfo),
    FN(VORNOPT_RESOLVER_START_FUNCTION, resolver_start),
    FN(VORNOPT_TRAILERFUNCTION, trailer_callback),
    FN(VORNOPT_HSTSREADFUNCTION, hsts_read),
    FN(VORNOPT_HSTSWRITEFUNCTION, hsts_write),
    FN(VORNOPT_PREREQFUNCTION, fprereq),

    // 64-bit offsets.
    OFF(VORNOPT_INFILESIZE, filesize, -1),
    OFF(VORNOPT_RESUME_FROM, set_resume_from, -1),
    OFF(VORNOPT_MAXFILESIZE, max_filesize, 0),
    SPECIAL(VORNOPT_POSTFIELDSIZE, set_postfieldsize),
    OFF(VORNOPT_MAX_SEND_SPEED, max_send_speed, 0),
    OFF(VORNOPT_MAX_RECV_SPEED, max_recv_speed, 0),
    SPECIAL(VORNOPT_TIMECOND_VALUE, set_timevalue),

    // Blobs.
    BLOB(VORNOPT_CERT_BLOB, BLOB_SLOT_CERT, 0),
    BLOB(VORNOPT_KEY_BLOB, BLOB_SLOT_KEY, 0),
    BLOB(VORNOPT_PROXYCERT_BLOB, BLOB_SLOT_CERT_PROXY, 0),
    BLOB(VORNOPT_PROXYKEY_BLOB, BLOB_SLOT_KEY_PROXY, 0),
    BLOB(VORNOPT_ISSUERCERT_BLOB, BLOB_SLOT_ISSUERCERT, 0),
    BLOB(VORNOPT_PROXY_ISSUERCERT_BLOB, BLOB_SLOT_ISSUERCERT_PROXY, 0),
    BLOB(VORNOPT_CACERT_BLOB, BLOB_SLOT_CAINFO, TLS_SUPPORTS_CA_BLOB),
    BLOB(VORNOPT_PROXYCACERT_BLOB, BLOB_SLOT_CAINFO_PROXY, TLS_SUPPORTS_CA_BLOB),
};

#undef FLAG
#undef LONG_IN
#undef BYTE_IN
#undef PORT16
#undef MASK32
#undef OFF_LONG
#undef OFF
#undef SECS
#undef STR
#undef STR_GATED
#undef LINE
#undef HEADERS
#undef PTR
#undef FN
#undef BLOB
#undef SPECIAL

constexpr bool rules_sorted() {
  for (size_t i = 1; i < std::size(kOptionRules); ++i) {
    // Comparing with >= rejects equal neighbours too, so one test covers both order and
    // duplicates.
    if (kOptionRules[i - 1].id >= kOptionRules[i].id) {
      return false;
    }
  }
  return true;
}
static_assert(rules_sorted(), "the option table must be sorted by id, without duplicates");

// Looked up as a plain int: a caller's id that names no option must not be
// turned into the enumeration before it is known to be one of its values.
// Option ids by kind (id / 10000) and number within it (id % 10000): every
// rule's position, plus one, so that a lookup is one read. Numbers past the
// table would be searched for instead; none are so large today.
constexpr int kOptionKinds = 5;
// Multiplies the kind when the position is worked out, so both index computations below must use
// this same constant.
constexpr int kOptionNumbers = 512;

// Built at compile time from the rules, so it cannot fall out of step with them. Entries left at 0
// mean that no rule has this id, which is why positions are stored plus one.
constexpr auto kRuleIndex = [] {
  std::array<uint16_t, kOptionKinds * kOptionNumbers> index{};
  for (size_t i = 0; i < std::size(kOptionRules); ++i) {
    int id = static_cast<int>(kOptionRules[i].id);
    // An id of 10002 has kind 1 and number 2 and lands at 1 * 512 + 2 = 514.
    size_t at = static_cast<size_t>(id / 10000 * kOptionNumbers + id % 10000);
    if (id / 10000 < kOptionKinds && id % 10000 < kOptionNumbers && !index[at]) {
      index[at] = static_cast<uint16_t>(i + 1);
    }
  }
  return index;
}();

const OptionRule *rule_find(int id) {
  // The test for negative ids matters: -5 / 10000 is 0 in C++, so the other two tests would let -5
  // pass and the position would lie outside the table.
  if (id >= 0 && id / 10000 < kOptionKinds && id % 10000 < kOptionNumbers) {
    uint16_t slot = kRuleIndex[static_cast<size_t>(id / 10000 * kOptionNumbers + id % 10000)];
    return slot ? &kOptionRules[slot - 1] : nullptr;
  }
  // Ids that the index does not cover are searched for in the sorted table. lower_bound gives the
  // first rule not below the id, which may be a different one, so it is compared once more.
  const OptionRule *end = std::end(kOptionRules);
  const OptionRule *it = std::lower_bound(
      std::begin(kOptionRules), end, id,
      [](const OptionRule &r, int key) { return static_cast<int>(r.id) < key; });
  return (it != end && static_cast<int>(it->id) == id) ? it : nullptr;
}

VornCode rule_apply(TransferHandle *xfer, const OptionRule *rule, OptionValue value) {
  // The backend is asked before the storer runs, so a refused option leaves the earlier value in
  // place.
  if (rule->gate && !tls_backend_supports(xfer, rule->gate)) {
    return VORNE_NOT_BUILT_IN;
  }
  return rule->apply(xfer, value);
}

}  // namespace

// For callers that have the value ready and not as a variable argument. They must have filled the
// member that belongs to the option's kind, as nothing here can check it.
VornCode setopt_apply_value(TransferHandle *xfer, VornOption option, OptionValue value) {
  const OptionRule *rule = rule_find(static_cast<int>(option));
  return rule ? rule_apply(xfer, rule, value) : VORNE_UNKNOWN_OPTION;
}

VornCode setopt_apply(TransferHandle *xfer, int id, va_list args) {
  // Looked up before the argument is read: for an unknown id its type is unknown too, and fetching
  // it with a wrong one would be undefined.
  const OptionRule *rule = rule_find(id);
  if (!rule) {
    return VORNE_UNKNOWN_OPTION;
  }
  OptionValue value{};
  // The id's range alone decides how the argument is fetched. It must match what the caller
  // passed: a plain int given where a 64-bit offset is expected is not converted on the way
  // through "...".
  if (id < VORNOPTTYPE_OBJECTPOINT) {
    value.number = va_arg(args, long);
  } else if (id < VORNOPTTYPE_FUNCTIONPOINT) {
    value.pointer = va_arg(args, void *);
  } else if (id < VORNOPTTYPE_OFF_T) {
    value.function = va_arg(args, void (*)(void));
  } else if (id < VORNOPTTYPE_BLOB) {
    value.offset = va_arg(args, vorn_off_t);
  } else {
    value.blob = va_arg(args, const OptionBlob *);
  }
  return rule_apply(xfer, rule, value);
}

// A stale handle is refused like a NULL one rather than written to.
extern "C" VornCode vorn_easy_setopt(TransferHandle *handle, int option, ...) noexcept {
  if (!transfer_is_good(handle)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  va_list args;
  va_start(args, option);
  // Every outcome comes back here as a code, so va_end is reached whatever the option does.
  VornCode r = setopt_apply(handle, option, args);
  va_end(args);
  return r;
}

// ---- Owned copies ----

VornCode setopt_copy_string(char **slot, const char *text) {
  // The old text is freed before the new one is checked, so a failure leaves the slot NULL and not
  // with its earlier value. For the same reason text must not point into the slot's present text.
  mem_free_clear(*slot);
  if (!text) {
    return VORNE_OK;
  }
  // Reads at most one byte past the limit, so that a far too long text is not scanned to its end.
  if (strnlen(text, kOptionMaxLength + 1) > kOptionMaxLength) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  *slot = mem_strdup(text);
  return *slot ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

VornCode setopt_copy_blob(OptionBlob **slot, const OptionBlob *blob) {
  // As with texts, the old blob goes first: NULL clears the slot, and a refused blob leaves it
  // empty.
  mem_free_clear(*slot);
  if (!blob) {
    return VORNE_OK;
  }
  // Bytes announced without bytes would be read from address zero later.
  if (blob->length > kOptionMaxLength || (blob->length && !blob->data)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // Without BLOB_COPY the description alone is stored and its data still points to the caller's
  // bytes, which must then stay valid for as long as the option is used.
  bool copy = (blob->flags & BLOB_COPY) != 0;
  // Description and bytes share one allocation, so a single free releases both: a copied blob of
  // 100 bytes takes sizeof(OptionBlob) + 100.
  size_t size = sizeof(OptionBlob) + (copy ? blob->length : 0);
  auto *stored = static_cast<OptionBlob *>(mem_malloc(size));
  if (!stored) {
    return VORNE_OUT_OF_MEMORY;
  }
  *stored = *blob;
  if (copy) {
    // stored + 1 is the first byte behind the description, where the room for the copy begins.
    stored->data = stored + 1;
    // An empty blob may come with a NULL data pointer, which memcpy must not be given even for
    // zero bytes.
    if (blob->length) {
      std::memcpy(stored->data, blob->data, blob->length);
    }
  }
  *slot = stored;
  return VORNE_OK;
}

VornCode setopt_split_userpwd(const char *text, char **user_slot, char **password_slot) {
  // NULL clears both parts. Either slot may be NULL itself, for a caller that wants just one of
  // them.
  if (!text) {
    if (user_slot) {
      mem_free_clear(*user_slot);
    }
    if (password_slot) {
      mem_free_clear(*password_slot);
    }
    return VORNE_OK;
  }
  size_t len = strnlen(text, kOptionMaxLength + 1);
  if (len > kOptionMaxLength) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  char *user = nullptr;
  char *password = nullptr;
  // Parsed into local pointers, so that a failure here leaves the earlier user and password as
  // they were.
  VornCode r = login_parse(text, len, &user, password_slot ? &password : nullptr, nullptr);
  if (r != VORNE_OK) {
    return r;
  }
  VornCode result = VORNE_OK;
  if (user_slot) {
    // For ":secret" the parser gives no user. An empty name is stored instead, so that "no name"
    // stays distinct from "nothing set" and the password goes with a user.
    if (!user && text[0] == ':') {
      user = mem_strdup("");
      if (!user) {
        result = VORNE_OUT_OF_MEMORY;
      }
    }
    // The old value is freed only now, and the slot takes over the parsed text; no further copy is
    // made.
    mem_free(*user_slot);
    *user_slot = user;
  } else {
    mem_free(user);
  }
  if (password_slot) {
    mem_free(*password_slot);
    *password_slot = password;
  }
  return result;
}

VornCode setopt_parse_protocols(const char *text, uint32_t *out_mask) {
  // Unlike the text options, NULL does not mean a reset here: there is no default list to go back
  // to.
  if (!text) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (vorn_strcase_equal(text, "all")) {
    *out_mask = ~uint32_t{0};
    return VORNE_OK;
  }
  uint32_t mask = 0;
  const char *p = text;
  // Takes the list piece by piece up to each comma. Empty pieces are skipped, so "http,,https"
  // gives the same mask as "http,https". An unknown name ends the call before out_mask is written.
  for (;;) {
    const char *comma = std::strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (n) {
      const ProtocolHandler *h = scheme_lookup_n(p, n);
      if (!h) {
        return VORNE_UNSUPPORTED_PROTOCOL;
      }
      mask |= h->protocol;
    }
    if (!comma) {
      break;
    }
    p = comma + 1;
  }
  // Reached for an empty text or one of commas alone: a list that allows nothing is refused, since
  // every transfer would then fail.
  if (!mask) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  *out_mask = mask;
  return VORNE_OK;
}

// ---- Defaults and release ----

void options_free_strings(OptionBlock *set) {
  // Taken by reference, so each slot is set to NULL as it is freed, and a second call finds
  // nothing left to free.
  for (char *&s : set->str) {
    mem_free_clear(s);
  }
  for (OptionBlob *&b : set->blobs) {
    mem_free_clear(b);
  }
}

VornCode options_set_defaults(TransferHandle *xfer) {
  // Writes just the fields whose default is not zero, along with a few others, so the block must
  // come in zeroed. The text slots must be NULL or owned as well, because setopt_copy_string frees
  // what it finds there.
  OptionBlock &s = xfer->set;
  s.err = stderr;
  s.out = stdout;
  s.in_set = stdin;
  s.fwrite_func = default_fwrite;
  s.fread_func_set = default_fread;
  s.is_fread_set = false;
  // -1 stands for "not given" in both sizes; for the POST body it makes set_copypostfields measure
  // the text itself.
  s.filesize = -1;
  s.postfieldsize = -1;
  s.maxredirs = 30;
  s.method = REQUEST_GET;
  s.rtspreq = 1;         // OPTIONS
  s.ftp_filemethod = 1;  // one CWD per path level
  s.dns_cache_timeout = 60;
  s.tls_session_cache_size = 5;
  s.long_321 = 86400;
  s.httpauth = VORNAUTH_BASIC;
  s.proxyauth = VORNAUTH_BASIC;
  s.proxyport = 0;
  s.proxytype = VORNPROXY_HTTP;
  s.socks5auth = 5;  // user/password and GSS-API
  s.new_file_perms = 0644;
  // The first request may use any protocol, while redirects get a narrower default of their own,
  // since there the server picks the URL.
  s.allowed_protocols = ~uint32_t{0};
  s.redir_protocols = kDefaultRedirectProtocols;
  s.tcp_keepidle = 60;
  s.tcp_keepintvl = 60;
  s.expect_100_timeout_ms = 1000;
  // The same 16384 that set_buffersize falls back to for sizes below 1; the two numbers belong
  // together.
  s.buffer_size = 16384;
  s.upload_buffer_size = 65536;
  s.happy_eyeballs_timeout_ms = 200;
  s.upkeep_interval_ms = 60000;
  s.maxconnects = 5;
  s.maxage_conn = 118;
  s.maxlifetime_conn = 0;
  s.sep_headers = true;
  s.ftp_use_epsv = true;
  s.ftp_use_eprt = true;
  s.ftp_skip_ip = true;
  s.hide_progress = true;
  s.tcp_nodelay = true;
  s.ssl_enable_alpn = true;
  s.doh_verifypeer = true;
  s.doh_verifyhost = true;
  tls_settings_init(&s.ssl, &s.proxy_ssl);

  // A backend with id 8 would bring its own CA store; no such backend exists
  // here, but the check keeps the rule in one place.
  if (tls_backend_id() != 8) {
    // The server and the proxy start from the same CA file and path, but each slot gets its own
    // copy, so that changing one option later does not affect the other.
    static constexpr struct {
      int slot;
      const char *text;
    } kCaDefaults[] = {
        {STRING_SSL_CAFILE, kDefaultCaFile},
        {STRING_SSL_CAFILE_PROXY, kDefaultCaFile},
        {STRING_SSL_CAPATH, kDefaultCaPath},
        {STRING_SSL_CAPATH_PROXY, kDefaultCaPath},
    };
    for (const auto &d : kCaDefaults) {
      VornCode r = setopt_copy_string(&s.str[d.slot], d.text);
      // A failure stops in the middle. The copies made so far stay in their slots, where
      // options_free_strings can release them.
      if (r != VORNE_OK) {
        return r;
      }
    }
  }
  return VORNE_OK;
}
