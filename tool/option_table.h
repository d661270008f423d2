// option_table.h: the long-option table that the command line and the
// configuration files share. One row per long option, searched by name;
// rows that share a letter code are aliases. Each row also carries what the
// help output shows for it, so the help list is made from this table, and
// how the option is stored: most options only put their value in one field
// of the settings records, and their row says which field, how, and which
// library option the job set-up passes that field as. The others name a
// handling function of their own (option_handlers.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/option_handlers.h"
#include "tool/settings.h"

// How a row appears in the help list.
enum HelpForm : uint8_t {
  HELP_LISTED = 0,   // as "--name"
  HELP_NEGATED = 1,  // as "--no-name"
  HELP_ABSENT = 2,   // not listed
};

// Help category bits.
constexpr uint32_t HELP_CAT_HIDDEN = 0x1;
constexpr uint32_t HELP_CAT_AUTH = 0x2;
constexpr uint32_t HELP_CAT_CONNECTION = 0x4;
constexpr uint32_t HELP_CAT_VORN = 0x8;
constexpr uint32_t HELP_CAT_DNS = 0x10;
constexpr uint32_t HELP_CAT_FILE = 0x20;
constexpr uint32_t HELP_CAT_FTP = 0x40;
constexpr uint32_t HELP_CAT_HTTP = 0x80;
constexpr uint32_t HELP_CAT_IMAP = 0x100;
constexpr uint32_t HELP_CAT_IMPORTANT = 0x200;  // shown by plain "--help"
constexpr uint32_t HELP_CAT_UNLISTED = 0x400;   // in no category; only "--help all" shows it
constexpr uint32_t HELP_CAT_MISC = 0x800;
constexpr uint32_t HELP_CAT_OUTPUT = 0x1000;
constexpr uint32_t HELP_CAT_POP3 = 0x2000;
constexpr uint32_t HELP_CAT_POST = 0x4000;
constexpr uint32_t HELP_CAT_PROXY = 0x8000;
constexpr uint32_t HELP_CAT_SCP = 0x10000;
constexpr uint32_t HELP_CAT_SFTP = 0x20000;
constexpr uint32_t HELP_CAT_SMTP = 0x40000;
constexpr uint32_t HELP_CAT_SSH = 0x80000;
constexpr uint32_t HELP_CAT_TELNET = 0x100000;
constexpr uint32_t HELP_CAT_TFTP = 0x200000;
constexpr uint32_t HELP_CAT_TLS = 0x400000;
constexpr uint32_t HELP_CAT_UPLOAD = 0x800000;
constexpr uint32_t HELP_CAT_VERBOSE = 0x1000000;

// ---- How a row is stored ----

// What option handling does with the row's value. The numbers are read with
// the readers of params.h and stored only when they read.
enum StoreKind : uint8_t {
  STORE_SPECIAL = 0,    // the row's handler does it all
  STORE_IGNORED,        // taken (with its argument), nothing stored
  STORE_FLAG,           // the switch value
  STORE_FLAG_INVERTED,  // the opposite of the switch value
  STORE_FLAG_ON,        // on, whatever the switch value
  STORE_BITS,           // the row value's bits set when on, cleared when off
  STORE_VALUE,          // the row value
  STORE_TEXT,           // a copy of the argument, replacing the text before
  STORE_LIST,           // a copy of the argument, appended to the list
  STORE_SECONDS,        // seconds with a fraction, as milliseconds
  STORE_COUNT,          // a non-negative number
  STORE_COUNT_UP_TO,    // a non-negative number, at most the row value
  STORE_OCTAL_UP_TO,    // an octal number, at most the row value
  STORE_TLS_MAX,        // a TLS version name, as its VORN_SSLVERSION_MAX_* value
};

// A library feature an option needs: without it, turning the option on is
// refused as not built in (turning it off is always allowed).
enum Feature : uint8_t {
  FEATURE_NONE = 0,
  FEATURE_SSL,
  FEATURE_TLS_SRP,
  FEATURE_SPNEGO,
  FEATURE_NTLM,
  FEATURE_NTLM_WB,
  FEATURE_DECODING,          // libz, brotli or zstd
  FEATURE_HTTP2,
  FEATURE_HTTP3,
  FEATURE_HTTPS_PROXY_HTTP2, // an HTTPS proxy and HTTP/2
  FEATURE_ALT_SVC,
  FEATURE_HSTS,
  FEATURE_ASYNC_DNS,         // an asynchronous resolver, which this library has not
};

// Row marks.
constexpr uint8_t OPT_CREDENTIAL = 0x1;    // the raw argument is blanked once copied
constexpr uint8_t OPT_REQUEST_TEXT = 0x2;  // goes into a request line: CR and LF refused
constexpr uint8_t OPT_FAIL_CHECK = 0x4;    // "--fail" and "--fail-with-body" checked after
constexpr uint8_t OPT_SKIP_WITHOUT_FEATURE = 0x8;  // lacking the feature: taken, ignored
constexpr uint8_t OPT_COUNTS = 0x10;  // set-up: a failure of its library option stops the job

// How the job set-up passes the row's field as the row's library option.
enum LibPass : uint8_t {
  PASS_NONE = 0,    // not on its own (or not at all)
  PASS_ALWAYS,      // whatever it holds: a text or list (NULL too), a number, a flag as 1 or 0
  PASS_IF_SET,      // only a text or list that is set, a number not 0, a flag on (as 1)
  PASS_OFF_IF_SET,  // a flag that turns the library option off: 0 when it is on
};

// The field of a settings record that a row stores into.
enum FieldType : uint8_t {
  FIELD_NONE = 0,
  FIELD_FLAG,      // bool, SectionOptions
  FIELD_TEXT,      // owned text, SectionOptions
  FIELD_LIST,      // StringList, SectionOptions
  FIELD_NUMBER,    // int32_t, SectionOptions
  FIELD_BITS,      // uint32_t bit set, SectionOptions
  FIELD_RUN_FLAG,  // bool, RunOptions
};

struct FieldRef {
  FieldType type;
  union {
    bool SectionOptions::*flag;
    char *SectionOptions::*text;
    StringList *SectionOptions::*list;
    int32_t SectionOptions::*number;
    uint32_t SectionOptions::*bits;
    bool RunOptions::*run_flag;
  };
  constexpr FieldRef() : type(FIELD_NONE), flag(nullptr) {}
  constexpr FieldRef(bool SectionOptions::*m) : type(FIELD_FLAG), flag(m) {}
  constexpr FieldRef(char *SectionOptions::*m) : type(FIELD_TEXT), text(m) {}
  constexpr FieldRef(StringList *SectionOptions::*m) : type(FIELD_LIST), list(m) {}
  constexpr FieldRef(int32_t SectionOptions::*m) : type(FIELD_NUMBER), number(m) {}
  constexpr FieldRef(uint32_t SectionOptions::*m) : type(FIELD_BITS), bits(m) {}
  constexpr FieldRef(bool RunOptions::*m) : type(FIELD_RUN_FLAG), run_flag(m) {}
};

struct OptionStore {
  StoreKind kind;
  Feature feature;
  uint8_t marks;     // OPT_*
  LibPass pass;
  int32_t value;     // for STORE_BITS, STORE_VALUE, the *_UP_TO limits and the handler
  int lib_option;    // the VORNOPT_* the set-up passes `field` as; 0 none
  FieldRef field;    // what the row stores into (for set-up only, with a handler)
  OptionHandler handler;  // STORE_SPECIAL only

  constexpr OptionStore needs(Feature f) const {
    OptionStore s = *this;
    s.feature = f;
    return s;
  }
  constexpr OptionStore marked(uint8_t m) const {
    OptionStore s = *this;
    s.marks = static_cast<uint8_t>(s.marks | m);
    return s;
  }
  constexpr OptionStore passed(int option, LibPass how) const {
    OptionStore s = *this;
    s.lib_option = option;
    s.pass = how;
    return s;
  }
  constexpr OptionStore to(int option) const { return passed(option, PASS_ALWAYS); }
  constexpr OptionStore to_if_set(int option) const { return passed(option, PASS_IF_SET); }
  constexpr OptionStore off_if_set(int option) const { return passed(option, PASS_OFF_IF_SET); }
  constexpr OptionStore counts() const { return marked(OPT_COUNTS); }
};

// The rows' store descriptions: what is stored, and where.
constexpr OptionStore store_of(StoreKind kind, FieldRef field, int32_t value = 0) {
  return OptionStore{kind, FEATURE_NONE, 0, PASS_NONE, value, 0, field, nullptr};
}
constexpr OptionStore set_flag(bool SectionOptions::*m) { return store_of(STORE_FLAG, m); }
constexpr OptionStore set_flag(bool RunOptions::*m) { return store_of(STORE_FLAG, m); }
constexpr OptionStore set_inverted(bool SectionOptions::*m) {
  return store_of(STORE_FLAG_INVERTED, m);
}
constexpr OptionStore set_inverted(bool RunOptions::*m) {
  return store_of(STORE_FLAG_INVERTED, m);
}
constexpr OptionStore set_on(bool SectionOptions::*m) { return store_of(STORE_FLAG_ON, m); }
constexpr OptionStore set_bits(uint32_t SectionOptions::*m, uint32_t bits) {
  return store_of(STORE_BITS, m, static_cast<int32_t>(bits));
}
constexpr OptionStore set_value(int32_t SectionOptions::*m, int32_t value) {
  return store_of(STORE_VALUE, m, value);
}
constexpr OptionStore set_text(char *SectionOptions::*m) { return store_of(STORE_TEXT, m); }
constexpr OptionStore add_to_list(StringList *SectionOptions::*m) {
  return store_of(STORE_LIST, m);
}
constexpr OptionStore set_seconds(int32_t SectionOptions::*m) {
  return store_of(STORE_SECONDS, m);
}
constexpr OptionStore set_count(int32_t SectionOptions::*m) { return store_of(STORE_COUNT, m); }
constexpr OptionStore set_count_up_to(int32_t SectionOptions::*m, int32_t max) {
  return store_of(STORE_COUNT_UP_TO, m, max);
}
constexpr OptionStore set_octal_up_to(int32_t SectionOptions::*m, int32_t max) {
  return store_of(STORE_OCTAL_UP_TO, m, max);
}
constexpr OptionStore set_tls_max(int32_t SectionOptions::*m) {
  return store_of(STORE_TLS_MAX, m);
}
constexpr OptionStore ignored() { return store_of(STORE_IGNORED, FieldRef{}); }
// A handler, with the value it reads from its row, or with the field it
// fills when the set-up passes that field on.
constexpr OptionStore special(OptionHandler handler, int32_t value = 0) {
  OptionStore s = store_of(STORE_SPECIAL, FieldRef{}, value);
  s.handler = handler;
  return s;
}
constexpr OptionStore special(OptionHandler handler, FieldRef field) {
  OptionStore s = store_of(STORE_SPECIAL, field);
  s.handler = handler;
  return s;
}

struct OptionSpec {
  const char *letter;     // one or two characters; one character is also the short form
  const char *long_name;  // used after "--" and in configuration files
  ArgKind kind;
  HelpForm help_form;
  const char *placeholder;  // argument placeholder in the help ("" for none)
  const char *description;  // one-line help text
  uint32_t categories;      // HELP_CAT_* bits
  OptionStore store;
};

inline constexpr size_t kNumOptions = 265;

