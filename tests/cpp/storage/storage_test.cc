// Snapshot files, the manifest, checkpoints, loading and the write-ahead log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/file_util.h"
#include "core/engine/collection_engine.h"
#include "core/model/json_forms.h"
#include "core/storage/snapshot.h"
#include "core/storage/wal.h"
#include "fixtures.h"

namespace tarn::storage {

using fs::CreateDirAll;
using fs::ErrnoText;
using fs::JoinPath;
using fs::ListDir;
using fs::ReadFile;
using fs::RemoveAll;
using fs::RemoveFile;
using fs::Rename;
using fs::SetFaultHook;
namespace {

using tarn::testing::Ids;
using tarn::testing::NumberedDoc;
using tarn::testing::NumberedSchema;

// Builds documents for the half-open range [from, to), with ids "d<i>" and the numbered field set
// to i. For example, MakeDocs(12, 15) gives d12, d13 and d14, and from >= to gives an empty
// vector.
std::vector<Doc> MakeDocs(int from, int to) {
  std::vector<Doc> out;
  for (int i = from; i < to; ++i) out.push_back(NumberedDoc("d" + std::to_string(i), uint64_t(i)));
  return out;
}

// Keys the documents by id, so two engines compare equal whatever order they hold documents in.
// emplace keeps the first document when an id repeats.
std::map<std::string, Doc> ById(const CollectionEngine& e) {
  std::map<std::string, Doc> out;
  for (size_t i = 0; i < e.count(); ++i) out.emplace(e.DocAt(i).id, e.DocAt(i));
  return out;
}

// compare clamps the length to s, so an s shorter than the prefix never matches, and an empty
// prefix always matches.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class StorageTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. An empty path means it could not be made, and the
  // test stops there.
  void SetUp() override {
    dir_ = tarn::testing::MakeTempDir("tarn_storage_");
    ASSERT_FALSE(dir_.empty());
  }
  // The hook is cleared first, so an injected failure left by a failing test cannot make this
  // removal or later tests fail.
  void TearDown() override {
    SetFaultHook(nullptr);
    (void)RemoveAll(dir_);
  }

  // Every helper below works on names relative to the test directory.
  std::string Path(const std::string& name) const { return JoinPath(dir_, name); }
  std::string Read(const std::string& name) const {
    std::string text;
    EXPECT_TRUE(ReadFile(Path(name), &text).ok()) << name;
    return text;
  }
  // Fixture files are written through the same atomic write as the code under test, so they appear
  // whole.
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(WriteAtomic(Path(name), text, false).ok());
  }
  // A set makes the checks independent of the order the directory listing returns.
  std::set<std::string> Files() const {
    std::vector<std::string> names;
    EXPECT_TRUE(ListDir(dir_, &names).ok());
    return {names.begin(), names.end()};
  }
  // A collection with the documents, checkpointed once (manifest 1/0 when new).
  void MakeCollection(const std::vector<Doc>& docs, uint32_t segments = 0) {
    CollectionEngine e(NumberedSchema(), docs);
    e.segment_num = segments;
    ASSERT_TRUE(Checkpoint(dir_, e).ok());
  }
  // Read-only by default. A writable load may rewrite the active log segment, as
  // WritableLoadCutsTornTail shows.
  Result<LoadResult> Load(bool writable = false) { return LoadCollection(dir_, writable); }

  std::string dir_;
};

TEST(FileUtilTest, NamesAndErrorText) {
  // The text is the system error message followed by "(os error N)".
  EXPECT_EQ(ErrnoText(2), "No such file or directory (os error 2)");
  struct Case {
    std::string target, tmp;
  } cases[] = {
      {"d/manifest.json", "d/manifest.tmp"},
      {"d/docs-3.json", "d/docs-3.tmp"},
      {"d/noext", "d/noext.tmp"},
      {"d/.hidden", "d/.hidden.tmp"},
      {"a.b/c", "a.b/c.tmp"},
      {"x.tar.gz", "x.tar.tmp"},
  };
  // Only the last extension of the final path component becomes .tmp, and .tmp is appended when
  // there is none. A dot in a directory ("a.b/c") or a leading dot (".hidden") is not an
  // extension, and x.tar.gz keeps ".tar".
  for (const Case& c : cases) EXPECT_EQ(TempPathFor(c.target), c.tmp) << c.target;
  // FNV-1a leaves an empty input at the offset basis, which the segment test relies on for the
  // empty id.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Sequence numbers are zero-padded to 20 digits, the width of UINT64_MAX, so every name has the
  // same length and sorts like its number.
  EXPECT_EQ(WalSegmentName(1), "wal-00000000000000000001.jsonl");
  EXPECT_EQ(WalSegmentName(UINT64_MAX), "wal-18446744073709551615.jsonl");
}

