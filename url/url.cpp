// url.cpp: the URL parser, the URL API and relative resolution.
#include "url/url.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/escape.h"
#include "url/login.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "util/text.h"
#include "platform/platform.h"

namespace {

using std::string_view;

// The upper bound for every port taken from text. parse_port tests it after each digit, so the
// running value stays small enough never to overflow a long.
constexpr long kMaxPort = 65535;

// ---- Small text helpers ----

bool starts_with(string_view s, string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Replaces an owned text, freeing the old one.
void set_owned(char **slot, char *text) {
  // The slot owns its text, so the old one is released before the new pointer goes in. The new
  // text may be NULL: parse_host and vorn_url_set pass a NULL zone this way, which clears a zone
  // left from an earlier host.
  mem_free(*slot);
  *slot = text;
}

// A GrowBuffer that frees itself unless its text was taken.
class TextBuffer {
 public:
  // Room for the longest URL a parse accepts and its NUL.
  TextBuffer() { growbuf_init(&buf_, kUrlMaxLength + 1); }
  ~TextBuffer() { growbuf_free(&buf_); }
  // Copying is ruled out because both copies would hold the same allocation and each destructor
  // would free it.
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;

  GrowBuffer *get() { return &buf_; }
  // Both add forms fold any append failure into false, and the callers report that as out of
  // memory. A chain of adds joined with && stops at the first failure.
  bool add(string_view s) { return growbuf_append(&buf_, s.data(), s.size()) == VORNE_OK; }
  bool add(char c) { return growbuf_append(&buf_, &c, 1) == VORNE_OK; }
  string_view view() const {
    return buf_.data ? string_view(buf_.data, buf_.length) : string_view();
  }
  // The text as a new allocation the caller owns; NULL when out of memory.
  char *take() {
    // A buffer that was never appended to has no allocation yet, which happens for instance when
    // an empty user name is set. A zero-length append comes first so that an empty text need not
    // look like a failure, since callers read NULL as out of memory.
    if (!buf_.data && growbuf_append(&buf_, "", 0) != VORNE_OK) {
      return nullptr;
    }
    char *text = buf_.data;
    // Ownership passes to the caller here. The fields are reset so that the destructor does not
    // free the text that was just handed out.
    buf_.data = nullptr;
    buf_.length = 0;
    buf_.allocated = 0;
    return text;
  }

 private:
  GrowBuffer buf_;
};

const char kHexLower[] = "0123456789abcdef";

bool add_escaped(TextBuffer *out, unsigned char c) {
  // Writes one byte as a lower-case escape: '/' is 0x2f, so the high nibble gives '2', the low one
  // 'f', and the result is "%2f". The parameter is unsigned so that bytes from 0x80 up still give
  // table indexes from 0 to 15.
  const char esc[3] = {'%', kHexLower[c >> 4], kHexLower[c & 0x0f]};
  return out->add(string_view(esc, 3));
}

// Every part of a handle, freed together.
void url_free_parts(UrlHandle *u) {
  mem_free_clear(u->scheme);
  mem_free_clear(u->user);
  mem_free_clear(u->password);
  mem_free_clear(u->options);
  mem_free_clear(u->host);
  mem_free_clear(u->zoneid);
  mem_free_clear(u->port);
  mem_free_clear(u->path);
  mem_free_clear(u->query);
  mem_free_clear(u->fragment);
  // The port text and portnum describe the same port, so they are cleared together. portnum is 0
  // whenever there is no port text, and code that compares portnum with a default port looks at
  // the text first.
  u->portnum = 0;
}

// A scratch record that a parse fills and that frees itself unless moved.
struct ScratchUrl {
  UrlHandle u{};
  ~ScratchUrl() { url_free_parts(&u); }
  void move_into(UrlHandle *dest) {
    // The destination's old parts are freed only now, when the parse has succeeded. Afterwards the
    // scratch record is emptied, because both records would otherwise own the same texts and the
    // destructor would free them under the caller.
    url_free_parts(dest);
    *dest = u;
    u = UrlHandle{};
  }
};

// A drive letter: letter, ':' or '|', then '/', '\\' or the end.
bool is_drive_spec(string_view s) {
  // "C:", "C|" and "C:/x" pass, while "C:x" does not, since a third character must be a slash of
  // either kind. Callers cut off a query or fragment first where one could follow directly.
  return s.size() >= 2 && char_is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\');
}

// ---- Host checks ----

// Reads the host as one to four numbers (hexadecimal with "0x", octal with a
// leading 0, else decimal) and, when they form an IPv4 address, writes its
// dotted form into out (16 bytes).
bool ipv4_normalise(string_view host, char *out) {
  uint64_t parts[4];
  size_t num_parts = 0;
  size_t pos = 0;
  for (;;) {
    // Each round reads one number and must start on a digit. This refuses an empty host, "1..2"
    // and ordinary names, and a fifth number is refused because four are already stored. A false
    // result is no error: parse_host then treats the text as a name.
    if (num_parts == 4 || pos >= host.size() || !char_is_digit(host[pos])) {
      return false;
    }
    unsigned base = 10;
    if (host[pos] == '0' && pos + 1 < host.size() && (host[pos + 1] == 'x' || host[pos + 1] == 'X')) {
      base = 16;
      pos += 2;
      if (pos >= host.size() || !char_is_xdigit(host[pos])) {
        return false;
      }
    } else if (host[pos] == '0') {
      // The leading 0 is itself read as an octal digit, so a plain "0" still gives 0. A text such
      // as "08" fails the digit test below and is left to be read as a name.
      base = 8;
    }
    uint64_t value = 0;
    while (pos < host.size() && host[pos] != '.') {
      int digit = hex_digit_value(host[pos]);
      if (digit < 0 || static_cast<unsigned>(digit) >= base) {
        return false;
      }
      value = value * base + static_cast<unsigned>(digit);
      // Tested after every digit, so the 64-bit value can never wrap: it is at most 0xffffffff
      // before it is multiplied by 16 or less.
      if (value > 0xffffffffu) {
        return false;  // overflows every field it could stand for
      }
      ++pos;
    }
    parts[num_parts++] = value;
    if (pos == host.size()) {
      break;
    }
    ++pos;  // the '.'
    if (pos == host.size()) {
      return false;  // a trailing '.' makes it a name
    }
  }
  uint64_t addr = 0;
  switch (num_parts) {
    case 1:
      addr = parts[0];
      break;
    case 2:
      if (parts[0] > 0xff || parts[1] > 0xffffff) {
        return false;
      }
      addr = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) {
        return false;
      }
      addr = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (size_t i = 0; i < 4; ++i) {
        if (parts[i] > 0xff) {
          return false;
        }
        addr = addr << 8 | parts[i];
      }
      break;
  }
  // Dotted decimal, at most 15 characters and the NUL.
  char *p = out;
  // Takes the octets from the highest down. The last round has shift 0 and writes the NUL where
  // the others write a dot, so the text needs no separate termination.
  for (int shift = 24; shift >= 0; shift -= 8) {
    DecimalText octet(static_cast<long long>(addr >> shift & 0xff));
    std::memcpy(p, octet.digits, octet.length);
    p += octet.length;
    *p++ = shift ? '.' : '\0';
  }
  return true;
}

// A bracketed IPv6 literal, optionally with "%zone" (or "%25zone") before
// the closing bracket.
VornUcode url_parse_ipv6(string_view host, char **out, char **zoneid) {
  // "[::]" is the shortest literal; "[0::]" canonicalises to it.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') {
    return VORNUE_BAD_IPV6;
  }
  size_t i = 1;
  // The NUL test is needed because strchr also finds the terminator of its own list, so a zero
  // byte would otherwise count as an address character. The scan cannot run off the end, as the
  // last byte is known to be ']', which is not in the list.
  while (i < host.size() && host[i] && std::strchr("0123456789abcdefABCDEF:.", host[i])) {
    ++i;
  }
  string_view addr = host.substr(1, i - 1);
  string_view zone;
  // Stopping anywhere before the closing bracket means something follows the address, and only a
  // '%' may introduce it.
  if (i != host.size() - 1) {
    if (host[i] != '%') {
      return VORNUE_BAD_IPV6;
    }
    ++i;
    // "%25" is the escaped form of the '%'; a bare "25" is a zone of its own.
    if (host.substr(i, 2) == "25" && host.size() - i > 3) {
      i += 2;
    }
    zone = host.substr(i, host.size() - 1 - i);
    if (zone.empty() || zone.size() > kUrlMaxZoneLength || zone.find(']') != string_view::npos) {
      return VORNUE_BAD_IPV6;
    }
  }
  char text[INET6_ADDRSTRLEN];
  // The address is copied because plat_inet_pton needs a terminated string, and the view runs on
  // into the zone or the bracket. The length test keeps room in the buffer for the NUL.
  if (addr.empty() || addr.size() >= sizeof(text)) {
    return VORNUE_BAD_IPV6;
  }
  std::memcpy(text, addr.data(), addr.size());
  text[addr.size()] = '\0';
  unsigned char bin[16];
  if (plat_inet_pton(AF_INET6, text, bin) != 1) {
    return VORNUE_BAD_IPV6;
  }
  char canon[INET6_ADDRSTRLEN];
  if (plat_inet_ntop(AF_INET6, bin, canon, sizeof(canon)) && std::strlen(canon) < addr.size()) {
    addr = canon;  // the shorter canonical form replaces the written one
  }
  // The host is stored with its brackets and without its zone. build_url depends on this: it
  // recognises a literal by the leading '[' and puts the zone back before the closing bracket.
  TextBuffer b;
  if (!b.add('[') || !b.add(addr) || !b.add(']')) {
    return VORNUE_OUT_OF_MEMORY;
  }
  char *zone_copy = nullptr;
  if (!zone.empty() && !(zone_copy = str_duplicate_view(zone))) {
    return VORNUE_OUT_OF_MEMORY;
  }
  // The outputs are written only after both allocations have succeeded, so a caller never has
  // anything to free after a failure.
  char *host_copy = b.take();
  if (!host_copy) {
    mem_free(zone_copy);
    return VORNUE_OUT_OF_MEMORY;
  }
  *out = host_copy;
  *zoneid = zone_copy;
  return VORNUE_OK;
}

