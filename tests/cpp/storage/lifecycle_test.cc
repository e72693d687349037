// create_and_open / open / destroy, the registries, the tarn.lock rules and
// the durable write path of a handle.
#include "core/storage/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_util.h"
#include "fixtures.h"

namespace tarn::storage {

using fs::CreateDirAll;
using fs::Exists;
using fs::JoinPath;
using fs::ListDir;
using fs::ReadFile;
using fs::RemoveAll;
using fs::RemoveFile;
namespace {

using testing::NumberedDoc;
using testing::NumberedSchema;
using HandlePtr = std::shared_ptr<CollectionHandle>;

Durability Mode(std::string mode, uint64_t interval = 100,
                std::optional<uint64_t> max_ops = std::nullopt,
                std::optional<uint64_t> max_bytes = std::nullopt) {
  return Durability{std::move(mode), interval, max_ops, max_bytes};
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tarn_lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    path_ = JoinPath(root_, "col");
  }
  void TearDown() override { (void)RemoveAll(root_); }

  HandlePtr Create(const std::string& path, const Durability& d = Durability(),
                   const CollectionOptions* opt = nullptr) {
    auto h = CreateAndOpen(path, NumberedSchema(), opt, d);
    EXPECT_TRUE(h.ok()) << h.error().message;
    return h.ok() ? h.value() : nullptr;
  }
  HandlePtr OpenOk(const std::string& path, bool read_only = false, bool reload = false) {
    auto h = Open(path, CollectionOptions{read_only, true, 0}, reload, Durability());
    EXPECT_TRUE(h.ok()) << h.error().message;
    return h.ok() ? h.value() : nullptr;
  }
  EngineError OpenError(const std::string& path, bool read_only = false, bool reload = false) {
    auto h = Open(path, CollectionOptions{read_only, true, 0}, reload, Durability());
    EXPECT_FALSE(h.ok());
    return h.ok() ? EngineError{} : h.error();
  }
  static void Insert(CollectionHandle& h, std::vector<std::string> ids) {
    std::vector<Doc> docs;
    for (auto& id : ids) docs.push_back(NumberedDoc(id, 0, 1.0f));
    Status s = h.WriteDocs(WalOp::kInsert, std::move(docs));
    ASSERT_TRUE(s.ok()) << s.message();
  }
  static std::set<std::string> Ids(CollectionHandle& h, std::vector<std::string> probe) {
    std::set<std::string> out;
    Result<std::vector<Doc>> docs = h.Fetch(probe, nullptr, false);
    EXPECT_TRUE(docs.ok());
    if (docs.ok()) {
      for (const Doc& d : docs.value()) out.insert(d.id);
    }
    return out;
  }
  std::string Read(const std::string& name) const {
    std::string text;
    EXPECT_TRUE(ReadFile(JoinPath(path_, name), &text).ok()) << name;
    return text;
  }
  Manifest DiskManifest() const { return LoadManifest(path_).value(); }
  std::set<std::string> Files() const {
    std::vector<std::string> names;
    EXPECT_TRUE(ListDir(path_, &names).ok());
    return {names.begin(), names.end()};
  }

  std::string root_, path_;
};

TEST_F(LifecycleTest, CreateWritesFreshCollection) {
  HandlePtr h = Create(path_);
  ASSERT_TRUE(h);
  EXPECT_EQ(Files(),
            (std::set<std::string>{"schema.json", "docs.json", "manifest.json", "tarn.lock"}));
  EXPECT_EQ(Read("docs.json"), "[]");
  EXPECT_EQ(Read("tarn.lock"), "");
  EXPECT_EQ(Read("manifest.json"),
            "{\n  \"wal_active_seq\": 1,\n  \"wal_checkpoint_seq\": 0,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n  \"wal_bytes_since_checkpoint\": 0\n}");
  EXPECT_EQ(h->Count().value(), 0u);

  for (const char* mode : {"Always", "sometimes", ""}) {
    auto bad = CreateAndOpen(JoinPath(root_, "x"), NumberedSchema(), nullptr, Mode(mode));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(bad.error().message, "durability_mode must be one of: always, interval, manual");
    EXPECT_FALSE(Open(path_, {}, false, Mode(mode)).ok());
  }

  // create_and_open of an existing collection loads it and ignores the schema.
  Insert(*h, {"a"});
  h.reset();
  auto again = CreateAndOpen(path_, NumberedSchema("other"), nullptr, Durability());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->Schema().value().name, "c");
  EXPECT_EQ(again.value()->Count().value(), 1u);
}

