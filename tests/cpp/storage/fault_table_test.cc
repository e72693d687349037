// Fails each file operation of a collection call in turn, then imitates a
// crash at each point, and checks that what the call reported, what the
// engine shows, and what the directory loads as all agree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base/file_util.h"
#include "core/model/json_forms.h"
#include "core/storage/lifecycle.h"
#include "fixtures.h"

namespace tarn::storage {

using fs::DropUnsyncedData;
using fs::Exists;
using fs::JoinPath;
using fs::RemoveAll;
using fs::SetFaultHook;
using fs::StartSyncTracking;
using fs::StopSyncTracking;
namespace {

using HandlePtr = std::shared_ptr<CollectionHandle>;

using tarn::testing::NumberedSchema;

std::vector<Doc> Docs(std::vector<std::string> ids, uint64_t n) {
  std::vector<Doc> out;
  for (const std::string& id : ids) out.push_back(tarn::testing::NumberedDoc(id, n, 0.25f));
  return out;
}

// Every id a case may write.
const std::vector<std::string>& Universe() {
  static const std::vector<std::string> ids = {"d0", "d1", "d2", "d3", "d4", "d5", "d10", "d11"};
  return ids;
}

// What a collection shows: document count (duplicates included), the
// documents of every id, and the schema with its index maps.
struct State {
  size_t count = 0;
  std::string docs, schema;
  friend bool operator==(const State&, const State&) = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << "count " << s.count << "\n" << s.docs << "\n" << s.schema;
}

State MakeState(size_t count, std::vector<Doc> docs, const CollectionSchema& schema) {
  std::sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.id < b.id; });
  std::vector<const Doc*> ptrs;
  for (const Doc& d : docs) ptrs.push_back(&d);
  return State{count, DocsToPretty(ptrs), SchemaToPretty(schema)};
}

State Visible(CollectionHandle& h) {
  return MakeState(h.Count().value(), h.Fetch(Universe(), nullptr, true).value(),
                   h.Schema().value());
}

// What a reopen would show; nullopt (and a test failure) when it fails.
std::optional<State> OnDisk(const std::string& dir) {
  Result<LoadResult> r = LoadCollection(dir, /*writable=*/false);
  EXPECT_TRUE(r.ok()) << r.error().message;
  if (!r.ok()) return std::nullopt;
  const CollectionEngine& e = *r.value().engine;
  return MakeState(e.count(), e.Fetch(Universe(), nullptr, true), e.schema());
}

struct Case {
  const char* name;
  uint64_t checkpoint_interval;
  std::function<Status(CollectionHandle&)> call;
  // The one failure the collection reports after applying the change: an
  // automatic checkpoint that fails after the write was logged. A retry of
  // such an insert then adds the documents a second time.
  bool error_may_keep_change = false;
};

// Column changes: each checkpoints the whole snapshot, or changes nothing.
std::vector<Case> ColumnChanges() {
  return {
      {"add_column", 100,
       [](CollectionHandle& h) {
         return h.AddColumn(FieldSchema{"m", DataType::kInt64, true, std::nullopt}, "3");
       }},
      {"add_column of vectors", 100,
       [](CollectionHandle& h) {
         return h.AddColumn(VectorSchema{"x", DataType::kVectorFp32, 2, std::nullopt}, "[1, 2]");
       }},
      {"drop_column", 100, [](CollectionHandle& h) { return h.DropColumn("n"); }},
      {"alter_column", 100,
       [](CollectionHandle& h) {
         return h.AlterColumn("v", "w", VectorSchema{"", DataType::kVectorFp16, 2, std::nullopt});
       }},
  };
}

class FaultTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmpfs where there is one: the table syncs a lot and proves nothing
    // more on a disk.
    std::string base = Exists("/dev/shm") ? "/dev/shm/" : ::testing::TempDir();
    root_ = tarn::testing::MakeTempDir("tarn_fault_", base);
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    SetFaultHook(nullptr);
    StopSyncTracking();
    (void)RemoveAll(root_);
  }

  // A collection with a snapshot and logged writes since it:
  // d0..d4 checkpointed, d5 logged.
  HandlePtr Prepare(const std::string& dir, const Case& c) {
    Durability d{"always", c.checkpoint_interval, std::nullopt, std::nullopt};
    auto h = CreateAndOpen(dir, NumberedSchema(), nullptr, d);
    EXPECT_TRUE(h.ok()) << h.error().message;
    if (!h.ok()) return nullptr;
    HandlePtr handle = h.value();
    EXPECT_TRUE(handle->WriteDocs(WalOp::kInsert, Docs({"d0", "d1", "d2", "d3", "d4"}, 1)).ok());
    EXPECT_TRUE(handle->Flush().ok());
    EXPECT_TRUE(handle->WriteDocs(WalOp::kInsert, Docs({"d5"}, 1)).ok());
    return handle;
  }

  std::string Dir() { return JoinPath(root_, "c" + std::to_string(serial_++)); }

  std::string root_;
  int serial_ = 0;
};

