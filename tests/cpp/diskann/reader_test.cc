/*
 * Tests the DiskANN index reader. Each test builds generated Contents, writes them with WriteFile,
 * and often patches bytes of the file at header-given offsets. It then reopens the file with
 * Reader::Open and compares what the reader returns with the Contents it came from. MustOpen and
 * OpenError wrap Open for the success and failure paths. OpenError requires any failure to be
 * kInternal and returns its message, so cases can compare exact text. DiskannCorruptTest keeps one
 * valid file's bytes so every corruption starts from the same baseline, and header patches are
 * resealed so the field checks themselves decide the outcome.
 */
#include "core/diskann/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "diskann_test_util.h"

namespace tarn::diskann {
namespace {

using testing::Contents;
using testing::RandomContents;
using testing::ReadBytes;
using testing::StoreLe;
using testing::TempDir;
using testing::WriteBytes;

// On failure this records a non-fatal expectation carrying the error message and returns nullptr,
// so callers must ASSERT_NE against nullptr before dereferencing.
std::shared_ptr<const Reader> MustOpen(const std::string& path) {
  auto r = Reader::Open(path);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : nullptr;
}

// Returns the literal "opened" when Open succeeds, so a case can assert failure by comparing
// against that string; every failure must have kind kInternal.
std::string OpenError(const std::string& path) {
  auto r = Reader::Open(path);
  if (r.ok()) return "opened";
  EXPECT_EQ(r.error().kind, ErrorKind::kInternal);
  return r.error().message;
}

TEST(DiskannReaderTest, ReadsBackWhatWasWritten) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  // Arguments give 60 nodes, dimension 9, R 5, metric 2 and 4 PQ chunks; with ragged vectors the
  // expectation below is resized to 9 with zero fill to match the record.
  Contents c = RandomContents(21, 60, 9, 5, 2, 4, 0, /*ragged=*/true);
  c.ids[4] = "naïve-日本";
  c.ids[7] = c.ids[9] = "dup";
  c.ids[11] = "\xff\xfe";  // not UTF-8
  ASSERT_TRUE(WriteFile(path, c.View()).ok());
  auto r = MustOpen(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), 60u);
  EXPECT_EQ(r->dim(), 9u);
  EXPECT_EQ(r->metric(), 2u);
  EXPECT_EQ(r->entry_point(), c.entry_point);
  // The whole file is mapped, so the mapped length equals the file size.
  EXPECT_EQ(r->mapped_bytes(), ReadBytes(path).size());
  EXPECT_EQ(r->pq().counts, c.pq.counts);
  EXPECT_EQ(r->pq().pivots, c.pq.pivots);
  EXPECT_EQ(r->pq().pivot_begin, c.pq.pivot_begin);
  EXPECT_EQ(r->pq().chunk_length, c.pq.chunk_length);
  EXPECT_EQ(r->pq().last_chunk_length, c.pq.last_chunk_length);
  for (uint32_t i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    // Each code row holds one byte per chunk, here 4, so row i starts at byte i * 4 of the flat
    // code array.
    std::span<const uint8_t> row = r->codes(i);
    EXPECT_TRUE(
        std::equal(row.begin(), row.end(), c.codes.begin() + i * 4, c.codes.begin() + i * 4 + 4));
    std::vector<float> v(9, 0.0f);
    // 36 bytes are 9 floats of 4 bytes; the vector sits at the very start of the record.
    std::memcpy(v.data(), r->record(i), 36);
    std::vector<float> expect = c.vectors[i];
    expect.resize(9, 0.0f);
    EXPECT_EQ(v, expect);
    // ReadRecord copies exactly record_bytes bytes, which must match the mapped record byte for
    // byte.
    std::vector<uint8_t> copy(r->record_bytes());
    r->ReadRecord(i, copy.data());
    EXPECT_EQ(std::memcmp(copy.data(), r->record(i), copy.size()), 0);
    std::vector<uint32_t> list(r->neighbor_count(i));
    // Neighbour ids are copied out as 4-byte words; an empty list skips the copy.
    if (!list.empty()) std::memcpy(list.data(), r->neighbor_bytes(i), list.size() * 4);
    EXPECT_EQ(list, c.lists[i]);
  }
  EXPECT_EQ(r->id(4), "naïve-日本");
  EXPECT_EQ(r->Find("naïve-日本"), 4u);
  EXPECT_EQ(r->Find("dup"), 9u);  // the later node wins
  // An identifier that is not valid UTF-8 reads back as empty, and Find("") then resolves to that
  // node.
  EXPECT_EQ(r->id(11), "");
  EXPECT_EQ(r->Find(""), 11u);
  // Unedited identifiers are "n<i>"; "n60" is one past the last node and "n" is only a prefix, so
  // neither is found.
  EXPECT_EQ(r->Find("n59"), 59u);
  EXPECT_EQ(r->Find("n0"), 0u);
  EXPECT_EQ(r->Find("n60"), kNoNode);
  EXPECT_EQ(r->Find("n"), kNoNode);
}