TEST_F(LifecycleTest, SegmentOptionAppliesFromTheNextCheckpoint) {
  CollectionOptions opt{false, true, 3};
  HandlePtr h = Create(path_, Durability(), &opt);
  EXPECT_EQ(Read("docs.json"), "[]");  // the first checkpoint has no segments yet
  EXPECT_EQ(h->Options().value().segment_num, 3u);
  Insert(*h, {"a", "b", "c", "d"});
  ASSERT_TRUE(h->Flush().ok());
  std::set<std::string> files = Files();
  EXPECT_EQ(files.count("docs.json"), 0u);
  EXPECT_EQ(files.count("docs-2.json"), 1u);
  h.reset();
  // open never applies a segment count: the next checkpoint writes docs.json.
  h = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(h->Options().value().segment_num, 0u);
  ASSERT_TRUE(h->Flush().ok());
  EXPECT_EQ(Files().count("docs-0.json"), 0u);
  EXPECT_EQ(h->Count().value(), 4u);
}

TEST_F(LifecycleTest, WritesAreLoggedBeforeCheckpoint) {
  HandlePtr h = Create(path_);
  Insert(*h, {"a"});
  Insert(*h, {"b"});
  Insert(*h, {"c"});
  ASSERT_TRUE(h->WriteDelete({}).ok());
  const std::string log = Read(WalSegmentName(1));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind(R"({"op":"insert","docs":[)", 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines[3], R"({"op":"delete","ids":[]})");
  EXPECT_EQ(DiskManifest(), (Manifest{1, 0, 0, 0}));
  EXPECT_EQ(h->wal_ops_since_checkpoint(), 4u);
  EXPECT_EQ(h->wal_bytes_since_checkpoint(), log.size());
  EXPECT_EQ(Read("docs.json"), "[]");

  // Nothing is checkpointed on close: the log brings it back.
  ASSERT_TRUE(h->WriteDocs(WalOp::kUpdate, {NumberedDoc("b", 9, 1.0f)}).ok());
  ASSERT_TRUE(h->WriteDelete({"a"}).ok());
  h.reset();
  h = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(h->Count().value(), 2u);
  EXPECT_EQ(h->Get("b").value()->fields.Find("n")->as_uint(), 9u);
}

// A quantising create_index whose checkpoint fails goes back to the old
// documents with every scalar and full-text index: later writes still reach
// them, and so do later checkpoints and loads.
TEST_F(LifecycleTest, FailedIndexBuildKeepsTheFieldIndexes) {
  HandlePtr h = Create(path_);
  Insert(*h, {"a", "b"});
  ASSERT_TRUE(h->CreateIndex("n", testing::J(R"({"type":10})"), std::nullopt).ok());
  fs::SetFaultHook([](std::string_view op, const std::string& path) {
    return !(op == "rename" && path.ends_with("pending_checkpoint.json"));
  });
  Status s = h->CreateIndex("v", testing::J(R"({"type":"flat","quantize_type":2})"), std::nullopt);
  fs::SetFaultHook(nullptr);
  ASSERT_FALSE(s.ok());
  ASSERT_TRUE(h->WriteDocs(WalOp::kInsert, {NumberedDoc("c", 7, 1.0f)}).ok());
  auto holders_of_7 = [](const CollectionEngine& e) {
    const text::InvertedIndex* index = e.field_indexes().inverted("n");
    if (index == nullptr) return -1;
    const uint32_t key = index->Find(json::Value(uint64_t{7}));
    return key == text::InvertedIndex::kNoKey ? 0 : static_cast<int>(index->docs(key).size());
  };
  EXPECT_EQ(holders_of_7(*h->shared().engine), 1);
  ASSERT_TRUE(h->Flush().ok());
  Result<LoadResult> loaded = LoadCollection(path_, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(holders_of_7(*loaded.value().engine), 1);
  EXPECT_TRUE(
      std::holds_alternative<DenseF32>(*loaded.value().engine->Get("a")->vectors.Find("v")));
}

// create_and_open over a directory whose snapshot is damaged while its log
// holds acknowledged writes fails as open does and leaves the log alone;
// with an empty log it writes a fresh collection.
TEST_F(LifecycleTest, CreateOverADamagedCollectionKeepsItsLog) {
  for (const char* lost : {"docs.json", "schema.json"}) {
    SCOPED_TRACE(lost);
    const std::string path = JoinPath(root_, std::string("damaged-") + lost);
    HandlePtr h = Create(path);
    Insert(*h, {"a", "b"});
    h.reset();
    const std::string log_path = JoinPath(path, WalSegmentName(1));
    std::string log;
    ASSERT_TRUE(ReadFile(log_path, &log).ok());
    ASSERT_TRUE(RemoveFile(JoinPath(path, lost)).ok());
    const EngineError open_error = OpenError(path, false, /*reload=*/true);
    auto created = CreateAndOpen(path, NumberedSchema(), nullptr, Durability());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, open_error.message);
    std::string after;
    ASSERT_TRUE(ReadFile(log_path, &after).ok());
    EXPECT_EQ(after, log);
    // Without records there is nothing to lose.
    ASSERT_TRUE(RemoveFile(log_path).ok());
    auto fresh = CreateAndOpen(path, NumberedSchema(), nullptr, Durability());
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_EQ(fresh.value()->Count().value(), 0u);
  }
}

