#include "core/storage/collection_handle.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/base/file_util.h"
#include "core/base/huge_pages.h"
#include "core/base/worker_pool.h"
#include "core/index/catalogue.h"
#include "core/index/diskann_build.h"
#include "core/query/diskann_query.h"
#include "core/storage/shared_engine.h"

namespace tarn::storage {

using internal::DestroyedError;
using internal::LockPoisoned;
using internal::RecordOnDisk;

CollectionHandle::CollectionHandle(std::string path, std::shared_ptr<SharedEngine> engine,
                                   std::shared_ptr<LockFile> lock_file, bool read_only,
                                   Durability durability)
    : path_(std::move(path)),
      engine_(std::move(engine)),
      lock_file_(std::move(lock_file)),
      read_only_(read_only),
      durability_(std::move(durability)) {
  if (!read_only_) engine_->writable_handles.fetch_add(1);
}

CollectionHandle::~CollectionHandle() {
  if (!read_only_) engine_->writable_handles.fetch_sub(1);
}

Result<size_t> CollectionHandle::Count() {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return engine_->engine->count();
}

Result<std::optional<Doc>> CollectionHandle::Get(const std::string& id) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return engine_->engine->Get(id);
}

Result<std::vector<Doc>> CollectionHandle::Fetch(const std::vector<std::string>& ids,
                                                 const std::vector<std::string>* output_fields,
                                                 bool include_vector) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return engine_->engine->Fetch(ids, output_fields, include_vector);
}

Result<CollectionSchema> CollectionHandle::Schema() {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return engine_->engine->schema();
}

Result<CollectionOptions> CollectionHandle::Options() {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
  return CollectionOptions{e.read_only, e.enable_mmap, e.segment_num};
}

Status CollectionHandle::CheckDocuments(const std::vector<Doc>& docs) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return engine_->engine->CheckDocuments(docs);
}

Status CollectionHandle::BeginWrite() {
  if (read_only_) return Status::InvalidArgument("collection is read-only");
  if (engine_->destroyed.load()) return DestroyedError(path_);
  return Status::OK();
}

namespace {

// Lends a WalLineBuilder to one write at a time and keeps up to kKept of
// them between writes, the most recently used first, so that their buffers
// are reused (see WalLineBuilder) while the memory held stays bounded
// however many threads write. Its mutex is a leaf: nothing else is locked
// while it is held.
class LineLease {
 public:
  LineLease() {
    Shelf& shelf = GetShelf();
    std::lock_guard<std::mutex> l(shelf.mu);
    if (shelf.kept.empty()) {
      builder_ = std::make_unique<WalLineBuilder>();
    } else {
      builder_ = std::move(shelf.kept.back());
      shelf.kept.pop_back();
    }
  }
  ~LineLease() {
    builder_->Trim();
    Shelf& shelf = GetShelf();
    std::lock_guard<std::mutex> l(shelf.mu);
    if (shelf.kept.size() < kKept) shelf.kept.push_back(std::move(builder_));
  }
  LineLease(const LineLease&) = delete;
  LineLease& operator=(const LineLease&) = delete;

  WalLineBuilder* operator->() { return builder_.get(); }

 private:
  static constexpr size_t kKept = 2;
  struct Shelf {
    Shelf() { kept.reserve(kKept); }  // so that a lease gives back without allocating
    std::mutex mu;
    std::vector<std::unique_ptr<WalLineBuilder>> kept;
  };
  // Never destroyed: a write may still run while statics are destroyed at exit.
  static Shelf& GetShelf() {
    static Shelf* shelf = new Shelf();
    return *shelf;
  }

  std::unique_ptr<WalLineBuilder> builder_;
};

}  // namespace

Status CollectionHandle::WriteDocs(WalOp op, std::vector<Doc> docs) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  if (op == WalOp::kDelete) return Status::InvalidArgument("delete takes ids, not documents");
  LineLease lines;
  return LoggedApply(lines->Docs(op, docs), op, &docs, nullptr);
}

Status CollectionHandle::WriteDelete(std::vector<std::string> ids) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  LineLease lines;
  return LoggedApply(lines->Delete(ids), WalOp::kDelete, nullptr, &ids);
}