// The long-option table. Each row: letter code, long name, argument kind,
// help form, help placeholder and text, help categories, and how it is
// stored. Aliases (rows that share a letter code) are stored alike.
// clang-format off
inline constexpr OptionSpec kOptionTable[kNumOptions] = {
    {"*@", "url", ARG_STRING, HELP_LISTED, "<url>", "Add a URL to fetch or send to",
     HELP_CAT_VORN,
     special(opt_url)},
    {"*4", "dns-ipv4-addr", ARG_STRING, HELP_LISTED, "<address>", "Local IPv4 address for name lookups",
     HELP_CAT_DNS,
     set_text(&SectionOptions::dns_ipv4_addr).needs(FEATURE_ASYNC_DNS)
         .to_if_set(VORNOPT_DNSIPV4ADDR)},
    {"*6", "dns-ipv6-addr", ARG_STRING, HELP_LISTED, "<address>", "Local IPv6 address for name lookups",
     HELP_CAT_DNS,
     set_text(&SectionOptions::dns_ipv6_addr).needs(FEATURE_ASYNC_DNS)
         .to_if_set(VORNOPT_DNSIPV6ADDR)},
    {"*a", "random-file", ARG_FILENAME, HELP_LISTED, "<file>", "Accepted for compatibility; has no effect",
     HELP_CAT_MISC,
     ignored()},
    {"*b", "egd-file", ARG_STRING, HELP_LISTED, "<file>", "Accepted for compatibility; has no effect",
     HELP_CAT_TLS,
     ignored()},
    {"*B", "oauth2-bearer", ARG_STRING, HELP_LISTED, "<token>", "Authenticate with this OAuth 2.0 bearer token",
     HELP_CAT_AUTH,
     special(opt_oauth2_bearer, &SectionOptions::oauth_bearer).marked(OPT_CREDENTIAL)
         .to_if_set(VORNOPT_OAUTH2BEARER)},
    {"*c", "connect-timeout", ARG_STRING, HELP_LISTED, "<seconds>", "Time limit for making the connection",
     HELP_CAT_CONNECTION,
     set_seconds(&SectionOptions::connect_timeout_ms).to(VORNOPT_CONNECTTIMEOUT)},
    {"*C", "doh-url", ARG_STRING, HELP_LISTED, "<URL>", "Look host names up with DNS over HTTPS here",
     HELP_CAT_DNS,
     special(opt_doh_url, &SectionOptions::doh_url).to_if_set(VORNOPT_DOHURL)},
    {"*d", "ciphers", ARG_STRING, HELP_LISTED, "<list>", "TLS cipher list to offer",
     HELP_CAT_TLS,
     set_text(&SectionOptions::cipher_list).to_if_set(VORNOPT_CIPHERS)},
    {"*D", "dns-interface", ARG_STRING, HELP_LISTED, "<interface>", "Network interface for name lookups",
     HELP_CAT_DNS,
     set_text(&SectionOptions::dns_interface).needs(FEATURE_ASYNC_DNS)
         .to_if_set(VORNOPT_DNSINTERFACE)},
    {"*e", "disable-epsv", ARG_BOOL, HELP_LISTED, "", "Do not use EPSV for passive FTP",
     HELP_CAT_FTP,
     set_flag(&SectionOptions::disable_epsv).off_if_set(VORNOPT_EPSV)},
    {"*f", "disallow-username-in-url", ARG_BOOL, HELP_LISTED, "", "Refuse URLs that carry a user name",
     HELP_CAT_VORN | HELP_CAT_HTTP,
     set_flag(&SectionOptions::disallow_username_in_url).to_if_set(VORNOPT_DISALLOWUSERNAMEINURL)
         .counts()},
    {"*E", "epsv", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     set_inverted(&SectionOptions::disable_epsv)},
    {"*F", "dns-servers", ARG_STRING, HELP_LISTED, "<addresses>", "Name servers to ask instead of the system ones",
     HELP_CAT_DNS,
     set_text(&SectionOptions::dns_servers).needs(FEATURE_ASYNC_DNS).to_if_set(VORNOPT_DNSSERVERS)},
    {"*g", "trace", ARG_FILENAME, HELP_LISTED, "<file>", "Write a full trace with hex dumps to a file",
     HELP_CAT_VERBOSE,
     special(opt_trace, TRACE_BINARY)},
    {"*G", "npn", ARG_BOOL, HELP_NEGATED, "", "Accepted for compatibility; has no effect",
     HELP_CAT_HTTP | HELP_CAT_TLS,
     special(opt_report)},
    {"*h", "trace-ascii", ARG_FILENAME, HELP_LISTED, "<file>", "Write a trace without hex dumps to a file",
     HELP_CAT_VERBOSE,
     special(opt_trace, TRACE_ASCII)},
    {"*H", "alpn", ARG_BOOL, HELP_NEGATED, "", "Do not offer ALPN in the TLS handshake",
     HELP_CAT_HTTP | HELP_CAT_TLS,
     set_inverted(&SectionOptions::no_alpn).off_if_set(VORNOPT_ALPN).counts()},
    {"*i", "limit-rate", ARG_STRING, HELP_LISTED, "<speed>", "Cap the transfer speed (bytes per second)",
     HELP_CAT_CONNECTION,
     special(opt_limit_rate)},
    {"*I", "rate", ARG_STRING, HELP_LISTED, "<N/unit>", "Start at most N serial transfers per time unit",
     HELP_CAT_CONNECTION,
     special(opt_rate)},
    {"*j", "compressed", ARG_BOOL, HELP_LISTED, "", "Ask for a compressed response and decode it",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::compressed).needs(FEATURE_DECODING)},
    {"*J", "tr-encoding", ARG_BOOL, HELP_LISTED, "", "Ask for a compressed transfer encoding",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::tr_encoding).to_if_set(VORNOPT_TRENCODING)},
    {"*k", "digest", ARG_BOOL, HELP_LISTED, "", "Authenticate with HTTP Digest",
     HELP_CAT_AUTH | HELP_CAT_HTTP | HELP_CAT_PROXY,
     set_bits(&SectionOptions::auth_types, TOOL_AUTH_DIGEST)},
    {"*l", "negotiate", ARG_BOOL, HELP_LISTED, "", "Authenticate with HTTP Negotiate (SPNEGO)",
     HELP_CAT_AUTH | HELP_CAT_HTTP,
     set_bits(&SectionOptions::auth_types, TOOL_AUTH_NEGOTIATE).needs(FEATURE_SPNEGO)},
    {"*m", "ntlm", ARG_BOOL, HELP_LISTED, "", "Authenticate with HTTP NTLM",
     HELP_CAT_AUTH | HELP_CAT_HTTP,
     set_bits(&SectionOptions::auth_types, TOOL_AUTH_NTLM).needs(FEATURE_NTLM)},
    {"*M", "ntlm-wb", ARG_BOOL, HELP_LISTED, "", "Authenticate with NTLM through a helper",
     HELP_CAT_AUTH | HELP_CAT_HTTP,
     set_bits(&SectionOptions::auth_types, TOOL_AUTH_NTLM_WB).needs(FEATURE_NTLM_WB)},
    {"*n", "basic", ARG_BOOL, HELP_LISTED, "", "Authenticate with HTTP Basic",
     HELP_CAT_AUTH,
     set_bits(&SectionOptions::auth_types, TOOL_AUTH_BASIC)},
    {"*o", "anyauth", ARG_BOOL, HELP_LISTED, "", "Let the server pick the authentication method",
     HELP_CAT_AUTH | HELP_CAT_HTTP | HELP_CAT_PROXY,
     special(opt_anyauth)},
    {"*p", "wdebug", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     ignored()},  // the network stack here has no debug mode to switch on
    {"*q", "ftp-create-dirs", ARG_BOOL, HELP_LISTED, "", "Create missing directories on the server",
     HELP_CAT_VORN | HELP_CAT_FTP | HELP_CAT_SFTP,
     set_flag(&SectionOptions::ftp_create_dirs)},
    {"*r", "create-dirs", ARG_BOOL, HELP_LISTED, "", "Create missing local directories for output files",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::create_dirs)},
    {"*R", "create-file-mode", ARG_STRING, HELP_LISTED, "<octal mode>", "Mode for files created on the server",
     HELP_CAT_FILE | HELP_CAT_SCP | HELP_CAT_SFTP | HELP_CAT_UPLOAD,
     set_octal_up_to(&SectionOptions::create_file_mode, 0777).to_if_set(VORNOPT_CREATEFILEMODE)},
    {"*s", "max-redirs", ARG_STRING, HELP_LISTED, "<num>", "Follow at most this many redirects",
     HELP_CAT_HTTP,
     special(opt_max_redirs, &SectionOptions::max_redirs).to(VORNOPT_MAXREDIRS)},
    {"*S", "ipfs-gateway", ARG_STRING, HELP_LISTED, "<URL>", "Gateway for ipfs:// and ipns:// URLs",
     HELP_CAT_UNLISTED,
     set_text(&SectionOptions::ipfs_gateway)},
    {"*t", "proxy-ntlm", ARG_BOOL, HELP_LISTED, "", "Authenticate to the proxy with NTLM",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_flag(&SectionOptions::proxy_ntlm).needs(FEATURE_NTLM)},
    {"*u", "crlf", ARG_BOOL, HELP_LISTED, "", "Turn LF into CRLF when uploading",
     HELP_CAT_FTP | HELP_CAT_SMTP,
     set_flag(&SectionOptions::crlf).to(VORNOPT_CRLF)},
    {"*v", "stderr", ARG_FILENAME, HELP_LISTED, "<file>", "Send messages to this file (\"-\" for stdout)",
     HELP_CAT_VERBOSE,
     special(opt_stderr)},
    {"*V", "aws-sigv4", ARG_STRING, HELP_LISTED, "<provider1[:provider2[:region[:service]]]>", "Sign requests with AWS Signature Version 4",
     HELP_CAT_AUTH | HELP_CAT_HTTP,
     special(opt_aws_sigv4, &SectionOptions::aws_sigv4).to(VORNOPT_AWSSIGV4)},
    {"*w", "interface", ARG_STRING, HELP_LISTED, "<name>", "Send from this interface or address",
     HELP_CAT_CONNECTION,
     set_text(&SectionOptions::interface).to(VORNOPT_INTERFACE)},
    {"*x", "krb", ARG_STRING, HELP_LISTED, "<level>", "Kerberos security level for FTP",
     HELP_CAT_FTP,
     set_text(&SectionOptions::krb_level).needs(FEATURE_SPNEGO).to(VORNOPT_KRB)},
    {"*x", "krb4", ARG_STRING, HELP_ABSENT, "", "",
     0,
     set_text(&SectionOptions::krb_level).needs(FEATURE_SPNEGO).to(VORNOPT_KRB)},
    {"*X", "haproxy-protocol", ARG_BOOL, HELP_LISTED, "", "Start the connection with a PROXY protocol line",
     HELP_CAT_HTTP | HELP_CAT_PROXY,
     set_flag(&SectionOptions::haproxy_protocol).to_if_set(VORNOPT_HAPROXYPROTOCOL).counts()},
    {"*P", "haproxy-clientip", ARG_STRING, HELP_LISTED, "<address>", "Client address to claim in the PROXY line",
     HELP_CAT_HTTP | HELP_CAT_PROXY,
     set_text(&SectionOptions::haproxy_clientip).to_if_set(VORNOPT_HAPROXYCLIENTIP).counts()},
    {"*y", "max-filesize", ARG_STRING, HELP_LISTED, "<bytes>", "Refuse downloads larger than this",
     HELP_CAT_CONNECTION,
     special(opt_max_filesize)},
    {"*z", "disable-eprt", ARG_BOOL, HELP_LISTED, "", "Do not use EPRT for active FTP",
     HELP_CAT_FTP,
     set_flag(&SectionOptions::disable_eprt).off_if_set(VORNOPT_EPRT)},
    {"*Z", "eprt", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     set_inverted(&SectionOptions::disable_eprt)},
    {"*~", "xattr", ARG_BOOL, HELP_LISTED, "", "Save metadata in extended file attributes",
     HELP_CAT_MISC,
     set_flag(&SectionOptions::xattr)},
    {"$a", "ftp-ssl", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     special(opt_ssl).needs(FEATURE_SSL)},
    {"$a", "ssl", ARG_BOOL, HELP_LISTED, "", "Try TLS, go on in the clear if refused",
     HELP_CAT_TLS,
     special(opt_ssl).needs(FEATURE_SSL)},
    {"$b", "ftp-pasv", ARG_BOOL, HELP_LISTED, "", "Use passive FTP (the default)",
     HELP_CAT_FTP,
     special(opt_ftp_pasv)},
    {"$c", "socks5", ARG_STRING, HELP_LISTED, "<host[:port]>", "Go through this SOCKS5 proxy",
     HELP_CAT_PROXY,
     special(opt_proxy_of_type, VORNPROXY_SOCKS5)},
    {"$d", "tcp-nodelay", ARG_BOOL, HELP_LISTED, "", "Send small packets at once (default on)",
     HELP_CAT_CONNECTION,
     set_flag(&SectionOptions::tcp_nodelay)},
    {"$e", "proxy-digest", ARG_BOOL, HELP_LISTED, "", "Authenticate to the proxy with Digest",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_flag(&SectionOptions::proxy_digest)},
    {"$f", "proxy-basic", ARG_BOOL, HELP_LISTED, "", "Authenticate to the proxy with Basic",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_flag(&SectionOptions::proxy_basic)},
    {"$g", "retry", ARG_STRING, HELP_LISTED, "<num>", "Retry this many times on transient errors",
     HELP_CAT_VORN,
     set_count(&SectionOptions::retries)},
    {"$V", "retry-connrefused", ARG_BOOL, HELP_LISTED, "", "Also retry when the connection is refused",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::retry_connrefused)},
    {"$h", "retry-delay", ARG_STRING, HELP_LISTED, "<seconds>", "Fixed wait before each retry",
     HELP_CAT_VORN,
     set_count_up_to(&SectionOptions::retry_delay_s, 2147483)},
    {"$i", "retry-max-time", ARG_STRING, HELP_LISTED, "<seconds>", "Stop retrying after this much time",
     HELP_CAT_VORN,
     set_count_up_to(&SectionOptions::retry_max_time_s, 2147483)},
    {"$k", "proxy-negotiate", ARG_BOOL, HELP_LISTED, "", "Authenticate to the proxy with Negotiate",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_flag(&SectionOptions::proxy_negotiate).needs(FEATURE_SPNEGO)},
    {"$l", "form-escape", ARG_BOOL, HELP_LISTED, "", "Escape form field and file names with backslashes",
     HELP_CAT_HTTP | HELP_CAT_UPLOAD,
     set_bits(&SectionOptions::mime_options, 1)},
    {"$m", "ftp-account", ARG_STRING, HELP_LISTED, "<data>", "Answer for the FTP ACCT command",
     HELP_CAT_AUTH | HELP_CAT_FTP,
     set_text(&SectionOptions::ftp_account).to(VORNOPT_FTPACCOUNT)},
    {"$n", "proxy-anyauth", ARG_BOOL, HELP_LISTED, "", "Let the proxy pick the authentication method",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_flag(&SectionOptions::proxy_anyauth)},
    {"$o", "trace-time", ARG_BOOL, HELP_LISTED, "", "Put time stamps on trace lines",
     HELP_CAT_VERBOSE,
     set_flag(&RunOptions::trace_time)},
    {"$p", "ignore-content-length", ARG_BOOL, HELP_LISTED, "", "Do not trust the announced body size",
     HELP_CAT_FTP | HELP_CAT_HTTP,
     set_flag(&SectionOptions::ignore_content_length).to(VORNOPT_IGNORECONTENTLENGTH)},
    {"$q", "ftp-skip-pasv-ip", ARG_BOOL, HELP_LISTED, "", "Ignore the address in the PASV answer",
     HELP_CAT_FTP,
     set_flag(&SectionOptions::ftp_skip_ip).to(VORNOPT_FTPSKIPPASVIP)},
    {"$r", "ftp-method", ARG_STRING, HELP_LISTED, "<method>", "How to change directories: multicwd, nocwd, singlecwd",
     HELP_CAT_FTP,
     special(opt_ftp_method, &SectionOptions::ftp_file_method).to(VORNOPT_FTPMETHOD)},
    {"$s", "local-port", ARG_STRING, HELP_LISTED, "<num[-num]>", "Local port, or range of ports, to bind",
     HELP_CAT_CONNECTION,
     special(opt_local_port)},
    {"$t", "socks4", ARG_STRING, HELP_LISTED, "<host[:port]>", "Go through this SOCKS4 proxy",
     HELP_CAT_PROXY,
     special(opt_proxy_of_type, VORNPROXY_SOCKS4)},
    {"$T", "socks4a", ARG_STRING, HELP_LISTED, "<host[:port]>", "Go through this SOCKS4a proxy",
     HELP_CAT_PROXY,
     special(opt_proxy_of_type, VORNPROXY_SOCKS4A)},
    {"$u", "ftp-alternative-to-user", ARG_STRING, HELP_LISTED, "<command>", "Send this instead of the USER command",
     HELP_CAT_FTP,
     set_text(&SectionOptions::ftp_alternative_to_user).to(VORNOPT_FTPALTERNATIVETOUSER)},
    {"$v", "ftp-ssl-reqd", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     set_flag(&SectionOptions::ftp_ssl_reqd).needs(FEATURE_SSL)},
    {"$v", "ssl-reqd", ARG_BOOL, HELP_LISTED, "", "Require TLS for the transfer",
     HELP_CAT_TLS,
     set_flag(&SectionOptions::ftp_ssl_reqd).needs(FEATURE_SSL)},
    {"$w", "sessionid", ARG_BOOL, HELP_NEGATED, "", "Do not reuse TLS sessions",
     HELP_CAT_TLS,
     set_inverted(&SectionOptions::no_session_id).off_if_set(VORNOPT_SESSIONID)},
    {"$x", "ftp-ssl-control", ARG_BOOL, HELP_LISTED, "", "TLS for the FTP login only, data in the clear",
     HELP_CAT_FTP | HELP_CAT_TLS,
     set_flag(&SectionOptions::ftp_ssl_control).needs(FEATURE_SSL)},
    {"$y", "ftp-ssl-ccc", ARG_BOOL, HELP_LISTED, "", "Drop TLS on the FTP command channel after login",
     HELP_CAT_FTP | HELP_CAT_TLS,
     special(opt_ftp_ssl_ccc)},
    {"$j", "ftp-ssl-ccc-mode", ARG_STRING, HELP_LISTED, "<active/passive>", "How to drop TLS on the command channel",
     HELP_CAT_FTP | HELP_CAT_TLS,
     special(opt_ftp_ssl_ccc_mode)},
    {"$z", "libvorn", ARG_STRING, HELP_LISTED, "<file>", "Dump libvorn equivalent code of this command line",
     HELP_CAT_VORN,
     special(opt_report)},
    {"$#", "raw", ARG_BOOL, HELP_LISTED, "", "Pass HTTP bodies on without decoding",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::raw)},
    {"$0", "post301", ARG_BOOL, HELP_LISTED, "", "Keep POST after a 301 redirect",
     HELP_CAT_HTTP | HELP_CAT_POST,
     set_flag(&SectionOptions::post301)},
    {"$1", "keepalive", ARG_BOOL, HELP_NEGATED, "", "Do not send TCP keep-alive probes",
     HELP_CAT_CONNECTION,
     set_inverted(&SectionOptions::no_keepalive)},
    {"$2", "socks5-hostname", ARG_STRING, HELP_LISTED, "<host[:port]>", "SOCKS5 proxy that resolves host names",
     HELP_CAT_PROXY,
     special(opt_proxy_of_type, VORNPROXY_SOCKS5_HOSTNAME)},
    {"$3", "keepalive-time", ARG_STRING, HELP_LISTED, "<seconds>", "Idle time before keep-alive probes",
     HELP_CAT_CONNECTION,
     set_count(&SectionOptions::keepalive_time)},
    {"$4", "post302", ARG_BOOL, HELP_LISTED, "", "Keep POST after a 302 redirect",
     HELP_CAT_HTTP | HELP_CAT_POST,
     set_flag(&SectionOptions::post302)},
    {"$5", "noproxy", ARG_STRING, HELP_LISTED, "<no-proxy-list>", "Hosts to reach without the proxy",
     HELP_CAT_PROXY,
     set_text(&SectionOptions::no_proxy).to(VORNOPT_NOPROXY)},
    {"$7", "socks5-gssapi-nec", ARG_BOOL, HELP_LISTED, "", "Use the NEC form of SOCKS5 GSS-API",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_flag(&SectionOptions::socks5_gssapi_nec).to_if_set(VORNOPT_SOCKS5GSSAPINEC)},
    {"$8", "proxy1.0", ARG_STRING, HELP_LISTED, "<host[:port]>", "Go through this HTTP/1.0 proxy",
     HELP_CAT_PROXY,
     special(opt_proxy_of_type, VORNPROXY_HTTP_1_0)},
    {"$9", "tftp-blksize", ARG_STRING, HELP_LISTED, "<value>", "TFTP block size to ask for",
     HELP_CAT_TFTP,
     set_count(&SectionOptions::tftp_blksize).to_if_set(VORNOPT_TFTPBLKSIZE)},
    {"$A", "mail-from", ARG_STRING, HELP_LISTED, "<address>", "Sender address for SMTP",
     HELP_CAT_SMTP,
     set_text(&SectionOptions::mail_from).to_if_set(VORNOPT_MAILFROM)},
    {"$B", "mail-rcpt", ARG_STRING, HELP_LISTED, "<address>", "Add a recipient address for SMTP",
     HELP_CAT_SMTP,
     add_to_list(&SectionOptions::mail_rcpt).to_if_set(VORNOPT_MAILRCPT)},
    {"$C", "ftp-pret", ARG_BOOL, HELP_LISTED, "", "Send PRET before PASV or EPSV",
     HELP_CAT_FTP,
     set_flag(&SectionOptions::ftp_pret).to_if_set(VORNOPT_FTPPRET)},
    {"$D", "proto", ARG_STRING, HELP_LISTED, "<protocols>", "Protocols allowed for the transfers",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     special(opt_proto)},
    {"$E", "proto-redir", ARG_STRING, HELP_LISTED, "<protocols>", "Protocols allowed on redirects",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     special(opt_proto_redir)},
    {"$F", "resolve", ARG_STRING, HELP_LISTED, "<[+]host:port:addr[,addr]...>", "Use these addresses for host and port",
     HELP_CAT_CONNECTION | HELP_CAT_DNS,
     add_to_list(&SectionOptions::resolve).to_if_set(VORNOPT_RESOLVE).counts()},
    {"$G", "delegation", ARG_STRING, HELP_LISTED, "<level>", "GSS-API delegation: none, policy or always",
     HELP_CAT_AUTH,
     special(opt_delegation, &SectionOptions::gssapi_delegation).to_if_set(VORNOPT_DELEGATION)
         .counts()},
    {"$H", "mail-auth", ARG_STRING, HELP_LISTED, "<address>", "Identity for the SMTP AUTH parameter",
     HELP_CAT_SMTP,
     set_text(&SectionOptions::mail_auth).to_if_set(VORNOPT_MAILAUTH).counts()},
    {"$I", "post303", ARG_BOOL, HELP_LISTED, "", "Keep POST after a 303 redirect",
     HELP_CAT_HTTP | HELP_CAT_POST,
     set_flag(&SectionOptions::post303)},
    {"$J", "metalink", ARG_BOOL, HELP_LISTED, "", "Not available in this build",
     HELP_CAT_MISC,
     special(opt_report)},
    {"$6", "sasl-authzid", ARG_STRING, HELP_LISTED, "<identity>", "Authorisation identity for SASL",
     HELP_CAT_AUTH,
     set_text(&SectionOptions::sasl_authzid).to_if_set(VORNOPT_SASLAUTHZID).counts()},
    {"$K", "sasl-ir", ARG_BOOL, HELP_LISTED, "", "Send the SASL initial response at once",
     HELP_CAT_AUTH,
     set_flag(&SectionOptions::sasl_ir).to_if_set(VORNOPT_SASLIR).counts()},
    {"$L", "test-event", ARG_BOOL, HELP_ABSENT, "", "",
     0,
     special(opt_report)},
    {"$M", "unix-socket", ARG_FILENAME, HELP_LISTED, "<path>", "Connect through this Unix socket",
     HELP_CAT_CONNECTION,
     special(opt_unix_socket, 0)},
    {"$N", "path-as-is", ARG_BOOL, HELP_LISTED, "", "Keep \".\" and \"..\" in the URL path",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::path_as_is).to_if_set(VORNOPT_PATHASIS)},
    {"$O", "socks5-gssapi-service", ARG_STRING, HELP_LISTED, "<name>", "Service name for SOCKS5 GSS-API",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_text(&SectionOptions::proxy_service_name).to_if_set(VORNOPT_PROXYSERVICENAME)},
    {"$O", "proxy-service-name", ARG_STRING, HELP_LISTED, "<name>", "Service name for proxy authentication",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_service_name).to_if_set(VORNOPT_PROXYSERVICENAME)},
    {"$P", "service-name", ARG_STRING, HELP_LISTED, "<name>", "Service name for server authentication",
     HELP_CAT_MISC,
     set_text(&SectionOptions::service_name).to_if_set(VORNOPT_SERVICENAME)},
    {"$Q", "proto-default", ARG_STRING, HELP_LISTED, "<protocol>", "Scheme for URLs given without one",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     special(opt_proto_default, &SectionOptions::proto_default).to_if_set(VORNOPT_PROTODEFAULT)
         .counts()},
    {"$R", "expect100-timeout", ARG_STRING, HELP_LISTED, "<seconds>", "Wait this long for a 100 Continue",
     HELP_CAT_HTTP,
     set_seconds(&SectionOptions::expect100_timeout_ms).to_if_set(VORNOPT_EXPECT100TIMEOUT)
         .counts()},
    {"$S", "tftp-no-options", ARG_BOOL, HELP_LISTED, "", "Send no options in TFTP requests",
     HELP_CAT_TFTP,
     set_flag(&SectionOptions::tftp_no_options).to_if_set(VORNOPT_TFTPNOOPTIONS).counts()},
    {"$U", "connect-to", ARG_STRING, HELP_LISTED, "<HOST1:PORT1:HOST2:PORT2>", "Connect to HOST2:PORT2 for HOST1:PORT1",
     HELP_CAT_CONNECTION,
     add_to_list(&SectionOptions::connect_to).to_if_set(VORNOPT_CONNECT_TO).counts()},
    {"$W", "abstract-unix-socket", ARG_FILENAME, HELP_LISTED, "<path>", "Connect through this abstract Unix socket",
     HELP_CAT_CONNECTION,
     special(opt_unix_socket, 1)},
    {"$X", "tls-max", ARG_STRING, HELP_LISTED, "<version>", "Highest TLS version to allow",
     HELP_CAT_TLS,
     set_tls_max(&SectionOptions::ssl_version_max)},
    {"$Y", "suppress-connect-headers", ARG_BOOL, HELP_LISTED, "", "Hide the proxy CONNECT response headers",
     HELP_CAT_PROXY,
     set_flag(&SectionOptions::suppress_connect_headers).to(VORNOPT_SUPPRESSCONNECTHEADERS)},
    {"$Z", "compressed-ssh", ARG_BOOL, HELP_LISTED, "", "Compress SSH traffic",
     HELP_CAT_SCP | HELP_CAT_SSH,
     set_flag(&SectionOptions::ssh_compression).to_if_set(VORNOPT_COMPRESSEDSSH)},
    {"$~", "happy-eyeballs-timeout-ms", ARG_STRING, HELP_LISTED, "<milliseconds>", "Head start of IPv6 over IPv4",
     HELP_CAT_CONNECTION,
     set_count(&SectionOptions::happy_eyeballs_timeout_ms)},
    {"$!", "retry-all-errors", ARG_BOOL, HELP_LISTED, "", "Retry on every error",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::retry_all_errors)},
    {"$%", "trace-ids", ARG_BOOL, HELP_LISTED, "", "Put transfer and connection ids on trace lines",
     HELP_CAT_VERBOSE,
     set_flag(&RunOptions::trace_ids)},
    {"$&", "trace-config", ARG_STRING, HELP_LISTED, "<list>", "Choose what the trace shows",
     HELP_CAT_VERBOSE,
     special(opt_trace_config)},
    {"0", "http1.0", ARG_NONE, HELP_LISTED, "", "Speak HTTP/1.0",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_1_0)},
    {"01", "http1.1", ARG_NONE, HELP_LISTED, "", "Speak HTTP/1.1",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_1_1)},
    {"02", "http2", ARG_NONE, HELP_LISTED, "", "Ask for HTTP/2",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_2_0).needs(FEATURE_HTTP2)},
    {"03", "http2-prior-knowledge", ARG_NONE, HELP_LISTED, "", "Speak HTTP/2 without asking first",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_2_PRIOR_KNOWLEDGE).needs(FEATURE_HTTP2)},
    {"04", "http3", ARG_NONE, HELP_LISTED, "", "Ask for HTTP/3",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_3).needs(FEATURE_HTTP3)},
    {"05", "http3-only", ARG_NONE, HELP_LISTED, "", "Speak HTTP/3 only",
     HELP_CAT_HTTP,
     special(opt_http_version, VORN_HTTP_VERSION_3ONLY).needs(FEATURE_HTTP3)},
    {"09", "http0.9", ARG_BOOL, HELP_LISTED, "", "Accept HTTP/0.9 responses",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::http09_allowed)},
    {"0a", "proxy-http2", ARG_BOOL, HELP_LISTED, "", "Speak HTTP/2 to an HTTPS proxy",
     HELP_CAT_HTTP | HELP_CAT_PROXY,
     special(opt_proxy_http2).needs(FEATURE_HTTPS_PROXY_HTTP2)},
    {"1", "tlsv1", ARG_NONE, HELP_LISTED, "", "Use TLS (1.2 or later unless asked otherwise)",
     HELP_CAT_TLS,
     set_value(&SectionOptions::ssl_version, VORN_SSLVERSION_TLSV1)},
    {"10", "tlsv1.0", ARG_NONE, HELP_LISTED, "", "Require TLS 1.0 or later",
     HELP_CAT_TLS,
     set_value(&SectionOptions::ssl_version, VORN_SSLVERSION_TLSV1_0)},
    {"11", "tlsv1.1", ARG_NONE, HELP_LISTED, "", "Require TLS 1.1 or later",
     HELP_CAT_TLS,
     set_value(&SectionOptions::ssl_version, VORN_SSLVERSION_TLSV1_1)},
    {"12", "tlsv1.2", ARG_NONE, HELP_LISTED, "", "Require TLS 1.2 or later",
     HELP_CAT_TLS,
     set_value(&SectionOptions::ssl_version, VORN_SSLVERSION_TLSV1_2)},
    {"13", "tlsv1.3", ARG_NONE, HELP_LISTED, "", "Require TLS 1.3 or later",
     HELP_CAT_TLS,
     set_value(&SectionOptions::ssl_version, VORN_SSLVERSION_TLSV1_3)},
    {"1A", "tls13-ciphers", ARG_STRING, HELP_LISTED, "<list>", "TLS 1.3 cipher suites to offer",
     HELP_CAT_TLS,
     set_text(&SectionOptions::cipher13_list).to_if_set(VORNOPT_TLS13CIPHERS)},
    {"1B", "proxy-tls13-ciphers", ARG_STRING, HELP_LISTED, "<list>", "TLS 1.3 cipher suites for the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_cipher13_list).to_if_set(VORNOPT_PROXYTLS13CIPHERS)},
    {"2", "sslv2", ARG_NONE, HELP_LISTED, "", "Ignored: SSLv2 is never used",
     HELP_CAT_TLS,
     special(opt_report)},
    {"3", "sslv3", ARG_NONE, HELP_LISTED, "", "Ignored: SSLv3 is never used",
     HELP_CAT_TLS,
     special(opt_report)},
    {"4", "ipv4", ARG_NONE, HELP_LISTED, "", "Use IPv4 addresses only",
     HELP_CAT_CONNECTION | HELP_CAT_DNS,
     set_value(&SectionOptions::ip_version, VORN_IPRESOLVE_V4)},
    {"6", "ipv6", ARG_NONE, HELP_LISTED, "", "Use IPv6 addresses only",
     HELP_CAT_CONNECTION | HELP_CAT_DNS,
     set_value(&SectionOptions::ip_version, VORN_IPRESOLVE_V6)},
    {"a", "append", ARG_BOOL, HELP_LISTED, "", "Append to the remote file on upload",
     HELP_CAT_FTP | HELP_CAT_SFTP,
     set_flag(&SectionOptions::ftp_append).to(VORNOPT_APPEND)},
    {"A", "user-agent", ARG_STRING, HELP_LISTED, "<name>", "Send User-Agent <name> to server",
     HELP_CAT_HTTP | HELP_CAT_IMPORTANT,
     set_text(&SectionOptions::user_agent).marked(OPT_REQUEST_TEXT).to(VORNOPT_USERAGENT)},
    {"b", "cookie", ARG_STRING, HELP_LISTED, "<data|filename>", "Send cookies, or read them from a file",
     HELP_CAT_HTTP,
     special(opt_cookie).marked(OPT_REQUEST_TEXT)},
    {"ba", "alt-svc", ARG_STRING, HELP_LISTED, "<file>", "Keep alt-svc entries in this file",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::altsvc_file).needs(FEATURE_ALT_SVC).to_if_set(VORNOPT_ALTSVC)
         .counts()},
    {"bb", "hsts", ARG_STRING, HELP_LISTED, "<file>", "Keep HSTS entries in this file",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::hsts_file).needs(FEATURE_HSTS).to_if_set(VORNOPT_HSTS).counts()},
    {"B", "use-ascii", ARG_BOOL, HELP_LISTED, "", "Transfer in ASCII (text) mode",
     HELP_CAT_MISC,
     set_flag(&SectionOptions::use_ascii).to(VORNOPT_USEASCII)},
    {"c", "cookie-jar", ARG_STRING, HELP_LISTED, "<file>", "Save cookies to this file afterwards",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::cookie_jar)},
    {"C", "continue-at", ARG_STRING, HELP_LISTED, "<offset>", "Resume at this offset (\"-\" to find it)",
     HELP_CAT_CONNECTION,
     special(opt_continue_at)},
    {"d", "data", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST data",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD | HELP_CAT_IMPORTANT,
     special(opt_data, DATA_TEXT)},
    {"dr", "data-raw", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST data, a leading @ is literal",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_data, DATA_RAW)},
    {"da", "data-ascii", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST data as text",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_data, DATA_TEXT)},
    {"db", "data-binary", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST data, files read byte for byte",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_data, DATA_BINARY)},
    {"de", "data-urlencode", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST data, percent-encoded",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_data, DATA_URLENCODE)},
    {"df", "json", ARG_STRING, HELP_LISTED, "<data>", "HTTP POST JSON data with JSON headers",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_data, DATA_JSON)},
    {"dg", "url-query", ARG_STRING, HELP_LISTED, "<data>", "Append an encoded piece to the URL query",
     HELP_CAT_HTTP | HELP_CAT_POST | HELP_CAT_UPLOAD,
     special(opt_url_query)},
    {"D", "dump-header", ARG_FILENAME, HELP_LISTED, "<file>", "Write the received headers to this file",
     HELP_CAT_FTP | HELP_CAT_HTTP,
     set_text(&SectionOptions::header_file)},
    {"e", "referer", ARG_STRING, HELP_LISTED, "<URL>", "Referer to send (\";auto\" on redirects)",
     HELP_CAT_HTTP,
     special(opt_referer, &SectionOptions::referer).marked(OPT_REQUEST_TEXT).to(VORNOPT_REFERER)},
    {"E", "cert", ARG_FILENAME, HELP_LISTED, "<certificate[:password]>", "Client certificate and its password",
     HELP_CAT_TLS,
     special(opt_cert, &SectionOptions::cert).marked(OPT_CREDENTIAL).to(VORNOPT_CERT)},
    {"Ea", "cacert", ARG_FILENAME, HELP_LISTED, "<file>", "CA bundle to verify the server with",
     HELP_CAT_TLS,
     set_text(&SectionOptions::cacert).to_if_set(VORNOPT_CACERT)},
    {"Eb", "cert-type", ARG_STRING, HELP_LISTED, "<type>", "Client certificate type: PEM, DER or P12",
     HELP_CAT_TLS,
     set_text(&SectionOptions::cert_type)},
    {"Ec", "key", ARG_FILENAME, HELP_LISTED, "<key>", "Private key file",
     HELP_CAT_SSH | HELP_CAT_TLS,
     set_text(&SectionOptions::key).to(VORNOPT_KEY)},
    {"Ed", "key-type", ARG_STRING, HELP_LISTED, "<type>", "Private key type: PEM or DER",
     HELP_CAT_TLS,
     set_text(&SectionOptions::key_type)},
    {"Ee", "pass", ARG_STRING, HELP_LISTED, "<phrase>", "Password of the private key",
     HELP_CAT_AUTH | HELP_CAT_SSH | HELP_CAT_TLS,
     set_text(&SectionOptions::key_passwd).marked(OPT_CREDENTIAL).to(VORNOPT_PASS)},
    {"Ef", "engine", ARG_STRING, HELP_LISTED, "<name>", "Crypto engine (\"list\" shows them)",
     HELP_CAT_TLS,
     special(opt_engine, &SectionOptions::engine).to_if_set(VORNOPT_ENGINE).counts()},
    {"EG", "ca-native", ARG_BOOL, HELP_LISTED, "", "Also trust the system certificate store",
     HELP_CAT_TLS,
     set_flag(&SectionOptions::native_ca_store)},
    {"EH", "proxy-ca-native", ARG_BOOL, HELP_LISTED, "", "Also trust the system store for the proxy",
     HELP_CAT_TLS,
     set_flag(&SectionOptions::proxy_native_ca_store)},
    {"Eg", "capath", ARG_FILENAME, HELP_LISTED, "<dir>", "CA directory to verify the server with",
     HELP_CAT_TLS,
     set_text(&SectionOptions::capath)},
    {"Eh", "pubkey", ARG_STRING, HELP_LISTED, "<key>", "SSH public key file",
     HELP_CAT_AUTH | HELP_CAT_SCP | HELP_CAT_SFTP,
     set_text(&SectionOptions::ssh_pubkey).to(VORNOPT_PUBKEY)},
    {"Ei", "hostpubmd5", ARG_STRING, HELP_LISTED, "<md5>", "Expected MD5 of the SSH host key (32 hex digits)",
     HELP_CAT_SCP | HELP_CAT_SFTP,
     special(opt_hostpubmd5, &SectionOptions::host_pubmd5).to(VORNOPT_HOSTPUBMD5)},
    {"EF", "hostpubsha256", ARG_STRING, HELP_LISTED, "<sha256>", "Expected SHA-256 of the SSH host key",
     HELP_CAT_SCP | HELP_CAT_SFTP,
     set_text(&SectionOptions::host_pubsha256).to(VORNOPT_HOSTPUBSHA256)},
    {"Ej", "crlfile", ARG_FILENAME, HELP_LISTED, "<file>", "Certificate revocation list",
     HELP_CAT_TLS,
     set_text(&SectionOptions::crl_file).to_if_set(VORNOPT_CRLFILE)},
    {"Ek", "tlsuser", ARG_STRING, HELP_LISTED, "<name>", "User name for TLS-SRP",
     HELP_CAT_AUTH | HELP_CAT_TLS,
     set_text(&SectionOptions::tls_username).needs(FEATURE_TLS_SRP).marked(OPT_CREDENTIAL)
         .to_if_set(VORNOPT_TLSUSER).counts()},
    {"El", "tlspassword", ARG_STRING, HELP_LISTED, "<string>", "Password for TLS-SRP",
     HELP_CAT_AUTH | HELP_CAT_TLS,
     set_text(&SectionOptions::tls_password).needs(FEATURE_TLS_SRP).marked(OPT_CREDENTIAL)
         .to_if_set(VORNOPT_TLSPASSWORD).counts()},
    {"Em", "tlsauthtype", ARG_STRING, HELP_LISTED, "<type>", "TLS authentication type (SRP)",
     HELP_CAT_AUTH | HELP_CAT_TLS,
     special(opt_tlsauthtype, &SectionOptions::tls_authtype).needs(FEATURE_TLS_SRP)
         .to_if_set(VORNOPT_TLSAUTHTYPE).counts()},
    {"En", "ssl-allow-beast", ARG_BOOL, HELP_LISTED, "", "Leave out the BEAST countermeasure",
     HELP_CAT_TLS,
     set_flag(&SectionOptions::ssl_allow_beast).needs(FEATURE_SSL)
         .marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"Eo", "ssl-auto-client-cert", ARG_BOOL, HELP_LISTED, "", "Pick a client certificate automatically",
     HELP_CAT_TLS,
     set_flag(&SectionOptions::ssl_auto_client_cert).needs(FEATURE_SSL)
         .marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"EO", "proxy-ssl-auto-client-cert", ARG_BOOL, HELP_LISTED, "", "Pick a proxy client certificate automatically",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_flag(&SectionOptions::proxy_ssl_auto_client_cert).needs(FEATURE_SSL)
         .marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"Ep", "pinnedpubkey", ARG_STRING, HELP_LISTED, "<hashes>", "Server public key (file or hashes) to insist on",
     HELP_CAT_TLS,
     set_text(&SectionOptions::pinned_pubkey).to_if_set(VORNOPT_PINNEDPUBKEY)},
    {"EP", "proxy-pinnedpubkey", ARG_STRING, HELP_LISTED, "<hashes>", "Proxy public key (file or hashes) to insist on",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_pinned_pubkey).to_if_set(VORNOPT_PROXYPINNEDPUBKEY)},
    {"Eq", "cert-status", ARG_BOOL, HELP_LISTED, "", "Ask for a stapled OCSP response",
     HELP_CAT_TLS,
     set_on(&SectionOptions::verify_status).to_if_set(VORNOPT_CERTSTATUS)},
    {"EQ", "doh-cert-status", ARG_BOOL, HELP_LISTED, "", "Ask the DoH server for a stapled OCSP response",
     HELP_CAT_DNS | HELP_CAT_TLS,
     set_on(&SectionOptions::doh_verify_status).to_if_set(VORNOPT_DOH_CERTSTATUS)},
    {"Er", "false-start", ARG_BOOL, HELP_LISTED, "", "Use TLS false start",
     HELP_CAT_TLS,
     set_on(&SectionOptions::false_start).to_if_set(VORNOPT_FALSESTART)},
    {"Es", "ssl-no-revoke", ARG_BOOL, HELP_LISTED, "", "Skip certificate revocation checks",
     HELP_CAT_TLS,
     set_on(&SectionOptions::ssl_no_revoke).needs(FEATURE_SSL).marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"ES", "ssl-revoke-best-effort", ARG_BOOL, HELP_LISTED, "", "Check revocation where possible",
     HELP_CAT_TLS,
     set_on(&SectionOptions::ssl_revoke_best_effort).needs(FEATURE_SSL)
         .marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"Et", "tcp-fastopen", ARG_BOOL, HELP_LISTED, "", "Use TCP fast open",
     HELP_CAT_CONNECTION,
     set_on(&SectionOptions::tcp_fastopen).to_if_set(VORNOPT_TCPFASTOPEN)},
    {"Eu", "proxy-tlsuser", ARG_STRING, HELP_LISTED, "<name>", "User name for TLS-SRP to the proxy",
     HELP_CAT_AUTH | HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_tls_username).needs(FEATURE_TLS_SRP).marked(OPT_CREDENTIAL)
         .to_if_set(VORNOPT_PROXYTLSUSER).counts()},
    {"Ev", "proxy-tlspassword", ARG_STRING, HELP_LISTED, "<string>", "Password for TLS-SRP to the proxy",
     HELP_CAT_AUTH | HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_tls_password).needs(FEATURE_TLS_SRP).marked(OPT_CREDENTIAL)
         .to_if_set(VORNOPT_PROXYTLSPASSWORD).counts()},
    {"Ew", "proxy-tlsauthtype", ARG_STRING, HELP_LISTED, "<type>", "TLS authentication type for the proxy",
     HELP_CAT_AUTH | HELP_CAT_PROXY | HELP_CAT_TLS,
     special(opt_tlsauthtype, &SectionOptions::proxy_tls_authtype).needs(FEATURE_TLS_SRP)
         .to_if_set(VORNOPT_PROXYTLSAUTHTYPE).counts()},
    {"Ex", "proxy-cert", ARG_FILENAME, HELP_LISTED, "<certificate[:password]>", "Client certificate for the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     special(opt_cert, &SectionOptions::proxy_cert).marked(OPT_CREDENTIAL).to(VORNOPT_PROXYCERT)},
    {"Ey", "proxy-cert-type", ARG_STRING, HELP_LISTED, "<type>", "Proxy client certificate type",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_cert_type)},
    {"Ez", "proxy-key", ARG_FILENAME, HELP_LISTED, "<key>", "Private key for the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_key).to(VORNOPT_PROXYKEY)},
    {"E0", "proxy-key-type", ARG_STRING, HELP_LISTED, "<type>", "Proxy private key type",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_key_type)},
    {"E1", "proxy-pass", ARG_STRING, HELP_LISTED, "<phrase>", "Password of the proxy private key",
     HELP_CAT_AUTH | HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_key_passwd).marked(OPT_CREDENTIAL).to(VORNOPT_PROXYPASS)},
    {"E2", "proxy-ciphers", ARG_STRING, HELP_LISTED, "<list>", "TLS cipher list for the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_cipher_list).to_if_set(VORNOPT_PROXYCIPHERS)},
    {"E3", "proxy-crlfile", ARG_FILENAME, HELP_LISTED, "<file>", "Revocation list for the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_crl_file)},
    {"E4", "proxy-ssl-allow-beast", ARG_BOOL, HELP_LISTED, "", "Leave out the BEAST countermeasure to the proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_flag(&SectionOptions::proxy_ssl_allow_beast).needs(FEATURE_SSL)
         .marked(OPT_SKIP_WITHOUT_FEATURE)},
    {"E5", "login-options", ARG_STRING, HELP_LISTED, "<options>", "Login options for the server",
     HELP_CAT_AUTH | HELP_CAT_IMAP | HELP_CAT_POP3 | HELP_CAT_SMTP,
     set_text(&SectionOptions::login_options).to_if_set(VORNOPT_LOGINOPTIONS)},
    {"E6", "proxy-cacert", ARG_FILENAME, HELP_LISTED, "<file>", "CA bundle to verify the proxy with",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_cacert).to_if_set(VORNOPT_PROXYCACERT)},
    {"E7", "proxy-capath", ARG_FILENAME, HELP_LISTED, "<dir>", "CA directory to verify the proxy with",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_text(&SectionOptions::proxy_capath)},
    {"E8", "proxy-insecure", ARG_BOOL, HELP_LISTED, "", "Do not verify the HTTPS proxy",
     HELP_CAT_PROXY | HELP_CAT_TLS,
     set_flag(&SectionOptions::proxy_insecure_ok)},
    {"E9", "proxy-tlsv1", ARG_NONE, HELP_LISTED, "", "Require TLS 1.0 or later to the proxy",
     HELP_CAT_AUTH | HELP_CAT_PROXY | HELP_CAT_TLS,
     set_value(&SectionOptions::proxy_ssl_version, VORN_SSLVERSION_TLSV1)},
    {"EA", "socks5-basic", ARG_BOOL, HELP_LISTED, "", "User and password for SOCKS5 proxies",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_bits(&SectionOptions::socks5_auth, TOOL_SOCKS5_AUTH_BASIC)},
    {"EB", "socks5-gssapi", ARG_BOOL, HELP_LISTED, "", "GSS-API for SOCKS5 proxies",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_bits(&SectionOptions::socks5_auth, TOOL_SOCKS5_AUTH_GSSAPI)},
    {"EC", "etag-save", ARG_FILENAME, HELP_LISTED, "<file>", "Save the response ETag to this file",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::etag_save_file)},
    {"ED", "etag-compare", ARG_FILENAME, HELP_LISTED, "<file>", "Send If-None-Match with the ETag from this file",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::etag_compare_file)},
    {"EE", "curves", ARG_STRING, HELP_LISTED, "<list>", "TLS key exchange curves to offer",
     HELP_CAT_TLS,
     set_text(&SectionOptions::ssl_ec_curves).to_if_set(VORNOPT_CURVES)},
    {"f", "fail", ARG_BOOL, HELP_LISTED, "", "Fail fast with no output on HTTP errors",
     HELP_CAT_HTTP | HELP_CAT_IMPORTANT,
     set_flag(&SectionOptions::fail_on_error).marked(OPT_FAIL_CHECK).to(VORNOPT_FAIL)},
    {"fa", "fail-early", ARG_BOOL, HELP_LISTED, "", "Stop at the first failed transfer",
     HELP_CAT_VORN,
     set_flag(&RunOptions::fail_early).marked(OPT_FAIL_CHECK)},
    {"fb", "styled-output", ARG_BOOL, HELP_LISTED, "", "Bold header names on a terminal",
     HELP_CAT_VERBOSE,
     set_flag(&RunOptions::styled_output).marked(OPT_FAIL_CHECK)},
    {"fc", "mail-rcpt-allowfails", ARG_BOOL, HELP_LISTED, "", "Go on when some recipients are refused",
     HELP_CAT_SMTP,
     set_flag(&SectionOptions::mail_rcpt_allowfails).marked(OPT_FAIL_CHECK)
         .to(VORNOPT_MAILRCPTALLOWFAILS)},
    {"fd", "fail-with-body", ARG_BOOL, HELP_LISTED, "", "Fail on HTTP errors but keep the body",
     HELP_CAT_HTTP | HELP_CAT_OUTPUT,
     set_flag(&SectionOptions::fail_with_body).marked(OPT_FAIL_CHECK)},
    {"fe", "remove-on-error", ARG_BOOL, HELP_LISTED, "", "Delete the output file when a transfer fails",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::remove_on_error).marked(OPT_FAIL_CHECK)},
    {"F", "form", ARG_STRING, HELP_LISTED, "<name=content>", "Add a multipart form part",
     HELP_CAT_HTTP | HELP_CAT_UPLOAD,
     special(opt_form, 0)},
    {"Fs", "form-string", ARG_STRING, HELP_LISTED, "<name=string>", "Add a multipart form part taken literally",
     HELP_CAT_HTTP | HELP_CAT_UPLOAD,
     special(opt_form, 1)},
    {"g", "globoff", ARG_BOOL, HELP_LISTED, "", "Take [] and {} in URLs literally",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::globoff)},
    {"G", "get", ARG_BOOL, HELP_LISTED, "", "Send the -d data as query of a GET",
     HELP_CAT_HTTP | HELP_CAT_UPLOAD,
     set_flag(&SectionOptions::use_httpget)},
    {"Ga", "request-target", ARG_STRING, HELP_LISTED, "<path>", "Request target to send instead of the path",
     HELP_CAT_HTTP,
     set_text(&SectionOptions::request_target).marked(OPT_REQUEST_TEXT).to(VORNOPT_REQUESTTARGET)},
    {"h", "help", ARG_BOOL, HELP_LISTED, "<category>", "Get help for commands",
     HELP_CAT_VORN | HELP_CAT_IMPORTANT,
     special(opt_help)},
    {"H", "header", ARG_STRING, HELP_LISTED, "<header/@file>", "Add request headers",
     HELP_CAT_HTTP | HELP_CAT_IMAP | HELP_CAT_SMTP,
     special(opt_header, &SectionOptions::headers).marked(OPT_REQUEST_TEXT)},
    {"Hp", "proxy-header", ARG_STRING, HELP_LISTED, "<header/@file>", "Add headers for the proxy",
     HELP_CAT_PROXY,
     special(opt_header, &SectionOptions::proxy_headers).marked(OPT_REQUEST_TEXT)},
    {"i", "include", ARG_BOOL, HELP_LISTED, "", "Include protocol response headers in the output",
     HELP_CAT_VERBOSE | HELP_CAT_IMPORTANT,
     set_flag(&SectionOptions::show_headers)},
    {"I", "head", ARG_BOOL, HELP_LISTED, "", "Ask for headers only",
     HELP_CAT_FILE | HELP_CAT_FTP | HELP_CAT_HTTP,
     special(opt_head)},
    {"j", "junk-session-cookies", ARG_BOOL, HELP_LISTED, "", "Forget session cookies read from files",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::cookie_session)},
    {"J", "remote-header-name", ARG_BOOL, HELP_LISTED, "", "Name the output from Content-Disposition",
     HELP_CAT_OUTPUT,
     set_flag(&SectionOptions::content_disposition)},
    {"k", "insecure", ARG_BOOL, HELP_LISTED, "", "Skip server certificate verification",
     HELP_CAT_SCP | HELP_CAT_SFTP | HELP_CAT_TLS,
     set_flag(&SectionOptions::insecure_ok)},
    {"kd", "doh-insecure", ARG_BOOL, HELP_LISTED, "", "Skip verification of the DoH server",
     HELP_CAT_DNS | HELP_CAT_TLS,
     set_flag(&SectionOptions::doh_insecure_ok)},
    {"K", "config", ARG_FILENAME, HELP_LISTED, "<file>", "Read options from this file",
     HELP_CAT_VORN,
     special(opt_config)},
    {"l", "list-only", ARG_BOOL, HELP_LISTED, "", "Names only in directory listings",
     HELP_CAT_FTP | HELP_CAT_POP3 | HELP_CAT_SFTP,
     set_flag(&SectionOptions::dir_list_only).to(VORNOPT_LISTONLY)},
    {"L", "location", ARG_BOOL, HELP_LISTED, "", "Follow redirects",
     HELP_CAT_HTTP,
     set_flag(&SectionOptions::follow_location).to(VORNOPT_LOCATION)},
    {"Lt", "location-trusted", ARG_BOOL, HELP_LISTED, "", "Follow redirects and send credentials along",
     HELP_CAT_AUTH | HELP_CAT_HTTP,
     special(opt_location_trusted)},
    {"m", "max-time", ARG_STRING, HELP_LISTED, "<seconds>", "Time limit for the whole transfer",
     HELP_CAT_CONNECTION,
     set_seconds(&SectionOptions::timeout_ms).to(VORNOPT_MAXTIME)},
    {"M", "manual", ARG_BOOL, HELP_LISTED, "", "Show the manual (not built in)",
     HELP_CAT_VORN,
     special(opt_manual)},
    {"n", "netrc", ARG_BOOL, HELP_LISTED, "", "Take credentials from the netrc file",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::netrc)},
    {"no", "netrc-optional", ARG_BOOL, HELP_LISTED, "", "Use the netrc file when it has an entry",
     HELP_CAT_VORN,
     set_flag(&SectionOptions::netrc_optional)},
    {"ne", "netrc-file", ARG_FILENAME, HELP_LISTED, "<file>", "Netrc file to read",
     HELP_CAT_VORN,
     set_text(&SectionOptions::netrc_file).to_if_set(VORNOPT_NETRCFILE)},
    {"N", "buffer", ARG_BOOL, HELP_NEGATED, "", "Flush the output after every write",
     HELP_CAT_VORN,
     special(opt_buffer)},
    {"o", "output", ARG_FILENAME, HELP_LISTED, "<file>", "Write to file instead of stdout",
     HELP_CAT_VORN | HELP_CAT_IMPORTANT,
     special(opt_output)},
    {"O", "remote-name", ARG_BOOL, HELP_LISTED, "", "Write output to a file named as the remote file",
     HELP_CAT_OUTPUT | HELP_CAT_IMPORTANT,
     special(opt_remote_name)},
    {"Oa", "remote-name-all", ARG_BOOL, HELP_LISTED, "", "Use the remote file name for every URL",
     HELP_CAT_OUTPUT,
     special(opt_remote_name_all)},
    {"Ob", "output-dir", ARG_STRING, HELP_LISTED, "<dir>", "Directory for output files",
     HELP_CAT_VORN,
     set_text(&SectionOptions::output_dir)},
    {"Oc", "clobber", ARG_BOOL, HELP_NEGATED, "", "Never overwrite existing output files",
     HELP_CAT_VORN | HELP_CAT_OUTPUT,
     special(opt_clobber)},
    {"p", "proxytunnel", ARG_BOOL, HELP_LISTED, "", "Tunnel through the HTTP proxy with CONNECT",
     HELP_CAT_PROXY,
     set_flag(&SectionOptions::proxy_tunnel).to(VORNOPT_PROXYTUNNEL)},
    {"P", "ftp-port", ARG_STRING, HELP_LISTED, "<address>", "Active FTP from this address",
     HELP_CAT_FTP,
     set_text(&SectionOptions::ftp_port).to(VORNOPT_FTPPORT)},
    {"q", "disable", ARG_BOOL, HELP_LISTED, "", "Disable .vornrc",
     HELP_CAT_VORN,
     ignored()},
    {"Q", "quote", ARG_STRING, HELP_LISTED, "<command>", "Send a command to the server (+ before, - after)",
     HELP_CAT_FTP | HELP_CAT_SFTP,
     special(opt_quote)},
    {"r", "range", ARG_STRING, HELP_LISTED, "<range>", "Fetch only these bytes",
     HELP_CAT_FILE | HELP_CAT_FTP | HELP_CAT_HTTP | HELP_CAT_SFTP,
     special(opt_range, &SectionOptions::range).to(VORNOPT_RANGE)},
    {"R", "remote-time", ARG_BOOL, HELP_LISTED, "", "Give the output file the remote file time",
     HELP_CAT_OUTPUT,
     set_flag(&SectionOptions::remote_time)},
    {"s", "silent", ARG_BOOL, HELP_LISTED, "", "Silent mode",
     HELP_CAT_VERBOSE | HELP_CAT_IMPORTANT,
     set_flag(&RunOptions::silent)},
    {"S", "show-error", ARG_BOOL, HELP_LISTED, "", "Show errors even with --silent",
     HELP_CAT_VORN,
     set_flag(&RunOptions::show_error)},
    {"t", "telnet-option", ARG_STRING, HELP_LISTED, "<opt=val>", "Set a TELNET option",
     HELP_CAT_TELNET,
     add_to_list(&SectionOptions::telnet_options).to(VORNOPT_TELNETOPTION)},
    {"T", "upload-file", ARG_FILENAME, HELP_LISTED, "<file>", "Transfer local FILE to destination",
     HELP_CAT_UPLOAD | HELP_CAT_IMPORTANT,
     special(opt_upload_file)},
    {"u", "user", ARG_STRING, HELP_LISTED, "<user:password>", "Server user and password",
     HELP_CAT_AUTH | HELP_CAT_IMPORTANT,
     set_text(&SectionOptions::userpwd).marked(OPT_CREDENTIAL).to(VORNOPT_USER)},
    {"U", "proxy-user", ARG_STRING, HELP_LISTED, "<user:password>", "Proxy user and password",
     HELP_CAT_AUTH | HELP_CAT_PROXY,
     set_text(&SectionOptions::proxy_userpwd).marked(OPT_CREDENTIAL).to(VORNOPT_PROXYUSER)},
    {"v", "verbose", ARG_BOOL, HELP_LISTED, "", "Make the operation more talkative",
     HELP_CAT_VERBOSE | HELP_CAT_IMPORTANT,
     special(opt_verbose)},
    {"V", "version", ARG_BOOL, HELP_LISTED, "", "Show version number and quit",
     HELP_CAT_VORN | HELP_CAT_IMPORTANT,
     special(opt_version)},
    {"w", "write-out", ARG_STRING, HELP_LISTED, "<format>", "Print this text after each transfer",
     HELP_CAT_VERBOSE,
     special(opt_write_out)},
    {"x", "proxy", ARG_STRING, HELP_LISTED, "<[protocol://]host[:port]>", "Go through this proxy",
     HELP_CAT_PROXY,
     special(opt_proxy)},
    {"xa", "preproxy", ARG_STRING, HELP_LISTED, "<[protocol://]host[:port]>", "SOCKS proxy in front of the proxy",
     HELP_CAT_PROXY,
     set_text(&SectionOptions::preproxy).to_if_set(VORNOPT_PREPROXY)},
    {"X", "request", ARG_STRING, HELP_LISTED, "<method>", "Request method to send",
     HELP_CAT_CONNECTION,
     set_text(&SectionOptions::custom_request).marked(OPT_REQUEST_TEXT).to(VORNOPT_REQUEST)},
    {"Y", "speed-limit", ARG_STRING, HELP_LISTED, "<speed>", "Slowest speed allowed (bytes per second)",
     HELP_CAT_CONNECTION,
     special(opt_speed_limit, &SectionOptions::low_speed_limit).to(VORNOPT_SPEEDLIMIT)},
    {"y", "speed-time", ARG_STRING, HELP_LISTED, "<seconds>", "How long a transfer may stay too slow",
     HELP_CAT_CONNECTION,
     special(opt_speed_time, &SectionOptions::low_speed_time).to(VORNOPT_SPEEDTIME)},
    {"z", "time-cond", ARG_STRING, HELP_LISTED, "<time>", "Transfer only if newer or older than this",
     HELP_CAT_FTP | HELP_CAT_HTTP,
     special(opt_time_cond)},
    {"Z", "parallel", ARG_BOOL, HELP_LISTED, "", "Run the transfers at the same time",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     set_flag(&RunOptions::parallel)},
    {"Zb", "parallel-max", ARG_STRING, HELP_LISTED, "<num>", "Most transfers at once (1 to 300)",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     special(opt_parallel_max)},
    {"Zc", "parallel-immediate", ARG_BOOL, HELP_LISTED, "", "Open new connections rather than wait",
     HELP_CAT_CONNECTION | HELP_CAT_VORN,
     set_flag(&RunOptions::parallel_immediate)},
    {"#", "progress-bar", ARG_BOOL, HELP_LISTED, "", "Show progress as a bar",
     HELP_CAT_VERBOSE,
     special(opt_progress_bar)},
    {"#m", "progress-meter", ARG_BOOL, HELP_NEGATED, "", "Hide the progress meter",
     HELP_CAT_VERBOSE,
     set_inverted(&RunOptions::no_progress)},
    {":", "next", ARG_NONE, HELP_LISTED, "", "Start a new group of URLs and options",
     HELP_CAT_VORN,
     special(opt_next)},
    {":a", "variable", ARG_STRING, HELP_LISTED, "<[%]name=text/@file>", "Define a variable",
     HELP_CAT_VORN,
     special(opt_variable)},
};
// clang-format on