// Bytes a host name may never hold. Control bytes are refused as well, so
// that no host reaches a request or a header with one in it.
bool is_forbidden_host_byte(char c) {
  // A NUL must not reach strchr, which would match it against the list's terminator. Since '%' is
  // on the list, a name has to be decoded before it is checked, as parse_host does.
  return char_is_cntrl(c) || (c != '\0' && std::strchr(" `/:#?!@{}[]\\$'\"^*<>=;,+&()%", c));
}

// ---- Dot segments ----

void cut_last_segment(char *out, size_t *olen) {
  // Drops the last segment together with its slash: "/a/b" has its last '/' at index 2, so the
  // length becomes 2 and "/a" remains. With no slash left the output becomes empty, which is why
  // surplus ".." segments cannot climb above the root.
  size_t n = *olen;
  while (n > 0 && out[n - 1] != '/') {
    --n;
  }
  *olen = n > 0 ? n - 1 : 0;
}

// Removes "." and ".." segments; out has room for in.size() bytes.
size_t remove_dot_segments(string_view in, char *out) {
  // Input is consumed from the front while output grows behind it. The output never gets ahead of
  // the input read so far, so out may be the input's own buffer, as in parse_rest. "/a/b/../c"
  // copies "/a" and "/b", cuts "/b" at "/../", then copies "/c" and yields "/a/c".
  size_t olen = 0;
  while (!in.empty()) {
    if (starts_with(in, "./")) {
      in.remove_prefix(2);
    } else if (starts_with(in, "../")) {
      in.remove_prefix(3);
    } else if (in == "." || in == ".." || starts_with(in, ".?") || starts_with(in, "..?")) {
      olen = 0;
      break;
    } else if (starts_with(in, "/./")) {
      // Only two of the three bytes go, and only three of four for "/../" below. The slash that
      // stays begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/." || starts_with(in, "/.?")) {
      out[olen++] = '/';
      break;
    } else if (starts_with(in, "/../")) {
      in.remove_prefix(3);
      cut_last_segment(out, &olen);
    } else if (in == "/.." || starts_with(in, "/..?")) {
      cut_last_segment(out, &olen);
      out[olen++] = '/';
      break;
    } else {
      // Copies the first byte unconditionally, as it may be the slash that starts the segment,
      // then the rest up to the next slash. This also guarantees progress in every round.
      out[olen++] = in[0];
      in.remove_prefix(1);
      while (!in.empty() && in[0] != '/' && in[0] != '?') {
        out[olen++] = in[0];
        in.remove_prefix(1);
      }
    }
  }
  return olen;
}

// ---- Parsing ----

const ProtocolHandler *handler_of(const char *scheme) {
  return scheme ? scheme_lookup(scheme) : nullptr;
}

// Stores one of the fragment, query or path texts, encoded when asked.
VornUcode store_component(char **slot, string_view text, unsigned flags, bool as_query) {
  char *copy;
  // The new text is complete before the slot is touched, so a failure leaves the slot's old value
  // in place. as_query makes spaces come out as '+' from the first byte on, since the '?' itself
  // is not part of the text.
  if (flags & VORNU_URLENCODE) {
    TextBuffer b;
    if (url_append_encoded(b.get(), text.data(), text.size(), true, as_query) != VORNUE_OK) {
      return VORNUE_OUT_OF_MEMORY;
    }
    copy = b.take();
  } else {
    copy = str_duplicate_view(text);
  }
  if (!copy) {
    return VORNUE_OUT_OF_MEMORY;
  }
  set_owned(slot, copy);
  return VORNUE_OK;
}

// Accepts digits only, from 0 to 65535. Signs, blanks and an empty text are refused, and *out is
// written only on success.
VornUcode parse_port(string_view text, long *out) {
  if (text.empty() || !char_is_digit(text[0])) {
    return VORNUE_BAD_PORT_NUMBER;
  }
  long value = 0;
  for (char c : text) {
    if (!char_is_digit(c)) {
      return VORNUE_BAD_PORT_NUMBER;
    }
    value = value * 10 + (c - '0');
    if (value > kMaxPort) {
      return VORNUE_BAD_PORT_NUMBER;
    }
  }
  *out = value;
  return VORNUE_OK;
}

