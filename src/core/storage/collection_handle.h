// The handle of an open collection: reads and queries under the engine's
// shared lock, and the durable write path (log, apply, automatic
// checkpoint) under its exclusive lock. Also the engine state that every
// handle of one path shares, and the options a handle is opened with.
// Handles come from CreateAndOpen / Open (lifecycle.h), which also states
// the lock order.
#ifndef TARN_CORE_STORAGE_COLLECTION_HANDLE_H_
#define TARN_CORE_STORAGE_COLLECTION_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/diskann/reader.h"
#include "core/engine/collection_engine.h"
#include "core/engine/engine_lock.h"
#include "core/engine/schema_change.h"
#include "core/query/fusion.h"
#include "core/query/group_by.h"
#include "core/query/run_query.h"
#include "core/query/stats.h"
#include "core/storage/snapshot.h"
#include "core/storage/wal.h"

namespace tarn::storage {

struct CollectionOptions {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
};

struct OptimizeOptions {
  bool compact_docs = false;
  bool sort_by_id = false;
  bool prune_orphan_columns = false;
  bool rebuild_ann_metadata = true;
  bool checkpoint = true;
};

struct Durability {
  std::string mode = "always";  // "always" | "interval" | "manual"
  uint64_t checkpoint_interval = 100;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
};

// An open tarn.lock carrying a flock; the lock goes with the last reference.
class LockFile;

// The engine of one path in this process, with its lock, shared by the
// registry and every handle of the path. A reload or a create_and_open of
// the path swaps `engine` under the exclusive lock, so every live handle
// goes on with the engine the directory now holds.
struct SharedEngine {
  EngineLock lock;
  std::unique_ptr<CollectionEngine> engine;
  // Appends to the log. Guarded like seen_manifest below.
  WalWriter wal;
  // Live writable handles on this engine (decides the engine's read_only).
  std::atomic<int> writable_handles{0};
  // Set by destroy: writes and checkpoints then fail instead of recreating files.
  std::atomic<bool> destroyed{false};
  // Checkpoints of this engine never overlap, also under the shared lock.
  std::mutex checkpoint_mu;
  // What this engine last saw on disk, to detect writes by another process
  // while no handle of ours held the cross-process lock. Written under the
  // exclusive lock, or under the shared lock plus checkpoint_mu (flush).
  Manifest seen_manifest;
  uint64_t seen_active_len = 0;
};

class CollectionHandle {
 public:
  CollectionHandle(std::string path, std::shared_ptr<SharedEngine> engine,
                   std::shared_ptr<LockFile> lock_file, bool read_only, Durability durability);
  ~CollectionHandle();
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;

  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }
  const Durability& durability() const { return durability_; }
  SharedEngine& shared() { return *engine_; }
  uint64_t wal_ops_since_checkpoint() const { return ops_.load(); }
  uint64_t wal_bytes_since_checkpoint() const { return bytes_.load(); }

  // Reads, under the shared lock ("collection lock poisoned" when poisoned).
  Result<size_t> Count();
  Result<std::optional<Doc>> Get(const std::string& id);
  Result<std::vector<Doc>> Fetch(const std::vector<std::string>& ids,
                                 const std::vector<std::string>* output_fields,
                                 bool include_vector);
  Result<CollectionSchema> Schema();
  Result<CollectionOptions> Options();

  // The validation step of the write path, under the shared lock.
  Status CheckDocuments(const std::vector<Doc>& docs);

  // The durable write path: read-only check, exclusive lock, log append,
  // apply, automatic checkpoint. May block: call without the GIL.
  Status WriteDocs(WalOp op, std::vector<Doc> docs);
  Status WriteDelete(std::vector<std::string> ids);

  // Explicit checkpoint under the shared lock; resets the counters.
  Status Flush();

