#include "core/storage/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unordered_map>
#include <utility>

#include "core/base/file_util.h"
#include "core/index/catalogue.h"

namespace tarn::storage {

using fs::CreateDirAll;
using fs::ErrnoText;
using fs::Exists;
using fs::File;
using fs::IoFailed;
using fs::IoStatus;
using fs::JoinPath;
using fs::ListDir;
using fs::ReadFile;
using fs::RemoveAll;

// The open tarn.lock of one directory with the flock taken on it. flock
// locks belong to the open file, so every handle of a path in this process
// shares this one object (through the lock registry) and the lock goes
// when the last of them closes it.
class LockFile {
 public:
  explicit LockFile(File file) : file_(std::move(file)) {}
  int fd() const { return file_.fd(); }

 private:
  File file_;
};

namespace {

// A process-wide mutex that is poisoned when a holder unwinds by an
// exception: the map it guards may then be half updated.
struct PoisonMutex {
  std::mutex mu;
  std::atomic<bool> poisoned{false};
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m)
      : m_(m), lock_(m.mu), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned.store(true);
  }
  bool poisoned() const { return m_.poisoned.load(); }

 private:
  PoisonMutex& m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct LockEntry {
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
  static LockRegistry* r = new LockRegistry();
  return *r;
}

CollectionRegistry& Collections() {
  static CollectionRegistry* r = new CollectionRegistry();
  return *r;
}

Status LockPoisoned() { return Status::Internal("collection lock poisoned"); }
Status RegistryPoisoned() { return Status::Internal("collection registry lock poisoned"); }

Status DestroyedError(const std::string& path) {
  return Status::FailedPrecondition("collection at " + path + " has been destroyed");
}

// flock without waiting; returns 0 or the errno.
int TryFlock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

struct AcquiredLock {
  std::shared_ptr<LockFile> file;
  bool fresh = false;  // a new opening of tarn.lock, not one a live handle shares
};

Result<std::shared_ptr<LockFile>> LockNewFile(const std::string& path, bool exclusive) {
  IoStatus io = CreateDirAll(path);
  if (!io.ok()) return IoFailed("create_dir_all", io);
  const std::string lock_path = JoinPath(path, "tarn.lock");
  File f;
  io = File::Open(lock_path, O_RDWR | O_CREAT, 0644, &f);
  if (!io.ok()) return IoFailed("open lock file " + lock_path, io);
  int err = TryFlock(f.fd(), exclusive ? LOCK_EX : LOCK_SH);
  if (err == 0) return std::make_shared<LockFile>(std::move(f));
  if (exclusive) {
    return Status::InvalidArgument(
        "Collection at " + path + " is already open by another process (flock error: " +
        ErrnoText(err) + "). Close all other processes before reopening.");
  }
  return Status::InvalidArgument(
      "Collection at " + path + " is locked for writing by another process (flock error: " +
      ErrnoText(err) + "). Wait for the writer to finish before reading.");
}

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
  reg.entries[path] = LockEntry{file.value(), exclusive};
  return AcquiredLock{std::move(file).value(), true};
}

// Whether the directory moved on since the engine last saw it: another
// process opened it while no handle of ours held the lock.
// REQUIRES: engine lock held.
bool DiskChanged(const std::string& path, const SharedEngine& shared) {
  std::string text;
  if (!ReadFile(JoinPath(path, "manifest.json"), &text).ok()) return true;
  if (text != ManifestToPretty(shared.seen_manifest)) return true;
  return ActiveSegmentLength(path, shared.seen_manifest) != shared.seen_active_len;
}

Result<std::shared_ptr<SharedEngine>> FindShared(const std::string& path) {
  CollectionRegistry& reg = Collections();
  PoisonGuard g(reg.mu);
  if (g.poisoned()) return RegistryPoisoned();
  auto it = reg.engines.find(path);
  if (it == reg.engines.end()) return std::shared_ptr<SharedEngine>();
  return it->second;
}

// Registers `fresh` for the path unless another thread registered a live
// engine since `seen` was looked up; then returns false and the caller
// starts over with that one.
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

// Puts a freshly loaded or created engine in place. REQUIRES: exclusive
// engine lock held (or the holder not yet published).
void Install(SharedEngine& shared, std::unique_ptr<CollectionEngine> engine,
             const Manifest& manifest, uint64_t active_len) {
  shared.engine = std::move(engine);
  shared.seen_manifest = manifest;
  shared.seen_active_len = active_len;
  shared.wal.SetManifest(manifest);
}

