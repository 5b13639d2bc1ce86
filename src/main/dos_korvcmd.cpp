// KORVCMD.COM: the command tail in the PSP, and VER reporting the version
// that KORVCMD_VERSION gives, else the one MS-DOS itself gives.
#include <string_view>

#include "korvcmd/korvcmd.h"
#include "machine.h"
#include "platform.h"
#include "services/environment.h"

namespace {

constexpr uint16_t kTailInPsp = 0x80;  // length byte, text, carriage return

// "6.00" for MS-DOS 6.0, "6.22" for 6.22.
void DosVersion(char* text) {
  Registers& r = Ask(0x21, 0x30);
  uint8_t major = r.al;
  uint8_t minor = r.ah;
  text[0] = static_cast<char>('0' + major % 10);
  text[1] = '.';
  text[2] = static_cast<char>('0' + minor / 10 % 10);
  text[3] = static_cast<char>('0' + minor % 10);
}

constexpr std::string_view kVersionSetting = "KORVCMD_VERSION=";

// The setting's value, or an empty view when it is not set.
std::string_view VersionSetting() {
  const char* value = korvanus::EnvironmentValue(kVersionSetting);
  return value != nullptr ? value : std::string_view();
}

}  // namespace

extern "C" void dos_main() {
  char tail[128];
  uint8_t length = static_cast<uint8_t>(far_read8(psp_segment, kTailInPsp));
  for (uint8_t i = 0; i < length && i < sizeof tail; ++i) {
    tail[i] = static_cast<char>(far_read8(psp_segment, kTailInPsp + 1 + i));
  }
  char version[4];
  std::string_view reported = VersionSetting();
  if (reported.empty()) {
    DosVersion(version);
    reported = {version, 4};
  }
  korvcmd::RunTail({tail, length < sizeof tail ? length : sizeof tail}, reported);
  sys::Terminate(0);
}
