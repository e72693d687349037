// Collection lifecycle: create_and_open / open / destroy. The process-wide
// lock registry (path -> weak lock file) and collection registry (path ->
// shared engine) and the cross-process flock on tarn.lock are in
// registry.cc; the handle that runs the durable write path (log, apply,
// automatic checkpoint) is in collection_handle.h, which this header
// includes for the callers of the lifecycle.
//
// Lock order: lock registry, collection registry, engine lock, checkpoint
// mutex. Nothing here touches Python; callers release the GIL around calls
// that may block on the engine lock.
#ifndef TARN_CORE_STORAGE_LIFECYCLE_H_
#define TARN_CORE_STORAGE_LIFECYCLE_H_

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/storage/collection_handle.h"

namespace tarn::storage {

// Refuses, before anything touches the disk, a path that is empty
// ("collection path must not be empty") or holds a NUL byte ("embedded null
// byte"): the OS would read a shorter path than the one given.
Status ValidatePath(const std::string& path);

// Fails with "durability_mode must be one of: always, interval, manual".
Status ValidateDurabilityMode(const std::string& mode);

// Snapshots split into at most this many documents files: each checkpoint
// writes every one of them, so a larger count only multiplies small files.
inline constexpr uint32_t kMaxSegments = 1024;
// InvalidArgument "segment_num must be at most 1024" above the bound.
Status ValidateSegmentNum(uint32_t segment_num);

// `option` null means the defaults.
Result<std::shared_ptr<CollectionHandle>> CreateAndOpen(const std::string& path,
                                                        const CollectionSchema& schema,
                                                        const CollectionOptions* option,
                                                        const Durability& durability);
Result<std::shared_ptr<CollectionHandle>> Open(const std::string& path,
                                               const CollectionOptions& option, bool reload,
                                               const Durability& durability);
// Deletes the collection directory at `path`. A path that does not exist is
// not an error; one that is not a collection directory (see CheckDestroyable
// in the .cc) is refused with InvalidArgument and left untouched.
Status Destroy(const std::string& path);

}  // namespace tarn::storage

#endif  // TARN_CORE_STORAGE_LIFECYCLE_H_