// The host of a parsed authority: bracketed literals, IPv4 numbers in any
// of their forms, or a name (percent-decoded first).
VornUcode parse_host(string_view host, UrlHandle *u) {
  if (host.empty()) {
    return VORNUE_NO_HOST;
  }
  // Literals go to the IPv6 reader undecoded, because a '%' inside the brackets introduces a zone
  // and is not an escape.
  if (host.front() == '[') {
    char *out = nullptr;
    char *zone = nullptr;
    VornUcode rc = url_parse_ipv6(host, &out, &zone);
    if (rc == VORNUE_OK) {
      set_owned(&u->host, out);
      set_owned(&u->zoneid, zone);
    }
    return rc;
  }
  char *decoded = nullptr;
  size_t decoded_len = 0;
  if (host.find('%') != string_view::npos) {
    // Decoding first means the IPv4 reading below sees what a later parse of
    // the rebuilt URL will see.
    VornCode rc = percent_decode(host.data(), host.size(), &decoded, &decoded_len,
                                 UNESCAPE_REJECT_CONTROL);
    if (rc == VORNE_OUT_OF_MEMORY) {
      return VORNUE_OUT_OF_MEMORY;
    }
    if (rc != VORNE_OK) {
      return VORNUE_BAD_HOSTNAME;
    }
    // From here on host points into the decoded buffer, so that buffer may be freed only after the
    // last use of the view, at the end of the function.
    host = string_view(decoded, decoded_len);
  }
  char dotted[16];
  VornUcode rc;
  // The IPv4 reading comes before the name check because "127.1" would also pass as a name.
  // Storing the dotted form means that different spellings of one address compare equal later.
  if (ipv4_normalise(host, dotted)) {
    char *copy = str_duplicate_view(dotted);
    rc = copy ? VORNUE_OK : VORNUE_OUT_OF_MEMORY;
    if (copy) {
      set_owned(&u->host, copy);
    }
  } else {
    char *out = nullptr;
    char *zone = nullptr;
    rc = url_check_host(host.data(), host.size(), &out, &zone);
    if (rc == VORNUE_OK) {
      set_owned(&u->host, out);
      set_owned(&u->zoneid, zone);
    }
  }
  // On the paths without a '%' there was nothing to decode and the pointer is still NULL.
  mem_free(decoded);
  return rc;
}

// Splits "login@host:port" from the left, filling u with each piece as it is recognised. Parts may
// therefore already be stored when an error is returned, so u should be a scratch record, as it is
// under url_parse. The host comes last, after the login and port have been cut away.
VornUcode url_parse_authority(string_view auth, UrlHandle *u, unsigned flags, bool had_scheme,
                              const ProtocolHandler *handler) {
  // The first '@' ends the login. In a name, a further '@' stays in the host or the port text and
  // is refused there, so "a@b@c" does not parse.
  size_t at = auth.find('@');
  if (at != string_view::npos) {
    if (flags & VORNU_DISALLOW_USER) {
      return VORNUE_USER_NOT_ALLOWED;
    }
    // Options are split off the login only for schemes whose handler asks for it. When the scheme
    // is still to be guessed the handler is NULL, and parse_into repeats the split once it knows
    // the scheme.
    bool want_options = handler && (handler->flags & PROTO_FLAG_URL_OPTIONS);
    if (login_parse(auth.data(), at, &u->user, &u->password,
                    want_options ? &u->options : nullptr) != VORNE_OK) {
      return VORNUE_OUT_OF_MEMORY;
    }
    auth.remove_prefix(at + 1);
  }

  string_view host = auth;
  string_view port;
  bool has_colon = false;
  // The colons inside a bracketed literal belong to the address, so the port can only start after
  // the closing bracket. Anything else that follows the bracket is an error.
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == string_view::npos) {
      return VORNUE_BAD_IPV6;
    }
    host = auth.substr(0, close + 1);
    string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return VORNUE_BAD_PORT_NUMBER;
      }
      has_colon = true;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.find(':');
    if (colon != string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_colon = true;
    }
  }
  if (has_colon) {
    if (port.empty()) {
      if (!had_scheme) {
        return VORNUE_BAD_PORT_NUMBER;
      }
    } else {
      long value = 0;
      if (parse_port(port, &value) != VORNUE_OK) {
        return VORNUE_BAD_PORT_NUMBER;
      }
      // The number is written out again instead of copying the input, so "0080" is stored as "80".
      char *text = str_duplicate_view(DecimalText(value).view());
      if (!text) {
        return VORNUE_OUT_OF_MEMORY;
      }
      set_owned(&u->port, text);
      u->portnum = value;
    }
  }
  return parse_host(host, u);
}

// Fragment, query and path of what follows the authority (or the file
// prefix).
VornUcode parse_rest(string_view rest, UrlHandle *u, unsigned flags, bool is_file) {
  // The fragment is cut off before the query is looked for, because a '?' behind the '#' belongs
  // to the fragment.
  size_t hash = rest.find('#');
  if (hash != string_view::npos) {
    string_view frag = rest.substr(hash + 1);
    if (!frag.empty()) {
      VornUcode rc = store_component(&u->fragment, frag, flags, false);
      if (rc != VORNUE_OK) {
        return rc;
      }
    }
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != string_view::npos) {
    VornUcode rc = store_component(&u->query, rest.substr(question + 1), flags, true);
    if (rc != VORNUE_OK) {
      return rc;
    }
    rest = rest.substr(0, question);
  }
  if (rest.empty()) {
    return VORNUE_OK;
  }
  // The path is held in a local variable while it is rewritten in place and reaches the handle
  // only at the end. Removing dot segments and the drive slash only ever shortens it, so the
  // allocation stays large enough.
  char *path = nullptr;
  VornUcode rc = store_component(&path, rest, flags, false);
  if (rc != VORNUE_OK) {
    return rc;
  }
  size_t len = std::strlen(path);
  if (!(flags & VORNU_PATH_AS_IS) && std::memchr(path, '.', len)) {
    len = remove_dot_segments(string_view(path, len), path);
    path[len] = '\0';
  }
  if (is_file && len >= 3 && path[0] == '/' && is_drive_spec(string_view(path + 1, len - 1))) {
    // Moves the len - 1 remaining characters and the NUL, which is len bytes. file_prefix writes
    // the third slash back when the URL is rebuilt.
    std::memmove(path, path + 1, len);  // "/C:/x" names the drive path "C:/x"
    --len;
  }
  if (len <= 1) {
    mem_free(path);  // what is left reads as "/"
    return VORNUE_OK;
  }
  set_owned(&u->path, path);
  return VORNUE_OK;
}