Status CollectionHandle::LoggedApply(std::string_view line, WalOp op, std::vector<Doc>* docs,
                                     std::vector<std::string>* ids) {
  ExclusiveHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  // Checked under the lock: destroy marks the engine under it, so no write
  // that starts after destroy can recreate the directory.
  if (engine_->destroyed.load()) return DestroyedError(path_);
  return AppendAndApplyLocked(line, op, docs, ids);
}

Status CollectionHandle::AppendAndApplyLocked(std::string_view line, WalOp op,
                                              std::vector<Doc>* docs,
                                              std::vector<std::string>* ids) {
  CollectionEngine& engine = *engine_->engine;
  if (docs != nullptr && op != WalOp::kUpdate) {
    // The vectors of new documents go to fresh memory; its page faults are
    // taken on a worker while this thread waits for the log sync. The
    // memory stays reserved until the write, and faulting changes nothing.
    for (std::span<char> room : engine.ReserveForAppend(docs->size())) {
      WorkerPool::Instance().Submit([room] { PrefaultForWrite(room.data(), room.size()); });
    }
  }
  Result<AppendResult> appended =
      engine_->wal.AppendLine(path_, line, /*full_sync=*/durability_.mode == "always");
  if (!appended.ok()) return appended.status();
  bytes_.fetch_add(appended.value().bytes);
  engine_->seen_manifest = appended.value().manifest;
  engine_->seen_active_len = appended.value().segment_len;
  CollectionEngine& e = engine;
  switch (op) {
    case WalOp::kInsert:
      e.Insert(std::move(*docs));
      break;
    case WalOp::kUpsert:
      e.Upsert(std::move(*docs));
      break;
    case WalOp::kUpdate:
      e.Update(std::move(*docs));
      break;
    case WalOp::kDelete:
      e.Delete(*ids);
      break;
  }
  return AfterWrite();
}

Status CollectionHandle::AfterWrite() {
  const uint64_t ops = ops_.fetch_add(1) + 1;
  const uint64_t bytes = bytes_.load();
  const bool limit = (durability_.max_wal_ops && ops >= *durability_.max_wal_ops) ||
                     (durability_.max_wal_bytes && bytes >= *durability_.max_wal_bytes);
  const uint64_t interval = std::max<uint64_t>(durability_.checkpoint_interval, 1);
  const bool due = durability_.mode == "manual" ? limit : (limit || ops >= interval);
  if (!due) return Status::OK();
  // On failure the counters stay, so the next write tries again.
  return CheckpointAndReset();
}

// Checkpoints run under the exclusive lock after a write but only under the
// shared one for flush; checkpoint_mu keeps two of them (which write the
// same temporary files) from overlapping either way.
Status CollectionHandle::CheckpointLocked(bool whole) {
  std::lock_guard<std::mutex> cp(engine_->checkpoint_mu);
  if (engine_->destroyed.load()) return DestroyedError(path_);
  Manifest m;
  Status s = whole ? CheckpointWhole(path_, *engine_->engine, &m)
                   : Checkpoint(path_, *engine_->engine, &m);
  if (!s.ok()) {
    // The manifest on disk may have moved on before the failure.
    engine_->wal.Forget();
    return s;
  }
  RecordOnDisk(*engine_, m, ActiveSegmentLength(path_, m));
  return Status::OK();
}

Status CollectionHandle::CheckpointAndReset(bool whole) {
  TARN_RETURN_IF_ERROR(CheckpointLocked(whole));
  ops_.store(0);
  bytes_.store(0);
  return Status::OK();
}

Status CollectionHandle::Flush() {
  if (read_only_) return Status::InvalidArgument("collection is read-only");
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  return CheckpointAndReset();
}

// A cached reader with what the query path derives from it: the documents
// its file lacks, valid for one generation of the engine.
class CollectionHandle::DiskAnnEntry {
 public:
  DiskAnnEntry(std::shared_ptr<const BuiltIndex> state, std::shared_ptr<const diskann::Reader> r)
      : state_(state), had_state_(state != nullptr), reader_(std::move(r)) {}

  const diskann::Reader& reader() const { return *reader_; }

  // Whether the column's build is still the one this reader was opened for.
  bool Serves(const std::shared_ptr<const BuiltIndex>& current) const {
    if (!had_state_) return current == nullptr;
    return current != nullptr && state_.lock() == current;
  }