// Short runs that each open, write a little and close: an open that replays
// a checkpoint interval's worth of log checkpoints, so the log stays bounded.
TEST_F(LifecycleTest, ShortRunsKeepTheLogBounded) {
  const Durability every5{"always", 5, std::nullopt, std::nullopt};
  Create(path_, every5).reset();
  size_t most = 0;
  for (int run = 0; run < 60; ++run) {
    auto h = Open(path_, CollectionOptions{}, /*reload=*/true, every5);
    ASSERT_TRUE(h.ok()) << h.error().message;
    Insert(*h.value(), {"r" + std::to_string(run)});
    const std::string log = Read(WalSegmentName(DiskManifest().wal_active_seq));
    most = std::max<size_t>(most, std::count(log.begin(), log.end(), '\n'));
  }
  EXPECT_LE(most, 5u);
  EXPECT_GT(DiskManifest().wal_active_seq, 10u);
  auto h = Open(path_, CollectionOptions{}, /*reload=*/true, every5);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value()->Count().value(), 60u);
  // A manual collection checkpoints on replay only by its limits.
  const Durability manual{"manual", 5, std::nullopt, std::nullopt};
  const uint64_t seq = DiskManifest().wal_active_seq;
  for (int run = 0; run < 8; ++run) {
    auto m = Open(path_, CollectionOptions{}, /*reload=*/true, manual);
    ASSERT_TRUE(m.ok());
    Insert(*m.value(), {"m" + std::to_string(run)});
  }
  EXPECT_EQ(DiskManifest().wal_active_seq, seq);
}

