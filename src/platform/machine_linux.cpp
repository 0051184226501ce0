#include "platform/machine.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/chip.h"
#include "core/text.h"
#include "platform/error.h"

namespace lumafen::platform {

std::optional<std::string> machineName() {
  utsname name{};
  if (uname(&name) != 0) return std::nullopt;
  return std::string(name.machine);
}

std::string chip() {
  static const std::string asked = [] {
    const std::optional<std::string> machine = machineName();
    return chipFor(machine ? &*machine : nullptr);
  }();
  return asked;
}

std::string randomUuid() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError(text("Couldn't read random bytes from the system"), "", errno);
    }
    // getrandom may give fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    got += static_cast<std::size_t>(n);
  }
  // The low four bits stay random and the high four become 4: 0xAB turns into 0x4B, so the third
  // group starts with "4".
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, A or
  // B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                bytes[15]);
  return text;
}

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Only the shape counts: the version and variant digits may be any hexadecimal digit.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace lumafen::platform
