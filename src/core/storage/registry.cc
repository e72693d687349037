/*
 * Two process-wide maps are kept, each keyed by the path string as given: one maps each path to a
 * weak pointer to its flocked tarn.lock file and the lock's mode, the other maps each path to its
 * shared engine. AcquireProcessLock reuses the live lock file of a path or opens and flocks a new
 * one. FindShared and Publish let an open find or install an engine. CheckNoOtherHolder,
 * Unregister and ForgetLock let a destroy rule out other processes and drop both entries. Each map
 * has its own PoisonMutex; once it is poisoned, calls on that map fail, and ForgetLock and
 * CheckNoOtherHolder skip the map.
 */
#include "core/storage/registry.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tarn::storage {

// The open tarn.lock of one directory with the flock taken on it. flock
// locks belong to the open file, so every handle of a path in this process
// shares this one object (through the lock registry) and the lock goes
// when the last of them closes it.
class LockFile {
 public:
  explicit LockFile(fs::File file) : file_(std::move(file)) {}
  int fd() const { return file_.fd(); }

 private:
  fs::File file_;
};

namespace internal {

namespace {

// A process-wide mutex that is poisoned when a holder unwinds by an
// exception: the map it guards may then be half updated.
struct PoisonMutex {
  std::mutex mu;
  // Never cleared: once a holder unwinds by an exception, every later user of the map sees the
  // flag.
  std::atomic<bool> poisoned{false};
};

class PoisonGuard {
 public:
  // The exception count at lock time separates an exception thrown inside this scope from one
  // already in flight when the guard was made.
  explicit PoisonGuard(PoisonMutex& m)
      : m_(m), lock_(m.mu), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    // The destructor body runs before `lock_` is destroyed, so the flag is set while the mutex is
    // still held.
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned.store(true);
  }
  bool poisoned() const { return m_.poisoned.load(); }