TEST_F(LifecycleTest, DurabilityModesCheckpointWhenDue) {
  struct Case {
    Durability d;
    int writes;
    uint64_t active_seq;  // manifest after the writes
    uint64_t ops_left;    // handle counter after the writes
  } cases[] = {
      {Mode("always", 2), 2, 2, 0},
      {Mode("always", 2), 3, 2, 1},
      {Mode("always", 0), 3, 4, 0},
      {Mode("interval", 3), 3, 2, 0},
      {Mode("manual", 1), 5, 1, 5},
      {Mode("manual", 1, 3), 3, 2, 0},
      {Mode("manual", 1, std::nullopt, 1), 2, 3, 0},
      {Mode("interval", 100, 2), 3, 2, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = JoinPath(root_, "c" + std::to_string(n++));
    HandlePtr h = Create(path, c.d);
    for (int i = 0; i < c.writes; ++i) Insert(*h, {"d" + std::to_string(i)});
    Manifest m = LoadManifest(path).value();
    EXPECT_EQ(m.wal_active_seq, c.active_seq) << c.d.mode << " case " << n;
    EXPECT_EQ(m.wal_checkpoint_seq, c.active_seq - 1);
    EXPECT_EQ(h->wal_ops_since_checkpoint(), c.ops_left) << c.d.mode << " case " << n;
    // Obsolete segments are gone; the active one exists only if written since.
    for (uint64_t seq = 1; seq < c.active_seq; ++seq) {
      EXPECT_FALSE(Exists(JoinPath(path, WalSegmentName(seq)))) << seq;
    }
    EXPECT_EQ(Exists(JoinPath(path, WalSegmentName(c.active_seq))), c.ops_left > 0);
    ASSERT_TRUE(h->Flush().ok());
    EXPECT_EQ(h->wal_ops_since_checkpoint(), 0u);
    EXPECT_EQ(h->wal_bytes_since_checkpoint(), 0u);
    EXPECT_EQ(LoadManifest(path).value().wal_active_seq, c.active_seq + 1);
  }
}

TEST_F(LifecycleTest, LockRulesInOneProcess) {
  // Opening a directory without a collection fails but leaves the lock file.
  EngineError e = OpenError(path_);
  EXPECT_EQ(e.kind, ErrorKind::kNotFound);
  EXPECT_EQ(Files(), std::set<std::string>{"tarn.lock"});

  Create(path_).reset();
  HandlePtr ro = OpenOk(path_, /*read_only=*/true);
  const std::string refused = "Collection at " + path_ +
                              " is already open as read-only in this process. Close all "
                              "read-only handles before opening for writing.";
  e = OpenError(path_);
  EXPECT_EQ(e.kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(e.message, refused);
  auto created = CreateAndOpen(path_, NumberedSchema(), nullptr, Durability());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, refused);

  Status s = ro->WriteDocs(WalOp::kInsert, {NumberedDoc("x", 0, 1.0f)});
  EXPECT_EQ(s.kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(s.message(), "collection is read-only");
  EXPECT_EQ(ro->Flush().message(), "collection is read-only");
  EXPECT_EQ(ro->WriteDelete({"x"}).message(), "collection is read-only");
  EXPECT_FALSE(Exists(JoinPath(path_, WalSegmentName(1))));
  EXPECT_TRUE(ro->Options().value().read_only);
  ro.reset();

  // Writable first, then read-only: both share one engine, and the read-only
  // open must not make the writer's logged writes vanish.
  HandlePtr rw = OpenOk(path_);
  ro = OpenOk(path_, /*read_only=*/true);
  EXPECT_EQ(&rw->shared(), &ro->shared());
  EXPECT_FALSE(ro->Options().value().read_only);
  Insert(*rw, {"a"});
  EXPECT_EQ(ro->Count().value(), 1u);
  ASSERT_TRUE(rw->Flush().ok());
  rw.reset();
  ro.reset();
  HandlePtr fresh = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(fresh->Count().value(), 1u);
}

// A reload or create_and_open while handles live swaps the engine under
// all of them: none keeps writing to an engine the directory no longer
// holds, and every acknowledged write is in the reloaded one.
TEST_F(LifecycleTest, ReloadSwapsTheEngineOfEveryHandle) {
  HandlePtr rw = Create(path_, Mode("manual"));
  HandlePtr ro = OpenOk(path_, /*read_only=*/true);
  Insert(*rw, {"a", "b"});
  ASSERT_TRUE(rw->WriteDelete({"a"}).ok());
  // The log on disk moves on behind the engine (as a repair by hand would).
  ASSERT_TRUE(
      AppendWalRecord(path_, EncodeWalDocs(WalOp::kInsert, {NumberedDoc("disk", 0, 1.0f)}), true)
          .ok());
  EXPECT_EQ(rw->Get("disk").value(), std::nullopt);

  for (bool read_only : {true, false}) {
    HandlePtr again = OpenOk(path_, read_only, /*reload=*/true);
    for (CollectionHandle* h : {rw.get(), ro.get(), again.get()}) {
      EXPECT_EQ(Ids(*h, {"a", "b", "disk"}), (std::set<std::string>{"b", "disk"}));
      EXPECT_EQ(&h->shared(), &rw->shared());
    }
    // The writer stays writable under a read-only reload and keeps logging.
    Insert(*rw, {read_only ? "c" : "d"});
    EXPECT_TRUE(again->Get(read_only ? "c" : "d").value().has_value());
  }
  ASSERT_TRUE(rw->Flush().ok());
  Insert(*rw, {"e"});

  // create_and_open of the existing collection loads it the same way.
  auto created = CreateAndOpen(path_, NumberedSchema("other"), nullptr, Durability());
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(rw->Schema().value().name, "c");
  EXPECT_EQ(Ids(*ro, {"a", "b", "c", "d", "disk", "e"}),
            (std::set<std::string>{"b", "c", "d", "disk", "e"}));

  // A reload that fails leaves every handle on the engine it had.
  ASSERT_TRUE(RemoveFile(JoinPath(path_, "schema.json")).ok());
  EXPECT_EQ(OpenError(path_, false, /*reload=*/true).kind, ErrorKind::kNotFound);
  Insert(*rw, {"f"});
  EXPECT_EQ(ro->Count().value(), 6u);
}

TEST_F(LifecycleTest, DestroyMarksLiveHandles) {
  EXPECT_TRUE(Destroy(JoinPath(root_, "never")).ok());
  HandlePtr rw = Create(path_);
  Insert(*rw, {"a"});
  HandlePtr ro = OpenOk(path_, /*read_only=*/true);
  ASSERT_TRUE(Destroy(path_).ok());
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(rw->Count().value(), 1u);
  EXPECT_EQ(ro->Count().value(), 1u);

  const std::string gone = "collection at " + path_ + " has been destroyed";
  Status s = rw->WriteDocs(WalOp::kInsert, {NumberedDoc("b", 0, 1.0f)});
  EXPECT_EQ(s.kind(), ErrorKind::kFailedPrecondition);
  EXPECT_EQ(s.message(), gone);
  EXPECT_EQ(rw->WriteDelete({"a"}).message(), gone);
  EXPECT_EQ(rw->Flush().message(), gone);
  EXPECT_FALSE(Exists(path_));  // nothing was recreated
  EXPECT_EQ(rw->Count().value(), 1u);

  // A new collection at the same path is independent of the old handles.
  HandlePtr again = Create(path_);
  EXPECT_EQ(again->Count().value(), 0u);
  EXPECT_EQ(rw->WriteDocs(WalOp::kInsert, {NumberedDoc("c", 0, 1.0f)}).message(), gone);
}

// Paths the OS would read differently from what was given are refused
// before anything touches the disk.
TEST_F(LifecycleTest, EmptyAndNulPathsAreRefused) {
  const std::string nul = path_ + std::string("\0/x", 3);
  struct Case {
    std::string path, message;
  } cases[] = {{"", "collection path must not be empty"}, {nul, "embedded null byte"}};
  const std::set<std::string> cwd_before = [] {
    std::vector<std::string> names;
    EXPECT_TRUE(ListDir(".", &names).ok());
    return std::set<std::string>(names.begin(), names.end());
  }();
  for (const Case& c : cases) {
    std::vector<Status> got;
    got.push_back(CreateAndOpen(c.path, NumberedSchema(), nullptr, Durability()).status());
    got.push_back(Open(c.path, {}, false, Durability()).status());
    got.push_back(Open(c.path, {}, true, Durability()).status());
    got.push_back(Destroy(c.path));
    for (const Status& s : got) {
      EXPECT_EQ(s.kind(), ErrorKind::kInvalidArgument) << c.message;
      EXPECT_EQ(s.message(), c.message);
    }
  }
  EXPECT_FALSE(Exists(path_));
  std::vector<std::string> names;
  ASSERT_TRUE(ListDir(".", &names).ok());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), cwd_before);
}