TEST_F(StorageTest, WriteAtomicReplacesAndReportsFailures) {
  // The stale temporary file is longer than the new text. This shows WriteAtomic replaces it
  // rather than writing over its first bytes, and that the temporary file no longer exists
  // afterwards.
  Write("manifest.tmp", "stale garbage that is longer than the new text");
  ASSERT_TRUE(WriteAtomic(Path("manifest.json"), "new", true).ok());
  EXPECT_EQ(Read("manifest.json"), "new");
  EXPECT_EQ(Files(), (std::set<std::string>{"manifest.json"}));

  // A missing parent directory fails at creating the temporary file, before any rename.
  Status s = WriteAtomic(Path("missing/x.json"), "x", true);
  EXPECT_EQ(s.kind(), ErrorKind::kInternal);
  EXPECT_EQ(s.message(), "create temp file failed: No such file or directory (os error 2)");
  ASSERT_TRUE(CreateDirAll(Path("adir/sub")).ok());
  // Here the temporary file can be made beside "adir", so the failure comes from renaming it onto
  // a non-empty directory.
  s = WriteAtomic(Path("adir"), "x", true);
  EXPECT_EQ(s.message(), "atomic rename failed: Is a directory (os error 21)");
}

TEST_F(StorageTest, FreshCheckpointFilesAndManifestBytes) {
  // An empty collection still writes all three files, and the document list is "[]".
  MakeCollection({});
  EXPECT_EQ(Files(), (std::set<std::string>{"schema.json", "docs.json", "manifest.json"}));
  EXPECT_EQ(Read("docs.json"), "[]");
  // The manifest is written pretty-printed: two-space indent, fields in this order, no trailing
  // newline.
  EXPECT_EQ(Read("manifest.json"),
            "{\n  \"wal_active_seq\": 1,\n  \"wal_checkpoint_seq\": 0,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n  \"wal_bytes_since_checkpoint\": 0\n}");
  EXPECT_EQ(Read("schema.json"), SchemaToPretty(NumberedSchema()));

  // With the checkpoint from MakeCollection, these are the second and third checkpoints. Each one
  // sets wal_checkpoint_seq to the old active number, advances the active number by one and zeroes
  // the counters: 1/0, then 2/1, then 3/2. The out-parameter receives the manifest that was saved.
  CollectionEngine e(NumberedSchema());
  Manifest m;
  ASSERT_TRUE(Checkpoint(dir_, e, &m).ok());
  ASSERT_TRUE(Checkpoint(dir_, e, &m).ok());
  EXPECT_EQ(m, (Manifest{3, 2, 0, 0}));
  EXPECT_EQ(LoadManifest(dir_).value(), m);
}

TEST_F(StorageTest, CheckpointRemovesOnlyObsoleteSegments) {
  MakeCollection({});  // manifest 1/0
  for (const char* name :
       {"wal-00000000000000000001.jsonl", "wal-5.jsonl", "wal-+2.jsonl",
        "wal-0000000000000000000000003.jsonl", "wal-7.jsonl", "wal-abc.jsonl", "wal-.jsonl",
        "wal-+.jsonl", "wal-99999999999999999999.jsonl", "wal-4.json"}) {
    Write(name, "");
  }
  // Manifest 6/5 makes sequences up to 5 obsolete. Among these names only
  // wal-00000000000000000001.jsonl is both canonical and in that range: wal-7 lies above it, and
  // the rest are other spellings or not numbers.
  ASSERT_TRUE(SaveManifest(dir_, Manifest{6, 5, 0, 0}, true).ok());
  ASSERT_TRUE(RemoveOldWalSegments(dir_, LoadManifest(dir_).value()).ok());
  std::set<std::string> left = Files();
  EXPECT_EQ(left.count("wal-00000000000000000001.jsonl"), 0u);
  // Only a name the log writes is deleted: other spellings of an obsolete
  // number were never written by it.
  for (const char* kept : {"wal-5.jsonl", "wal-+2.jsonl", "wal-0000000000000000000000003.jsonl",
                           "wal-7.jsonl", "wal-abc.jsonl", "wal-.jsonl", "wal-+.jsonl",
                           "wal-99999999999999999999.jsonl", "wal-4.json"}) {
    EXPECT_EQ(left.count(kept), 1u) << kept;
  }
}