// The dispatch code of a letter code: first character in the high byte.
constexpr int option_code(char a, char b = '\0') {
  return (static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b);
}
constexpr int option_code_of(const OptionSpec *spec) {
  return option_code(spec->letter[0], spec->letter[1]);
}

// The dispatch code of the row with this long name. Only evaluated while
// compiling: a name that is not in the table does not compile.
consteval int option_code_for(std::string_view long_name) {
  for (const OptionSpec &row : kOptionTable) {
    if (long_name == row.long_name) {
      return option_code_of(&row);
    }
  }
  throw "no option row has this long name";
}

// One constant per dispatch code, taken from the table by long name, so a
// constant always names the code of its row. A constant is "kOpt" and the
// long name in CamelCase ('.' as '_'), as the help lists it: rows shown as
// "--no-name" get "No" in front (kOptNoKeepalive), and aliases share the
// constant of the first listed row (ssl for ftp-ssl, krb for krb4,
// socks5-gssapi-service for proxy-service-name).
enum OptionCode : int {
  kOptUrl = option_code_for("url"),
  kOptDnsIpv4Addr = option_code_for("dns-ipv4-addr"),
  kOptDnsIpv6Addr = option_code_for("dns-ipv6-addr"),
  kOptRandomFile = option_code_for("random-file"),
  kOptEgdFile = option_code_for("egd-file"),
  kOptOauth2Bearer = option_code_for("oauth2-bearer"),
  kOptConnectTimeout = option_code_for("connect-timeout"),
  kOptDohUrl = option_code_for("doh-url"),
  kOptCiphers = option_code_for("ciphers"),
  kOptDnsInterface = option_code_for("dns-interface"),
  kOptDisableEpsv = option_code_for("disable-epsv"),
  kOptDisallowUsernameInUrl = option_code_for("disallow-username-in-url"),
  kOptEpsv = option_code_for("epsv"),
  kOptDnsServers = option_code_for("dns-servers"),
  kOptTrace = option_code_for("trace"),
  kOptNoNpn = option_code_for("npn"),
  kOptTraceAscii = option_code_for("trace-ascii"),
  kOptNoAlpn = option_code_for("alpn"),
  kOptLimitRate = option_code_for("limit-rate"),
  kOptRate = option_code_for("rate"),
  kOptCompressed = option_code_for("compressed"),
  kOptTrEncoding = option_code_for("tr-encoding"),
  kOptDigest = option_code_for("digest"),
  kOptNegotiate = option_code_for("negotiate"),
  kOptNtlm = option_code_for("ntlm"),
  kOptNtlmWb = option_code_for("ntlm-wb"),
  kOptBasic = option_code_for("basic"),
  kOptAnyauth = option_code_for("anyauth"),
  kOptWdebug = option_code_for("wdebug"),
  kOptFtpCreateDirs = option_code_for("ftp-create-dirs"),
  kOptCreateDirs = option_code_for("create-dirs"),
  kOptCreateFileMode = option_code_for("create-file-mode"),
  kOptMaxRedirs = option_code_for("max-redirs"),
  kOptIpfsGateway = option_code_for("ipfs-gateway"),
  kOptProxyNtlm = option_code_for("proxy-ntlm"),
  kOptCrlf = option_code_for("crlf"),
  kOptStderr = option_code_for("stderr"),
  kOptAwsSigv4 = option_code_for("aws-sigv4"),
  kOptInterface = option_code_for("interface"),
  kOptKrb = option_code_for("krb"),
  kOptHaproxyProtocol = option_code_for("haproxy-protocol"),
  kOptHaproxyClientip = option_code_for("haproxy-clientip"),
  kOptMaxFilesize = option_code_for("max-filesize"),
  kOptDisableEprt = option_code_for("disable-eprt"),
  kOptEprt = option_code_for("eprt"),
  kOptXattr = option_code_for("xattr"),
  kOptSsl = option_code_for("ssl"),
  kOptFtpPasv = option_code_for("ftp-pasv"),
  kOptSocks5 = option_code_for("socks5"),
  kOptTcpNodelay = option_code_for("tcp-nodelay"),
  kOptProxyDigest = option_code_for("proxy-digest"),
  kOptProxyBasic = option_code_for("proxy-basic"),
  kOptRetry = option_code_for("retry"),
  kOptRetryConnrefused = option_code_for("retry-connrefused"),
  kOptRetryDelay = option_code_for("retry-delay"),
  kOptRetryMaxTime = option_code_for("retry-max-time"),
  kOptProxyNegotiate = option_code_for("proxy-negotiate"),
  kOptFormEscape = option_code_for("form-escape"),
  kOptFtpAccount = option_code_for("ftp-account"),
  kOptProxyAnyauth = option_code_for("proxy-anyauth"),
  kOptTraceTime = option_code_for("trace-time"),
  kOptIgnoreContentLength = option_code_for("ignore-content-length"),
  kOptFtpSkipPasvIp = option_code_for("ftp-skip-pasv-ip"),
  kOptFtpMethod = option_code_for("ftp-method"),
  kOptLocalPort = option_code_for("local-port"),
  kOptSocks4 = option_code_for("socks4"),
  kOptSocks4a = option_code_for("socks4a"),
  kOptFtpAlternativeToUser = option_code_for("ftp-alternative-to-user"),
  kOptSslReqd = option_code_for("ssl-reqd"),
  kOptNoSessionid = option_code_for("sessionid"),
  kOptFtpSslControl = option_code_for("ftp-ssl-control"),
  kOptFtpSslCcc = option_code_for("ftp-ssl-ccc"),
  kOptFtpSslCccMode = option_code_for("ftp-ssl-ccc-mode"),
  kOptLibvorn = option_code_for("libvorn"),
  kOptRaw = option_code_for("raw"),
  kOptPost301 = option_code_for("post301"),
  kOptNoKeepalive = option_code_for("keepalive"),
  kOptSocks5Hostname = option_code_for("socks5-hostname"),
  kOptKeepaliveTime = option_code_for("keepalive-time"),
  kOptPost302 = option_code_for("post302"),
  kOptNoproxy = option_code_for("noproxy"),
  kOptSocks5GssapiNec = option_code_for("socks5-gssapi-nec"),
  kOptProxy1_0 = option_code_for("proxy1.0"),
  kOptTftpBlksize = option_code_for("tftp-blksize"),
  kOptMailFrom = option_code_for("mail-from"),
  kOptMailRcpt = option_code_for("mail-rcpt"),
  kOptFtpPret = option_code_for("ftp-pret"),
  kOptProto = option_code_for("proto"),
  kOptProtoRedir = option_code_for("proto-redir"),
  kOptResolve = option_code_for("resolve"),
  kOptDelegation = option_code_for("delegation"),
  kOptMailAuth = option_code_for("mail-auth"),
  kOptPost303 = option_code_for("post303"),
  kOptMetalink = option_code_for("metalink"),
  kOptSaslAuthzid = option_code_for("sasl-authzid"),
  kOptSaslIr = option_code_for("sasl-ir"),
  kOptTestEvent = option_code_for("test-event"),
  kOptUnixSocket = option_code_for("unix-socket"),
  kOptPathAsIs = option_code_for("path-as-is"),
  kOptSocks5GssapiService = option_code_for("socks5-gssapi-service"),
  kOptServiceName = option_code_for("service-name"),
  kOptProtoDefault = option_code_for("proto-default"),
  kOptExpect100Timeout = option_code_for("expect100-timeout"),
  kOptTftpNoOptions = option_code_for("tftp-no-options"),
  kOptConnectTo = option_code_for("connect-to"),
  kOptAbstractUnixSocket = option_code_for("abstract-unix-socket"),
  kOptTlsMax = option_code_for("tls-max"),
  kOptSuppressConnectHeaders = option_code_for("suppress-connect-headers"),
  kOptCompressedSsh = option_code_for("compressed-ssh"),
  kOptHappyEyeballsTimeoutMs = option_code_for("happy-eyeballs-timeout-ms"),
  kOptRetryAllErrors = option_code_for("retry-all-errors"),
  kOptTraceIds = option_code_for("trace-ids"),
  kOptTraceConfig = option_code_for("trace-config"),
  kOptHttp1_0 = option_code_for("http1.0"),
  kOptHttp1_1 = option_code_for("http1.1"),
  kOptHttp2 = option_code_for("http2"),
  kOptHttp2PriorKnowledge = option_code_for("http2-prior-knowledge"),
  kOptHttp3 = option_code_for("http3"),
  kOptHttp3Only = option_code_for("http3-only"),
  kOptHttp0_9 = option_code_for("http0.9"),
  kOptProxyHttp2 = option_code_for("proxy-http2"),
  kOptTlsv1 = option_code_for("tlsv1"),
  kOptTlsv1_0 = option_code_for("tlsv1.0"),
  kOptTlsv1_1 = option_code_for("tlsv1.1"),
  kOptTlsv1_2 = option_code_for("tlsv1.2"),
  kOptTlsv1_3 = option_code_for("tlsv1.3"),
  kOptTls13Ciphers = option_code_for("tls13-ciphers"),
  kOptProxyTls13Ciphers = option_code_for("proxy-tls13-ciphers"),
  kOptSslv2 = option_code_for("sslv2"),
  kOptSslv3 = option_code_for("sslv3"),
  kOptIpv4 = option_code_for("ipv4"),
  kOptIpv6 = option_code_for("ipv6"),
  kOptAppend = option_code_for("append"),
  kOptUserAgent = option_code_for("user-agent"),
  kOptCookie = option_code_for("cookie"),
  kOptAltSvc = option_code_for("alt-svc"),
  kOptHsts = option_code_for("hsts"),
  kOptUseAscii = option_code_for("use-ascii"),
  kOptCookieJar = option_code_for("cookie-jar"),
  kOptContinueAt = option_code_for("continue-at"),
  kOptData = option_code_for("data"),
  kOptDataRaw = option_code_for("data-raw"),
  kOptDataAscii = option_code_for("data-ascii"),
  kOptDataBinary = option_code_for("data-binary"),
  kOptDataUrlencode = option_code_for("data-urlencode"),
  kOptJson = option_code_for("json"),
  kOptUrlQuery = option_code_for("url-query"),
  kOptDumpHeader = option_code_for("dump-header"),
  kOptReferer = option_code_for("referer"),
  kOptCert = option_code_for("cert"),
  kOptCacert = option_code_for("cacert"),
  kOptCertType = option_code_for("cert-type"),
  kOptKey = option_code_for("key"),
  kOptKeyType = option_code_for("key-type"),
  kOptPass = option_code_for("pass"),
  kOptEngine = option_code_for("engine"),
  kOptCaNative = option_code_for("ca-native"),
  kOptProxyCaNative = option_code_for("proxy-ca-native"),
  kOptCapath = option_code_for("capath"),
  kOptPubkey = option_code_for("pubkey"),
  kOptHostpubmd5 = option_code_for("hostpubmd5"),
  kOptHostpubsha256 = option_code_for("hostpubsha256"),
  kOptCrlfile = option_code_for("crlfile"),
  kOptTlsuser = option_code_for("tlsuser"),
  kOptTlspassword = option_code_for("tlspassword"),
  kOptTlsauthtype = option_code_for("tlsauthtype"),
  kOptSslAllowBeast = option_code_for("ssl-allow-beast"),
  kOptSslAutoClientCert = option_code_for("ssl-auto-client-cert"),
  kOptProxySslAutoClientCert = option_code_for("proxy-ssl-auto-client-cert"),
  kOptPinnedpubkey = option_code_for("pinnedpubkey"),
  kOptProxyPinnedpubkey = option_code_for("proxy-pinnedpubkey"),
  kOptCertStatus = option_code_for("cert-status"),
  kOptDohCertStatus = option_code_for("doh-cert-status"),
  kOptFalseStart = option_code_for("false-start"),
  kOptSslNoRevoke = option_code_for("ssl-no-revoke"),
  kOptSslRevokeBestEffort = option_code_for("ssl-revoke-best-effort"),
  kOptTcpFastopen = option_code_for("tcp-fastopen"),
  kOptProxyTlsuser = option_code_for("proxy-tlsuser"),
  kOptProxyTlspassword = option_code_for("proxy-tlspassword"),
  kOptProxyTlsauthtype = option_code_for("proxy-tlsauthtype"),
  kOptProxyCert = option_code_for("proxy-cert"),
  kOptProxyCertType = option_code_for("proxy-cert-type"),
  kOptProxyKey = option_code_for("proxy-key"),
  kOptProxyKeyType = option_code_for("proxy-key-type"),
  kOptProxyPass = option_code_for("proxy-pass"),
  kOptProxyCiphers = option_code_for("proxy-ciphers"),
  kOptProxyCrlfile = option_code_for("proxy-crlfile"),
  kOptProxySslAllowBeast = option_code_for("proxy-ssl-allow-beast"),
  kOptLoginOptions = option_code_for("login-options"),
  kOptProxyCacert = option_code_for("proxy-cacert"),
  kOptProxyCapath = option_code_for("proxy-capath"),
  kOptProxyInsecure = option_code_for("proxy-insecure"),
  kOptProxyTlsv1 = option_code_for("proxy-tlsv1"),
  kOptSocks5Basic = option_code_for("socks5-basic"),
  kOptSocks5Gssapi = option_code_for("socks5-gssapi"),
  kOptEtagSave = option_code_for("etag-save"),
  kOptEtagCompare = option_code_for("etag-compare"),
  kOptCurves = option_code_for("curves"),
  kOptFail = option_code_for("fail"),
  kOptFailEarly = option_code_for("fail-early"),
  kOptStyledOutput = option_code_for("styled-output"),
  kOptMailRcptAllowfails = option_code_for("mail-rcpt-allowfails"),
  kOptFailWithBody = option_code_for("fail-with-body"),
  kOptRemoveOnError = option_code_for("remove-on-error"),
  kOptForm = option_code_for("form"),
  kOptFormString = option_code_for("form-string"),
  kOptGloboff = option_code_for("globoff"),
  kOptGet = option_code_for("get"),
  kOptRequestTarget = option_code_for("request-target"),
  kOptHelp = option_code_for("help"),
  kOptHeader = option_code_for("header"),
  kOptProxyHeader = option_code_for("proxy-header"),
  kOptInclude = option_code_for("include"),
  kOptHead = option_code_for("head"),
  kOptJunkSessionCookies = option_code_for("junk-session-cookies"),
  kOptRemoteHeaderName = option_code_for("remote-header-name"),
  kOptInsecure = option_code_for("insecure"),
  kOptDohInsecure = option_code_for("doh-insecure"),
  kOptConfig = option_code_for("config"),
  kOptListOnly = option_code_for("list-only"),
  kOptLocation = option_code_for("location"),
  kOptLocationTrusted = option_code_for("location-trusted"),
  kOptMaxTime = option_code_for("max-time"),
  kOptManual = option_code_for("manual"),
  kOptNetrc = option_code_for("netrc"),
  kOptNetrcOptional = option_code_for("netrc-optional"),
  kOptNetrcFile = option_code_for("netrc-file"),
  kOptNoBuffer = option_code_for("buffer"),
  kOptOutput = option_code_for("output"),
  kOptRemoteName = option_code_for("remote-name"),
  kOptRemoteNameAll = option_code_for("remote-name-all"),
  kOptOutputDir = option_code_for("output-dir"),
  kOptNoClobber = option_code_for("clobber"),
  kOptProxytunnel = option_code_for("proxytunnel"),
  kOptFtpPort = option_code_for("ftp-port"),
  kOptDisable = option_code_for("disable"),
  kOptQuote = option_code_for("quote"),
  kOptRange = option_code_for("range"),
  kOptRemoteTime = option_code_for("remote-time"),
  kOptSilent = option_code_for("silent"),
  kOptShowError = option_code_for("show-error"),
  kOptTelnetOption = option_code_for("telnet-option"),
  kOptUploadFile = option_code_for("upload-file"),
  kOptUser = option_code_for("user"),
  kOptProxyUser = option_code_for("proxy-user"),
  kOptVerbose = option_code_for("verbose"),
  kOptVersion = option_code_for("version"),
  kOptWriteOut = option_code_for("write-out"),
  kOptProxy = option_code_for("proxy"),
  kOptPreproxy = option_code_for("preproxy"),
  kOptRequest = option_code_for("request"),
  kOptSpeedLimit = option_code_for("speed-limit"),
  kOptSpeedTime = option_code_for("speed-time"),
  kOptTimeCond = option_code_for("time-cond"),
  kOptParallel = option_code_for("parallel"),
  kOptParallelMax = option_code_for("parallel-max"),
  kOptParallelImmediate = option_code_for("parallel-immediate"),
  kOptProgressBar = option_code_for("progress-bar"),
  kOptNoProgressMeter = option_code_for("progress-meter"),
  kOptNext = option_code_for("next"),
  kOptVariable = option_code_for("variable"),
};

