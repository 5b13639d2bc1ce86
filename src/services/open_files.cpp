/*
 * Records the handles of files opened here so that the end of a run can close what is still open.
 * OpenFile and CreateNewFile fill a slot on success, and CloseFile frees it. Both closing loops go
 * through CloseFile, so a refused handle is not tried twice.
 */
#include "services/open_files.h"


namespace korvanus {
namespace {

constexpr int kMaxOpenFiles = 4;  // one at a time in practice
// Zero cannot mark a free slot, being DOS's handle for standard input.
constexpr sys::Handle kFree = 0xFFFF;

constinit sys::Handle OpenFiles[kMaxOpenFiles] = {kFree, kFree, kFree, kFree};

void Remember(sys::Handle handle) {
  for (sys::Handle& slot : OpenFiles) {
    if (slot == kFree) {
      slot = handle;
      return;
    }
  }
}

void Forget(sys::Handle handle) {
  for (sys::Handle& slot : OpenFiles) {
    if (slot == handle) slot = kFree;
  }
}

}  // namespace

sys::Opened OpenFile(const char* name, sys::Access access) {
  sys::Opened opened = sys::Open(name, access);
  if (opened.status.ok()) Remember(opened.handle);
  return opened;
}

sys::Opened CreateNewFile(const char* name) {
  sys::Opened opened = sys::CreateNew(name);
  if (opened.status.ok()) Remember(opened.handle);
  return opened;
}

sys::Status CloseFile(sys::Handle handle) {
  // Forgotten first: a refused close must not be tried again at the end.
  Forget(handle);
  return sys::Close(handle);
}

sys::Status CloseEveryFile() {
  for (sys::Handle& slot : OpenFiles) {
    if (slot == kFree) continue;
    sys::Status status = CloseFile(slot);
    // The refused handle's slot is already free here, while later slots stay filled for
    // CloseEveryFileQuietly to close.
    if (!status.ok()) return status;
  }
  return sys::kDone;
}

void CloseEveryFileQuietly() {
  for (sys::Handle& slot : OpenFiles) {
    if (slot != kFree) CloseFile(slot);
  }
}

bool IsMissingFile(sys::Status status) {
  return status.error == sys::error::kFileNotFound && !status.critical.raised;
}

}  // namespace korvanus