TEST_F(StorageTest, DocumentSegmentsFollowFnv) {
  std::vector<Doc> docs = MakeDocs(0, 10);
  // An empty id is included to check where it is placed and that it loads back.
  docs.push_back(NumberedDoc("", 99));
  // With 3 segments each document goes to docs-(Fnv1a64(id) % 3).json, and no single docs.json or
  // docs-3.json is written.
  MakeCollection(docs, 3);
  std::set<std::string> files = Files();
  EXPECT_EQ(files.count("docs.json"), 0u);
  EXPECT_EQ(files.count("docs-3.json"), 0u);
  std::vector<std::string> expected_order;
  // want keeps the engine's document order, so each segment must preserve the relative order of
  // its documents.
  for (uint64_t n = 0; n < 3; ++n) {
    std::vector<Doc> seg;
    std::string error;
    ASSERT_TRUE(ParseDocArray(Read("docs-" + std::to_string(n) + ".json"), &seg, &error)) << error;
    std::vector<std::string> want;
    for (const Doc& d : docs) {
      if (Fnv1a64(d.id) % 3 == n) want.push_back(d.id);
    }
    std::vector<std::string> got;
    for (const Doc& d : seg) got.push_back(d.id);
    EXPECT_EQ(got, want) << "segment " << n;
    // Segments are read in ascending number and appended, so the loaded order is segment 0's ids,
    // then 1's, then 2's.
    expected_order.insert(expected_order.end(), want.begin(), want.end());
  }
  // The empty id lands by the offset basis alone.
  EXPECT_NE(
      Read("docs-" + std::to_string(0xcbf29ce484222325ULL % 3) + ".json").find("\"id\": \"\""),
      std::string::npos);
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(Ids(*loaded.value().engine), expected_order);

  // Back to one file; a stale segment beyond a gap goes too.
  Write("docs-7.json", "[]");
  CollectionEngine one(NumberedSchema(), docs);
  ASSERT_TRUE(Checkpoint(dir_, one).ok());
  files = Files();
  EXPECT_EQ(files.count("docs.json"), 1u);
  for (const char* gone : {"docs-0.json", "docs-1.json", "docs-2.json", "docs-7.json"}) {
    EXPECT_EQ(files.count(gone), 0u) << gone;
  }

  // 4 segments, then 2: no docs-2 or docs-3 remain.
  one.segment_num = 4;
  ASSERT_TRUE(Checkpoint(dir_, one).ok());
  EXPECT_EQ(Files().count("docs-3.json"), 1u);
  one.segment_num = 2;
  ASSERT_TRUE(Checkpoint(dir_, one).ok());
  files = Files();
  EXPECT_EQ(files.count("docs-2.json") + files.count("docs-3.json") + files.count("docs.json"), 0u);
  // Compared by id, because the segmented load orders documents by segment, not as the engine
  // holds them.
  EXPECT_EQ(ById(*Load().value().engine), ById(one));
}

// Stops a checkpoint that changes the segment count after every possible
// number of file-system changes, as a crash would, and checks that loading
// (snapshot plus log replay) still gives exactly the logged documents.
TEST_F(StorageTest, CrashDuringSegmentCountChangeLoadsOldOrNew) {
  // The pairs cover one file to many, many to one, an unchanged count, growth and shrinkage.
  const std::pair<uint32_t, uint32_t> transitions[] = {{0, 3}, {3, 0}, {3, 3}, {2, 4},
                                                       {4, 2}, {3, 1}, {1, 3}};
  int case_no = 0;
  for (auto [from, to] : transitions) {
    // stop is how many file-system operations the checkpoint may perform before the injected
    // failure. The loop ends once a checkpoint completes with no failure reached, and ASSERT_LT
    // bounds it.
    for (int stop = 0;; ++stop) {
      // A fresh subdirectory per attempt, so one interrupted checkpoint cannot affect the next.
      const std::string dir = JoinPath(dir_, "c" + std::to_string(case_no++));
      CollectionEngine e(NumberedSchema(), MakeDocs(0, 12));
      e.segment_num = from;
      ASSERT_TRUE(Checkpoint(dir, e).ok());
      // Logged after the snapshot: new documents, a delete and an update.
      std::vector<Doc> added = MakeDocs(12, 15), changed = {NumberedDoc("d5", 500)};
      ASSERT_TRUE(AppendWalRecord(dir, EncodeWalDocs(WalOp::kInsert, added), false).ok());
      ASSERT_TRUE(AppendWalRecord(dir, EncodeWalDelete({"d0", "d1"}), false).ok());
      ASSERT_TRUE(AppendWalRecord(dir, EncodeWalDocs(WalOp::kUpdate, changed), false).ok());
      // The engine applies the same three changes the log records. This makes ById(e) the expected
      // result whether the load uses the old snapshot plus replay or the new snapshot.
      e.Insert(added);
      e.Delete({"d0", "d1"});
      e.Update(changed);
      e.segment_num = to;

      int allowed = stop;
      // The hook returns true for the first `stop` calls and false afterwards. A false return
      // makes that file operation fail. The counter is captured by reference, so it decreases
      // across calls.
      SetFaultHook([&](std::string_view, const std::string&) { return allowed-- > 0; });
      Status s = Checkpoint(dir, e);
      SetFaultHook(nullptr);
      // The hook is cleared before loading, so the load itself runs without injected failures.
      auto loaded = LoadCollection(dir, false);
      ASSERT_TRUE(loaded.ok()) << from << "->" << to << " stop " << stop << ": "
                               << loaded.error().message;
      EXPECT_EQ(ById(*loaded.value().engine), ById(e)) << from << "->" << to << " stop " << stop;
      if (s.ok()) break;
      ASSERT_LT(stop, 100);
    }
  }
}

