// Write-ahead log: segments wal-{seq:020}.jsonl in the collection directory,
// one compact JSON record per line:
//   {"op":"insert"|"upsert"|"update","docs":[...]}  {"op":"delete","ids":[...]}
// Replay applies insert and upsert as upserts, update as update, delete as
// delete. Only a torn last line of the active segment (starts with '{', does
// not end with '}') is skipped; any other bad line fails the load.
#ifndef TARN_CORE_STORAGE_WAL_H_
#define TARN_CORE_STORAGE_WAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/file_util.h"
#include "core/engine/collection_engine.h"
#include "core/model/types.h"
#include "core/storage/snapshot.h"

namespace tarn::storage {

enum class WalOp : uint8_t { kInsert, kUpsert, kUpdate, kDelete };

std::string WalSegmentName(uint64_t seq);  // "wal-00000000000000000001.jsonl"

// Compact record text without the newline.
std::string EncodeWalDocs(WalOp op, const std::vector<Doc>& docs);
std::string EncodeWalDelete(const std::vector<std::string>& ids);

// Builds log lines (the record as above, then its newline) in buffers it
// keeps from one line to the next: the record of a batch runs to megabytes,
// and a fresh string for each would fault in fresh pages on every write.
// A large batch of documents is encoded in chunks on the worker pool; the
// line is the same bytes either way. Not thread-safe: one user at a time.
class WalLineBuilder {
 public:
  // Buffers above this many bytes in total are freed by Trim.
  static constexpr size_t kKeepBytes = size_t{32} << 20;

  // The line of a write; valid until the next call on this builder.
  std::string_view Docs(WalOp op, const std::vector<Doc>& docs);
  std::string_view Delete(const std::vector<std::string>& ids);
  // Frees the buffers when they hold more than kKeepBytes, so that one
  // huge write does not pin its memory for as long as the builder is kept.
  void Trim();

 private:
  std::string line_;
  // Text of the second and later chunks; the first is written into line_.
  std::vector<std::string> parts_;
};

struct AppendResult {
  uint64_t bytes = 0;        // record length + 1 for the newline
  Manifest manifest;         // manifest the append was made under
  uint64_t segment_len = 0;  // length of the active segment afterwards
};

// Appends records to the active log segment of one collection directory.
// It keeps the manifest and the open segment from one append to the next;
// only the first append after construction or Forget() reads manifest.json
// and opens the segment. Each append writes the record and its newline in
// one write, then syncs: data and metadata when full_sync, data only
// otherwise; a newly created segment has its directory synced when
// full_sync. A failed append cuts the segment back to its old length and
// forgets what it kept. manifest.json must exist ("read manifest failed").
// Not thread-safe: the caller holds the collection's exclusive lock.
class WalWriter {
 public:
  Result<AppendResult> Append(const std::string& dir, std::string_view record, bool full_sync);
  // Append for a record that already ends in its newline (a WalLineBuilder
  // line), which saves copying it. REQUIRES: `line` ends with '\n'.
  Result<AppendResult> AppendLine(const std::string& dir, std::string_view line, bool full_sync);
  // A checkpoint wrote `m`: later records go to m's active segment.
  void SetManifest(const Manifest& m);
  // The next append reads manifest.json and opens the segment again: call it
  // whenever the directory may have changed behind this writer (another
  // process held it, a checkpoint failed part-way, the engine was reloaded).
  void Forget();

 private:
  Status OpenSegment(const std::string& dir, bool* created);

  std::optional<Manifest> manifest_;
  fs::File segment_;  // the active segment of manifest_, or closed
  uint64_t len_ = 0;  // its length as this writer left it
};

// One append through a fresh WalWriter.
Result<AppendResult> AppendWalRecord(const std::string& dir, const std::string& record,
                                     bool full_sync);

// For a directory whose manifest.json is missing: fails (NotFound, naming
// the segment) when a log segment holds records, since a default manifest
// would skip them. Empty or no segments: OK, the manifest may be recreated.
Status CheckLogWithoutManifest(const std::string& dir);
// Whether any log segment in the directory holds a record.
bool LogHoldsRecords(const std::string& dir);

// Replays the segments in (wal_checkpoint_seq, wal_active_seq] that exist.
// A segment above wal_active_seq that holds records fails the load before
// anything is replayed or repaired, naming the segment.
// With repair_tail, a torn last line of the active segment is cut off the
// file. *active_len (if given) receives the active segment's final length.
Status ReplayWal(CollectionEngine& engine, const std::string& dir, const Manifest& m,
                 bool repair_tail, uint64_t* active_len, ReplayCount* count = nullptr);

Status RemoveOldWalSegments(const std::string& dir, const Manifest& m);

// Length of the active segment of the manifest (0 when it does not exist).
uint64_t ActiveSegmentLength(const std::string& dir, const Manifest& m);

}  // namespace tarn::storage

#endif  // TARN_CORE_STORAGE_WAL_H_