  // Queries, under the shared lock (call without the GIL). Each resolves the
  // metric of its column first; a poisoned lock fails "collection lock poisoned".
  Result<std::vector<Doc>> Query(const query::Query& q, uint64_t topk,
                                 const query::Projection& projection);
  Result<std::vector<Doc>> Fuse(query::FusionRequest request, const query::Projection& projection);
  Result<std::vector<std::pair<std::string, std::vector<Doc>>>> GroupBy(
      query::GroupByRequest request, const query::Projection& projection);
  // Runs each query unprojected with its own column's metric (the path of a
  // user-supplied reranker, which then runs with no lock held).
  Result<std::vector<std::vector<Doc>>> RunEach(const std::vector<query::Query>& queries,
                                                uint64_t topk);
  // Evaluates the expression and logs and applies the delete of the matching
  // ids under one exclusive hold, so no write can slip in between. Returns
  // the number of documents that matched (0: nothing is logged).
  // REQUIRES: `filter` is not blank and parses.
  Result<uint64_t> DeleteByFilter(const std::string& filter);
  // Counters and index summary, plus the manifest's sequence numbers and
  // this handle's counters.
  Result<query::StatsSnapshot> Stats();

  // Index catalogue (maintenance path: read-only check, exclusive lock, build,
  // then a checkpoint). `index_param` absent means no map (stored as {});
  // `concurrency` absent means this handle's default (set_index_option).
  Status CreateIndex(const std::string& field_name, std::optional<json::Value> index_param,
                     std::optional<uint32_t> concurrency);
  Status DropIndex(const std::string& field_name);
  void SetIndexOption(uint32_t concurrency) { default_concurrency_.store(concurrency); }

  // Schema evolution (maintenance path, then a checkpoint). A call that
  // fails, its checkpoint included, leaves the engine and the files as they
  // were. `expression` is add_column's default-value text; an empty
  // `new_name` is no rename. May block: call without the GIL.
  Status AddColumn(ColumnSpec column, const std::string& expression);
  Status DropColumn(const std::string& name);
  Status AlterColumn(const std::string& old_name, const std::string& new_name, ColumnSpec column);
  // Compaction, sorting, pruning, index rebuilds and a checkpoint, each as
  // the options ask.
  Status Optimize(const OptimizeOptions& options);

  // This handle's open DiskANN file of the column, for the column's current
  // build: opened on first use and again after any build of the column.
  // REQUIRES: the engine's lock is held.
  class DiskAnnEntry;
  Result<std::shared_ptr<DiskAnnEntry>> DiskAnnFor(const CollectionEngine& e,
                                                   const std::string& column);

 private:
  Status BeginWrite();  // read-only and destroyed checks
  // `line`: the log record of the write with its newline (WalLineBuilder).
  Status LoggedApply(std::string_view line, WalOp op, std::vector<Doc>* docs,
                     std::vector<std::string>* ids);
  // LoggedApply's work once the exclusive lock is held and checked.
  Status AppendAndApplyLocked(std::string_view line, WalOp op, std::vector<Doc>* docs,
                              std::vector<std::string>* ids);
  Status AfterWrite();
  Status CheckpointLocked();
  // A checkpoint made through this handle; on success both counters restart.
  Status CheckpointAndReset();
  Status PersistOrRollBack(CollectionSchema schema, std::optional<std::vector<Doc>> docs);
  // After the exclusive lock is taken: the poisoned and destroyed checks.
  Status CheckLocked();
  // Drops this handle's open DiskANN files (they are opened again on use).
  void ForgetReaders();
  struct FileMove;
  // Checkpoints a schema change, or undoes it (and the file move) and
  // writes the old snapshot again when the checkpoint fails. A file the
  // change made stale is removed after the checkpoint.
  Status CommitSchemaChange(SchemaChange change, FileMove* move, const std::string* dropped_file);

  std::string path_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<LockFile> lock_file_;
  bool read_only_;
  Durability durability_;
  std::atomic<uint64_t> ops_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint32_t> default_concurrency_{0};
  // Readers by column name. Taken after the engine's lock; a failure while
  // it is held poisons it for good, as the engine's lock is.
  std::mutex diskann_mu_;
  bool diskann_poisoned_ = false;
  std::unordered_map<std::string, std::shared_ptr<DiskAnnEntry>> diskann_cache_;
};

}  // namespace tarn::storage

#endif  // TARN_CORE_STORAGE_COLLECTION_HANDLE_H_