TEST_F(StorageTest, ManifestForms) {
  struct Case {
    std::string text;
    Manifest want;  // when error is empty
    std::string error;
  } cases[] = {
      {R"({"wal_checkpoint_seq":2,"extra":[1,{"a":null}],"wal_bytes_since_checkpoint":0,)"
       R"("wal_active_seq":3,"wal_ops_since_checkpoint":0})",
       {3, 2, 0, 0},
       ""},
      {"[4, 3, 0, 0]", {4, 3, 0, 0}, ""},
      {R"({"wal_active_seq":3,"wal_ops_since_checkpoint":0,"wal_bytes_since_checkpoint":0})",
       {},
       "parse manifest failed: missing field `wal_checkpoint_seq`"},
      {R"({"wal_active_seq":3,"wal_active_seq":3,"wal_checkpoint_seq":2,)"
       R"("wal_ops_since_checkpoint":0,"wal_bytes_since_checkpoint":0})",
       {},
       "parse manifest failed: duplicate field `wal_active_seq`"},
      {"[1, 2, 3]", {}, "parse manifest failed: invalid length 3"},
      {"[1, 2, 3, 4, 5]", {}, "parse manifest failed: "},
      {R"({"wal_active_seq":-1,"wal_checkpoint_seq":2,)"
       R"("wal_ops_since_checkpoint":0,"wal_bytes_since_checkpoint":0})",
       {},
       "parse manifest failed: "},
      {"", {}, "parse manifest failed: "},
      {"7", {}, "parse manifest failed: "},
  };
  // Each case overwrites manifest.json, and an expected error is matched as a prefix of the
  // message.
  for (const Case& c : cases) {
    Write("manifest.json", c.text);
    Result<Manifest> m = LoadManifest(dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message;
      EXPECT_EQ(m.value(), c.want) << c.text;
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      EXPECT_EQ(m.error().kind, ErrorKind::kInternal);
      EXPECT_TRUE(StartsWith(m.error().message, c.error)) << m.error().message;
    }
  }
  // A missing manifest is created with zeros.
  ASSERT_TRUE(RemoveFile(Path("manifest.json")).ok());
  EXPECT_EQ(LoadManifest(dir_).value(), Manifest{});
  EXPECT_EQ(Read("manifest.json"), ManifestToPretty(Manifest{}));
}

TEST_F(StorageTest, LoadErrors) {
  // Returns a default EngineError when the load unexpectedly succeeds. The EXPECT_FALSE has
  // already failed in that case, and error() is not called on a success.
  auto load_error = [&]() {
    auto r = Load();
    EXPECT_FALSE(r.ok());
    return r.ok() ? EngineError{} : r.error();
  };
  // A missing file maps to kNotFound. Any other read error, such as the directory below, maps to
  // kInternal.
  EngineError e = load_error();
  EXPECT_EQ(e.kind, ErrorKind::kNotFound);
  EXPECT_EQ(e.message, "read schema.json failed: No such file or directory (os error 2)");

  ASSERT_TRUE(CreateDirAll(Path("schema.json")).ok());
  e = load_error();
  EXPECT_EQ(e.kind, ErrorKind::kInternal);
  EXPECT_EQ(e.message, "read schema.json failed: Is a directory (os error 21)");
  ASSERT_TRUE(RemoveAll(Path("schema.json")).ok());

  // Truncated JSON. The message carries the parser's line and column.
  Write("schema.json", "{\"name\": ");
  e = load_error();
  EXPECT_EQ(e.kind, ErrorKind::kInternal);
  EXPECT_TRUE(StartsWith(e.message, "parse schema.json failed: ")) << e.message;
  EXPECT_NE(e.message.find("line 1 column"), std::string::npos) << e.message;

  // The steps run in order, so each valid file lets the next check be reached: schema, then
  // documents.
  Write("schema.json", SchemaToPretty(NumberedSchema()));
  e = load_error();
  EXPECT_EQ(e.kind, ErrorKind::kNotFound);
  EXPECT_EQ(e.message, "read docs.json failed: No such file or directory (os error 2)");

  Write("docs.json", "[{]");
  EXPECT_TRUE(StartsWith(load_error().message, "parse docs.json failed: "));

  // Both forms of the documents: neither may hide the other.
  Write("docs-0.json", "[]");
  EXPECT_EQ(load_error().message,
            "docs.json and docs-0.json both exist; the snapshot is one or the other: remove the "
            "file that is not the collection's");

  // With docs.json gone, the numbered form is read. "[1]" is an array, but its element is not a
  // document.
  ASSERT_TRUE(RemoveFile(Path("docs.json")).ok());
  Write("docs-1.json", "[1]");
  EXPECT_TRUE(StartsWith(load_error().message, "parse docs-1.json failed: "));

  // A stale temporary file does not matter.
  Write("docs-1.json", "[]");
  // Temporary files are not snapshot files, so this one is ignored and the empty docs-1.json loads
  // as zero documents.
  Write("docs.tmp", "garbage");
  auto ok = Load();
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.value().engine->count(), 0u);
}