// destroy deletes collection directories (and empty ones) only.
TEST_F(LifecycleTest, DestroyRefusesWhatIsNotACollection) {
  const std::string file = JoinPath(root_, "notes.txt"), dir = JoinPath(root_, "photos");
  ASSERT_TRUE(WriteAtomic(file, "keep me", false).ok());
  ASSERT_TRUE(CreateDirAll(JoinPath(dir, "2024")).ok());
  ASSERT_TRUE(WriteAtomic(JoinPath(dir, "2024/a.jpg"), "jpg", false).ok());
  ASSERT_EQ(::symlink(dir.c_str(), JoinPath(root_, "link").c_str()), 0);
  // A mistaken open leaves a lock file; a web app holds a manifest.json.
  ASSERT_TRUE(WriteAtomic(JoinPath(dir, "tarn.lock"), "", false).ok());
  const std::string web = JoinPath(root_, "web");
  ASSERT_TRUE(CreateDirAll(web).ok());
  ASSERT_TRUE(WriteAtomic(JoinPath(web, "manifest.json"), "{}", false).ok());
  ASSERT_TRUE(WriteAtomic(JoinPath(web, "index.html"), "<html>", false).ok());
  Create(path_).reset();
  ASSERT_TRUE(CreateDirAll(JoinPath(path_, "index/sub")).ok());
  const struct {
    std::string path, why;
  } cases[] = {
      {file, "not a collection directory"},
      {dir, "it holds 2024, which is not a collection file"},
      {JoinPath(root_, "link"), "not a collection directory"},
      {JoinPath(root_, "link") + "/", "not a collection directory"},
      {web, "it holds index.html, which is not a collection file"},
      {path_, "it holds index/sub, which is not a collection file"},
      {path_ + "/.", "not a plain directory path"},
      {root_ + "/col/..", "not a plain directory path"},
  };
  for (const auto& c : cases) {
    Status s = Destroy(c.path);
    EXPECT_EQ(s.kind(), ErrorKind::kInvalidArgument) << c.path;
    EXPECT_EQ(s.message(), "refusing to destroy " + c.path + ": " + c.why);
  }
  std::string text;
  ASSERT_TRUE(ReadFile(JoinPath(dir, "2024/a.jpg"), &text).ok());
  ASSERT_TRUE(ReadFile(file, &text).ok());
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(Exists(JoinPath(web, "index.html")));
  EXPECT_TRUE(Exists(JoinPath(path_, "schema.json")));

  // Only what a collection writes: the directory goes with everything in it.
  ASSERT_TRUE(RemoveAll(JoinPath(path_, "index/sub")).ok());
  ASSERT_TRUE(WriteAtomic(JoinPath(path_, "index/emb.diskann"), "x", false).ok());
  ASSERT_TRUE(WriteAtomic(JoinPath(path_, "schema.tmp"), "x", false).ok());
  const std::string empty = JoinPath(root_, "empty");
  ASSERT_TRUE(CreateDirAll(empty).ok());
  for (const std::string& p : {empty, path_ + "/"}) {
    EXPECT_TRUE(Destroy(p).ok()) << p;
    EXPECT_FALSE(Exists(p)) << p;
  }
}