TEST_F(FaultTableTest, EveryFailedFileOperationLeavesOldOrNew) {
  std::vector<Case> cases = {
      {"insert", 100,
       [](CollectionHandle& h) {
         return h.WriteDocs(WalOp::kInsert, Docs({"d10", "d11"}, 2));
       }},
      {"delete", 100,
       [](CollectionHandle& h) {
         return h.WriteDelete({"d1", "d5"});
       }},
      {"create_index with quantisation", 100,
       [](CollectionHandle& h) {
         return h.CreateIndex("v", testing::J(R"({"type":3,"metric_type":2,"quantize_type":2})"),
                              std::nullopt);
       }},
      {"flush", 100, [](CollectionHandle& h) { return h.Flush(); }},
      {"automatic checkpoint", 2,
       [](CollectionHandle& h) {
         return h.WriteDocs(WalOp::kInsert, Docs({"d10", "d11"}, 2));
       },
       true},
  };
  for (Case& c : ColumnChanges()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run without faults gives the old and new states and the number of
    // file operations the call makes.
    const std::string ref_dir = Dir();
    HandlePtr ref = Prepare(ref_dir, c);
    ASSERT_TRUE(ref);
    const State old_state = Visible(*ref);
    int ops = 0;
    SetFaultHook([&](std::string_view, const std::string&) { return ++ops, true; });
    ASSERT_TRUE(c.call(*ref).ok());
    SetFaultHook(nullptr);
    const State new_state = Visible(*ref);
    ASSERT_EQ(OnDisk(ref_dir), new_state);
    ref.reset();
    ASSERT_TRUE(Destroy(ref_dir).ok());
    ASSERT_GT(ops, 0);

    for (int k = 0; k < ops; ++k) {
      SCOPED_TRACE("failed operation " + std::to_string(k));
      const std::string dir = Dir();
      HandlePtr h = Prepare(dir, c);
      ASSERT_TRUE(h);
      int seen = 0;
      SetFaultHook([&](std::string_view, const std::string&) { return seen++ != k; });
      Status s = c.call(*h);
      SetFaultHook(nullptr);
      const State now = Visible(*h);
      if (s.ok()) {
        EXPECT_EQ(now, new_state);
      } else if (c.error_may_keep_change && now == new_state) {
        EXPECT_EQ(s.kind(), ErrorKind::kInternal) << s.message();
      } else {
        EXPECT_EQ(now, old_state) << s.message();
      }
      EXPECT_EQ(OnDisk(dir), now);

      // A caller retries what failed; the retry must not add twice what
      // the failed call left behind.
      if (!s.ok()) {
        const bool kept = now == new_state;
        Status retry = c.call(*h);
        EXPECT_TRUE(retry.ok()) << retry.message();
        if (!(c.error_may_keep_change && kept)) {
          EXPECT_EQ(Visible(*h), new_state);
          EXPECT_EQ(OnDisk(dir), new_state);
        }
      }
      h.reset();
      ASSERT_TRUE(Destroy(dir).ok());
    }
  }
}

TEST_F(FaultTableTest, CrashAtEveryFileOperationLoadsOldOrNew) {
  std::vector<Case> cases = {
      {"insert", 100,
       [](CollectionHandle& h) {
         return h.WriteDocs(WalOp::kInsert, Docs({"d10", "d11"}, 2));
       }},
      {"delete", 100,
       [](CollectionHandle& h) {
         return h.WriteDelete({"d1", "d5"});
       }},
      {"flush", 100, [](CollectionHandle& h) { return h.Flush(); }},
      {"automatic checkpoint", 2,
       [](CollectionHandle& h) {
         return h.WriteDocs(WalOp::kInsert, Docs({"d10", "d11"}, 2));
       },
       true},
  };
  for (Case& c : ColumnChanges()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State old_state, new_state;
    for (int k = 0;; ++k) {
      SCOPED_TRACE("crash before operation " + std::to_string(k));
      const std::string dir = Dir();
      HandlePtr h = Prepare(dir, c);
      ASSERT_TRUE(h);
      if (k == 0) old_state = Visible(*h);
      StartSyncTracking();
      int seen = 0;
      SetFaultHook([&](std::string_view, const std::string&) { return seen++ < k; });
      Status s = c.call(*h);
      SetFaultHook(nullptr);
      if (s.ok()) new_state = Visible(*h);
      DropUnsyncedData();
      StopSyncTracking();
      std::optional<State> disk = OnDisk(dir);
      ASSERT_TRUE(disk);
      if (s.ok()) {
        EXPECT_EQ(*disk, new_state);  // acknowledged, so durable
      } else if (*disk != old_state) {
        // Only the automatic checkpoint's write can outlive an error; any
        // other change must be wholly absent.
        EXPECT_TRUE(c.error_may_keep_change) << s.message() << "\n" << *disk;
        EXPECT_EQ(*disk, Visible(*h));
      }
      h.reset();
      ASSERT_TRUE(Destroy(dir).ok());
      if (s.ok()) break;
      ASSERT_LT(k, 200);
    }
  }
}

}  // namespace
}  // namespace tarn::storage