// A whole checkpoint stages every file, then its note commits them: a crash
// before the note changes nothing, one after it is completed by the load.
// A note naming anything but the snapshot's own files is refused.
TEST_F(StorageTest, PendingCheckpointNotes) {
  // The directory holds one document and one field. e has two documents and a second field, so the
  // counts below show which snapshot was loaded.
  MakeCollection({NumberedDoc("a", 1)});
  CollectionEngine e(NumberedSchema(), {NumberedDoc("a", 1), NumberedDoc("b", 2)});
  e.mutable_schema().fields.push_back(FieldSchema{"m", DataType::kString, true, std::nullopt});
  int ops = 0;
  // Every operation is allowed except the rename that would put the note into place. The staged
  // .tmp files are therefore written, but nothing commits them.
  SetFaultHook([&](std::string_view op, const std::string& path) {
    // Stops just before the note is renamed into place.
    return !(op == "rename" && path.ends_with("pending_checkpoint.json")) && ++ops > 0;
  });
  EXPECT_FALSE(CheckpointWhole(dir_, e).ok());
  SetFaultHook(nullptr);
  EXPECT_TRUE(Files().count("schema.tmp") && Files().count("docs.tmp"));
  // Without a note the staged files are ignored, and the old snapshot loads.
  Result<LoadResult> old = Load();
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_EQ(old.value().engine->count(), 1u);
  EXPECT_EQ(old.value().engine->schema().fields.size(), 1u);

  // The same with the note in place but nothing renamed yet.
  SetFaultHook([](std::string_view op, const std::string& path) {
    return !(op == "rename" && !path.ends_with("pending_checkpoint.json"));
  });
  EXPECT_TRUE(CheckpointWhole(dir_, e).ok());  // committed: the load completes it
  SetFaultHook(nullptr);
  EXPECT_TRUE(Files().count("pending_checkpoint.json"));
  // The load performs the renames the note lists and then deletes the note, leaving no staged
  // file.
  Result<LoadResult> done = Load();
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done.value().engine->count(), 2u);
  EXPECT_EQ(done.value().engine->schema().fields.size(), 2u);
  EXPECT_EQ(Files().count("pending_checkpoint.json"), 0u);
  EXPECT_EQ(Files().count("schema.tmp"), 0u);

  // Names outside the directory, non-snapshot files and non-canonical segment names are refused
  // when the note is parsed. A valid name whose file is absent is refused as missing.
  const struct {
    const char* note;
    const char* error;
  } bad[] = {
      {R"({"replace": ["../outside.json"], "remove": []})",
       "parse pending_checkpoint.json failed: not a snapshot file: ../outside.json"},
      {R"({"replace": [], "remove": ["tarn.lock"]})",
       "parse pending_checkpoint.json failed: not a snapshot file: tarn.lock"},
      {R"({"replace": ["docs-01.json"]})",
       "parse pending_checkpoint.json failed: not a snapshot file: docs-01.json"},
      {R"({"replace": ["fts_indexes.json"]})", "pending checkpoint: fts_indexes.json is missing"},
  };
  for (const auto& c : bad) {
    Write("pending_checkpoint.json", c.note);
    Result<LoadResult> r = Load();
    ASSERT_FALSE(r.ok()) << c.note;
    EXPECT_EQ(r.error().message, c.error);
    // After each refusal no tarn.lock is left and schema.json still exists.
    EXPECT_TRUE(Files().count("tarn.lock") == 0 && Files().count("schema.json"));
  }
}

// Damage that would drop logged or snapshotted documents fails the load,
// names the file, and changes nothing on disk.
TEST_F(StorageTest, DamageThatLosesDocumentsFailsTheLoad) {
  // Records every file's bytes, so the test can show the failing load wrote nothing.
  auto contents = [&]() {
    std::map<std::string, std::string> out;
    for (const std::string& name : Files()) out[name] = Read(name);
    return out;
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    ASSERT_TRUE(Rename(Path(from), Path(to)).ok());
  };
  // After two checkpoints (manifest 2/1), segment 2 is the active one where records land. Segment
  // 9 lies outside that range.
  const std::string seg2 = WalSegmentName(2), seg9 = WalSegmentName(9);
  struct Case {
    const char* name;
    uint32_t segments;
    std::function<void()> damage;
    ErrorKind kind;
    // A message ending in "..." is compared as a prefix, as the loop below does.
    std::string message;  // a prefix when it ends in "..."
  } cases[] = {
      {"manifest deleted", 0, [&] { ASSERT_TRUE(RemoveFile(Path("manifest.json")).ok()); },
       ErrorKind::kNotFound,
       "read manifest failed: manifest.json is missing but log segment " + seg2 +
           " holds records; restore manifest.json or move the segment away"},
      {"active seq edited below a segment", 0,
       [&] {
         // Lowering the manifest to 1/0 puts segment 2, which holds records, above the active
         // number.
         ASSERT_TRUE(SaveManifest(dir_, Manifest{1, 0, 0, 0}, true).ok());
       },
       ErrorKind::kInternal,
       "log segment " + seg2 +
           " lies outside the range of manifest.json (wal_checkpoint_seq 0, wal_active_seq 1); "
           "restore manifest.json or move the segment away"},
      {"segment renamed above the range", 0, [&] { rename(seg2, seg9); }, ErrorKind::kInternal,
       "log segment " + seg9 + " lies outside the range..."},
      {"middle document segment deleted", 3,
       [&] { ASSERT_TRUE(RemoveFile(Path("docs-1.json")).ok()); }, ErrorKind::kNotFound,
       "read segment docs file failed: docs-1.json is missing but docs-2.json exists; restore it "
       "or move the other segment files away"},
      {"first document segment deleted", 3,
       [&] { ASSERT_TRUE(RemoveFile(Path("docs-0.json")).ok()); }, ErrorKind::kNotFound,
       "read segment docs file failed: docs-0.json is missing but docs-1.json exists..."},
  };
  for (const Case& c : cases) {
    (void)RemoveAll(dir_);
    ASSERT_TRUE(CreateDirAll(dir_).ok());
    // Two checkpoints give manifest 2/1. The two appends below then put a delete and an insert
    // into segment 2.
    MakeCollection(MakeDocs(0, 30), c.segments);
    MakeCollection(MakeDocs(0, 30), c.segments);  // manifest 2/1
    ASSERT_TRUE(AppendWalRecord(dir_, EncodeWalDelete({"d3"}), true).ok());
    ASSERT_TRUE(AppendWalRecord(dir_, EncodeWalDocs(WalOp::kInsert, MakeDocs(30, 32)), true).ok());
    c.damage();
    const auto before = contents();
    // A writable load, which could otherwise repair files, must still leave the disk untouched
    // when it refuses.
    auto loaded = Load(/*writable=*/true);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    std::string want = c.message;
    // A trailing "..." marks a prefix: it is stripped, and only the start of the message is
    // compared.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(StartsWith(loaded.error().message, want))
          << c.name << ": " << loaded.error().message;
    } else {
      EXPECT_EQ(loaded.error().message, want) << c.name;
    }
    EXPECT_EQ(contents(), before) << c.name;
    // create_and_open must not take the damaged directory for an empty one.
    EXPECT_TRUE(CollectionExists(dir_)) << c.name;
  }
}

