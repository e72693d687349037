// The maintenance calls of a handle that change the schema or the document
// order: add_column, drop_column, alter_column and optimize.
#include <mutex>
#include <utility>

#include "core/base/file_util.h"
#include "core/engine/schema_change.h"
#include "core/index/catalogue.h"
#include "core/index/diskann_build.h"
#include "core/index/state/index_desc.h"
#include "core/storage/collection_handle.h"
#include "core/storage/shared_engine.h"

namespace tarn::storage {

using internal::DestroyedError;
using internal::LockPoisoned;

namespace {

// A column counts as having a DiskANN map only when it exists and its index_param is a JSON object
// whose described type builds kDiskAnn. DescOf fills a scratch descriptor that is thrown away once
// its type is read.
bool HasDiskAnnMap(const VectorSchema* column) {
  if (column == nullptr || !column->index_param || !column->index_param->is_object()) return false;
  IndexDesc scratch;
  return DescOf(*column, &scratch).type.BuildKind() == IndexKind::kDiskAnn;
}

}  // namespace

// A DiskANN file that follows its column to a new name. The file gets its
// second name before the checkpoint and loses the first only after it, so
// a crash at any point leaves the file the snapshot on disk names.
struct CollectionHandle::FileMove {
  std::string from;
  std::string to;
  // Set only after the hard link and the directory sync both succeeded. CommitSchemaChange removes
  // a file only when this is true, so a move that never linked deletes nothing on either outcome.
  bool linked = false;
};

// Run after the exclusive engine lock is taken. Destroy sets `destroyed` under that same lock, so
// a call that gets past this check cannot race a destroy of the directory.
Status CollectionHandle::CheckLocked() {
  if (engine_->lock.poisoned()) return LockPoisoned();
  if (engine_->destroyed.load()) return DestroyedError(path_);
  return Status::OK();
}

// Cached DiskANN readers may point at files that were renamed, dropped or rebuilt, so they are
// dropped and later searches open the files afresh.
void CollectionHandle::ForgetReaders() {
  std::lock_guard<std::mutex> g(diskann_mu_);
  diskann_cache_.clear();
}

// Persists a schema change already applied in memory. On failure the change is reverted, the new
// link is removed, and a second checkpoint writes the reverted state. The caller still gets the
// first checkpoint's error, and the result of the second checkpoint is ignored.
Status CollectionHandle::CommitSchemaChange(SchemaChange change, FileMove* move,
                                            const std::string* dropped_file) {
  Status s = CheckpointAndReset();
  ForgetReaders();
  if (s.ok()) {
    // The snapshot no longer names these files.
    const std::string* stale = move != nullptr && move->linked ? &move->from : dropped_file;
    if (stale != nullptr && fs::RemoveFile(*stale).ok()) {
      (void)fs::SyncDir(fs::JoinPath(path_, vec::kDiskAnnDir));
    }
    return s;
  }
  RevertSchemaChange(*engine_->engine, std::move(change));
  if (move != nullptr && move->linked && fs::RemoveFile(move->to).ok()) {
    (void)fs::SyncDir(fs::JoinPath(path_, vec::kDiskAnnDir));
  }
  // Whatever part of the new snapshot reached the disk is written over.
  (void)CheckpointAndReset();
  return s;
}

Status CollectionHandle::AddColumn(ColumnSpec column, const std::string& expression) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  ExclusiveHold hold(engine_->lock);
  TARN_RETURN_IF_ERROR(CheckLocked());
  Result<SchemaChange> change = tarn::AddColumn(*engine_->engine, std::move(column), expression);
  if (!change.ok()) return change.status();
  return CommitSchemaChange(std::move(change.value()), nullptr, nullptr);
}

Status CollectionHandle::DropColumn(const std::string& name) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  ExclusiveHold hold(engine_->lock);
  TARN_RETURN_IF_ERROR(CheckLocked());
  CollectionEngine& e = *engine_->engine;
  // Read before the drop, since the column is gone from the schema afterwards.
  const bool diskann = HasDiskAnnMap(e.schema().FindVector(name));
  Result<SchemaChange> change = tarn::DropColumn(e, name);
  if (!change.ok()) return change.status();
  const std::string file = fs::JoinPath(path_, vec::DiskAnnFileFor(name));
  return CommitSchemaChange(std::move(change.value()), nullptr, diskann ? &file : nullptr);
}

Status CollectionHandle::AlterColumn(const std::string& old_name, const std::string& new_name,
                                     ColumnSpec column) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  ExclusiveHold hold(engine_->lock);
  TARN_RETURN_IF_ERROR(CheckLocked());
  CollectionEngine& e = *engine_->engine;
  // Read before the alter, since the column may be gone under `old_name` once it has run.
  const bool diskann = HasDiskAnnMap(e.schema().FindVector(old_name));
  Result<SchemaChange> change = tarn::AlterColumn(e, old_name, new_name, column);
  if (!change.ok()) return change.status();
  FileMove move;
  // An empty or unchanged new_name keeps the column's name, so no file moves.
  const bool renamed = !new_name.empty() && new_name != old_name;
  if (diskann && renamed) {
    const std::string file = vec::DiskAnnFileFor(new_name);
    move.from = fs::JoinPath(path_, vec::DiskAnnFileFor(old_name));
    move.to = fs::JoinPath(path_, file);
    // With no file under the old name, only the map's "file" entry is rewritten and `linked` stays
    // false.
    if (fs::Exists(move.from)) {
      // A file left under the new name belongs to no column.
      if (fs::Exists(move.to)) (void)fs::RemoveFile(move.to);
      fs::IoStatus io = fs::Link(move.from, move.to);
      if (io.ok()) io = fs::SyncDir(fs::JoinPath(path_, vec::kDiskAnnDir));
      // A failed link or sync reverts the schema change without any checkpoint, so the disk keeps
      // the old snapshot and only the old file name.
      if (!io.ok()) {
        if (fs::Exists(move.to)) (void)fs::RemoveFile(move.to);
        RevertSchemaChange(e, std::move(change.value()));
        return fs::IoFailed("link " + move.to, io);
      }
      move.linked = true;
    }
    // Points the renamed column's map at the new relative file name, so the checkpoint's snapshot
    // names `move.to`.
    for (VectorSchema& v : e.mutable_schema().vectors) {
      if (v.name == new_name && v.index_param) v.index_param->Set("file", json::Value(file));
    }
  }
  return CommitSchemaChange(std::move(change.value()), &move, nullptr);
}

// The requested steps run in a fixed order on the engine: compact, then sort by id, then prune,
// then rebuild ANN metadata. Nothing here writes the snapshot unless `options.checkpoint` is set.
Status CollectionHandle::Optimize(const OptimizeOptions& options) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  ExclusiveHold hold(engine_->lock);
  TARN_RETURN_IF_ERROR(CheckLocked());
  CollectionEngine& e = *engine_->engine;
  if (options.compact_docs) e.CompactDocs();
  if (options.sort_by_id) e.SortById();
  if (options.prune_orphan_columns) e.PruneOrphanColumns();
  if (options.rebuild_ann_metadata) {
    Status s = vec::RebuildAnnMetadata(e, path_);
    // Readers are dropped before the status is checked, so a failed rebuild also leaves no cached
    // reader behind.
    ForgetReaders();
    TARN_RETURN_IF_ERROR(s);
  }
  if (options.checkpoint) return CheckpointAndReset();
  return Status::OK();
}

}  // namespace tarn::storage
