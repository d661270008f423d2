// tftp_packet.cpp: the reading of received TFTP datagrams. Whatever the
// bytes, new data lies inside the datagram and comes only from the block
// that follows the current one of a download, and an accepted option
// acknowledgement leaves a block size that the receive buffers can hold.
//
// Input: two bytes of current block, one byte of flags (bit 0 upload),
// two bytes that pick the requested block size, then the datagram.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "protocols/tftp.h"
#include "util/syshelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) {
    return 0;
  }
  TftpState st{};
  st.block = bytes_get_be16(data);
  const bool upload = data[2] & 1;
  const int requested = kTftpMinBlksize + bytes_get_be16(data + 3) % (kTftpMaxBlksize - 7);
  data += 5;
  size = std::min(size - 5, size_t{65536 + 4});
  TftpPacket pkt = tftp_read_packet(st, upload, data, size);
  if (pkt.body_len) {
    if (upload || pkt.event != TFTP_EV_DATA || pkt.body != data + 4 || pkt.body_len != size - 4 ||
        pkt.block != static_cast<uint16_t>(st.block + 1)) {
      __builtin_trap();
    }
  }
  if (size < 4 && pkt.event != TFTP_EV_TIMEOUT) {
    __builtin_trap();
  }
  if (pkt.event == TFTP_EV_OACK) {
    TftpOptionAck ack;
    char message[160];
    std::memset(message, 'x', sizeof(message));
    VornCode rc = tftp_parse_oack(data + 2, size - 2, upload, requested, &ack, message,
                                  sizeof(message));
    if (rc == VORNE_OK) {
      const int room = std::max(requested, kTftpDefaultBlksize);
      if (ack.blksize < kTftpMinBlksize || ack.blksize > room || ack.tsize < -1 ||
          (upload && ack.tsize != -1)) {
        __builtin_trap();
      }
    } else if (rc != VORNE_TFTP_ILLEGAL || !std::memchr(message, '\0', sizeof(message))) {
      __builtin_trap();
    }
  }
  return 0;
}