VornUcode parse_file_url(string_view text, UrlHandle *u, unsigned flags) {
  if (text.size() < 7) {
    return VORNUE_BAD_FILE_URL;
  }
  char *scheme = str_duplicate_view("file");
  if (!scheme) {
    return VORNUE_OUT_OF_MEMORY;
  }
  set_owned(&u->scheme, scheme);
  string_view rest = text.substr(5);  // after "file:"
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    if (!rest.empty() && rest[0] == '/') {
      // the third slash starts the path
    } else if (is_drive_spec(rest.substr(0, rest.find_first_of("?#")))) {
      // a drive letter starts the path
    } else if (text_starts_with_nocase(rest, "localhost/") ||
               text_starts_with_nocase(rest, "127.0.0.1/")) {
      // Both accepted hosts are nine characters long, so removing nine leaves the slash that
      // starts the path.
      rest.remove_prefix(9);
    } else {
      return VORNUE_BAD_FILE_URL;
    }
  }
  return parse_rest(rest, u, flags, true);
}

// Chooses a scheme from the first label of the host, ignoring case: "FTP.example.com" gives "ftp",
// and without a match the answer is "http". The result is a static text, so callers copy it before
// storing it.
const char *guess_scheme(const char *host) {
  static const struct {
    const char *prefix;
    const char *scheme;
  } kGuesses[] = {{"ftp.", "ftp"},   {"dict.", "dict"}, {"ldap.", "ldap"},
                  {"imap.", "imap"}, {"smtp.", "smtp"}, {"pop3.", "pop3"}};
  for (const auto &g : kGuesses) {
    if (text_starts_with_nocase(host, g.prefix)) {
      return g.scheme;
    }
  }
  return "http";
}

// The core of every parse: it checks the bytes, finds the scheme, then hands the authority to
// url_parse_authority and the remainder to parse_rest. On failure u may be partly filled. The text
// must be followed by a NUL, because url_scheme_length reads it as a C string.
VornUcode parse_into(string_view text, UrlHandle *u, unsigned flags) {
  if (text.size() > kUrlMaxLength || text.empty()) {
    return VORNUE_MALFORMED_INPUT;
  }
  for (char c : text) {
    if (char_is_cntrl(c) || (c == ' ' && !(flags & VORNU_ALLOW_SPACE))) {
      return VORNUE_MALFORMED_INPUT;
    }
  }
  char scheme[kUrlMaxSchemeLength + 1];
  // With a scheme to be guessed or defaulted, "localhost:80/x" must read as host and port.
  // Demanding a '/' after the colon decides this; without these flags "localhost" is taken as the
  // scheme.
  bool slash_required = flags & (VORNU_GUESS_SCHEME | VORNU_DEFAULT_SCHEME);
  size_t scheme_len = url_scheme_length(text.data(), scheme, slash_required);
  const ProtocolHandler *handler = nullptr;
  string_view rest;
  if (scheme_len) {
    if (std::strcmp(scheme, "file") == 0) {
      return parse_file_url(text, u, flags);
    }
    handler = scheme_lookup(scheme);
    if (!handler && !(flags & VORNU_NON_SUPPORT_SCHEME)) {
      return VORNUE_UNSUPPORTED_SCHEME;
    }
    size_t slashes = 0;
    rest = text.substr(scheme_len + 1);
    while (slashes < 4 && slashes < rest.size() && rest[slashes] == '/') {
      ++slashes;
    }
    if (slashes < 1 || slashes > 3) {
      return VORNUE_BAD_SLASHES;
    }
    rest.remove_prefix(slashes);
    char *copy = str_duplicate_view(scheme);
    if (!copy) {
      return VORNUE_OUT_OF_MEMORY;
    }
    set_owned(&u->scheme, copy);
  } else {
    if (!(flags & (VORNU_GUESS_SCHEME | VORNU_DEFAULT_SCHEME))) {
      return VORNUE_BAD_SCHEME;
    }
    // Storing "https" here also settles the case where both flags are given, since the guess
    // further down runs only while no scheme is stored.
    if (flags & VORNU_DEFAULT_SCHEME) {
      char *copy = str_duplicate_view("https");
      if (!copy) {
        return VORNUE_OUT_OF_MEMORY;
      }
      set_owned(&u->scheme, copy);
    }
    rest = text;
  }

  size_t auth_end = rest.find_first_of("/?#");
  string_view auth = rest.substr(0, auth_end);
  rest = auth_end == string_view::npos ? string_view() : rest.substr(auth_end);
  if (auth.empty()) {
    if (!(flags & VORNU_NO_AUTHORITY)) {
      return VORNUE_NO_HOST;
    }
    char *empty = str_duplicate_view("");
    if (!empty) {
      return VORNUE_OUT_OF_MEMORY;
    }
    set_owned(&u->host, empty);
  } else {
    VornUcode rc = url_parse_authority(auth, u, flags, scheme_len > 0, handler);
    if (rc != VORNUE_OK) {
      return rc;
    }
  }
  // The guess has to wait until here because it reads the parsed host, without its login and port.
  if ((flags & VORNU_GUESS_SCHEME) && !u->scheme) {
    char *copy = str_duplicate_view(guess_scheme(u->host));
    if (!copy) {
      return VORNUE_OUT_OF_MEMORY;
    }
    set_owned(&u->scheme, copy);
    // The login is split again as the guessed scheme splits it, the way a
    // parse of the rebuilt URL will.
    const ProtocolHandler *guessed = scheme_lookup(copy);
    size_t at = auth.find('@');
    if (guessed && (guessed->flags & PROTO_FLAG_URL_OPTIONS) && at != string_view::npos) {
      // The first split put the options into the user or password, so all three fields are
      // released before the login is read again. auth still refers to the input text, which the
      // first split did not change.
      mem_free_clear(u->user);
      mem_free_clear(u->password);
      mem_free_clear(u->options);
      if (login_parse(auth.data(), at, &u->user, &u->password, &u->options) != VORNE_OK) {
        return VORNUE_OUT_OF_MEMORY;
      }
    }
  }
  return parse_rest(rest, u, flags, false);
}

// ---- Rebuilding ----