TEST(DiskannReaderTest, EmptyIndexOpens) {
  TempDir dir;
  // Zero nodes: Open succeeds and Find misses even the empty string.
  Contents c = RandomContents(1, 0, 4, 2, 1, 2);
  ASSERT_TRUE(WriteFile(dir.File("e.diskann"), c.View()).ok());
  auto r = MustOpen(dir.File("e.diskann"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), 0u);
  EXPECT_EQ(r->Find(""), kNoNode);
}

// Identifiers follow their length words: a length running past the
// section reads as "", and the next identifier starts 4 + length later.
TEST(DiskannReaderTest, IdentifierLengthsDriveThePosition) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  Contents c = RandomContents(22, 8, 3, 2, 1, 1);
  ASSERT_TRUE(WriteFile(path, c.View()).ok());
  const std::string original = ReadBytes(path);
  std::string b = original;
  // 0x6E holds the identifier section's 8-byte offset. Id 0 takes 4 + 2 bytes, so ids + 6 is id
  // 1's length word, and the new length 8 spans "n1", id 2's word and "n2".
  const size_t ids = testing::LoadLe(b, 0x6E, 8);
  // id 1 ("n1") now also covers id 2's length word and bytes.
  StoreLe(b, ids + 6, 2 + 4 + 2, 4);
  WriteBytes(path, b);
  auto r = MustOpen(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id(0), "n0");
  // The swallowed length word shows up as bytes 02 00 00 00, so length words are little-endian.
  EXPECT_EQ(r->id(1), std::string("n1\x02\0\0\0n2", 8));
  // Every later node shifts by one: node i now reads the identifier written for node i + 1.
  for (uint32_t i = 2; i < 7; ++i) EXPECT_EQ(r->id(i), "n" + std::to_string(i + 1));
  EXPECT_EQ(r->id(7), "");  // nothing left
  // No node holds "n2" as a whole identifier any more, while "n3" now belongs to node 2.
  EXPECT_EQ(r->Find("n2"), kNoNode);
  EXPECT_EQ(r->Find("n3"), 2u);

  // The last identifier claims more bytes than the section holds.
  b = original;
  // The identifier section ends the file, so the last 6 bytes are node 7's length word and "n7"; a
  // length of 1000 runs past the end.
  StoreLe(b, b.size() - 6, 1000, 4);
  WriteBytes(path, b);
  r = MustOpen(path);
  ASSERT_NE(r, nullptr);
  // The overrun affects only node 7; earlier identifiers still read normally.
  EXPECT_EQ(r->id(6), "n6");
  EXPECT_EQ(r->id(7), "");
}

TEST(DiskannReaderTest, NeighbourCountIsClampedToTheDegree) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  Contents c = RandomContents(23, 10, 4, 3, 1, 2);
  ASSERT_TRUE(WriteFile(path, c.View()).ok());
  std::string b = ReadBytes(path);
  // 0x5E holds the node section offset; node 3 starts 96 bytes in, and its count word follows the
  // 16 bytes of its 4-float vector.
  const size_t nodes = testing::LoadLe(b, 0x5E, 8);
  StoreLe(b, nodes + 3 * 32 + 16, 0xFFFFFFFF, 4);  // node 3's count (Z = 32)
  WriteBytes(path, b);
  auto r = MustOpen(path);
  ASSERT_NE(r, nullptr);
  // The reader reports R = 3 instead of the stored count.
  EXPECT_EQ(r->neighbor_count(3), 3u);
}

