// Log lines built in kept buffers and in parallel chunks, and the write
// path of a handle that appends them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_util.h"
#include "core/storage/lifecycle.h"
#include "core/storage/wal.h"
#include "fixtures.h"

namespace tarn::storage {

using fs::Exists;
using fs::JoinPath;
using fs::ReadFile;
using fs::RemoveAll;
namespace {

constexpr uint64_t kDim = 128;

// A document whose text needs escapes and whose numbers take every layout.
Doc MakeDoc(const std::string& id, uint64_t n, size_t dim) {
  Doc d;
  d.id = id;
  d.fields.Set("n", json::Value(n));
  d.fields.Set("s", json::Value("line \"" + std::to_string(n) + "\"\n\t\x01"));
  DenseF32 v(dim);
  for (size_t j = 0; j < dim; ++j) {
    v[j] = std::ldexp(std::sin(float(n * 31 + j)), int(j % 40) - 20);
  }
  if (dim > 0) d.vectors.Set("v", std::move(v));
  return d;
}

std::vector<Doc> MakeDocs(uint64_t from, uint64_t to, size_t dim = kDim) {
  std::vector<Doc> docs;
  for (uint64_t i = from; i < to; ++i) docs.push_back(MakeDoc("d" + std::to_string(i), i, dim));
  return docs;
}

// Batches below, at and far above the size that is split into chunks, with
// documents of very uneven size; one builder serves them all, large before
// small, so text left over from an earlier line would show.
TEST(WalLineBuilderTest, LinesAreTheOnePassRecordsWithANewline) {
  std::vector<Doc> uneven = MakeDocs(0, 400, 0);
  for (size_t i = 0; i < uneven.size(); i += 3) {
    uneven[i] = MakeDoc("u" + std::to_string(i), i, 7 * i);
  }
  uneven.insert(uneven.begin() + 200, MakeDoc("huge", 9, 60000));
  SparseVector sparse;
  sparse.Set("term", 0.25);
  sparse.Set("other", -3e-9);
  uneven[5].vectors.Set("sparse", sparse);
  const struct {
    const char* name;
    std::vector<Doc> docs;
  } cases[] = {
      {"large", MakeDocs(0, 1000)}, {"uneven", uneven}, {"one huge", {MakeDoc("x", 1, 70000)}},
      {"small", MakeDocs(0, 3)},    {"empty", {}},      {"large again", MakeDocs(1000, 1700)},
      {"one", MakeDocs(7, 8)},
  };
  WalLineBuilder lines;
  for (const auto& c : cases) {
    for (WalOp op : {WalOp::kInsert, WalOp::kUpsert, WalOp::kUpdate}) {
      ASSERT_EQ(lines.Docs(op, c.docs), EncodeWalDocs(op, c.docs) + "\n") << c.name;
    }
  }
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{"a", "b\"c"}, std::vector<std::string>{}}) {
    EXPECT_EQ(lines.Delete(ids), EncodeWalDelete(ids) + "\n");
  }
}

class WalLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tarn::testing::MakeTempDir("tarn_wal_line_");
    ASSERT_FALSE(root_.empty());
    path_ = JoinPath(root_, "col");
  }
  void TearDown() override { (void)RemoveAll(root_); }

  static CollectionSchema Schema() {
    CollectionSchema s;
    s.name = "c";
    s.fields.push_back(FieldSchema{"n", DataType::kInt64, true, std::nullopt});
    s.fields.push_back(FieldSchema{"s", DataType::kString, true, std::nullopt});
    s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, kDim, std::nullopt});
    return s;
  }
  std::shared_ptr<CollectionHandle> Create() {
    auto h = CreateAndOpen(path_, Schema(), nullptr, Durability{"always", 1000000, {}, {}});
    EXPECT_TRUE(h.ok()) << h.error().message;
    return h.ok() ? h.value() : nullptr;
  }
  std::string ActiveLog() const {
    std::string text;
    EXPECT_TRUE(ReadFile(JoinPath(path_, WalSegmentName(1)), &text).ok());
    return text;
  }

  std::string root_, path_;
};

// A line must end with its newline, or the next record would be glued onto
// it; such a line is refused before anything is written.
TEST_F(WalLineTest, AppendLineRefusesALineWithoutItsNewline) {
  ASSERT_NE(Create(), nullptr);
  const std::string record = EncodeWalDelete({"a"});
  WalWriter w;
  for (const std::string& bad : {std::string(), record, record + "\n" + record}) {
    auto r = w.AppendLine(path_, bad, true);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "log record does not end with a newline");
  }
  EXPECT_FALSE(Exists(JoinPath(path_, WalSegmentName(1))));
  auto r = w.AppendLine(path_, record + "\n", true);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().bytes, record.size() + 1);
  EXPECT_EQ(ActiveLog(), record + "\n");
}

// The handle logs exactly the one-pass records, in order, whatever the
// batch size, and a reload replays them.
TEST_F(WalLineTest, HandleLogsTheOnePassRecords) {
  auto h = Create();
  ASSERT_NE(h, nullptr);
  const std::vector<Doc> big = MakeDocs(0, 1200), small = MakeDocs(1200, 1202);
  const std::vector<Doc> changed = MakeDocs(5, 600);
  ASSERT_TRUE(h->WriteDocs(WalOp::kInsert, big).ok());
  ASSERT_TRUE(h->WriteDocs(WalOp::kInsert, small).ok());
  ASSERT_TRUE(h->WriteDocs(WalOp::kUpdate, changed).ok());
  ASSERT_TRUE(h->WriteDelete({"d0", "d1200"}).ok());
  EXPECT_EQ(ActiveLog(), EncodeWalDocs(WalOp::kInsert, big) + "\n" +
                             EncodeWalDocs(WalOp::kInsert, small) + "\n" +
                             EncodeWalDocs(WalOp::kUpdate, changed) + "\n" +
                             EncodeWalDelete({"d0", "d1200"}) + "\n");
  h.reset();
  auto reopened = Open(path_, CollectionOptions{}, /*reload=*/true, Durability{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(reopened.value()->Count().value(), 1200u);
  EXPECT_EQ(reopened.value()->Get("d7").value(), changed[2]);
}

// Threads writing at once each build their lines in their own buffers: every
// line of the log is one whole record of one of them.
TEST_F(WalLineTest, ConcurrentWritersLogWholeRecords) {
  auto h = Create();
  ASSERT_NE(h, nullptr);
  constexpr int kThreads = 3, kBatches = 4, kBatch = 300;
  std::set<std::string> expected;
  std::vector<std::vector<Doc>> batches;
  for (int b = 0; b < kThreads * kBatches; ++b) {
    batches.push_back(MakeDocs(uint64_t(b) * kBatch, uint64_t(b + 1) * kBatch));
    expected.insert(EncodeWalDocs(WalOp::kInsert, batches.back()));
  }
  std::vector<std::thread> threads;
  std::vector<Status> results(batches.size());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = t; b < kThreads * kBatches; b += kThreads) {
        results[b] = h->WriteDocs(WalOp::kInsert, batches[b]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : results) ASSERT_TRUE(s.ok()) << s.message();
  const std::string log = ActiveLog();
  std::set<std::string> logged;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    logged.insert(log.substr(start, nl - start));
  }
  EXPECT_EQ(start, log.size());
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace tarn::storage
