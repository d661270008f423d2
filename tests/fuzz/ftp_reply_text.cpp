// ftp_reply_text.cpp: what the FTP handler reads out of a reply line: the
// directory of a 257 reply (it goes back to the server in CWD, so it holds
// no line break), the EPSV port, the PASV numbers, the sizes of 213 and
// 150 replies, the MDTM time, and the active address option. Each must
// answer inside its range and point only at text the line holds.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "protocols/ftp.h"
#include "util/memory.h"

namespace {

void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

void check_reply(const char *reply) {
  const size_t len = std::strlen(reply);
  char *dir = nullptr;
  VornCode rc = ftp_parse_pwd(reply, &dir);
  check(rc == VORNE_OK || rc == VORNE_OUT_OF_MEMORY);
  if (dir) {
    check(std::strlen(dir) < len && !std::strpbrk(dir, "\r\n"));
    mem_free(dir);
  }
  long port = ftp_parse_epsv(reply);
  check(port >= -2 && port <= 65535);
  unsigned char ip[4];
  uint16_t pasv_port = 0;
  if (ftp_parse_pasv(reply, ip, &pasv_port)) {
    check(len >= 4 + 11);  // six numbers and five commas after the code
  }
  check(ftp_parse_size(reply) >= -1);
  int64_t announced = ftp_parse_size_announced(reply);
  check(announced >= -1);
  if (announced >= 0) {
    check(std::strstr(reply, (std::to_string(announced) + " bytes").c_str()) != nullptr);
  }
  time_t t = 0;
  if (ftp_parse_mdtm(reply, &t)) {
    check(len >= 18 && t != static_cast<time_t>(-1));
  }
  FtpPortSpec spec;
  if (ftp_parse_port_option(reply, &spec)) {
    check(std::strlen(spec.address) <= len && spec.port_min <= spec.port_max &&
          !std::strncmp(reply, spec.address, std::strlen(spec.address)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size < 4096 ? size : 4096);
  check_reply(text.c_str());
  return 0;
}