bool idn_refused(const char *host, unsigned flags) {
  // Tells when a requested host name conversion cannot be done: to punycode for a host with bytes
  // from 0x80 up, or from punycode for one that starts with "xn--". The callers answer with
  // VORNUE_LACKS_IDN; a host that needs no conversion passes unchanged.
  bool ascii = true;
  for (const char *p = host; *p; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if ((flags & VORNU_PUNYCODE) && !ascii) {
    return true;
  }
  return (flags & VORNU_PUNY2IDN) && ascii && text_starts_with_nocase(host, "xn--");
}

// Case is ignored because the parser stores schemes in lower case, but vorn_url_set keeps the
// caller's spelling.
bool is_file_scheme(const char *scheme) { return scheme && vorn_strcase_equal(scheme, "file"); }

// What a file URL's path is written after. A drive path goes behind a
// third slash (which a parse drops again); any other relative path directly
// behind the colon, since "file://C:x" would read as a host.
const char *file_prefix(string_view path) {
  if (!path.empty() && path[0] == '/') {
    return "file://";
  }
  return is_drive_spec(path) ? "file:///" : "file:";
}

// What a rebuilt URL holds beyond scheme and authority.
enum : unsigned { BUILD_PATH = 1, BUILD_QUERY = 2, BUILD_FRAGMENT = 4 };

// The scheme a whole URL is written with, or NULL when there is none.
const char *url_scheme_for_build(const UrlHandle *u, unsigned flags) {
  if (u->scheme) {
    return u->scheme;
  }
  return (flags & VORNU_DEFAULT_SCHEME) ? "https" : nullptr;
}

// Writes "scheme://authority" (or the file prefix) and the parts `what`
// names. For file URLs the path decides the prefix, so it is always written.
VornUcode build_url(const UrlHandle *u, unsigned flags, unsigned what, TextBuffer *out) {
  if (is_file_scheme(u->scheme)) {
    string_view path = u->path ? string_view(u->path) : string_view("/");
    bool ok = out->add(file_prefix(path)) && out->add(path);
    if (ok && (what & BUILD_FRAGMENT) && u->fragment) {
      ok = out->add('#') && out->add(u->fragment);
    }
    return ok ? VORNUE_OK : VORNUE_OUT_OF_MEMORY;
  }
  if (!u->host) {
    return VORNUE_NO_HOST;
  }
  const char *scheme = url_scheme_for_build(u, flags);
  if (!scheme) {
    return VORNUE_NO_SCHEME;
  }
  // An unknown scheme has no handler. The default-port flags then have no effect and stored
  // options are written as they are, since nothing says that the scheme lacks them.
  const ProtocolHandler *h = handler_of(scheme);
  char default_port[16];
  const char *port = nullptr;
  if (u->port) {
    // A stored port is left out only when the caller asked for that and it equals the scheme's
    // default. In the other branch, VORNU_DEFAULT_PORT adds the default for a handle that holds
    // none, without changing the handle.
    if (!((flags & VORNU_NO_DEFAULT_PORT) && h && u->portnum == h->default_port)) {
      port = u->port;
    }
  } else if ((flags & VORNU_DEFAULT_PORT) && h) {
    DecimalText number(h->default_port);
    std::memcpy(default_port, number.digits, number.length);
    default_port[number.length] = '\0';
    port = default_port;
  }
  const char *options = u->options;
  if (h && !(h->flags & PROTO_FLAG_URL_OPTIONS)) {
    options = nullptr;
  }

  bool ok = out->add(scheme) && out->add("://");
  if (ok && u->user) {
    ok = out->add(u->user);
  }
  // A password holding ';' is written after the options (or a bare ';'
  // where the scheme splits them off), so that a parse splits the login the
  // same way again.
  bool splits_options = h && (h->flags & PROTO_FLAG_URL_OPTIONS);
  // With the password "a;b" and no options, the login is written as "user;:a;b@". The early ';'
  // stands for empty options, so the one in the password is not taken as the separator.
  bool options_first =
      u->password && std::strchr(u->password, ';') && (options || splits_options);
  if (ok && options_first) {
    ok = out->add(';') && out->add(options ? options : "");
  }
  if (ok && u->password) {
    ok = out->add(':') && out->add(u->password);
  }
  if (ok && options && !options_first) {
    ok = out->add(';') && out->add(options);
  }
  if (ok && (u->user || u->password || options)) {
    ok = out->add('@');
  }
  if (!ok) {
    return VORNUE_OUT_OF_MEMORY;
  }

  const char *host = u->host;
  if (host[0] == '[') {
    if (u->zoneid) {
      size_t hlen = std::strlen(host);
      // The zone goes between the address and its bracket, with the '%' escaped: "[fe80::1]" and
      // "eth0" give "[fe80::1%25eth0]", which url_parse_ipv6 splits the same way again.
      ok = out->add(string_view(host, hlen - 1)) && out->add("%25") && out->add(u->zoneid) &&
           out->add(']');
    } else {
      ok = out->add(host);
    }
  } else if (flags & VORNU_URLENCODE) {
    char *escaped = vorn_escape(nullptr, host, 0);
    if (!escaped) {
      return VORNUE_OUT_OF_MEMORY;
    }
    ok = out->add(escaped);
    mem_free(escaped);
  } else {
    if (idn_refused(host, flags)) {
      return VORNUE_LACKS_IDN;
    }
    ok = out->add(host);
  }
  if (ok && port) {
    ok = out->add(':') && out->add(port);
  }
  if (ok && (what & BUILD_PATH)) {
    ok = out->add(u->path ? u->path : "/");
  }
  // A present query is written even when empty, so that "?" survives a
  // rebuild.
  if (ok && (what & BUILD_QUERY) && u->query) {
    ok = out->add('?') && out->add(u->query);
  }
  if (ok && (what & BUILD_FRAGMENT) && u->fragment) {
    ok = out->add('#') && out->add(u->fragment);
  }
  return ok ? VORNUE_OK : VORNUE_OUT_OF_MEMORY;
}

// ---- Relative references ----

VornUcode resolve_reference(UrlHandle *u, string_view ref, unsigned flags, TextBuffer *out) {
  // Writes the absolute form of ref, resolved against the handle, into out. ref must not be empty,
  // since its first byte is read below; vorn_url_set refuses an empty URL beforehand. Dot segments
  // further inside ref stay in the text and are left to the parse that follows.
  const char *scheme = url_scheme_for_build(u, flags);
  VornUcode rc;
  if (starts_with(ref, "//")) {
    // Only the scheme survives; the reference's host is taken as written.
    if (!scheme) {
      return VORNUE_NO_SCHEME;
    }
    if (!out->add(scheme) || !out->add(':')) {
      return VORNUE_OUT_OF_MEMORY;
    }
    return url_append_encoded(out->get(), ref.data(), ref.size(), false, false);
  }
  bool is_file = is_file_scheme(u->scheme);
  string_view path = u->path ? string_view(u->path) : string_view("/");
  // The base's fragment never carries over to the result.
  if (is_file) {
    if (!out->add(file_prefix(path))) {
      return VORNUE_OUT_OF_MEMORY;
    }
  } else if ((rc = build_url(u, flags, 0, out)) != VORNUE_OK) {
    return rc;
  }
  // A reference with a leading slash replaces the whole path, and the base's query is dropped with
  // it.
  if (ref[0] == '/') {
    return url_append_encoded(out->get(), ref.data(), ref.size(), true, false);
  }
  // "?x" keeps the base path but replaces its query, while "#x" keeps both.
  if (ref[0] == '#' || ref[0] == '?') {
    bool ok = out->add(path);
    if (ok && ref[0] == '#' && u->query) {
      ok = out->add('?') && out->add(u->query);  // a fragment alone keeps the query
    }
    if (!ok) {
      return VORNUE_OUT_OF_MEMORY;
    }
    return url_append_encoded(out->get(), ref.data(), ref.size(), true, false);
  }
  // The reference replaces what follows the last slash of the base path. For the base "/a/b" and
  // "../c", the path first becomes "/a/", the "../" takes it to "/", and the result is "/c".
  size_t last = path.rfind('/');
  path = last == string_view::npos ? string_view() : path.substr(0, last + 1);
  for (;;) {
    if (starts_with(ref, "./")) {
      ref.remove_prefix(2);
    } else if (starts_with(ref, "../")) {
      ref.remove_prefix(3);
      // One segment off, never above the root.
      if (path.size() > 1) {
        size_t cut = path.substr(0, path.size() - 1).rfind('/');
        path = cut == string_view::npos ? string_view() : path.substr(0, cut + 1);
      }
    } else {
      break;
    }
  }
  if (!out->add(path) || ((path.empty() || path.back() != '/') && !out->add('/'))) {
    return VORNUE_OUT_OF_MEMORY;
  }
  return url_append_encoded(out->get(), ref.data(), ref.size(), true, false);
}

// A text without a scheme may be a reference, so it is resolved if the handle already holds a
// usable URL, and the result is then parsed like any other. Every path that replaces the contents
// ends in url_parse, so the handle keeps its old parts when something fails.
VornUcode set_whole_url(UrlHandle *u, const char *text, unsigned flags) {
  bool slash_required = flags & (VORNU_GUESS_SCHEME | VORNU_DEFAULT_SCHEME);
  if (url_scheme_length(text, nullptr, slash_required) == 0) {
    TextBuffer base;
    // This build only tests whether the handle can act as a base; its text is not used further.
    // Failures other than lack of memory, such as no host, mean that there is no base, and the
    // text is parsed by itself.
    VornUcode rc = build_url(u, flags, BUILD_PATH | BUILD_QUERY, &base);
    if (rc == VORNUE_OUT_OF_MEMORY) {
      return rc;
    }
    if (rc == VORNUE_OK) {
      TextBuffer resolved;
      rc = resolve_reference(u, text, flags, &resolved);
      if (rc != VORNUE_OK) {
        return rc;
      }
      char *resolved_text = resolved.take();
      if (!resolved_text) {
        return VORNUE_OUT_OF_MEMORY;
      }
      rc = url_parse(resolved_text, u, flags);
      mem_free(resolved_text);
      return rc;
    }
  }
  return url_parse(text, u, flags);
}

// The text a set stores for a part other than scheme, port and URL.
VornUcode prepare_part_text(const UrlHandle *u, VornUPart what, string_view text, unsigned flags,
                            char **out) {
  TextBuffer b;
  bool ok = true;
  bool appending = what == VORNUPART_QUERY && (flags & VORNU_APPEND_QUERY) && u->query &&
                   u->query[0];
  if (appending) {
    size_t qlen = std::strlen(u->query);
    // An '&' is added only if the old query does not end in one: "a=1" and "a=1&" with "b=2"
    // appended both give "a=1&b=2". The old query is copied as stored, so it is not encoded a
    // second time.
    ok = b.add(u->query) && (u->query[qlen - 1] == '&' || b.add('&'));
  }
  if (ok && what == VORNUPART_PATH && (text.empty() || text[0] != '/')) {
    ok = b.add('/');
  }
  if (flags & VORNU_URLENCODE) {
    // When appending, the first '=' separates name and value and stays literal, while later ones
    // are data: "n=a=b" is added as "n=a%3db". Without VORNU_APPEND_QUERY every '=' is escaped.
    bool equals_kept = false;
    for (size_t i = 0; ok && i < text.size(); ++i) {
      char c = text[i];
      if (char_is_url_unreserved(c) || (c == '/' && what == VORNUPART_PATH)) {
        ok = b.add(c);
      } else if (c == '=' && what == VORNUPART_QUERY && (flags & VORNU_APPEND_QUERY) &&
                 !equals_kept) {
        equals_kept = true;
        ok = b.add(c);
      } else if (c == ' ' && what == VORNUPART_QUERY) {
        ok = b.add('+');
      } else {
        ok = add_escaped(&b, static_cast<unsigned char>(c));
      }
    }
  } else {
    for (size_t i = 0; ok && i < text.size(); ++i) {
      char c = text[i];
      // Without encoding, valid escapes are kept but their digits are put in lower case, so "%2F"
      // is stored as "%2f", in line with the escapes written by add_escaped. A '%' without two
      // hexadecimal digits after it is copied as it is.
      if (c == '%' && i + 2 < text.size() && char_is_xdigit(text[i + 1]) &&
          char_is_xdigit(text[i + 2])) {
        ok = b.add('%') && b.add(char_to_lower(text[i + 1])) && b.add(char_to_lower(text[i + 2]));
        i += 2;
      } else {
        ok = b.add(c);
      }
    }
  }
  char *copy = ok ? b.take() : nullptr;
  if (!copy) {
    return VORNUE_OUT_OF_MEMORY;
  }
  *out = copy;
  return VORNUE_OK;
}

// Maps a part to the field that stores it. The whole URL has no field and gives NULL, so callers
// deal with VORNUPART_URL before they dereference the result.
char **part_slot(UrlHandle *u, VornUPart what) {
  switch (what) {
    case VORNUPART_SCHEME:
      return &u->scheme;
    case VORNUPART_USER:
      return &u->user;
    case VORNUPART_PASSWORD:
      return &u->password;
    case VORNUPART_OPTIONS:
      return &u->options;
    case VORNUPART_HOST:
      return &u->host;
    case VORNUPART_PORT:
      return &u->port;
    case VORNUPART_PATH:
      return &u->path;
    case VORNUPART_QUERY:
      return &u->query;
    case VORNUPART_FRAGMENT:
      return &u->fragment;
    case VORNUPART_ZONEID:
      return &u->zoneid;
    case VORNUPART_URL:
      break;
  }
  return nullptr;
}

VornUcode missing_code(VornUPart what) {
  switch (what) {
    case VORNUPART_SCHEME:
      return VORNUE_NO_SCHEME;
    case VORNUPART_USER:
      return VORNUE_NO_USER;
    case VORNUPART_PASSWORD:
      return VORNUE_NO_PASSWORD;
    case VORNUPART_OPTIONS:
      return VORNUE_NO_OPTIONS;
    case VORNUPART_HOST:
      return VORNUE_NO_HOST;
    case VORNUPART_PORT:
      return VORNUE_NO_PORT;
    case VORNUPART_QUERY:
      return VORNUE_NO_QUERY;
    case VORNUPART_FRAGMENT:
      return VORNUE_NO_FRAGMENT;
    case VORNUPART_ZONEID:
      return VORNUE_NO_ZONEID;
    // Neither of these is ever reported missing: vorn_url_get reads an unset path as "/" and
    // handles the whole URL before it gets here.
    case VORNUPART_PATH:
    case VORNUPART_URL:
      break;
  }
  return VORNUE_OK;
}

// A caller in C can pass any integer as the part, so the range is tested before part_slot is used,
// which returns NULL for an unknown value. The test relies on the URL being the lowest value and
// the zone the highest.
bool known_part(int what) { return what >= VORNUPART_URL && what <= VORNUPART_ZONEID; }

// A default port counts as absent under VORNU_NO_DEFAULT_PORT, and an absent one is filled in
// under VORNU_DEFAULT_PORT. Both need a known scheme; without one, a stored port is returned as it
// is.
VornUcode get_port(const UrlHandle *u, unsigned flags, char **out) {
  const ProtocolHandler *h = handler_of(u->scheme);
  char *text;
  if (u->port) {
    if ((flags & VORNU_NO_DEFAULT_PORT) && h && u->portnum == h->default_port) {
      return VORNUE_NO_PORT;
    }
    text = mem_strdup(u->port);
  } else if ((flags & VORNU_DEFAULT_PORT) && h) {
    text = str_duplicate_view(DecimalText(h->default_port).view());
  } else {
    return VORNUE_NO_PORT;
  }
  if (!text) {
    return VORNUE_OUT_OF_MEMORY;
  }
  *out = text;
  return VORNUE_OK;
}

// Decoding and encoding of a part's text after it has been read.
VornUcode transform_part(VornUPart what, const char *stored, unsigned flags, char **out) {
  char *text = mem_strdup(stored);
  if (!text) {
    return VORNUE_OUT_OF_MEMORY;
  }
  if (flags & VORNU_URLDECODE) {
    // Plus signs must become spaces before the escapes are decoded. In the other order a "%2B",
    // which stands for a real plus, would turn into a space as well.
    if (what == VORNUPART_QUERY) {
      for (char *p = text; *p; ++p) {
        if (*p == '+') {
          *p = ' ';
        }
      }
    }
    char *decoded = nullptr;
    VornCode rc = percent_decode(text, std::strlen(text), &decoded, nullptr,
                                 UNESCAPE_REJECT_CONTROL);
    mem_free(text);
    if (rc != VORNE_OK) {
      return rc == VORNE_OUT_OF_MEMORY ? VORNUE_OUT_OF_MEMORY : VORNUE_URL_DECODE;
    }
    text = decoded;
  }
  // Encoding works on the decoded text when both flags are given. The working copy is freed before
  // the result is checked, so no error path leaks it.
  if (flags & VORNU_URLENCODE) {
    TextBuffer b;
    VornUcode rc = url_append_encoded(b.get(), text, std::strlen(text), true,
                                      what == VORNUPART_QUERY);
    mem_free(text);
    if (rc != VORNUE_OK || !(text = b.take())) {
      return VORNUE_OUT_OF_MEMORY;
    }
  } else if (what == VORNUPART_HOST && idn_refused(text, flags)) {
    mem_free(text);
    return VORNUE_LACKS_IDN;
  }
  *out = text;
  return VORNUE_OK;
}

}  // namespace

