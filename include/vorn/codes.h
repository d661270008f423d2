/* vorn/codes.h: the result codes of every family, the identifier ranges and
 * the magic words of the public handles. Numbers are fixed; a code that is
 * not listed is never produced. Include <vorn/vorn.h> rather than this. */
#ifndef VORN_CODES_H
#define VORN_CODES_H

/* Transfer results: name, number. */
#define VORN_TRANSFER_CODES(X)            \
  X(VORNE_OK, 0)                          \
  X(VORNE_UNSUPPORTED_PROTOCOL, 1)        \
  X(VORNE_FAILED_INIT, 2)                 \
  X(VORNE_BAD_URL, 3)                     \
  X(VORNE_NOT_BUILT_IN, 4)                \
  X(VORNE_COULDNT_RESOLVE_PROXY, 5)       \
  X(VORNE_COULDNT_RESOLVE_HOST, 6)        \
  X(VORNE_COULDNT_CONNECT, 7)             \
  X(VORNE_BAD_SERVER_REPLY, 8)            \
  X(VORNE_REMOTE_ACCESS_DENIED, 9)        \
  X(VORNE_FTP_ACCEPT_FAILED, 10)          \
  X(VORNE_FTP_ACCOUNT_REJECTED, 11)       \
  X(VORNE_FTP_ACCEPT_TIMEOUT, 12)         \
  X(VORNE_FTP_BAD_PASV_REPLY, 13)         \
  X(VORNE_FTP_BAD_227_FORMAT, 14)         \
  X(VORNE_FTP_CANT_RESOLVE_DATA_HOST, 15) \
  X(VORNE_FTP_TYPE_FAILED, 17)            \
  X(VORNE_PARTIAL_FILE, 18)               \
  X(VORNE_FTP_RETR_FAILED, 19)            \
  X(VORNE_QUOTE_FAILED, 21)               \
  X(VORNE_HTTP_RETURNED_ERROR, 22)        \
  X(VORNE_WRITE_ERROR, 23)                \
  X(VORNE_UPLOAD_FAILED, 25)              \
  X(VORNE_READ_ERROR, 26)                 \
  X(VORNE_OUT_OF_MEMORY, 27)              \
  X(VORNE_OPERATION_TIMEDOUT, 28)         \
  X(VORNE_FTP_PORT_FAILED, 30)            \
  X(VORNE_FTP_REST_FAILED, 31)            \
  X(VORNE_RANGE_ERROR, 33)                \
  X(VORNE_SSL_CONNECT_ERROR, 35)          \
  X(VORNE_BAD_RESUME_OFFSET, 36)          \
  X(VORNE_FILE_READ_FAILED, 37)           \
  X(VORNE_ABORTED_BY_CALLBACK, 42)        \
  X(VORNE_BAD_FUNCTION_ARGUMENT, 43)      \
  X(VORNE_BIND_FAILED, 45)                \
  X(VORNE_TOO_MANY_REDIRECTS, 47)         \
  X(VORNE_UNKNOWN_OPTION, 48)             \
  X(VORNE_OPTION_SYNTAX, 49)              \
  X(VORNE_GOT_NOTHING, 52)                \
  X(VORNE_SEND_ERROR, 55)                 \
  X(VORNE_RECV_ERROR, 56)                 \
  X(VORNE_SSL_CERT_PROBLEM, 58)           \
  X(VORNE_PEER_VERIFY_FAILED, 60)         \
  X(VORNE_BAD_CONTENT_ENCODING, 61)       \
  X(VORNE_FILESIZE_EXCEEDED, 63)          \
  X(VORNE_USE_TLS_FAILED, 64)             \
  X(VORNE_REWIND_FAILED, 65)              \
  X(VORNE_LOGIN_DENIED, 67)               \
  X(VORNE_TFTP_NOT_FOUND, 68)             \
  X(VORNE_TFTP_PERMISSION, 69)            \
  X(VORNE_REMOTE_DISK_FULL, 70)           \
  X(VORNE_TFTP_ILLEGAL, 71)               \
  X(VORNE_TFTP_UNKNOWN_ID, 72)            \
  X(VORNE_REMOTE_FILE_EXISTS, 73)         \
  X(VORNE_TFTP_NO_SUCH_USER, 74)          \
  X(VORNE_CA_FILE_BAD, 77)                \
  X(VORNE_REMOTE_FILE_NOT_FOUND, 78)      \
  X(VORNE_SSL_SHUTDOWN_FAILED, 80)        \
  X(VORNE_AGAIN, 81)                      \
  X(VORNE_CRL_FILE_BAD, 82)               \
  X(VORNE_FTP_PRET_FAILED, 84)            \
  X(VORNE_RTSP_CSEQ_ERROR, 85)            \
  X(VORNE_RTSP_SESSION_ERROR, 86)         \
  X(VORNE_FTP_BAD_FILE_LIST, 87)          \
  X(VORNE_CHUNK_FAILED, 88)               \
  X(VORNE_NO_CONNECTION_AVAILABLE, 89)    \
  X(VORNE_PINNED_KEY_MISMATCH, 90)        \
  X(VORNE_HTTP2_STREAM, 92)               \
  X(VORNE_RECURSIVE_API_CALL, 93)         \
  X(VORNE_PROXY, 97)

