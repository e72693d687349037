#include "core/storage/lifecycle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/file_util.h"
#include "core/storage/registry.h"
#include "core/storage/shared_engine.h"

namespace tarn::storage {

using internal::AcquiredLock;
using internal::AcquireProcessLock;
using internal::CheckNoOtherHolder;
using internal::FindShared;
using internal::ForgetLock;
using internal::LockFilePath;
using internal::LockPoisoned;
using internal::Publish;
using internal::RecordOnDisk;
using internal::Unregister;

namespace {

// Whether the directory moved on since the engine last saw it: another
// process opened it while no handle of ours held the lock.
// REQUIRES: engine lock held.
bool DiskChanged(const std::string& path, const SharedEngine& shared) {
  std::string text;
  if (!fs::ReadFile(fs::JoinPath(path, "manifest.json"), &text).ok()) return true;
  if (text != ManifestToPretty(shared.seen_manifest)) return true;
  return ActiveSegmentLength(path, shared.seen_manifest) != shared.seen_active_len;
}

// Puts a freshly loaded or created engine in place. REQUIRES: exclusive
// engine lock held (or the holder not yet published).
void Install(SharedEngine& shared, std::unique_ptr<CollectionEngine> engine,
             const Manifest& manifest, uint64_t active_len) {
  shared.engine = std::move(engine);
  RecordOnDisk(shared, manifest, active_len);
}

Status LoadInto(const std::string& path, bool writable, SharedEngine& shared,
                ReplayCount* replayed = nullptr) {
  Result<LoadResult> loaded = LoadCollection(path, writable);
  if (!loaded.ok()) return loaded.status();
  if (replayed != nullptr) *replayed = loaded.value().replayed;
  Install(shared, std::move(loaded.value().engine), loaded.value().manifest,
          loaded.value().active_segment_len);
  return Status::OK();
}

// The engine settings an open applies. A read-only engine ignores writes; a
// live writable handle's writes are logged all the same and a checkpoint
// would then drop them. So read-only is set only on an engine that no
// writable handle uses. REQUIRES: exclusive engine lock held.
void ApplyOptions(SharedEngine& shared, const CollectionOptions& option, uint32_t segment_num) {
  CollectionEngine& e = *shared.engine;
  e.segment_num = segment_num;
  e.enable_mmap = option.enable_mmap;
  e.read_only = option.read_only && shared.writable_handles.load() == 0;
}

// The first checkpoint of a new collection. REQUIRES: no other thread
// uses `shared` (unpublished), or its exclusive lock is held.
Status CreateInto(const std::string& path, const CollectionSchema& schema, SharedEngine& shared) {
  auto engine = std::make_unique<CollectionEngine>(schema);
  std::lock_guard<std::mutex> cp(shared.checkpoint_mu);
  Manifest m;
  TARN_RETURN_IF_ERROR(Checkpoint(path, *engine, &m));
  Install(shared, std::move(engine), m, ActiveSegmentLength(path, m));
  return Status::OK();
}

// Makes a new engine for the path: `make` fills an unpublished holder (no
// lock needed, nobody else sees it yet), `adopt` brings a registered live
// holder up to date under its exclusive lock. The handle is created while
// that lock is held, so no write can reach the engine between the two.
template <class Make, class Adopt>
Result<std::shared_ptr<CollectionHandle>> OpenWith(const std::string& path, bool read_only,
                                                   const AcquiredLock& lock,
                                                   const Durability& durability, Make make,
                                                   Adopt adopt) {
  for (;;) {
    Result<std::shared_ptr<SharedEngine>> found = FindShared(path);
    if (!found.ok()) return found.status();
    std::shared_ptr<SharedEngine> shared = found.value();
    if (shared) {
      ExclusiveHold hold(shared->lock);
      if (shared->lock.poisoned()) return LockPoisoned();
      if (!shared->destroyed.load()) {
        TARN_RETURN_IF_ERROR(adopt(*shared));
        return std::make_shared<CollectionHandle>(path, shared, lock.file, read_only, durability);
      }
    }
    auto fresh = std::make_shared<SharedEngine>();
    TARN_RETURN_IF_ERROR(make(*fresh));
    Result<bool> published = Publish(path, shared, fresh);
    if (!published.ok()) return published.status();
    if (published.value()) {
      return std::make_shared<CollectionHandle>(path, std::move(fresh), lock.file, read_only,
                                                durability);
    }
  }
}

// What destroy may delete: a directory holding tarn.lock or manifest.json,
// or an empty one. Anything else the caller named by mistake stays.
bool AllDigits(std::string_view s, bool plus_allowed) {
  if (plus_allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a collection writes a file of this name in its directory (the
// snapshot and log files, the lock, and their temporaries).
bool IsCollectionFileName(std::string_view name) {
  for (std::string_view stem : {"tarn.lock", "manifest", "schema", "docs", "inverted_indexes",
                                "fts_indexes", "pending_checkpoint"}) {
    if (name == stem && stem == "tarn.lock") return true;
    if (name.starts_with(stem) && stem != "tarn.lock") {
      const std::string_view rest = name.substr(stem.size());
      if (rest == ".json" || rest == ".tmp") return true;
    }
  }
  if (name.starts_with("docs-")) {
    const std::string_view rest = name.substr(5);
    for (std::string_view ext : {".json", ".tmp"}) {
      if (rest.ends_with(ext) && AllDigits(rest.substr(0, rest.size() - ext.size()), false)) {
        return true;
      }
    }
  }
  return name.starts_with("wal-") && name.ends_with(".jsonl") &&
         AllDigits(name.substr(4, name.size() - 10), true);
}

// What destroy removes: a directory holding nothing but what a collection
// writes (its files, and index/ with DiskANN files). Anything else there is
// refused by name, before anything is removed.
Status CheckDestroyable(const std::string& shown, const std::string& dir) {
  auto refused = [&](const std::string& why) {
    return Status::InvalidArgument("refusing to destroy " + shown + ": " + why);
  };
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return Status::Internal("failed to destroy collection: " + fs::ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refused("not a collection directory");
  std::vector<std::string> names;
  fs::IoStatus io = fs::ListDir(dir, &names);
  if (!io.ok()) return Status::Internal("failed to destroy collection: " + io.text());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = fs::JoinPath(dir, name);
    if (name == "index" && ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<std::string> files;
      io = fs::ListDir(entry, &files);
      if (!io.ok()) return Status::Internal("failed to destroy collection: " + io.text());
      std::sort(files.begin(), files.end());
      for (const std::string& f : files) {
        struct stat fst;
        const bool plain =
            ::lstat(fs::JoinPath(entry, f).c_str(), &fst) == 0 && S_ISREG(fst.st_mode);
        if (!plain || !(f.ends_with(".diskann") || f.ends_with(".diskann.tmp"))) {
          return refused("it holds index/" + f + ", which is not a collection file");
        }
      }
      continue;
    }
    if (!IsCollectionFileName(name)) {
      return refused("it holds " + name + ", which is not a collection file");
    }
  }
  return Status::OK();
}

// The directory a destroy acts on: the path without trailing slashes. A
// path ending in "." or "..", or naming the root, is not one a collection
// was created at.
Result<std::string> DestroyTarget(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  if (dir == "/" || last == "." || last == "..") {
    return Status::InvalidArgument("refusing to destroy " + path + ": not a plain directory path");
  }
  return dir;
}

}  // namespace

Status ValidatePath(const std::string& path) {
  if (path.empty()) return Status::InvalidArgument("collection path must not be empty");
  if (path.find('\0') != std::string::npos) return Status::InvalidArgument("embedded null byte");
  return Status::OK();
}

Status ValidateSegmentNum(uint32_t segment_num) {
  if (segment_num <= kMaxSegments) return Status::OK();
  return Status::InvalidArgument("segment_num must be at most " + std::to_string(kMaxSegments));
}

Status ValidateDurabilityMode(const std::string& mode) {
  if (mode == "always" || mode == "interval" || mode == "manual") return Status::OK();
  return Status::InvalidArgument("durability_mode must be one of: always, interval, manual");
}

// A writable open that replayed as much log as would have made a write take
// an automatic checkpoint takes one now: the handle counters start at 0, so
// otherwise short runs that each write a little would never checkpoint and
// every open would replay the whole history. A failure leaves the log as it
// is, for the next checkpoint.
Result<std::shared_ptr<CollectionHandle>> CheckpointIfReplayDue(
    Result<std::shared_ptr<CollectionHandle>> handle, const ReplayCount& replayed,
    const Durability& d) {
  if (!handle.ok() || handle.value()->read_only() || replayed.records == 0) return handle;
  const bool limit = (d.max_wal_ops && replayed.records >= *d.max_wal_ops) ||
                     (d.max_wal_bytes && replayed.bytes >= *d.max_wal_bytes);
  const uint64_t interval = std::max<uint64_t>(d.checkpoint_interval, 1);
  const bool due = d.mode == "manual" ? limit : (limit || replayed.records >= interval);
  if (due) (void)handle.value()->Flush();
  return handle;
}

Result<std::shared_ptr<CollectionHandle>> CreateAndOpen(const std::string& path,
                                                        const CollectionSchema& schema,
                                                        const CollectionOptions* option,
                                                        const Durability& durability) {
  TARN_RETURN_IF_ERROR(ValidateDurabilityMode(durability.mode));
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  TARN_RETURN_IF_ERROR(ValidateSegmentNum(option ? option->segment_num : 0));
  Result<AcquiredLock> lock = AcquireProcessLock(path, /*exclusive=*/true);
  if (!lock.ok()) return lock.status();
  const CollectionOptions opts = option ? *option : CollectionOptions();
  ReplayCount replayed;
  // Whatever the directory holds becomes the engine of every handle of
  // the path, old ones included.
  auto build = [&](SharedEngine& shared) -> Status {
    // A directory whose snapshot is damaged but whose log holds records is
    // a collection that cannot be read, not room for a new one: writing
    // fresh would delete acknowledged writes. It fails as `open` does.
    if (CollectionExists(path) || LogHoldsRecords(path)) {
      TARN_RETURN_IF_ERROR(LoadInto(path, /*writable=*/true, shared, &replayed));
    } else {
      TARN_RETURN_IF_ERROR(CreateInto(path, schema, shared));
    }
    ApplyOptions(shared, opts, opts.segment_num);
    return Status::OK();
  };
  return CheckpointIfReplayDue(
      OpenWith(path, opts.read_only, lock.value(), durability, build, build), replayed, durability);
}

Result<std::shared_ptr<CollectionHandle>> Open(const std::string& path,
                                               const CollectionOptions& option, bool reload,
                                               const Durability& durability) {
  TARN_RETURN_IF_ERROR(ValidateDurabilityMode(durability.mode));
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  Result<AcquiredLock> lock = AcquireProcessLock(path, /*exclusive=*/!option.read_only);
  if (!lock.ok()) return lock.status();
  const bool fresh_lock = lock.value().fresh;
  ReplayCount replayed;
  auto make = [&](SharedEngine& shared) -> Status {
    // A writable handle will append: cut a torn last record off first.
    TARN_RETURN_IF_ERROR(LoadInto(path, /*writable=*/!option.read_only, shared, &replayed));
    ApplyOptions(shared, option, 0);
    return Status::OK();
  };
  auto adopt = [&](SharedEngine& shared) -> Status {
    // A lock taken afresh means no handle of ours held the directory, so
    // another process may have written it; a lock shared with live handles
    // kept everyone else out. A failed load leaves the engine as it was.
    if (reload || (fresh_lock && DiskChanged(path, shared))) {
      const bool writable = !option.read_only || shared.writable_handles.load() > 0;
      TARN_RETURN_IF_ERROR(LoadInto(path, writable, shared, &replayed));
    } else if (fresh_lock) {
      shared.wal.Forget();
    }
    ApplyOptions(shared, option, 0);
    return Status::OK();
  };
  return CheckpointIfReplayDue(
      OpenWith(path, option.read_only, lock.value(), durability, make, adopt), replayed,
      durability);
}

Status Destroy(const std::string& path) {
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  Result<std::string> target = DestroyTarget(path);
  if (!target.ok()) return target.status();
  const std::string& dir = target.value();
  struct stat st;
  const bool exists = ::lstat(dir.c_str(), &st) == 0;
  const int err = exists ? 0 : errno;
  if (!exists && err != ENOENT) {
    // An unsearchable parent hides the directory: nothing can be said of it.
    return Status::Internal("failed to destroy collection: " + fs::ErrnoText(err));
  }
  if (exists) TARN_RETURN_IF_ERROR(CheckDestroyable(path, dir));
  fs::File probe;
  TARN_RETURN_IF_ERROR(CheckNoOtherHolder(path, &probe));
  Result<std::shared_ptr<SharedEngine>> unregistered = Unregister(path);
  if (!unregistered.ok()) return unregistered.status();
  std::shared_ptr<SharedEngine> engine = std::move(unregistered).value();
  ForgetLock(path);
  if (engine) {
    // Waits for a running write or checkpoint, so none of them recreates
    // the directory after it is gone; later ones see the flag and fail.
    ExclusiveHold hold(engine->lock);
    engine->destroyed.store(true);
    engine->wal.Forget();
  }
  if (!exists) return Status::OK();
  fs::IoStatus io = fs::RemoveAll(dir);
  if (!io.ok() && !io.not_found()) {
    return Status::Internal("failed to destroy collection: " + io.text());
  }
  return Status::OK();
}

}  // namespace tarn::storage