// ---- Internal interface ----

size_t url_scheme_length(const char *text, char *buf, bool slash_required) {
  if (!text || !char_is_alpha(text[0])) {
    return 0;
  }
  // Scans at most kUrlMaxSchemeLength characters, so buf needs that many bytes and one for the
  // NUL. A longer word does not stop at a colon and counts as no scheme. The lower-case copy lets
  // the caller compare it directly with "file".
  size_t i = 1;
  while (i < kUrlMaxSchemeLength &&
         (char_is_alpha(text[i]) || char_is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
          text[i] == '.')) {
    ++i;
  }
  if (text[i] != ':' || (slash_required && text[i + 1] != '/')) {
    return 0;
  }
  if (buf) {
    for (size_t k = 0; k < i; ++k) {
      buf[k] = char_to_lower(text[k]);
    }
    buf[i] = '\0';
  }
  return i;
}

// Escapes only spaces and bytes from 0x80 up, so escapes already in the text are not encoded
// twice. A space becomes "%20" in a path and '+' once a '?' has been seen: "/a b?c d" gives
// "/a%20b?c+d". With from_start false, everything up to the end of the host is copied unchanged.
VornUcode url_append_encoded(GrowBuffer *buf, const char *text, size_t length, bool from_start,
                             bool as_query) {
  string_view in(text, length);
  size_t i = 0;
  if (!from_start) {
    size_t slashes = in.find("//");
    size_t start = slashes == string_view::npos ? 0 : slashes + 2;
    size_t host_end = in.find_first_of("/?", start);
    i = host_end == string_view::npos ? in.size() : host_end;
    if (growbuf_append(buf, in.data(), i) != VORNE_OK) {
      return VORNUE_OUT_OF_MEMORY;
    }
  }
  bool query = as_query;
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    VornCode rc;
    if (c == '?') {
      query = true;
    }
    if (c == ' ') {
      rc = query ? growbuf_append(buf, "+", 1) : growbuf_append(buf, "%20", 3);
    } else if (c >= 0x80) {
      const char esc[3] = {'%', kHexLower[c >> 4], kHexLower[c & 0x0f]};
      rc = growbuf_append(buf, esc, 3);
    } else {
      rc = growbuf_append(buf, &in[i], 1);
    }
    if (rc != VORNE_OK) {
      return VORNUE_OUT_OF_MEMORY;
    }
  }
  return VORNUE_OK;
}

