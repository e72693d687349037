// Internal to the storage lifecycle (src/core/storage): what lifecycle.cc
// and collection_handle.cc both do with a SharedEngine beyond its fields.
#ifndef TARN_CORE_STORAGE_SHARED_ENGINE_H_
#define TARN_CORE_STORAGE_SHARED_ENGINE_H_

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/storage/collection_handle.h"

namespace tarn::storage::internal {

inline Status LockPoisoned() { return Status::Internal("collection lock poisoned"); }

inline Status DestroyedError(const std::string& path) {
  return Status::FailedPrecondition("collection at " + path + " has been destroyed");
}

// Records that the directory now holds `manifest` with an active log
// segment of `active_len` bytes: the log appends against that manifest, and
// DiskChanged compares the directory with it. REQUIRES: exclusive engine
// lock held, or the shared lock plus checkpoint_mu (or the holder not yet
// published).
inline void RecordOnDisk(SharedEngine& shared, const Manifest& manifest, uint64_t active_len) {
  shared.seen_manifest = manifest;
  shared.seen_active_len = active_len;
  shared.wal.SetManifest(manifest);
}

}  // namespace tarn::storage::internal

#endif  // TARN_CORE_STORAGE_SHARED_ENGINE_H_
