/*
 * Wraps POSIX file and directory calls so they return IoStatus values, and gives tests two ways to
 * control them. A fault hook, consulted through Allowed before a changing call, can make that call
 * fail with EIO before anything happens. Sync tracking records, for each written file, the length
 * that has reached storage. For each directory, it records a changed name's content as of that
 * directory's last sync. The wrappers note names before they change and note lengths as opens,
 * writes, truncations and syncs happen. DropUnsyncedData then truncates and restores files to
 * imitate a crash, so tracking must start before the changes it is meant to undo.
 */
#include "core/base/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn::fs {
namespace {

FaultHook& Hook() {
  // The hook is never deleted, so it has no destructor to run at exit and stays valid for calls
  // made during static destruction.
  static FaultHook* hook = new FaultHook();
  return *hook;
}

// False when a test has asked this change to fail.
bool Allowed(std::string_view op, const std::string& path) {
  const FaultHook& h = Hook();
  // An empty hook allows everything; when the hook returns false, each caller shown fails with
  // EIO.
  return !h || h(op, path);
}

// What has reached stable storage while a test tracks it (see
// StartSyncTracking). Touched only when `on`, so normal runs pay one
// atomic load per call.
struct SyncTracker {
  std::atomic<bool> on{false};
  std::mutex mu;
  // Written file -> its length at the last sync.
  std::map<std::string, uint64_t> synced;
  // Directory -> entry name -> its content at the directory's last sync
  // (nullopt: the name did not exist then).
  std::map<std::string, std::map<std::string, std::optional<std::string>>> undo;
};

SyncTracker& Tracker() {
  static SyncTracker* t = new SyncTracker();
  return *t;
}

std::string DirKey(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The content of `path` that a crash now would leave. REQUIRES: t.mu held.
std::optional<std::string> DurableContent(SyncTracker& t, const std::string& path) {
  std::string text;
  // A missing or unreadable file counts as absent, so a simulated crash would remove the name.
  if (!Exists(path) || !ReadFile(path, &text).ok()) return std::nullopt;
  auto it = t.synced.find(path);
  // Cuts the text to the last synced length; for example, a file with 10 bytes synced and 25
  // written reads as its first 10. A file with no synced record keeps all its bytes.
  if (it != t.synced.end() && it->second < text.size()) text.resize(it->second);
  return text;
}

// Records the durable state of a name about to change, unless its
// directory already has an unsynced change of that name.
void NoteEntryChange(const std::string& path) {
  SyncTracker& t = Tracker();
  if (!t.on.load()) return;
  std::lock_guard<std::mutex> g(t.mu);
  // Keyed by the normalized parent, so SyncDir on the same directory clears exactly these entries.
  auto& names = t.undo[DirKey(ParentDir(path))];
  const std::string name = BaseName(path);
  // Only the first change since the directory's last sync is recorded, because later ones would
  // capture unsynced state; renaming over b twice keeps b's content from before the first rename.
  if (names.count(name) == 0) names[name] = DurableContent(t, path);
}

void NoteLength(const std::string& path, uint64_t len, bool only_shrink) {
  SyncTracker& t = Tracker();
  if (!t.on.load()) return;
  std::lock_guard<std::mutex> g(t.mu);
  // A first sighting stores len. A later one replaces the value, unless only_shrink is set, in
  // which case it can only lower it: with 100 stored, a truncate to 40 stores 40, while a write
  // that sees 120 leaves 100.
  auto [it, added] = t.synced.emplace(path, len);
  if (!added && (!only_shrink || len < it->second)) it->second = len;
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these pick whichever the C library declares.
[[maybe_unused]] const char* StrerrorText(int rc, const char* buf) {
  // The XSI form returns 0 on success and an error number otherwise, in which case the buffer may
  // hold nothing useful.
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }

}  // namespace

IoStatus IoStatus::FromErrno(int err) {
  IoStatus s;
  s.failed_ = true;
  s.code_ = err;
  s.text_ = ErrnoText(err);
  return s;
}

IoStatus IoStatus::Other(std::string text) {
  IoStatus s;
  s.failed_ = true;
  s.text_ = std::move(text);
  return s;
}

bool IoStatus::not_found() const { return failed_ && code_ == ENOENT; }

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  // Overload resolution picks the StrerrorText that matches strerror_r's return type: int for XSI,
  // char* for GNU, whose text need not be in buf.
  std::string text = StrerrorText(strerror_r(err, buf, sizeof buf), buf);
  // ENOENT on Linux, for example, gives "No such file or directory (os error 2)".
  return text + " (os error " + std::to_string(err) + ")";
}

Status IoFailed(std::string_view what, const IoStatus& io) {
  return Status::Internal(std::string(what) + " failed: " + io.text());
}

Status IoFailedOrNotFound(std::string_view what, const IoStatus& io) {
  std::string msg = std::string(what) + " failed: " + io.text();
  // Only ENOENT becomes NotFound; every other failure, including those made with Other, is
  // Internal.
  return io.not_found() ? Status::NotFound(std::move(msg)) : Status::Internal(std::move(msg));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds a slash only when dir is non-empty and lacks one: ("a", "b") gives "a/b", ("", "b") gives
  // "b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // "file" gives ".", "/file" gives "/", "a/b/c" gives "a/b", and "a/" gives "a".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

IoStatus ReadFile(const std::string& path, std::string* out) {
  // Cleared first, so a failed open leaves out empty.
  out->clear();
  File f;
  IoStatus s = File::Open(path, O_RDONLY, 0, &f);
  if (!s.ok()) return s;
  return f.ReadAll(out);
}

IoStatus ReadTextFile(const std::string& path, std::string* out) {
  IoStatus s = ReadFile(path, out);
  return s.ok() ? CheckUtf8(*out) : s;
}

FileText::~FileText() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

// The files mapped are replaced by rename, never rewritten in place, so the
// pages mapped stay those of the file opened.
IoStatus ReadTextFile(const std::string& path, FileText* out) {
  File f;
  IoStatus s = File::Open(path, O_RDONLY, 0, &f);
  if (!s.ok()) return s;
  uint64_t size = 0;
  if (f.Size(&size).ok() && size > 0) {
    // MAP_POPULATE faults every page in now rather than on first access.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.fd(), 0);
    if (p != MAP_FAILED) {
      ::madvise(p, size, MADV_SEQUENTIAL);
      out->map_ = static_cast<char*>(p);
      out->size_ = size;
    }
  }
  // Falls back to a copy when the file is empty, its size is unknown or mmap failed; out must
  // arrive with no mapping.
  if (out->map_ == nullptr) {
    s = f.ReadAll(&out->copy_);
    if (!s.ok()) return s;
  }
  // Both paths are checked the same way, so an invalid file fails only after it has been loaded.
  return CheckUtf8(out->view());
}

IoStatus CheckUtf8(std::string_view s) {
  return IsValidUtf8(s) ? IoStatus() : IoStatus::Other("stream did not contain valid UTF-8");
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Runs of ASCII, sixteen bytes at a time.
    while (n - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      // Any byte with its high bit set ends the fast path, and the byte-by-byte code below handles
      // it.
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 can only begin overlong two-byte forms, so they fall to the else along with
    // continuation bytes and 0xF5 and above.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of input is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // For E2 82 AC, cp starts at 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool Exists(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symlinks; size may be null.
  if (size) *size = uint64_t(st.st_size);
  return true;
}

IoStatus CreateDirAll(const std::string& path) {
  struct stat st;
  // An empty path or an existing directory succeeds at once; an existing non-directory falls
  // through to mkdir, which then fails.
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return IoStatus();
  std::string parent = ParentDir(path);
  // Recursion stops at "." and "/", which need no creating.
  if (parent != path && parent != "." && parent != "/") {
    IoStatus s = CreateDirAll(parent);
    if (!s.ok()) return s;
  }
  // Parents are created first, so the hook sees the deepest missing directory last.
  if (!Allowed("mkdir", path)) return IoStatus::FromErrno(EIO);
  if (::mkdir(path.c_str(), 0777) == 0) return IoStatus();
  int err = errno;
  // Someone else made it meanwhile, or the path ends in "." or "..".
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return IoStatus();
  return IoStatus::FromErrno(err);
}

IoStatus Rename(const std::string& from, const std::string& to) {
  if (!Allowed("rename", to)) return IoStatus::FromErrno(EIO);
  // Both names are noted before the rename: to may lose its old content and from disappears.
  NoteEntryChange(to);
  NoteEntryChange(from);
  if (::rename(from.c_str(), to.c_str()) != 0) return IoStatus::FromErrno(errno);
  SyncTracker& t = Tracker();
  if (t.on.load()) {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.synced.find(from);
    // The synced length follows the file to its new name; if from had no record, any old record
    // for to is dropped, so to counts as fully durable.
    if (it != t.synced.end()) {
      t.synced[to] = it->second;
      t.synced.erase(from);
    } else {
      t.synced.erase(to);
    }
  }
  return IoStatus();
}

IoStatus Link(const std::string& from, const std::string& to) {
  if (!Allowed("link", to)) return IoStatus::FromErrno(EIO);
  NoteEntryChange(to);
  if (::link(from.c_str(), to.c_str()) != 0) return IoStatus::FromErrno(errno);
  SyncTracker& t = Tracker();
  if (t.on.load()) {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.synced.find(from);
    // Both names share one inode, so the new link inherits from's synced length.
    if (it != t.synced.end()) t.synced[to] = it->second;
  }
  return IoStatus();
}

IoStatus RemoveFile(const std::string& path) {
  if (!Allowed("remove", path)) return IoStatus::FromErrno(EIO);
  NoteEntryChange(path);
  if (::unlink(path.c_str()) != 0) return IoStatus::FromErrno(errno);
  SyncTracker& t = Tracker();
  if (t.on.load()) {
    std::lock_guard<std::mutex> g(t.mu);
    // Dropping the record keeps a later file at this name from inheriting its length.
    t.synced.erase(path);
  }
  return IoStatus();
}

IoStatus RemoveAll(const std::string& path) {
  struct stat st;
  // lstat, so a symlink to a directory is unlinked rather than followed.
  if (::lstat(path.c_str(), &st) != 0) return IoStatus::FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return RemoveFile(path);
  std::vector<std::string> names;
  IoStatus s = ListDir(path, &names);
  if (!s.ok()) return s;
  for (const std::string& name : names) {
    s = RemoveAll(JoinPath(path, name));
    // A child already gone, for example one deleted meanwhile, counts as removed.
    if (!s.ok() && !s.not_found()) return s;
  }
  if (!Allowed("rmdir", path)) return IoStatus::FromErrno(EIO);
  if (::rmdir(path.c_str()) != 0) return IoStatus::FromErrno(errno);
  return IoStatus();
}

IoStatus ListDir(const std::string& path, std::vector<std::string>* names, bool* entry_failed) {
  names->clear();
  if (entry_failed) *entry_failed = false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return IoStatus::FromErrno(errno);
  IoStatus result;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        result = IoStatus::FromErrno(errno);
        // The names gathered before the error stay in names.
        if (entry_failed) *entry_failed = true;
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  ::closedir(d);
  return result;
}

IoStatus SyncDir(const std::string& path) {
  File dir;
  // A directory is fsynced through a read-only descriptor opened with O_DIRECTORY.
  IoStatus s = File::Open(path, O_RDONLY | O_DIRECTORY, 0, &dir);
  if (!s.ok()) return s;
  if (!Allowed("syncdir", path)) return IoStatus::FromErrno(EIO);
  if (::fsync(dir.fd()) != 0) return IoStatus::FromErrno(errno);
  SyncTracker& t = Tracker();
  if (t.on.load()) {
    std::lock_guard<std::mutex> g(t.mu);
    // The directory's entries are now durable, so nothing in it needs restoring.
    t.undo.erase(DirKey(path));
  }
  return IoStatus();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Closes its own descriptor first; the source is left at -1 so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

IoStatus File::Open(const std::string& path, int flags, int mode, File* out) {
  // Read-only opens without create, truncate or append neither consult the hook nor touch
  // tracking.
  bool changes = (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
  if (changes && !Allowed("open", path)) return IoStatus::FromErrno(EIO);
  const bool tracked = changes && Tracker().on.load();
  uint64_t old_size = 0;
  const bool existed = tracked && Exists(path, &old_size);
  // A name this open creates is noted as absent, so a simulated crash removes it.
  if (tracked && !existed && (flags & O_CREAT)) NoteEntryChange(path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoStatus::FromErrno(errno);
  *out = File();
  out->fd_ = fd;
  out->path_ = path;
  // A truncation is lost with the data until a sync; an existing file's
  // content counts as synced when tracking first meets it.
  if (tracked)
    NoteLength(path, (flags & O_TRUNC) || !existed ? 0 : old_size, /*only_shrink=*/
               (flags & O_TRUNC) == 0 && existed);
  return IoStatus();
}

IoStatus File::WriteAll(std::string_view data) {
  // A test failure happens before any byte is written, so a stopped
  // sequence never leaves half a buffer behind.
  if (!Allowed("write", path_)) return IoStatus::FromErrno(EIO);
  // A file opened before tracking began: what it holds so far counts as synced.
  uint64_t size = 0;
  if (Tracker().on.load() && Size(&size).ok()) NoteLength(path_, size, /*only_shrink=*/true);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::FromErrno(errno);
    }
    // A zero-byte write would loop forever, so it is reported as a failure.
    if (n == 0) return IoStatus::Other("failed to write whole buffer");
    data.remove_prefix(size_t(n));
  }
  return IoStatus();
}

IoStatus File::Sync() {
  if (!Allowed("fsync", path_)) return IoStatus::FromErrno(EIO);
  if (::fsync(fd_) != 0) return IoStatus::FromErrno(errno);
  // The size at this point becomes the durable length, raising or lowering the stored value.
  NoteSynced();
  return IoStatus();
}

IoStatus File::DataSync() {
  if (!Allowed("fdatasync", path_)) return IoStatus::FromErrno(EIO);
  if (::fdatasync(fd_) != 0) return IoStatus::FromErrno(errno);
  NoteSynced();
  return IoStatus();
}

void File::NoteSynced() const {
  uint64_t size = 0;
  if (Tracker().on.load() && Size(&size).ok()) NoteLength(path_, size, /*only_shrink=*/false);
}

IoStatus File::Truncate(uint64_t len) {
  if (!Allowed("truncate", path_)) return IoStatus::FromErrno(EIO);
  int rc;
  do {
    rc = ::ftruncate(fd_, off_t(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoStatus::FromErrno(errno);
  // A shrink is recorded at once, since the cut bytes cannot return; growth by truncate is not
  // counted as synced.
  NoteLength(path_, len, /*only_shrink=*/true);
  return IoStatus();
}

IoStatus File::Size(uint64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoStatus::FromErrno(errno);
  *size = uint64_t(st.st_size);
  return IoStatus();
}

IoStatus File::ReadAll(std::string* out) {
  out->clear();
  // Read the size the file has now straight into the string, then whatever
  // it may have grown by.
  uint64_t size = 0;
  // If fstat fails, the first loop is skipped and the second reads everything.
  if (!Size(&size).ok()) size = 0;
  out->resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd_, out->data() + got, size - got);
    // A file that shrank since fstat ends the loop early, and the resize trims to the bytes read.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::FromErrno(errno);
    }
    got += size_t(n);
  }
  out->resize(got);
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) return IoStatus();
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::FromErrno(errno);
    }
    out->append(buf, size_t(n));
  }
}

IoStatus File::Close() {
  if (fd_ < 0) return IoStatus();
  int fd = std::exchange(fd_, -1);
  // After close(2) fails the descriptor is gone all the same; EINTR is
  // not retried for that reason.
  if (::close(fd) != 0 && errno != EINTR) return IoStatus::FromErrno(errno);
  return IoStatus();
}

// An empty hook turns fault injection off.
void SetFaultHook(FaultHook hook) { Hook() = std::move(hook); }

void StartSyncTracking() {
  SyncTracker& t = Tracker();
  std::lock_guard<std::mutex> g(t.mu);
  // Starting again discards earlier records, so only changes from here on can be undone.
  t.synced.clear();
  t.undo.clear();
  t.on.store(true);
}

void DropUnsyncedData() {
  SyncTracker& t = Tracker();
  std::lock_guard<std::mutex> g(t.mu);
  // Plain system calls: the crash itself is neither hooked nor tracked.
  for (const auto& [path, len] : t.synced) {
    uint64_t size = 0;
    // Only bytes past the synced length are cut; a shorter file is left as it is, and files with
    // no record keep everything.
    if (Exists(path, &size) && size > len) (void)::truncate(path.c_str(), off_t(len));
  }
  for (const auto& [dir, names] : t.undo) {
    for (const auto& [name, content] : names) {
      const std::string path = JoinPath(dir, name);
      // nullopt means the name did not exist at the directory's last sync, so it is removed.
      if (!content) {
        (void)::unlink(path.c_str());
        continue;
      }
      // Otherwise the file is rewritten whole with its durable content, which recreates it if it
      // was removed or renamed away.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      (void)!::write(fd, content->data(), content->size());
      ::close(fd);
    }
  }
  // Tracking stays on, now with empty records, so a second call changes nothing.
  t.synced.clear();
  t.undo.clear();
}

void StopSyncTracking() {
  SyncTracker& t = Tracker();
  std::lock_guard<std::mutex> g(t.mu);
  // Turning tracking off discards the records without applying them.
  t.on.store(false);
  t.synced.clear();
  t.undo.clear();
}

}  // namespace tarn::fs