  std::shared_ptr<const std::vector<Slot>> Outside(const CollectionEngine& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (outside_ == nullptr || generation_ != e.generation()) {
      outside_ = std::make_shared<const std::vector<Slot>>(query::DocsOutsideFile(e, *reader_));
      generation_ = e.generation();
    }
    return outside_;
  }

 private:
  std::weak_ptr<const BuiltIndex> state_;
  bool had_state_;
  std::shared_ptr<const diskann::Reader> reader_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::shared_ptr<const std::vector<Slot>> outside_;
};

Result<std::shared_ptr<CollectionHandle::DiskAnnEntry>> CollectionHandle::DiskAnnFor(
    const CollectionEngine& e, const std::string& column) {
  const VectorSchema* col = e.schema().FindVector(column);
  std::shared_ptr<const BuiltIndex> state = col != nullptr ? col->index_state : nullptr;
  std::lock_guard<std::mutex> g(diskann_mu_);
  if (diskann_poisoned_) return Status::Internal("diskann cache lock poisoned");
  try {
    auto it = diskann_cache_.find(column);
    if (it != diskann_cache_.end() && it->second->Serves(state)) return it->second;
    // The file is where the build puts it for this column; the map's `file`
    // is not followed elsewhere.
    const std::string file = fs::JoinPath(path_, vec::DiskAnnFileFor(column));
    Result<std::shared_ptr<const diskann::Reader>> reader = diskann::Reader::Open(file);
    if (!reader.ok()) {
      return Status::Internal("diskann open " + file + ": " + reader.status().message());
    }
    auto entry = std::make_shared<DiskAnnEntry>(std::move(state), std::move(reader.value()));
    diskann_cache_[column] = entry;
    return entry;
  } catch (...) {
    diskann_poisoned_ = true;
    throw;
  }
}

Result<std::vector<Doc>> CollectionHandle::Query(const query::Query& q, uint64_t topk,
                                                 const query::Projection& projection) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
  if (query::TakesDiskAnnPath(e, q)) {
    Result<std::shared_ptr<DiskAnnEntry>> entry = DiskAnnFor(e, q.field_name);
    if (!entry.ok()) return entry.status();
    const std::shared_ptr<const std::vector<Slot>> outside = entry.value()->Outside(e);
    return query::internal::CopyHits(
        e, query::RankDiskAnnQuery(e, q, topk, entry.value()->reader(), *outside), projection);
  }
  Result<uint32_t> metric = query::QueryMetric(e, q.field_name);
  if (!metric.ok()) return metric.status();
  return query::RunQuery(e, q, topk, metric.value(), projection);
}

Result<std::vector<Doc>> CollectionHandle::Fuse(query::FusionRequest request,
                                                const query::Projection& projection) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
  // The first query's column decides the metric of every sub-query.
  const std::string field =
      request.queries.empty() ? std::string() : request.queries.front().query.field_name;
  Result<uint32_t> metric = query::QueryMetric(e, field);
  if (!metric.ok()) return metric.status();
  return query::FuseQueries(e, std::move(request), metric.value(), projection);
}

Result<std::vector<std::pair<std::string, std::vector<Doc>>>> CollectionHandle::GroupBy(
    query::GroupByRequest request, const query::Projection& projection) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
  Result<uint32_t> metric = query::QueryMetric(e, request.query.field_name);
  if (!metric.ok()) return metric.status();
  return query::GroupQuery(e, std::move(request), metric.value(), projection);
}

Result<std::vector<std::vector<Doc>>> CollectionHandle::RunEach(
    const std::vector<query::Query>& queries, uint64_t topk) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
  std::vector<std::vector<Doc>> results;
  results.reserve(queries.size());
  for (const query::Query& q : queries) {
    Result<uint32_t> metric = query::QueryMetric(e, q.field_name);
    if (!metric.ok()) return metric.status();
    results.push_back(query::RunQuery(e, q, topk, metric.value()));
  }
  return results;
}

