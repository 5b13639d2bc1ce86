// The size check and the patch of the six bytes.
#pragma once

namespace korvanus {

[[noreturn]] void PatchTarget();

}  // namespace korvanus