/* Multi-interface results. VORNM_CALL_AGAIN never reaches a caller. */
#define VORN_MULTI_CODES(X)          \
  X(VORNM_CALL_AGAIN, -1)            \
  X(VORNM_OK, 0)                     \
  X(VORNM_BAD_HANDLE, 1)             \
  X(VORNM_BAD_EASY_HANDLE, 2)        \
  X(VORNM_OUT_OF_MEMORY, 3)          \
  X(VORNM_INTERNAL_ERROR, 4)         \
  X(VORNM_BAD_SOCKET, 5)             \
  X(VORNM_UNKNOWN_OPTION, 6)         \
  X(VORNM_ADDED_ALREADY, 7)          \
  X(VORNM_RECURSIVE_API_CALL, 8)     \
  X(VORNM_WAKEUP_FAILURE, 9)         \
  X(VORNM_BAD_FUNCTION_ARGUMENT, 10) \
  X(VORNM_ABORTED_BY_CALLBACK, 11)   \
  X(VORNM_UNRECOVERABLE_POLL, 12)

/* Share results. */
#define VORN_SHARE_CODES(X)    \
  X(VORNSHE_OK, 0)             \
  X(VORNSHE_BAD_OPTION, 1)     \
  X(VORNSHE_IN_USE, 2)         \
  X(VORNSHE_INVALID, 3)        \
  X(VORNSHE_OUT_OF_MEMORY, 4)  \
  X(VORNSHE_NOT_BUILT_IN, 5)

/* URL-API results. */
#define VORN_URL_CODES(X)           \
  X(VORNUE_OK, 0)                   \
  X(VORNUE_BAD_HANDLE, 1)           \
  X(VORNUE_BAD_PART_POINTER, 2)     \
  X(VORNUE_MALFORMED_INPUT, 3)      \
  X(VORNUE_BAD_PORT_NUMBER, 4)      \
  X(VORNUE_UNSUPPORTED_SCHEME, 5)   \
  X(VORNUE_URL_DECODE, 6)           \
  X(VORNUE_OUT_OF_MEMORY, 7)        \
  X(VORNUE_USER_NOT_ALLOWED, 8)     \
  X(VORNUE_UNKNOWN_PART, 9)         \
  X(VORNUE_NO_SCHEME, 10)           \
  X(VORNUE_NO_USER, 11)             \
  X(VORNUE_NO_PASSWORD, 12)         \
  X(VORNUE_NO_OPTIONS, 13)          \
  X(VORNUE_NO_HOST, 14)             \
  X(VORNUE_NO_PORT, 15)             \
  X(VORNUE_NO_QUERY, 16)            \
  X(VORNUE_NO_FRAGMENT, 17)         \
  X(VORNUE_NO_ZONEID, 18)           \
  X(VORNUE_BAD_FILE_URL, 19)        \
  X(VORNUE_BAD_HOSTNAME, 21)        \
  X(VORNUE_BAD_IPV6, 22)            \
  X(VORNUE_BAD_LOGIN, 23)           \
  X(VORNUE_BAD_SCHEME, 27)          \
  X(VORNUE_BAD_SLASHES, 28)         \
  X(VORNUE_LACKS_IDN, 30)

/* Header-API results (5 is not used). */
#define VORN_HEADER_CODES(X) \
  X(VORNHE_OK, 0)            \
  X(VORNHE_BAD_INDEX, 1)     \
  X(VORNHE_MISSING, 2)       \
  X(VORNHE_NO_HEADERS, 3)    \
  X(VORNHE_NO_REQUEST, 4)    \
  X(VORNHE_BAD_ARGUMENT, 6)

#define VORN_CODE_ENUM_ENTRY(name, value) name = value,

typedef enum { VORN_TRANSFER_CODES(VORN_CODE_ENUM_ENTRY) VORNE_LAST_ } VornCode;
typedef enum { VORN_MULTI_CODES(VORN_CODE_ENUM_ENTRY) VORNM_LAST_ } VornMCode;
typedef enum { VORN_SHARE_CODES(VORN_CODE_ENUM_ENTRY) VORNSHE_LAST_ } VornSHcode;
typedef enum { VORN_URL_CODES(VORN_CODE_ENUM_ENTRY) VORNUE_LAST_ } VornUcode;
typedef enum { VORN_HEADER_CODES(VORN_CODE_ENUM_ENTRY) VORNHE_LAST_ } VornHcode;

/* The only kind of multi message. */
typedef enum { VORNMSG_NONE = 0, VORNMSG_DONE = 1 } VornMsgKind;

/* Magic words: the first 32-bit field of each live public handle. */
#define TRANSFER_HANDLE_MAGIC 0xc0dedbadU
#define MULTI_HANDLE_MAGIC 0x000bab1eU
#define SHARE_HANDLE_MAGIC 0x7e117a1eU

/* Option ids: the range of the number tells the kind of argument. */
#define VORNOPTTYPE_LONG 0
#define VORNOPTTYPE_OBJECTPOINT 10000
#define VORNOPTTYPE_FUNCTIONPOINT 20000
#define VORNOPTTYPE_OFF_T 30000
#define VORNOPTTYPE_BLOB 40000

/* Information ids carry their argument class in bits 20 to 23. */
#define VORNINFO_STRING 0x100000
#define VORNINFO_LONG 0x200000
#define VORNINFO_DOUBLE 0x300000
#define VORNINFO_SLIST 0x400000
#define VORNINFO_PTR 0x400000
#define VORNINFO_SOCKET 0x500000
#define VORNINFO_OFF_T 0x600000
#define VORNINFO_MASK 0x0fffff
#define VORNINFO_TYPEMASK 0xf00000

#endif /* VORN_CODES_H */
