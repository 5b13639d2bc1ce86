// The run sequence: the banner and the four stages, in their fixed order.
#pragma once

namespace korvanus {

[[noreturn]] void RunKorvanus();

void CheckDosVersion();

}  // namespace korvanus