// What loses nothing still loads as before.
TEST_F(StorageTest, HarmlessGapsStillLoad) {
  MakeCollection(MakeDocs(0, 3));
  // The second checkpoint makes segment 2 active, but nothing is appended, so it never exists. A
  // missing active segment is not damage.
  MakeCollection(MakeDocs(0, 3));  // manifest 2/1; segment 2 never written
  auto loaded = Load(/*writable=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().engine->count(), 3u);

  // No logged records: a missing manifest is recreated with zeros, also
  // beside an empty segment (an append that failed before writing) and an
  // obsolete one that a checkpoint had not deleted yet.
  Write(WalSegmentName(1), "");
  ASSERT_TRUE(RemoveFile(Path("manifest.json")).ok());
  loaded = Load(/*writable=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(Read("manifest.json"), ManifestToPretty(Manifest{}));
  // Manifest 3/2 makes segment 2 obsolete, so its delete of d0 is not replayed and the count stays
  // 3.
  ASSERT_TRUE(SaveManifest(dir_, Manifest{3, 2, 0, 0}, true).ok());
  Write(WalSegmentName(2), EncodeWalDelete({"d0"}) + "\n");
  loaded = Load(/*writable=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().engine->count(), 3u);

  // docs.json beside leftover numbered files without docs-0.json: a
  // checkpoint that switched back to one file stopped before removing them.
  Write("docs-1.json", "[]");
  loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().engine->count(), 3u);
}

// ---- write-ahead log ----

class WalTest : public StorageTest {
 protected:
  // Every log test starts from an empty collection whose active segment is 1.
  void SetUp() override {
    StorageTest::SetUp();
    MakeCollection({});  // manifest 1/0: segment 1 is active
  }
  std::string Active() const { return WalSegmentName(1); }
  static std::string Insert(const std::string& id, uint64_t n) {
    return EncodeWalDocs(WalOp::kInsert, {NumberedDoc(id, n)});
  }
};

TEST_F(WalTest, RecordsAreCompactWithOpFirst) {
  // Records are compact JSON with "op" first and no spaces or newlines, so each fits on one line
  // of the segment.
  EXPECT_EQ(EncodeWalDelete({"a", "b"}), R"({"op":"delete","ids":["a","b"]})");
  EXPECT_EQ(EncodeWalDelete({}), R"({"op":"delete","ids":[]})");
  EXPECT_EQ(EncodeWalDocs(WalOp::kUpsert, {}), R"({"op":"upsert","docs":[]})");
  std::string rec = Insert("a", 1);
  EXPECT_TRUE(StartsWith(rec, R"({"op":"insert","docs":[{)")) << rec;
  EXPECT_EQ(rec.find_first_of(" \n"), std::string::npos);

  // bytes counts the record plus its newline. The returned manifest is the one the append used:
  // 1/0 with zero counters.
  auto r1 = AppendWalRecord(dir_, rec, true);
  ASSERT_TRUE(r1.ok()) << r1.error().message;
  auto r2 = AppendWalRecord(dir_, EncodeWalDelete({"a"}), false);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r1.value().bytes, rec.size() + 1);
  EXPECT_EQ(r1.value().manifest, (Manifest{1, 0, 0, 0}));
  // segment_len is the segment's whole length after the append, here the sum of both appends.
  EXPECT_EQ(r2.value().segment_len, r1.value().bytes + r2.value().bytes);
  EXPECT_EQ(Read(Active()), rec + "\n" + EncodeWalDelete({"a"}) + "\n");
}

TEST_F(WalTest, ReplaySegments) {
  const std::string a = Insert("a", 1), b = Insert("b", 2);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;  // when error is empty
    std::string error;
  } cases[] = {
      {"torn tail", a + "\n" + b.substr(0, 25), {"a"}, ""},
      {"torn tail then blank", a + "\n" + b.substr(0, 25) + "\n\n", {"a"}, ""},
      {"corrupt middle", a + "\n{garbage\n" + b + "\n", {}, "parse wal record failed: "},
      {"cut but ends with brace",
       a + "\n" + R"({"op":"insert","docs":[{"id":"b"})",
       {},
       "parse wal record failed: "},
      {"last line not an object", a + "\ngarbage", {}, "parse wal record failed: "},
      {"crlf, blank and unicode space",
       "\r\n\r\n" + a + "\r\n  \n\u3000" + b + "\u00a0\r\n\n",
       {"a", "b"},
       ""},
      {"op last, unknown keys",
       R"({"docs":[{"id":"x","vectors":{},"fields":{}}],"extra":{"op":"delete"},"op":"upsert"})"
       "\n",
       {"x"},
       ""},
      {"replayed insert is an upsert", a + "\n" + Insert("a", 7) + "\n", {"a"}, ""},
      {"unknown op",
       R"({"op":"merge","docs":[]})",
       {},
       "parse wal record failed: unknown variant `merge`"},
      {"duplicate payload",
       R"({"op":"insert","docs":[],"docs":[]})"
       "\n",
       {},
       "parse wal record failed: duplicate field `docs`"},
      {"missing ids",
       R"({"op":"delete","docs":[]})"
       "\n",
       {},
       "parse wal record failed: missing field `ids`"},
      {"missing op",
       R"({"docs":[]})"
       "\n",
       {},
       "parse wal record failed: missing field `op`"},
      {"not utf-8",
       a + "\n\xff\n",
       {},
       "read wal segment failed: stream did not contain valid UTF-8"},
  };
  // Each case replaces the active segment of the empty snapshot.
  for (const Case& c : cases) {
    Write(Active(), c.text);
    auto loaded = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(Ids(*loaded.value().engine), c.ids) << c.name;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().kind, ErrorKind::kInternal);
      EXPECT_TRUE(StartsWith(loaded.error().message, c.error))
          << c.name << ": " << loaded.error().message;
    }
  }
  // The replayed upsert replaced the first insert's document.
  Write(Active(), a + "\n" + Insert("a", 7) + "\n");
  EXPECT_EQ(Load().value().engine->Get("a")->fields.Find("n")->as_uint(), 7u);
}

TEST_F(WalTest, TornTailOnlyInActiveSegment) {
  const std::string a = Insert("a", 1);
  // Manifest 3/0 puts segments 1 to 3 in the replay range. Segment 1 is not the active one, so its
  // cut-off tail is an error, not a torn tail.
  ASSERT_TRUE(SaveManifest(dir_, Manifest{3, 0, 0, 0}, true).ok());
  Write(WalSegmentName(1), a + "\n" + Insert("b", 2).substr(0, 20));
  Write(WalSegmentName(3), Insert("c", 3) + "\n");
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(StartsWith(loaded.error().message, "parse wal record failed: "));
  // Missing segments inside the range are skipped.
  ASSERT_TRUE(RemoveFile(Path(WalSegmentName(1))).ok());
  loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(Ids(*loaded.value().engine), std::vector<std::string>{"c"});
}

TEST_F(WalTest, WritableLoadCutsTornTail) {
  const std::string a = Insert("a", 1), torn = Insert("b", 2).substr(0, 30);
  Write(Active(), a + "\n" + torn);
  auto ro = Load(/*writable=*/false);
  ASSERT_TRUE(ro.ok());
  // A read-only load drops the torn tail in memory but leaves the file unchanged.
  EXPECT_EQ(Read(Active()), a + "\n" + torn);  // a reader leaves the file alone

  auto rw = Load(/*writable=*/true);
  ASSERT_TRUE(rw.ok()) << rw.error().message;
  // A writable load truncates the file to the end of the last complete record and reports that
  // length, so the next append starts a fresh line.
  EXPECT_EQ(Read(Active()), a + "\n");
  EXPECT_EQ(rw.value().active_segment_len, a.size() + 1);

  ASSERT_TRUE(AppendWalRecord(dir_, Insert("c", 3), true).ok());
  auto again = Load();
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(Ids(*again.value().engine), (std::vector<std::string>{"a", "c"}));
}