// Accepts a bracketed literal or a name and returns a copy the caller owns. A name gets a NULL
// zone, so that storing both results also removes the zone of an earlier host. The outputs are
// left untouched on failure.
VornUcode url_check_host(const char *host, size_t length, char **out, char **zoneid) {
  string_view h(host, length);
  if (h.empty()) {
    return VORNUE_NO_HOST;
  }
  if (h.front() == '[') {
    return url_parse_ipv6(h, out, zoneid);
  }
  for (char c : h) {
    if (is_forbidden_host_byte(c)) {
      return VORNUE_BAD_HOSTNAME;
    }
  }
  char *copy = str_duplicate_view(h);
  if (!copy) {
    return VORNUE_OUT_OF_MEMORY;
  }
  *out = copy;
  *zoneid = nullptr;
  return VORNUE_OK;
}

bool url_has_line_break(const char *text, size_t length) {
  return std::memchr(text, '\r', length) || std::memchr(text, '\n', length);
}

VornUcode url_parse(const char *text, UrlHandle *handle, unsigned flags) {
  // Looking one byte past the limit is enough to recognise a text that is too long without
  // measuring all of it; parse_into then refuses it.
  size_t len = strnlen(text, kUrlMaxLength + 1);
  ScratchUrl scratch;
  // The parse works on a scratch record, so an error part-way through leaves the caller's handle
  // as it was and frees the pieces already read.
  VornUcode rc = parse_into(string_view(text, len), &scratch.u, flags);
  if (rc == VORNUE_OK) {
    scratch.move_into(handle);
  }
  return rc;
}

// ---- Public interface ----

extern "C" UrlHandle *vorn_url_new(void) noexcept {
  // The memory must start out zeroed: NULL marks a part as not set, and both set_owned and
  // url_free_parts read the old pointers.
  return static_cast<UrlHandle *>(mem_calloc(1, sizeof(UrlHandle)));
}

extern "C" void vorn_url_free(UrlHandle *handle) noexcept {
  if (handle) {
    url_free_parts(handle);
    mem_free(handle);
  }
}