TEST(DiskannReaderTest, PathsThatAreNotRegularFiles) {
  TempDir dir;
  const std::string good = dir.File("good.diskann");
  Contents c = RandomContents(24, 5, 3, 2, 1, 1);
  ASSERT_TRUE(WriteFile(good, c.View()).ok());
  const std::string link = dir.File("link"), fifo = dir.File("fifo"), sub = dir.File("sub");
  // A symlink to a valid file is refused with ELOOP, the error open gives when told not to follow
  // a final symlink.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // Messages read "diskann open <path>: <text>", with OS errors as their text and errno; a FIFO
  // and a directory both fail the regular-file check.
  struct Case {
    std::string path, text;
  } cases[] = {
      {dir.File("missing"), "No such file or directory (os error 2)"},
      {link, "Too many levels of symbolic links (os error 40)"},
      {fifo, "not a regular file"},
      {sub, "not a regular file"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(OpenError(k.path), "diskann open " + k.path + ": " + k.text);
  }
}

// Writes one valid 20-node index per test and keeps its bytes, so each case mutates a fresh copy
// of the same baseline.
class DiskannCorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dim 6, R 3, 3 chunks of 2, 20 centroids each: pivots 480 bytes,
    // codes 60, one sector of nodes.
    contents_ = RandomContents(25, 20, 6, 3, 1, 3);
    ASSERT_TRUE(WriteFile(path(), contents_.View()).ok());
    bytes_ = ReadBytes(path());
  }
  std::string path() const { return dir_.File("emb.diskann"); }
  std::string bad_header() const { return "diskann bad header in " + path(); }

  TempDir dir_;
  Contents contents_;
  std::string bytes_;
};

TEST_F(DiskannCorruptTest, TruncatedFiles) {
  // Pivots start at 4096 and span 3 chunks × 20 centroids × 2 floats × 4 bytes = 480 bytes.
  const size_t size = bytes_.size(), pivots_end = 4096 + 480;
  std::vector<size_t> cuts = {
      0, 1, 8, 4095, 4096, 4097, pivots_end - 1, pivots_end, pivots_end + 60, size - 1};
  // Cuts every 97 bytes from offset 3 spread extra cases across all sections.
  for (size_t cut = 3; cut < size; cut += 97) cuts.push_back(cut);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    WriteBytes(path(), std::string_view(bytes_).substr(0, cut));
    const std::string expect =
        cut >= 4096 && cut < pivots_end ? "diskann pivot section out of range" : bad_header();
    EXPECT_EQ(OpenError(path()), expect);
  }
}

