// The few POSIX file operations storage needs, with errors carried as the
// operating system reports them. Error text reads "{strerror} (os error N)",
// e.g. "No such file or directory (os error 2)"; failures found here rather
// than by the OS (a write that accepts no bytes, text that is not UTF-8) have
// code 0 and a plain text.
//
// Every call that changes the file system first asks the fault hook (tests
// only), so a test can stop a sequence of changes at any point as a crash
// would and look at what is left on disk.
#ifndef TARN_CORE_BASE_FILE_UTIL_H_
#define TARN_CORE_BASE_FILE_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace tarn::fs {

class IoStatus {
 public:
  IoStatus() = default;
  static IoStatus FromErrno(int err);
  static IoStatus Other(std::string text);

  bool ok() const { return !failed_; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  bool not_found() const;

 private:
  bool failed_ = false;
  int code_ = 0;
  std::string text_;
};

// "{strerror text} (os error {err})".
std::string ErrnoText(int err);

// Internal error "{what} failed: {text}".
Status IoFailed(std::string_view what, const IoStatus& io);
// The same, but of kind NotFound when the OS said the path does not exist.
Status IoFailedOrNotFound(std::string_view what, const IoStatus& io);

// dir + "/" + name (no doubled slash; an empty dir gives name).
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory part of a path ("." when there is none).
std::string ParentDir(std::string_view path);

IoStatus ReadFile(const std::string& path, std::string* out);
// ReadFile, then fails with "stream did not contain valid UTF-8" unless the
// bytes are valid UTF-8.
IoStatus ReadTextFile(const std::string& path, std::string* out);
bool IsValidUtf8(std::string_view s);
// "stream did not contain valid UTF-8" unless the bytes are valid UTF-8.
IoStatus CheckUtf8(std::string_view s);

// A whole file's bytes for reading: mapped from the page cache when the
// system allows (no copy, no zeroed buffer), else read into memory.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();
  std::string_view view() const { return map_ != nullptr ? std::string_view(map_, size_) : copy_; }

 private:
  friend IoStatus ReadTextFile(const std::string& path, FileText* out);
  char* map_ = nullptr;
  size_t size_ = 0;
  std::string copy_;
};
// ReadTextFile into a FileText.
IoStatus ReadTextFile(const std::string& path, FileText* out);

// Whether the path's metadata can be read; *size receives the length.
bool Exists(const std::string& path, uint64_t* size = nullptr);
IoStatus CreateDirAll(const std::string& path);
IoStatus Rename(const std::string& from, const std::string& to);
IoStatus RemoveFile(const std::string& path);
// A second name for an existing file (link(2)); fails when `to` exists.
IoStatus Link(const std::string& from, const std::string& to);
// Removes a directory and everything below it (a symlink itself only).
IoStatus RemoveAll(const std::string& path);
// Names in the directory, without "." and "..". A failure to open the
// directory sets *entry_failed false, a failure while reading it true.
IoStatus ListDir(const std::string& path, std::vector<std::string>* names,
                 bool* entry_failed = nullptr);
// Opens the directory read-only and fsyncs it.
IoStatus SyncDir(const std::string& path);

// An open file descriptor, closed by the destructor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added; `flags` with O_CREAT, O_TRUNC, O_APPEND or
  // a write access mode count as a change to the file system.
  static IoStatus Open(const std::string& path, int flags, int mode, File* out);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes every byte, retrying interrupted and short writes.
  IoStatus WriteAll(std::string_view data);
  IoStatus Sync();      // data and metadata
  IoStatus DataSync();  // data only
  IoStatus Truncate(uint64_t len);
  IoStatus Size(uint64_t* size) const;
  // Reads from the current offset to the end of the file.
  IoStatus ReadAll(std::string* out);
  IoStatus Close();

 private:
  void NoteSynced() const;

  int fd_ = -1;
  std::string path_;  // as opened; names the file to the fault hook and tracker
};

// Test seam: called with an operation name and path before each change to
// the file system and each flush to stable storage; returning false makes
// that call fail with EIO without touching anything. The names: "mkdir",
// "open" (with a flag that can change the file), "write", "truncate",
// "fsync", "fdatasync", "syncdir", "rename" (path: the target), "link" (the same), "remove",
// "rmdir". An empty function (the default) allows everything.
// Not synchronised: set it only while no other thread does file work.
using FaultHook = std::function<bool(std::string_view op, const std::string& path)>;
void SetFaultHook(FaultHook hook);

// Test seam imitating a power loss, after LevelDB's fault-injection
// environment. While tracking, the file layer records what has reached
// stable storage: per written file the length at its last fsync or
// fdatasync (a truncation without a sync counts as losing the tail), and per
// directory the entries created, renamed or removed since its last sync.
// DropUnsyncedData() then puts the disk in the state a crash could leave:
// every tracked file cut to its synced length, every unsynced directory
// change undone (new names removed, replaced or removed names given back
// their synced content), and tracking starts afresh. Directories themselves
// are taken as durable. Not for concurrent use with other file work.
void StartSyncTracking();
void DropUnsyncedData();
void StopSyncTracking();

}  // namespace tarn::fs

#endif  // TARN_CORE_BASE_FILE_UTIL_H_