extern "C" UrlHandle *vorn_url_dup(const UrlHandle *handle) noexcept {
  if (!handle) {
    return nullptr;
  }
  UrlHandle *copy = vorn_url_new();
  if (!copy) {
    return nullptr;
  }
  struct {
    char *const *from;
    char **to;
  } fields[] = {
      {&handle->scheme, &copy->scheme}, {&handle->user, &copy->user},
      {&handle->password, &copy->password}, {&handle->options, &copy->options},
      {&handle->host, &copy->host},     {&handle->zoneid, &copy->zoneid},
      {&handle->port, &copy->port},     {&handle->path, &copy->path},
      {&handle->query, &copy->query},   {&handle->fragment, &copy->fragment},
  };
  for (const auto &f : fields) {
    // On failure the unfinished copy can be freed normally, because the fields not yet reached are
    // still NULL from vorn_url_new.
    if (*f.from && !(*f.to = mem_strdup(*f.from))) {
      vorn_url_free(copy);
      return nullptr;
    }
  }
  copy->portnum = handle->portnum;
  return copy;
}

extern "C" VornUcode vorn_url_get(const UrlHandle *handle, VornUPart what, char **part,
                                  unsigned int flags) noexcept {
  // The result pointer is cleared before any check, so the caller finds NULL there after every
  // error.
  if (part) {
    *part = nullptr;
  }
  if (!handle) {
    return VORNUE_BAD_HANDLE;
  }
  if (!part) {
    return VORNUE_BAD_PART_POINTER;
  }
  if (!known_part(what)) {
    return VORNUE_UNKNOWN_PART;
  }
  if (what == VORNUPART_URL) {
    TextBuffer b;
    VornUcode rc = build_url(handle, flags, BUILD_PATH | BUILD_QUERY | BUILD_FRAGMENT, &b);
    if (rc != VORNUE_OK) {
      return rc;
    }
    char *text = b.take();
    if (!text) {
      return VORNUE_OUT_OF_MEMORY;
    }
    *part = text;
    return VORNUE_OK;
  }
  if (what == VORNUPART_PORT) {
    return get_port(handle, flags, part);
  }
  // The cast only lets part_slot be shared with the setter; the handle is read here and not
  // changed.
  const char *stored = *part_slot(const_cast<UrlHandle *>(handle), what);
  if (what == VORNUPART_PATH && !stored) {
    stored = "/";
  }
  if (!stored) {
    return missing_code(what);
  }
  // The scheme is returned as stored, whatever encoding or decoding flags are given.
  if (what == VORNUPART_SCHEME) {
    char *text = mem_strdup(stored);
    if (!text) {
      return VORNUE_OUT_OF_MEMORY;
    }
    *part = text;
    return VORNUE_OK;
  }
  return transform_part(what, stored, flags, part);
}

extern "C" VornUcode vorn_url_set(UrlHandle *handle, VornUPart what, const char *part,
                                  unsigned int flags) noexcept {
  if (!handle) {
    return VORNUE_BAD_HANDLE;
  }
  if (!known_part(what)) {
    return VORNUE_UNKNOWN_PART;
  }
  // A NULL text removes the part, or all parts for VORNUPART_URL. Removing one that is not set
  // also succeeds.
  if (!part) {
    if (what == VORNUPART_URL) {
      url_free_parts(handle);
      return VORNUE_OK;
    }
    mem_free_clear(*part_slot(handle, what));
    if (what == VORNUPART_PORT) {
      handle->portnum = 0;
    }
    return VORNUE_OK;
  }
  size_t len = strnlen(part, kUrlMaxLength + 1);
  if (len > kUrlMaxLength) {
    return VORNUE_MALFORMED_INPUT;
  }
  // A line break in any part could end a request line or a command early:
  // refused whether or not the text is to be encoded.
  if (url_has_line_break(part, len)) {
    return VORNUE_MALFORMED_INPUT;
  }
  string_view text(part, len);

  switch (what) {
    case VORNUPART_URL:
      if (text.empty()) {
        return VORNUE_MALFORMED_INPUT;
      }
      return set_whole_url(handle, part, flags);
    case VORNUPART_SCHEME: {
      if (text.empty() || text.size() > kUrlMaxSchemeLength || !char_is_alpha(text[0])) {
        return VORNUE_BAD_SCHEME;
      }
      for (char c : text) {
        if (!char_is_alpha(c) && !char_is_digit(c) && c != '+' && c != '-' && c != '.') {
          return VORNUE_BAD_SCHEME;
        }
      }
      // The lookup ignores case, so "HTTP" is accepted; with VORNU_NON_SUPPORT_SCHEME any
      // well-formed name is.
      if (!scheme_lookup(part) && !(flags & VORNU_NON_SUPPORT_SCHEME)) {
        return VORNUE_UNSUPPORTED_SCHEME;
      }
      char *copy = str_duplicate_view(text);
      if (!copy) {
        return VORNUE_OUT_OF_MEMORY;
      }
      set_owned(&handle->scheme, copy);
      return VORNUE_OK;
    }
    case VORNUPART_PORT: {
      long value = 0;
      if (parse_port(text, &value) != VORNUE_OK || value == 0) {
        return VORNUE_BAD_PORT_NUMBER;
      }
      char *copy = str_duplicate_view(text);
      if (!copy) {
        return VORNUE_OUT_OF_MEMORY;
      }
      // Text and number are stored together once nothing can fail any more, so they cannot come to
      // disagree.
      set_owned(&handle->port, copy);
      handle->portnum = value;
      return VORNUE_OK;
    }
    default:
      break;
  }

  // Raw control bytes would make the rebuilt URL unparseable; encoded they
  // are harmless.
  if (!(flags & VORNU_URLENCODE)) {
    for (char c : text) {
      if (char_is_cntrl(c)) {
        return VORNUE_MALFORMED_INPUT;
      }
    }
  }
  char *prepared = nullptr;
  VornUcode rc = prepare_part_text(handle, what, text, flags, &prepared);
  if (rc != VORNUE_OK) {
    return rc;
  }
  if (what == VORNUPART_HOST) {
    // An empty host is stored only when the caller allows URLs without an authority. Its zone is
    // removed too, since it belonged to the earlier address.
    if (!prepared[0]) {
      if (!(flags & VORNU_NO_AUTHORITY)) {
        mem_free(prepared);
        return VORNUE_BAD_HOSTNAME;
      }
      set_owned(&handle->host, prepared);
      mem_free_clear(handle->zoneid);
      return VORNUE_OK;
    }
    char *host = nullptr;
    char *zone = nullptr;
    rc = url_check_host(prepared, std::strlen(prepared), &host, &zone);
    mem_free(prepared);
    if (rc != VORNUE_OK) {
      // The reason for a refusal is not passed on: a malformed IPv6 literal is reported here as
      // VORNUE_BAD_HOSTNAME, whereas a parse returns VORNUE_BAD_IPV6.
      return rc == VORNUE_OUT_OF_MEMORY ? rc : VORNUE_BAD_HOSTNAME;
    }
    set_owned(&handle->host, host);
    set_owned(&handle->zoneid, zone);
    return VORNUE_OK;
  }
  // User, password, options, path, query, fragment and zone end up here. The slot cannot be NULL,
  // as the whole URL has been handled above. The handle takes over the prepared text.
  set_owned(part_slot(handle, what), prepared);
  return VORNUE_OK;
}