TEST_F(WalTest, WritableLoadEndsUnterminatedRecord) {
  const std::string a = Insert("a", 1);
  // The record is whole but lacks its newline. A writable load keeps it and adds the newline
  // rather than treating it as torn.
  Write(Active(), a);  // whole record, its newline never written
  auto rw = Load(/*writable=*/true);
  ASSERT_TRUE(rw.ok()) << rw.error().message;
  EXPECT_EQ(Ids(*rw.value().engine), std::vector<std::string>{"a"});
  EXPECT_EQ(Read(Active()), a + "\n");
  EXPECT_EQ(rw.value().active_segment_len, a.size() + 1);
  ASSERT_TRUE(AppendWalRecord(dir_, Insert("c", 3), true).ok());
  EXPECT_EQ(Ids(*Load().value().engine), (std::vector<std::string>{"a", "c"}));
}

TEST_F(WalTest, FailedAppendLeavesNoPartialLine) {
  const std::string a = Insert("a", 1);
  ASSERT_TRUE(AppendWalRecord(dir_, a, true).ok());
  // The segment length after the first record and its newline.
  const uint64_t before = a.size() + 1;
  // The file size limit lets the write stop part-way, as a full disk would.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Ten bytes of headroom let only part of the next record be written.
  lim.rlim_cur = before + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = AppendWalRecord(dir_, Insert("b", 2), true);
  // The old limit and handler are restored before any assertion can stop the test.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "append wal segment failed: File too large (os error 27)");
  // The partial bytes were cut off, leaving exactly the first record.
  EXPECT_EQ(Read(Active()), a + "\n");

  ASSERT_TRUE(AppendWalRecord(dir_, Insert("c", 3), true).ok());
  EXPECT_EQ(Ids(*Load().value().engine), (std::vector<std::string>{"a", "c"}));
}