Status LoadInto(const std::string& path, bool writable, SharedEngine& shared) {
  Result<LoadResult> loaded = LoadCollection(path, writable);
  if (!loaded.ok()) return loaded.status();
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

// Refuses while another process holds the directory's lock: it would keep
// writing into a directory that no longer loads. *probe keeps the lock
// taken here (when this process held none) until the directory is gone.
Status CheckNoOtherHolder(const std::string& path, File* probe) {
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
      if (it->second.exclusive) return Status::OK();
      // Ours is shared: it converts to exclusive only if nobody else shares
      // it. A refused conversion drops the shared lock, so take it back.
      int err = TryFlock(live->fd(), LOCK_EX);
      (void)TryFlock(live->fd(), LOCK_SH);
      return err == 0 ? Status::OK() : refused;
    }
  }
  const std::string lock_path = JoinPath(path, "tarn.lock");
  if (!Exists(lock_path)) return Status::OK();
  if (!File::Open(lock_path, O_RDONLY, 0, probe).ok()) return Status::OK();
  return TryFlock(probe->fd(), LOCK_EX) == 0 ? Status::OK() : refused;
}

// What destroy may delete: a directory holding tarn.lock or manifest.json,
// or an empty one. Anything else the caller named by mistake stays.
Status CheckDestroyable(const std::string& path) {
  const Status refused = Status::InvalidArgument(
      "refusing to destroy " + path +
      ": not a collection directory (it holds neither tarn.lock nor manifest.json)");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused;
  if (Exists(JoinPath(path, "tarn.lock")) || Exists(JoinPath(path, "manifest.json"))) {
    return Status::OK();
  }
  std::vector<std::string> names;
  IoStatus io = ListDir(path, &names);
  if (!io.ok()) return Status::Internal("failed to destroy collection: " + io.text());
  return names.empty() ? Status::OK() : refused;
}

}  // namespace

Status ValidatePath(const std::string& path) {
  if (path.empty()) return Status::InvalidArgument("collection path must not be empty");
  if (path.find('\0') != std::string::npos) return Status::InvalidArgument("embedded null byte");
  return Status::OK();
}

Status ValidateDurabilityMode(const std::string& mode) {
  if (mode == "always" || mode == "interval" || mode == "manual") return Status::OK();
  return Status::InvalidArgument("durability_mode must be one of: always, interval, manual");
}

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
  Result<AppendResult> appended =
      engine_->wal.AppendLine(path_, line, /*full_sync=*/durability_.mode == "always");
  if (!appended.ok()) return appended.status();
  bytes_.fetch_add(appended.value().bytes);
  engine_->seen_manifest = appended.value().manifest;
  engine_->seen_active_len = appended.value().segment_len;
  CollectionEngine& e = *engine_->engine;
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
  TARN_RETURN_IF_ERROR(CheckpointLocked());
  ops_.store(0);
  bytes_.store(0);
  return Status::OK();
}

// Checkpoints run under the exclusive lock after a write but only under the
// shared one for flush; checkpoint_mu keeps two of them (which write the
// same temporary files) from overlapping either way.
Status CollectionHandle::CheckpointLocked() {
  std::lock_guard<std::mutex> cp(engine_->checkpoint_mu);
  if (engine_->destroyed.load()) return DestroyedError(path_);
  Manifest m;
  Status s = Checkpoint(path_, *engine_->engine, &m);
  if (!s.ok()) {
    // The manifest on disk may have moved on before the failure.
    engine_->wal.Forget();
    return s;
  }
  engine_->wal.SetManifest(m);
  engine_->seen_manifest = m;
  engine_->seen_active_len = ActiveSegmentLength(path_, m);
  return Status::OK();
}

