// Internal to the storage lifecycle (src/core/storage): the cross-process
// flock on a collection's tarn.lock and the two process-wide registries, the
// lock registry (path -> weak lock file) and the collection registry (path
// -> shared engine). Each registry's mutex is poisoned when a holder unwinds
// by an exception. The lock order is stated in lifecycle.h.
#ifndef TARN_CORE_STORAGE_REGISTRY_H_
#define TARN_CORE_STORAGE_REGISTRY_H_

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/file_util.h"
#include "core/storage/collection_handle.h"

namespace tarn::storage::internal {

// The lock file of the collection directory `path`.
std::string LockFilePath(const std::string& path);

struct AcquiredLock {
  std::shared_ptr<LockFile> file;
  bool fresh = false;  // a new opening of tarn.lock, not one a live handle shares
};

// The lock of `path` for this process: the one live handles of the path
// share, or tarn.lock opened and flocked afresh (creating the directory).
// A writable open is refused while read-only handles of the path are live.
Result<AcquiredLock> AcquireProcessLock(const std::string& path, bool exclusive);

// Refuses while another process holds the directory's lock: it would keep
// writing into a directory that no longer loads. *probe keeps the lock
// taken here (when this process held none) until the directory is gone.
Status CheckNoOtherHolder(const std::string& path, fs::File* probe);

// Drops the lock registry's entry of the path (destroy).
void ForgetLock(const std::string& path);

// The registered engine of the path, null when there is none.
Result<std::shared_ptr<SharedEngine>> FindShared(const std::string& path);

// Registers `fresh` for the path unless another thread registered a live
// engine since `seen` was looked up; then returns false and the caller
// starts over with that one.
Result<bool> Publish(const std::string& path, const std::shared_ptr<SharedEngine>& seen,
                     std::shared_ptr<SharedEngine> fresh);

// Takes the path's engine out of the collection registry (destroy); null
// when there is none.
Result<std::shared_ptr<SharedEngine>> Unregister(const std::string& path);

}  // namespace tarn::storage::internal

#endif  // TARN_CORE_STORAGE_REGISTRY_H_