TEST_F(DiskannCorruptTest, HeaderFields) {
  const std::string out_of_range = "diskann pivot section out of range",
                    parse = "diskann pivot parse failed";
  // parse_error and range_error pick the expected message; when both are false the patch must be
  // rejected as a bad header.
  struct Case {
    const char* what;
    size_t at;
    int width;
    uint64_t value;
    bool parse_error;  // else: bad header
    bool range_error = false;
  } cases[] = {
      {"version", 0x08, 4, 2, false},
      {"metric", 0x0C, 4, 5, false},
      {"dim", 0x10, 4, 7, false},
      {"huge n", 0x14, 4, 0xFFFFFFFF, false},
      {"n + 1", 0x14, 4, 21, false},
      {"R", 0x18, 4, 4, false},
      {"vector bytes", 0x1C, 4, 28, false},
      {"Z", 0x20, 4, 41, false},
      {"N", 0x24, 4, 101, false},
      {"S", 0x28, 4, 2, false},
      {"entry point", 0x2C, 4, 20, false},
      {"no chunks", 0x30, 4, 0, false},
      {"990 chunks", 0x30, 4, 990, true},
      {"huge chunks", 0x30, 4, 0xFFFFFFFF, true},
      {"largest count", 0x34, 4, 19, false},
      {"pivots offset", 0x3E, 8, 4100, false},
      {"pivots offset overflow", 0x3E, 8, ~uint64_t(0) - 8, false, true},
      {"pivots length huge", 0x46, 8, uint64_t(1) << 40, false, true},
      {"pivots length short", 0x46, 8, 476, true},
      {"pivots length long", 0x46, 8, 484, false},
      {"codes offset", 0x4E, 8, 4096 + 481, false},
      {"codes length", 0x56, 8, 59, false},
      {"nodes offset", 0x5E, 8, 0, false},
      {"nodes length", 0x66, 8, 8192, false},
      {"ids offset", 0x6E, 8, 1, false},
      {"ids length", 0x76, 8, ~uint64_t(0), false},
      {"chunk length", 0x7E, 4, 3, true},
      {"last chunk length", 0x82, 4, 1, false},
      {"centroid count 0", 0x86, 4, 0, false},
      {"centroid count 257", 0x86, 4, 257, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string b = bytes_;
    // Patches one little-endian field of a fresh copy, then reseals so the header checksum matches
    // and the field check alone decides the error.
    StoreLe(b, k.at, k.value, k.width);
    testing::ResealHeader(b);
    WriteBytes(path(), b);
    EXPECT_EQ(OpenError(path()),
              k.range_error ? out_of_range : (k.parse_error ? parse : bad_header()));
  }
}

TEST_F(DiskannCorruptTest, Garbage) {
  std::mt19937 rng(26);
  // Sizes below, at and above one 4096-byte header, plus the real file's size.
  for (size_t size : {size_t(100), size_t(4096), size_t(10000), bytes_.size()}) {
    std::string g(size, '\0');
    for (char& ch : g) ch = static_cast<char>(rng());
    WriteBytes(path(), g);
    // Random bytes lack the magic, so they fail as a bad header.
    EXPECT_EQ(OpenError(path()), bad_header()) << size;
    // The magic and a matching CRC in front of random fields.
    std::memcpy(g.data(), "TARNDANN", 8);
    // Only files with a full 4096-byte header are resealed; even with valid magic and checksum,
    // the random fields must still be rejected somehow.
    if (size >= 4096) {
      testing::ResealHeader(g);
      WriteBytes(path(), g);
      EXPECT_NE(OpenError(path()), "opened") << size;
    }
  }
  // An empty file is a bad header too.
  WriteBytes(path(), "");
  EXPECT_EQ(OpenError(path()), bad_header());
}

// Opening maps the file but reads only the header, the pivots and the
// identifiers: the resident set grows by far less than the records.
TEST(DiskannReaderTest, OpenDoesNotTouchTheRecords) {
  TempDir dir;
  const std::string path = dir.File("big.diskann");
  // 20000 records of 128 floats dominate the file, so reading them during Open would show in the
  // resident set.
  Contents c;
  c.dim = 128;
  c.max_degree = 64;
  const uint32_t n = 20000;
  std::mt19937 rng(27);
  for (uint32_t i = 0; i < n; ++i) {
    c.vectors.emplace_back(128, static_cast<float>(i));
    c.ids.push_back("doc-" + std::to_string(i));
    c.lists.push_back({uint32_t(rng() % n), uint32_t(rng() % n)});
  }
  // 8 chunks of 16 dimensions with one zero centroid each, and all codes 0, keep pivots and codes
  // small next to the records.
  c.pq = SplitChunks(128, 8, kMaxChunks);
  c.pq.counts.assign(8, 1);
  c.pq.pivots.assign(128, 0.0f);
  c.pq.pivot_begin = {0, 16, 32, 48, 64, 80, 96, 112, 128};
  c.codes.assign(n * 8, 0);
  ASSERT_TRUE(WriteFile(path, c.View()).ok());
  // Discards the generated data before the baseline is measured.
  c = Contents();
  auto resident = [] {
    std::string statm = ReadBytes("/proc/self/statm");
    // statm reports sizes in pages and its second field is the resident set, scaled here by the
    // page size to bytes.
    return std::stoull(statm.substr(statm.find(' ') + 1)) * ::sysconf(_SC_PAGESIZE);
  };
  const uint64_t before = resident();
  auto r = MustOpen(path);
  ASSERT_NE(r, nullptr);
  const uint64_t grown = resident() - before;
  EXPECT_LT(grown, r->mapped_bytes() * 15 / 100) << grown << " of " << r->mapped_bytes();
  // Lookup by identifier works right after Open without touching records.
  EXPECT_EQ(r->Find("doc-19999"), 19999u);
}

}  // namespace
}  // namespace tarn::diskann
