// smb.h: the parts of the SMB handler that work without a socket: the
// message layout (NetBIOS framing, the SMB header, the request blocks), the
// checks a reply passes before any of its fields is read, the splitting of
// the URL path and the login name, and the file time conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

enum : uint8_t {
  SMB_COM_CLOSE = 0x04,
  SMB_COM_READ_ANDX = 0x2e,
  SMB_COM_WRITE_ANDX = 0x2f,
  SMB_COM_TREE_DISCONNECT = 0x71,
  SMB_COM_NEGOTIATE = 0x72,
  SMB_COM_SESSION_SETUP_ANDX = 0x73,
  SMB_COM_TREE_CONNECT_ANDX = 0x75,
  SMB_COM_NT_CREATE_ANDX = 0xa2,
};

inline constexpr size_t kSmbHeaderSize = 36;     // NetBIOS header and SMB header
inline constexpr size_t kSmbRecvSize = 36864;    // the largest reply taken
inline constexpr size_t kSmbMaxData = 1024;      // a request's texts
inline constexpr size_t kSmbReadSize = 0x8000;   // asked for per READ_ANDX
inline constexpr size_t kSmbWriteSize = 0x7fff;  // sent per WRITE_ANDX

// Reply fields, offsets from the first byte of the NetBIOS header; each
// reply must hold the whole of the last field its handler reads.
inline constexpr size_t kSmbStatusAt = 9;
inline constexpr size_t kSmbTidAt = 28;
inline constexpr size_t kSmbUidAt = 32;
inline constexpr size_t kSmbSessionKeyAt = 52;   // negotiate
inline constexpr size_t kSmbChallengeAt = 73;
inline constexpr size_t kSmbNegotiateMin = 81;
inline constexpr size_t kSmbSetupMin = 36;       // session set-up, tree connect
inline constexpr size_t kSmbFidAt = 42;          // NT_CREATE_ANDX
inline constexpr size_t kSmbChangeTimeAt = 72;
inline constexpr size_t kSmbEndOfFileAt = 92;
inline constexpr size_t kSmbCreateMin = 100;
inline constexpr size_t kSmbReadLengthAt = 47;   // READ_ANDX
inline constexpr size_t kSmbReadOffsetAt = 49;
inline constexpr size_t kSmbReadMin = 51;
inline constexpr size_t kSmbWriteCountAt = 41;   // WRITE_ANDX
inline constexpr size_t kSmbWriteMin = 43;

// What the header carries besides the command and the length.
struct SmbIds {
  uint32_t pid;
  uint16_t tid;
  uint16_t uid;
};

// Writes the 36-byte header for a command whose block is block_len bytes.
void smb_fill_header(unsigned char *out, uint8_t command, size_t block_len, const SmbIds &ids);

// Request blocks, written at out (room for kSmbMaxData + 64 bytes), their
// length answered; 0 when the texts exceed the 1024-byte data area.
size_t smb_block_negotiate(unsigned char *out);
size_t smb_block_session_setup(unsigned char *out, uint32_t session_key,
                               const unsigned char nt_response[24], const char *user,
                               const char *domain, const char *os_text);
size_t smb_block_tree_connect(unsigned char *out, const char *host, const char *share);
size_t smb_block_nt_create(unsigned char *out, const char *path, bool upload);
size_t smb_block_read(unsigned char *out, uint16_t fid, uint64_t offset);
// The 32-byte WRITE_ANDX block for n data bytes that follow it.
size_t smb_block_write(unsigned char *out, uint16_t fid, uint64_t offset, uint16_t n);
size_t smb_block_close(unsigned char *out, uint16_t fid);
size_t smb_block_tree_disconnect(unsigned char *out);

// Where a reply being received stands.
enum SmbReplyState : int {
  SMB_REPLY_MORE = 0,     // not complete yet
  SMB_REPLY_COMPLETE = 1,
  SMB_REPLY_TOO_BIG = 2,  // cannot fit the receive buffer
  SMB_REPLY_OVERRUN = 3,  // its byte count runs past its end
};
// Looks at the first `got` bytes of the receive buffer (room `cap`). A
// complete reply's length (NetBIOS header included) goes to *len.
SmbReplyState smb_check_reply(const unsigned char *buf, size_t got, size_t cap, size_t *len);

// The data of a complete READ_ANDX reply of len bytes: false when the reply
// is too short for its fields or its data lies beyond its end; else *at and
// *n (0 or more bytes) lie inside it.
bool smb_read_data(const unsigned char *msg, size_t len, size_t *at, size_t *n);

// The URL path split into share and file path: the decoded path without its
// first '/' or '\', cut at its first '/' (or, when there is none, its first
// '\'), the file path with '\' separators. VORNE_BAD_URL when no separator
// follows the share name; percent_decode's failures.
VornCode smb_split_path(const char *url_path, char **out_share, const char **out_path);

// The account and domain of a login "DOMAIN/user" or "DOMAIN\user"; without
// a separator the account is the whole name and the domain `host`. *domain
// is a new text.
VornCode smb_split_user(const char *login, const char *host, const char **account,
                        char **domain);

// Seconds since 1970 of a FILETIME (tenths of microseconds since 1601),
// within 0..4294967295.
int64_t smb_filetime_to_unix(int64_t filetime);
