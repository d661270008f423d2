// smb_reply.cpp: the checks an SMB reply passes before its fields are read.
// Whatever arrives, in whatever pieces, a reply taken as complete lies
// inside what was received and inside the receive buffer, holds its own
// byte count, and the READ data it names lies inside it; one that cannot
// fit the buffer is known as soon as its length is there.
//
// Input: one byte that picks the piece size, then the received bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/smb.h"
#include "util/syshelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = 1 + data[0];
  ++data;
  size = std::min(size - 1, kSmbRecvSize + 64);
  std::vector<unsigned char> buf(kSmbRecvSize);
  size_t got = 0;
  while (got < size && got < kSmbRecvSize) {
    size_t n = std::min({piece, size - got, kSmbRecvSize - got});
    std::memcpy(buf.data() + got, data + got, n);
    got += n;
    size_t len = 0;
    SmbReplyState st = smb_check_reply(buf.data(), got, kSmbRecvSize, &len);
    const size_t total = got >= 4 ? 4 + size_t{bytes_get_be16(buf.data() + 2)} : 0;
    if ((st == SMB_REPLY_TOO_BIG) != (got >= 4 && total > kSmbRecvSize)) {
      __builtin_trap();
    }
    if (st == SMB_REPLY_TOO_BIG || st == SMB_REPLY_OVERRUN) {
      return 0;
    }
    if (st == SMB_REPLY_MORE) {
      continue;
    }
    if (len != total || len > got) {
      __builtin_trap();
    }
    if (len >= 39) {
      const size_t end = 39 + 2 * size_t{buf[36]};
      if (len >= end && end + bytes_get_le16(buf.data() + end - 2) > len) {
        __builtin_trap();
      }
    }
    size_t at = 0;
    size_t count = 0;
    if (smb_read_data(buf.data(), len, &at, &count)) {
      if (at > len || count > len - at || len < kSmbReadMin) {
        __builtin_trap();
      }
    }
    return 0;
  }
  return 0;
}