 private:
  PoisonMutex& m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct LockEntry {
  // Weak, so the registry never keeps a lock alive. Once the last handle drops it, the entry
  // expires and the next acquire opens and flocks a new file.
  std::weak_ptr<LockFile> file;
  bool exclusive = false;
};

struct LockRegistry {
  PoisonMutex mu;
  std::unordered_map<std::string, LockEntry> entries;
};

struct CollectionRegistry {
  PoisonMutex mu;
  std::unordered_map<std::string, std::shared_ptr<SharedEngine>> engines;
};

// Never destroyed: handles may outlive static destruction at exit.
LockRegistry& Locks() {
  // Leaked on purpose of the code's own rule above: never destroyed, so the maps stay usable
  // during exit.
  static LockRegistry* r = new LockRegistry();
  return *r;
}

CollectionRegistry& Collections() {
  static CollectionRegistry* r = new CollectionRegistry();
  return *r;
}

Status RegistryPoisoned() { return Status::Internal("collection registry lock poisoned"); }

// flock without waiting; returns 0 or the errno.
int TryFlock(int fd, int op) {
  int rc;
  do {
    // LOCK_NB makes this fail at once instead of waiting for another holder; a call cut short by a
    // signal is retried.
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Result<std::shared_ptr<LockFile>> LockNewFile(const std::string& path, bool exclusive) {
  // The directory is created first, so locking a path that does not exist yet makes it.
  fs::IoStatus io = fs::CreateDirAll(path);
  if (!io.ok()) return fs::IoFailed("create_dir_all", io);
  const std::string lock_path = LockFilePath(path);
  fs::File f;
  io = fs::File::Open(lock_path, O_RDWR | O_CREAT, 0644, &f);
  if (!io.ok()) return fs::IoFailed("open lock file " + lock_path, io);
  // An exclusive request fails if any other open file holds the lock. A shared request fails only
  // against an exclusive holder.
  int err = TryFlock(f.fd(), exclusive ? LOCK_EX : LOCK_SH);
  if (err == 0) return std::make_shared<LockFile>(std::move(f));
  if (exclusive) {
    return Status::InvalidArgument(
        "Collection at " + path + " is already open by another process (flock error: " +
        fs::ErrnoText(err) + "). Close all other processes before reopening.");
  }
  return Status::InvalidArgument(
      "Collection at " + path + " is locked for writing by another process (flock error: " +
      fs::ErrnoText(err) + "). Wait for the writer to finish before reading.");
}

}  // namespace

std::string LockFilePath(const std::string& path) { return fs::JoinPath(path, "tarn.lock"); }

// `fresh` is true only when a new file was opened and locked here. For example, a read-only open
// while a writable handle lives shares the exclusive lock with fresh false. A writable open while
// only read-only handles live is refused.
Result<AcquiredLock> AcquireProcessLock(const std::string& path, bool exclusive) {
  LockRegistry& reg = Locks();
  PoisonGuard g(reg.mu);
  if (g.poisoned()) return Status::Internal("lock registry poisoned");
  auto it = reg.entries.find(path);
  if (it != reg.entries.end()) {
    if (std::shared_ptr<LockFile> live = it->second.file.lock()) {
      if (!exclusive || it->second.exclusive) return AcquiredLock{std::move(live), false};
      return Status::InvalidArgument(
          "Collection at " + path +
          " is already open as read-only in this process. Close all read-only handles before "
          "opening for writing.");
    }
  }
  Result<std::shared_ptr<LockFile>> file = LockNewFile(path, exclusive);
  if (!file.ok()) return file.status();
  // Overwrites an expired entry of the same path.
  reg.entries[path] = LockEntry{file.value(), exclusive};
  return AcquiredLock{std::move(file).value(), true};
}

// The exclusive flock taken on `probe` stays held while the caller keeps `probe` open, which keeps
// other processes out during the destroy.
Status CheckNoOtherHolder(const std::string& path, fs::File* probe) {
  const Status refused =
      Status::InvalidArgument("Collection at " + path +
                              " is open in another process; close it there before "
                              "destroying it.");
  LockRegistry& reg = Locks();
  {
    PoisonGuard g(reg.mu);
    auto it = g.poisoned() ? reg.entries.end() : reg.entries.find(path);
    std::shared_ptr<LockFile> live;
    if (it != reg.entries.end()) live = it->second.file.lock();
    if (live) {
      // Our own exclusive flock already rules out any other process.
      if (it->second.exclusive) return Status::OK();
      // Ours is shared: it converts to exclusive only if nobody else shares
      // it. A refused conversion drops the shared lock, so take it back.
      int err = TryFlock(live->fd(), LOCK_EX);
      (void)TryFlock(live->fd(), LOCK_SH);
      return err == 0 ? Status::OK() : refused;
    }
  }
  const std::string lock_path = LockFilePath(path);
  // A lock file that is missing or cannot be opened is taken as having no holder.
  if (!fs::Exists(lock_path)) return Status::OK();
  if (!fs::File::Open(lock_path, O_RDONLY, 0, probe).ok()) return Status::OK();
  return TryFlock(probe->fd(), LOCK_EX) == 0 ? Status::OK() : refused;
}

void ForgetLock(const std::string& path) {
  LockRegistry& reg = Locks();
  PoisonGuard g(reg.mu);
  if (!g.poisoned()) reg.entries.erase(path);
}

Result<std::shared_ptr<SharedEngine>> FindShared(const std::string& path) {
  CollectionRegistry& reg = Collections();
  PoisonGuard g(reg.mu);
  if (g.poisoned()) return RegistryPoisoned();
  auto it = reg.engines.find(path);
  // An absent path yields an empty pointer, not an error.
  if (it == reg.engines.end()) return std::shared_ptr<SharedEngine>();
  return it->second;
}

// Installs `fresh` only if the entry is missing, is still the `seen` one the caller found
// (possibly null), or is destroyed. Otherwise it returns false and the caller's loop adopts the
// engine another thread published.
Result<bool> Publish(const std::string& path, const std::shared_ptr<SharedEngine>& seen,
                     std::shared_ptr<SharedEngine> fresh) {
  CollectionRegistry& reg = Collections();
  PoisonGuard g(reg.mu);
  if (g.poisoned()) return RegistryPoisoned();
  auto it = reg.engines.find(path);
  if (it != reg.engines.end() && it->second != seen && !it->second->destroyed.load()) {
    return false;
  }
  reg.engines[path] = std::move(fresh);
  return true;
}

// Removes and returns the path's engine, which is empty when none was registered.
Result<std::shared_ptr<SharedEngine>> Unregister(const std::string& path) {
  std::shared_ptr<SharedEngine> engine;
  CollectionRegistry& reg = Collections();
  PoisonGuard g(reg.mu);
  if (g.poisoned()) return RegistryPoisoned();
  auto it = reg.engines.find(path);
  if (it != reg.engines.end()) {
    engine = std::move(it->second);
    reg.engines.erase(it);
  }
  return engine;
}

}  // namespace internal

}  // namespace tarn::storage