// A row whose code has no constant here could not be named by the job
// set-up or a handler. Letter codes that several rows share count once.
consteval size_t option_code_count() {
  size_t distinct = 0;
  for (size_t i = 0; i < kNumOptions; ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) {
      seen = option_code_of(&kOptionTable[j]) == option_code_of(&kOptionTable[i]);
    }
    distinct += seen ? 0 : 1;
  }
  return distinct;
}
static_assert(option_code_count() == 261, "a new option row needs its kOpt constant above");

// The first row with this code, for the job set-up and handlers that name a
// row. Only evaluated while compiling (constexpr, not consteval: clang 14
// refuses an immediate call whose argument is a template parameter).
constexpr const OptionSpec *option_row(OptionCode code) {
  for (const OptionSpec &row : kOptionTable) {
    if (option_code_of(&row) == code) {
      return &row;
    }
  }
  throw "no option row has this code";
}

// The store descriptions hold together: each names a field of the type its
// kind writes (a handler only, a set-up pass only with a field and a library
// option), and aliases are described alike.
consteval bool field_fits(StoreKind kind, FieldType type) {
  switch (kind) {
    case STORE_SPECIAL:
      return true;
    case STORE_IGNORED:
      return type == FIELD_NONE;
    case STORE_FLAG:
    case STORE_FLAG_INVERTED:
      return type == FIELD_FLAG || type == FIELD_RUN_FLAG;
    case STORE_FLAG_ON:
      return type == FIELD_FLAG;
    case STORE_BITS:
      return type == FIELD_BITS;
    case STORE_TEXT:
      return type == FIELD_TEXT;
    case STORE_LIST:
      return type == FIELD_LIST;
    case STORE_VALUE:
    case STORE_SECONDS:
    case STORE_COUNT:
    case STORE_COUNT_UP_TO:
    case STORE_OCTAL_UP_TO:
    case STORE_TLS_MAX:
      return type == FIELD_NUMBER;
  }
  return false;
}
consteval bool same_field(const FieldRef &a, const FieldRef &b) {
  if (a.type != b.type) {
    return false;
  }
  switch (a.type) {
    case FIELD_NONE:
      return true;
    case FIELD_FLAG:
      return a.flag == b.flag;
    case FIELD_TEXT:
      return a.text == b.text;
    case FIELD_LIST:
      return a.list == b.list;
    case FIELD_NUMBER:
      return a.number == b.number;
    case FIELD_BITS:
      return a.bits == b.bits;
    case FIELD_RUN_FLAG:
      return a.run_flag == b.run_flag;
  }
  return false;
}
// The index of the first row that breaks a rule (kNumOptions: none), so
// that a failed check names it.
consteval size_t first_unfit_store() {
  for (size_t i = 0; i < kNumOptions; ++i) {
    const OptionStore &s = kOptionTable[i].store;
    bool passes = s.pass != PASS_NONE;
    bool passable = s.field.type != FIELD_NONE && s.field.type != FIELD_RUN_FLAG &&
                    s.field.type != FIELD_BITS;
    // (A handler's address is no constant to compare with NULL in every
    // build: only the rows without one are checked for none.)
    if (!field_fits(s.kind, s.field.type) || (s.kind != STORE_SPECIAL && s.handler != nullptr) ||
        passes != (s.lib_option != 0) || (passes && !passable) ||
        (s.pass == PASS_OFF_IF_SET && s.field.type != FIELD_FLAG)) {
      return i;
    }
    for (size_t j = 0; j < i; ++j) {
      const OptionStore &t = kOptionTable[j].store;
      if (option_code_of(&kOptionTable[j]) == option_code_of(&kOptionTable[i]) &&
          (t.kind != s.kind || t.feature != s.feature || t.marks != s.marks || t.pass != s.pass ||
           t.value != s.value || t.lib_option != s.lib_option || t.handler != s.handler ||
           !same_field(t.field, s.field) || kOptionTable[j].kind != kOptionTable[i].kind)) {
        return i;
      }
    }
  }
  return kNumOptions;
}
static_assert(first_unfit_store() == kNumOptions, "an option row's store description does not fit");

// Finds a long name, ignoring ASCII case: a row whose name equals `name` is
// taken at once; otherwise `name` must be a prefix of exactly one row. With
// `full_only` (after "no-" or "expand-") only an equal name matches.
// OPTION_OK with *out set, OPTION_AMBIGUOUS or OPTION_UNKNOWN.
OptionResult option_find_long(std::string_view name, bool full_only, const OptionSpec **out);
// The first row whose letter code starts with c, or NULL.
const OptionSpec *option_find_short(char c);