Status CollectionHandle::CheckpointAndReset() {
  TARN_RETURN_IF_ERROR(CheckpointLocked());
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

Result<std::vector<Doc>> CollectionHandle::Query(const query::Query& q, uint64_t topk,
                                                 const query::Projection& projection) {
  SharedHold hold(engine_->lock);
  if (engine_->lock.poisoned()) return LockPoisoned();
  const CollectionEngine& e = *engine_->engine;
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
  Status s = CheckpointAndReset();
  if (s.ok()) return s;
  CollectionEngine& e = *engine_->engine;
  if (docs) {
    auto old = std::make_unique<CollectionEngine>(std::move(schema), std::move(*docs));
    old->segment_num = e.segment_num;
    old->read_only = e.read_only;
    old->enable_mmap = e.enable_mmap;
    old->stats = e.stats;
    engine_->engine = std::move(old);
  } else {
    e.mutable_schema() = std::move(schema);
  }
  (void)CheckpointAndReset();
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
  TARN_RETURN_IF_ERROR(vec::CreateIndex(e, field_name, std::move(index_param), n));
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

Result<std::shared_ptr<CollectionHandle>> CreateAndOpen(const std::string& path,
                                                        const CollectionSchema& schema,
                                                        const CollectionOptions* option,
                                                        const Durability& durability) {
  TARN_RETURN_IF_ERROR(ValidateDurabilityMode(durability.mode));
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  Result<AcquiredLock> lock = AcquireProcessLock(path, /*exclusive=*/true);
  if (!lock.ok()) return lock.status();
  const CollectionOptions opts = option ? *option : CollectionOptions();
  // Whatever the directory holds becomes the engine of every handle of
  // the path, old ones included.
  auto build = [&](SharedEngine& shared) -> Status {
    if (CollectionExists(path)) {
      TARN_RETURN_IF_ERROR(LoadInto(path, /*writable=*/true, shared));
    } else {
      TARN_RETURN_IF_ERROR(CreateInto(path, schema, shared));
    }
    ApplyOptions(shared, opts, opts.segment_num);
    return Status::OK();
  };
  return OpenWith(path, opts.read_only, lock.value(), durability, build, build);
}

Result<std::shared_ptr<CollectionHandle>> Open(const std::string& path,
                                               const CollectionOptions& option, bool reload,
                                               const Durability& durability) {
  TARN_RETURN_IF_ERROR(ValidateDurabilityMode(durability.mode));
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  Result<AcquiredLock> lock = AcquireProcessLock(path, /*exclusive=*/!option.read_only);
  if (!lock.ok()) return lock.status();
  const bool fresh_lock = lock.value().fresh;
  auto make = [&](SharedEngine& shared) -> Status {
    // A writable handle will append: cut a torn last record off first.
    TARN_RETURN_IF_ERROR(LoadInto(path, /*writable=*/!option.read_only, shared));
    ApplyOptions(shared, option, 0);
    return Status::OK();
  };
  auto adopt = [&](SharedEngine& shared) -> Status {
    // A lock taken afresh means no handle of ours held the directory, so
    // another process may have written it; a lock shared with live handles
    // kept everyone else out. A failed load leaves the engine as it was.
    if (reload || (fresh_lock && DiskChanged(path, shared))) {
      const bool writable = !option.read_only || shared.writable_handles.load() > 0;
      TARN_RETURN_IF_ERROR(LoadInto(path, writable, shared));
    } else if (fresh_lock) {
      shared.wal.Forget();
    }
    ApplyOptions(shared, option, 0);
    return Status::OK();
  };
  return OpenWith(path, option.read_only, lock.value(), durability, make, adopt);
}

Status Destroy(const std::string& path) {
  TARN_RETURN_IF_ERROR(ValidatePath(path));
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists) TARN_RETURN_IF_ERROR(CheckDestroyable(path));
  File probe;
  TARN_RETURN_IF_ERROR(CheckNoOtherHolder(path, &probe));
  std::shared_ptr<SharedEngine> engine;
  {
    CollectionRegistry& reg = Collections();
    PoisonGuard g(reg.mu);
    if (g.poisoned()) return RegistryPoisoned();
    auto it = reg.engines.find(path);
    if (it != reg.engines.end()) {
      engine = std::move(it->second);
      reg.engines.erase(it);
    }
  }
  {
    LockRegistry& reg = Locks();
    PoisonGuard g(reg.mu);
    if (!g.poisoned()) reg.entries.erase(path);
  }
  if (engine) {
    // Waits for a running write or checkpoint, so none of them recreates
    // the directory after it is gone; later ones see the flag and fail.
    ExclusiveHold hold(engine->lock);
    engine->destroyed.store(true);
    engine->wal.Forget();
  }
  if (!exists) return Status::OK();
  IoStatus io = RemoveAll(path);
  if (!io.ok() && !io.not_found()) {
    return Status::Internal("failed to destroy collection: " + io.text());
  }
  return Status::OK();
}

}  // namespace tarn::storage