Result<uint64_t> CollectionHandle::DeleteByFilter(const std::string& filter) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  Result<std::unique_ptr<query::FilterExpr>> expr = query::ParseFilter(filter);
  if (!expr.ok()) return expr.status();
  // Matching, logging and applying share one exclusive hold: a write that
  // came in between could otherwise change what the ids stand for.
  ExclusiveHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  if (engine_->destroyed.load()) return DestroyedError(path_);
  std::vector<std::string> ids = query::MatchingIds(*engine_->engine, *expr.value());
  if (ids.empty()) return uint64_t{0};
  const uint64_t matched = ids.size();
  LineLease lines;
  TARN_RETURN_IF_ERROR(AppendAndApplyLocked(lines->Delete(ids), WalOp::kDelete, nullptr, &ids));
  return matched;
}

Result<query::StatsSnapshot> CollectionHandle::Stats() {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  query::StatsSnapshot s = query::SnapshotStats(*engine_->engine);
  Result<Manifest> manifest = ReadManifest(path_);
  if (manifest.ok()) {
    s.wal_active_seq = manifest.value().wal_active_seq;
    s.wal_checkpoint_seq = manifest.value().wal_checkpoint_seq;
  }
  s.wal_ops_since_checkpoint = ops_.load();
  s.wal_bytes_since_checkpoint = bytes_.load();
  return s;
}

namespace {

// Whether a map asks for quantisation, which rewrites stored vectors.
bool MayQuantise(const std::optional<json::Value>& index_param) {
  return index_param && index_param->is_object() && index_param->Find("quantize_type") != nullptr;
}

std::vector<Doc> CopyDocuments(const CollectionEngine& e) {
  std::vector<Doc> docs;
  docs.reserve(e.count());
  for (size_t i = 0; i < e.count(); ++i) docs.push_back(e.DocAt(i));
  return docs;
}

}  // namespace

// An index operation changed the engine in memory; unless the checkpoint
// makes that durable, the engine goes back to `schema` (and `docs`, when
// given) and the old snapshot is written again over whatever part of the
// new one reached the disk, so the failed call leaves no trace in memory
// or in the files. REQUIRES: exclusive engine lock held.
Status CollectionHandle::PersistOrRollBack(CollectionSchema schema,
                                           std::optional<std::vector<Doc>> docs) {
  Status s = CheckpointAndReset(/*whole=*/true);
  if (s.ok()) return s;
  CollectionEngine& e = *engine_->engine;
  if (docs) {
    auto old = std::make_unique<CollectionEngine>(std::move(schema), std::move(*docs));
    old->segment_num = e.segment_num;
    old->read_only = e.read_only;
    old->enable_mmap = e.enable_mmap;
    old->stats = e.stats;
    // Scalar and full-text indexes are keyed by slot: built again over the
    // restored documents, so that later writes keep them current.
    for (const auto& [field, index] : e.field_indexes().inverted_map()) {
      old->mutable_field_indexes().Put(field,
                                       BuildInvertedIndex(*old, field, index.range_enabled()));
    }
    for (const auto& [field, index] : e.field_indexes().fts_map()) {
      old->mutable_field_indexes().Put(field, BuildFtsIndex(*old, field, index.tokenizer()));
    }
    engine_->engine = std::move(old);
  } else {
    e.mutable_schema() = std::move(schema);
  }
  (void)CheckpointAndReset(/*whole=*/true);
  return s;
}

Status CollectionHandle::CreateIndex(const std::string& field_name,
                                     std::optional<json::Value> index_param,
                                     std::optional<uint32_t> concurrency) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  const uint32_t n = concurrency ? *concurrency : default_concurrency_.load();
  ExclusiveHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  if (engine_->destroyed.load()) return DestroyedError(path_);
  CollectionEngine& e = *engine_->engine;
  CollectionSchema schema = e.schema();
  std::optional<std::vector<Doc>> docs;
  if (MayQuantise(index_param)) docs = CopyDocuments(e);
  TARN_RETURN_IF_ERROR(vec::CreateIndex(e, field_name, std::move(index_param), n, path_));
  return PersistOrRollBack(std::move(schema), std::move(docs));
}

Status CollectionHandle::DropIndex(const std::string& field_name) {
  TARN_RETURN_IF_ERROR(BeginWrite());
  ExclusiveHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  if (engine_->destroyed.load()) return DestroyedError(path_);
  CollectionSchema schema = engine_->engine->schema();
  TARN_RETURN_IF_ERROR(vec::DropIndex(*engine_->engine, field_name));
  return PersistOrRollBack(std::move(schema), std::nullopt);
}

}  // namespace tarn::storage