TEST_F(LifecycleTest, DestroyRefusedWhileAnotherOpeningHoldsTheLock) {
  Create(path_).reset();
  const std::string lock_path = JoinPath(path_, "tarn.lock");
  const std::string refused = "Collection at " + path_ +
                              " is open in another process; close it there before destroying it.";
  // A second opening of tarn.lock conflicts like another process would.
  int other = ::open(lock_path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
  Status s = Destroy(path_);
  EXPECT_EQ(s.kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(s.message(), refused);
  EXPECT_TRUE(Exists(lock_path));

  // This process shares the lock with the other holder: still refused, and
  // our shared lock survives the refused upgrade.
  HandlePtr ro = OpenOk(path_, /*read_only=*/true);
  EXPECT_EQ(Destroy(path_).message(), refused);
  ::close(other);
  int probe = ::open(lock_path.c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
  ::close(probe);

  // Alone, the read-only holder may destroy.
  EXPECT_TRUE(Destroy(path_).ok());
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(ro->Count().value(), 0u);
}

TEST_F(LifecycleTest, CachedEngineFollowsChangesMadeWhileClosed) {
  HandlePtr h = Create(path_);
  Insert(*h, {"a"});
  const CollectionEngine* cached = h->shared().engine.get();
  h.reset();

  // An edit that changes neither the manifest nor the log keeps the cache.
  ASSERT_TRUE(WriteAtomic(JoinPath(path_, "docs.json"), "[]", false).ok());
  h = OpenOk(path_);
  EXPECT_EQ(h->shared().engine.get(), cached);
  EXPECT_EQ(h->Count().value(), 1u);
  h.reset();

  // Another spelling of the path acts like another process: it appends to
  // the log, then (second round) checkpoints and changes the manifest.
  const std::string alias = path_ + "/.";
  for (const char* id : {"b", "c"}) {
    HandlePtr other = OpenOk(alias);
    Insert(*other, {id});
    if (std::string(id) == "c") {
      ASSERT_TRUE(other->Flush().ok());
    }
    other.reset();
    h = OpenOk(path_);
    EXPECT_NE(h->shared().engine.get(), cached) << id;
    cached = h->shared().engine.get();
    EXPECT_EQ(h->Get(id).value().has_value(), true) << id;
    h.reset();
  }
  h = OpenOk(path_);
  EXPECT_EQ(Ids(*h, {"a", "b", "c"}), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(LifecycleTest, WritableOpenCutsTornTail) {
  HandlePtr h = Create(path_);
  Insert(*h, {"a"});
  h.reset();
  const std::string seg = JoinPath(path_, WalSegmentName(1));
  std::string log;
  ASSERT_TRUE(ReadFile(seg, &log).ok());
  const std::string torn = R"({"op":"insert","docs":[{"id":"b","vec)";
  ASSERT_TRUE(WriteAtomic(seg, log + torn, false).ok());

  HandlePtr ro = OpenOk(path_, /*read_only=*/true, /*reload=*/true);
  EXPECT_EQ(ro->Count().value(), 1u);
  ro.reset();
  h = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(h->Count().value(), 1u);
  std::string cut;
  ASSERT_TRUE(ReadFile(seg, &cut).ok());
  EXPECT_EQ(cut, log);
  Insert(*h, {"c"});
  h.reset();
  h = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(Ids(*h, {"a", "b", "c"}), (std::set<std::string>{"a", "c"}));
}

TEST_F(LifecycleTest, PoisonedEngineLockFailsEveryPath) {
  HandlePtr h = Create(path_);
  try {
    ExclusiveHold hold(h->shared().lock);
    throw std::runtime_error("internal failure");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "collection lock poisoned";
  EXPECT_EQ(h->Count().error().message, poisoned);
  EXPECT_EQ(h->Count().error().kind, ErrorKind::kInternal);
  EXPECT_EQ(h->WriteDocs(WalOp::kInsert, {NumberedDoc("a", 0, 1.0f)}).message(), poisoned);
  EXPECT_EQ(h->Flush().message(), poisoned);
  EXPECT_EQ(OpenError(path_).message, poisoned);
  EXPECT_FALSE(Exists(JoinPath(path_, WalSegmentName(1))));
}

// flush checkpoints under the shared lock; writers checkpoint under the
// exclusive one. Overlapping checkpoints would share temporary files and
// fail or lose documents.
TEST_F(LifecycleTest, ConcurrentWritesAndFlushes) {
  HandlePtr h = Create(path_, Mode("always", 3));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (!h->WriteDocs(WalOp::kInsert,
                          {NumberedDoc("t" + std::to_string(t) + "_" + std::to_string(i), 0, 1.0f)})
                 .ok()) {
          ++failures;
        }
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!h->Flush().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h->Count().value(), 30u);
  h.reset();
  h = OpenOk(path_, false, /*reload=*/true);
  EXPECT_EQ(h->Count().value(), 30u);
}

// The lock rules against a real second process, and the cached engine
// reloading what that process wrote.
TEST_F(LifecycleTest, AnotherProcessHoldsTheLock) {
  Create(path_).reset();
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto h = Open(path_, CollectionOptions{}, false, Durability());
    char ok = h.ok() && h.value()->WriteDocs(WalOp::kInsert, {NumberedDoc("child", 0, 1.0f)}).ok()
                  ? 1
                  : 0;
    (void)!write(to_parent[1], &ok, 1);
    char go;
    (void)!read(to_child[0], &go, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  const std::string busy = "(flock error: Resource temporarily unavailable (os error 11))";
  EXPECT_EQ(OpenError(path_).message, "Collection at " + path_ +
                                          " is already open by another "
                                          "process " +
                                          busy + ". Close all other processes before reopening.");
  EXPECT_EQ(OpenError(path_, /*read_only=*/true).message,
            "Collection at " + path_ + " is locked for writing by another process " + busy +
                ". Wait for the writer to finish before reading.");
  EXPECT_EQ(Destroy(path_).kind(), ErrorKind::kInvalidArgument);
  char go = 1;
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);

  HandlePtr h = OpenOk(path_);
  EXPECT_TRUE(h->Get("child").value().has_value());
}

}  // namespace
}  // namespace tarn::storage
