// handlers.h: the one list of the schemes the library speaks. A row gives
// the scheme's upper-case name (the tag of its protocol bit), its name as
// URLs and the version record spell it, its protocol bit, its handler
// record (which lives with the protocol's code) and whether a redirect may
// lead to it unless VORNOPT_PROTOREDIR_MASK says otherwise. The protocol
// bits, the declarations of the records, the scheme table
// (url/scheme.cpp), the version record's protocol list (engine/version.cpp)
// and the default redirect mask are made from it: a scheme is added here
// and nowhere else in the engine. Rows are in the order the version record
// lists them; the bits are public (the protocol masks take them).
#pragma once

#include <cstdint>

struct ProtocolHandler;

// X(TAG, name, bit, record, followed by redirects by default)
#define VORN_PROTOCOLS(X)                                     \
  X(DICT, "dict", 0x200, kDictHandler, false)                 \
  X(FILE, "file", 0x400, kFileHandler, false)                 \
  X(FTP, "ftp", 0x4, kFtpHandler, true)                       \
  X(FTPS, "ftps", 0x8, kFtpsHandler, true)                    \
  X(GOPHER, "gopher", 0x2000000, kGopherHandler, false)       \
  X(GOPHERS, "gophers", 0x20000000, kGophersHandler, false)   \
  X(HTTP, "http", 0x1, kHttpHandler, true)                    \
  X(HTTPS, "https", 0x2, kHttpsHandler, true)                 \
  X(IMAP, "imap", 0x1000, kImapHandler, false)                \
  X(IMAPS, "imaps", 0x2000, kImapsHandler, false)             \
  X(MQTT, "mqtt", 0x10000000, kMqttHandler, false)            \
  X(POP3, "pop3", 0x4000, kPop3Handler, false)                \
  X(POP3S, "pop3s", 0x8000, kPop3sHandler, false)             \
  X(RTSP, "rtsp", 0x40000, kRtspHandler, false)               \
  X(SMB, "smb", 0x4000000, kSmbHandler, false)                \
  X(SMBS, "smbs", 0x8000000, kSmbsHandler, false)             \
  X(SMTP, "smtp", 0x10000, kSmtpHandler, false)               \
  X(SMTPS, "smtps", 0x20000, kSmtpsHandler, false)            \
  X(TELNET, "telnet", 0x40, kTelnetHandler, false)            \
  X(TFTP, "tftp", 0x800, kTftpHandler, false)

// The protocol bits: VORNPROTO_HTTP and so on.
#define VORN_PROTOCOL_BIT(tag, name, bit, record, redirect) VORNPROTO_##tag = bit,
enum : uint32_t { VORN_PROTOCOLS(VORN_PROTOCOL_BIT) };
#undef VORN_PROTOCOL_BIT

#define VORN_PROTOCOL_RECORD(tag, name, bit, record, redirect) \
  extern const ProtocolHandler record;
VORN_PROTOCOLS(VORN_PROTOCOL_RECORD)
#undef VORN_PROTOCOL_RECORD

// The protocols a redirect may lead to by default.
#define VORN_PROTOCOL_REDIRECT(tag, name, bit, record, redirect) | ((redirect) ? (bit) : 0u)
inline constexpr uint32_t kDefaultRedirectProtocols = 0u VORN_PROTOCOLS(VORN_PROTOCOL_REDIRECT);
#undef VORN_PROTOCOL_REDIRECT