// The writer opens the segment and reads the manifest once, not per record;
// the bytes are those of one-shot appends.
TEST_F(WalTest, WriterKeepsSegmentOpenBetweenAppends) {
  // Collects the file name of every open, so the test can count how often the writer opens a
  // segment.
  std::vector<std::string> opened;
  SetFaultHook([&](std::string_view op, const std::string& path) {
    if (op == "open") opened.push_back(path.substr(path.rfind('/') + 1));
    return true;
  });
  WalWriter w;
  std::string want;
  for (int i = 0; i < 3; ++i) {
    const std::string rec = Insert("a" + std::to_string(i), uint64_t(i));
    ASSERT_TRUE(w.Append(dir_, rec, i % 2 == 0).ok());
    want += rec + "\n";
  }
  // Three appends, alternating the third argument, open the segment only once.
  EXPECT_EQ(opened, std::vector<std::string>{Active()});
  // A manifest edited behind the writer is not seen until Forget().
  ASSERT_TRUE(SaveManifest(dir_, Manifest{5, 4, 0, 0}, true).ok());
  opened.clear();
  auto r = w.Append(dir_, EncodeWalDelete({"a0"}), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().manifest, (Manifest{1, 0, 0, 0}));
  EXPECT_EQ(r.value().segment_len, want.size() + EncodeWalDelete({"a0"}).size() + 1);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(Read(Active()), want + EncodeWalDelete({"a0"}) + "\n");
  // After Forget, the next append reads the manifest again and opens segment 5.
  w.Forget();
  ASSERT_TRUE(w.Append(dir_, EncodeWalDelete({"a1"}), true).ok());
  EXPECT_EQ(opened, std::vector<std::string>{WalSegmentName(5)});
  // After a checkpoint the next record goes to the new active segment.
  opened.clear();
  // SetManifest moves the writer to segment 6 without reading the manifest from disk.
  w.SetManifest(Manifest{6, 5, 0, 0});
  ASSERT_TRUE(w.Append(dir_, EncodeWalDelete({"a2"}), true).ok());
  EXPECT_EQ(opened, std::vector<std::string>{WalSegmentName(6)});
  // A failed sync cuts the record back off and the writer starts over.
  SetFaultHook([](std::string_view op, const std::string&) { return op != "fsync"; });
  EXPECT_EQ(w.Append(dir_, EncodeWalDelete({"a3"}), true).status().message(),
            "fsync wal segment failed: Input/output error (os error 5)");
  SetFaultHook(nullptr);
  EXPECT_EQ(Read(WalSegmentName(6)), EncodeWalDelete({"a2"}) + "\n");
}

TEST_F(WalTest, HugeSequenceNumbersStayCheap) {
  const uint64_t big = 1000000000000000ULL;
  // The replay range runs from 1 to 10^15. A load that visited every number in it would not finish
  // within the five-second bound below.
  ASSERT_TRUE(SaveManifest(dir_, Manifest{big, 0, 0, 0}, true).ok());
  Write(WalSegmentName(5), Insert("early", 1) + "\n");
  Write(WalSegmentName(big), Insert("late", 2) + "\n");
  // Another spelling of a number in the replay range, its segment missing:
  // it may hold that segment's records, so the load refuses it by name.
  Write("wal-6.jsonl", Insert("unpadded", 4) + "\n");
  auto refused = Load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "log segment wal-6.jsonl is named otherwise than wal-00000000000000000006.jsonl, "
            "which it would be in the log; rename it or move it away");
  // Beside the segment of its number it is ignored.
  Write(WalSegmentName(6), "");
  auto start = std::chrono::steady_clock::now();
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Ids(*loaded.value().engine), (std::vector<std::string>{"early", "late"}));

  // The sequence saturates instead of wrapping to 0.
  ASSERT_TRUE(SaveManifest(dir_, Manifest{UINT64_MAX, 7, 0, 0}, true).ok());
  Manifest m;
  ASSERT_TRUE(Checkpoint(dir_, *loaded.value().engine, &m).ok());
  EXPECT_EQ(m, (Manifest{UINT64_MAX, UINT64_MAX, 0, 0}));
}

}  // namespace
}  // namespace tarn::storage
