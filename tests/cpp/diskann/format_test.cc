/*
 * Tests for the DiskANN file format: node layout arithmetic, temporary-path naming, header
 * encoding and its CRC, a byte-for-byte read-back of written files, and how WriteFile replaces a
 * file when steps fail. Each write test builds Contents with RandomContents, passes its View to
 * WriteFile, and then reads the raw bytes back. CheckFileBytes recomputes every header field and
 * section from the Contents alone, using LoadLe, so a file is judged against the layout rules and
 * not against the writer's own code. The fault hook and sync tracking are process-wide, so the
 * tests that set them clear them right after the write.
 */
#include "core/diskann/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "diskann_test_util.h"

namespace tarn::diskann {
namespace {

using testing::Contents;
using testing::LoadF32;
using testing::LoadLe;
using testing::RandomContents;
using testing::ReadBytes;
using testing::TempDir;

// A record is dim*4 + 4 + R*4 bytes. For dim 128 and R 64 that is 772 bytes, 4096/772 gives 5 per
// sector, and one sector per group. For dim 1024 it is 4356 bytes, so one record spans 2 sectors.
// For dim 1015 and R 8 it is exactly 4096 bytes, and 4100 bytes at dim 1016 needs a second sector.
TEST(DiskannFormatTest, LayoutPlacesRecordsInSectors) {
  struct Case {
    uint32_t dim, r;
    uint64_t z, n, s;
  } cases[] = {
      {128, 64, 772, 5, 1},      {1024, 64, 4356, 1, 2}, {3, 2, 24, 170, 1},
      {1015, 8, 4096, 1, 1},     {1016, 8, 4100, 1, 2},  {0, 0, 4, 1024, 1},
      {4096, 4096, 32772, 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dim " << c.dim << " R " << c.r);
    NodeLayout l = LayoutFor(c.dim, c.r);
    EXPECT_EQ(l.record_bytes, c.z);
    EXPECT_EQ(l.nodes_per_sector, c.n);
    EXPECT_EQ(l.sectors_per_node, c.s);
    // Records of a group follow each other; groups start on sector bounds;
    // no record crosses into the next one.
    for (uint64_t i = 0; i + 1 < 3 * c.n; ++i) {
      // Example: with z 772 and 5 per sector, record 7 is in group 1 (offset 4096) at slot 2
      // (2*772), which is the value checked below.
      EXPECT_EQ(l.RecordOffset(i), (i / c.n) * c.s * 4096 + (i % c.n) * c.z);
      EXPECT_LE(l.RecordOffset(i) + c.z, l.RecordOffset(i + 1));
    }
    EXPECT_EQ(l.SectionBytes(0), 0u);
    // n+1 records need two groups, and each group occupies s whole sectors.
    EXPECT_EQ(l.SectionBytes(c.n + 1), 2 * c.s * 4096);
  }
  EXPECT_EQ(LayoutFor(128, 64).RecordOffset(7), 4096u + 2 * 772);
  // One 4356-byte record per two-sector group puts record i at i*8192.
  for (uint64_t i : {0, 1, 5, 1000}) EXPECT_EQ(LayoutFor(1024, 64).RecordOffset(i), i * 8192);
}

TEST(DiskannFormatTest, TempPathReplacesTheLastExtension) {
  struct Case {
    const char* path;
    const char* tmp;
  } cases[] = {
      {"emb.diskann", "emb.diskann.tmp"}, {"/c/index/emb.diskann", "/c/index/emb.diskann.tmp"},
      {"dir/emb", "dir/emb.diskann.tmp"}, {"d.x/emb", "d.x/emb.diskann.tmp"},
      {"a.b.c", "a.b.diskann.tmp"},       {"dir/.hidden", "dir/.hidden.diskann.tmp"},
  };
  // Only the last path component's extension is replaced: a dot in a directory name ("d.x") or a
  // leading dot (".hidden") is not treated as one.
  for (const Case& c : cases) EXPECT_EQ(TempPathFor(c.path), c.tmp) << c.path;
}

// 11 nodes, dim 10, R 3, metric 3, 5 chunks. The record is 40+4+12 = 56 bytes and 4096/56 gives 73
// per sector. With 11 points each chunk keeps 11 centroids of length 2, so pivots take 5*11*2*4 =
// 440 bytes and codes take 11*5 = 55. All 11 nodes fit in one 4096-byte sector.
TEST(DiskannFormatTest, HeaderFieldsAndChecksum) {
  Contents c = RandomContents(1, 11, 10, 3, 3, 5);
  c.ids[4] = "naïve-ü";
  FileContents fc = c.View();
  std::vector<uint8_t> bytes = EncodeHeader(fc);
  ASSERT_EQ(bytes.size(), kHeaderBytes);
  std::optional<Header> h = ReadHeader(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->metric, 3u);
  EXPECT_EQ(h->dim, 10u);
  EXPECT_EQ(h->n, 11u);
  EXPECT_EQ(h->max_degree, 3u);
  EXPECT_EQ(h->vector_bytes, 40u);
  EXPECT_EQ(h->record_bytes, 56u);
  EXPECT_EQ(h->nodes_per_sector, 73u);
  EXPECT_EQ(h->sectors_per_node, 1u);
  EXPECT_EQ(h->entry_point, c.entry_point);
  EXPECT_EQ(h->chunks, 5u);
  EXPECT_EQ(h->max_centroids, 11u);
  EXPECT_EQ(h->chunk_length, 2u);
  EXPECT_EQ(h->last_chunk_length, 2u);
  EXPECT_EQ(h->centroid_counts, std::vector<uint32_t>(5, 11));
  EXPECT_EQ(h->pivots_offset, 4096u);
  EXPECT_EQ(h->pivots_length, 5u * 11 * 2 * 4);
  EXPECT_EQ(h->codes_offset, 4096u + 440);
  EXPECT_EQ(h->codes_length, 55u);
  EXPECT_EQ(h->nodes_offset, 4096u + 440 + 55);
  EXPECT_EQ(h->nodes_length, 4096u);
  EXPECT_EQ(h->ids_offset, 4096u + 440 + 55 + 4096);
  // "naïve-ü" is 9 bytes in UTF-8; the others "n0" .. "n10".
  EXPECT_EQ(h->ids_length, 11u * 4 + 9 + 9 * 2 + 1 * 3);
  // Validate is given the file size; the sections end exactly at ids_offset + ids_length, so a
  // file one byte shorter is refused.
  EXPECT_TRUE(Validate(*h, h->ids_offset + h->ids_length).ok());
  EXPECT_FALSE(Validate(*h, h->ids_offset + h->ids_length - 1).ok());

  // Any byte before the CRC changed, the header no longer reads.
  for (size_t at = 0; at < 0xFFC; ++at) {
    bytes[at] ^= 0x01;
    ASSERT_FALSE(ReadHeader(bytes).has_value()) << at;
    bytes[at] ^= 0x01;
  }
  ASSERT_TRUE(ReadHeader(bytes).has_value());
  // A buffer one byte short of the 4096-byte header is refused.
  EXPECT_FALSE(ReadHeader(std::span<const uint8_t>(bytes).first(4095)).has_value());
}

// Reads a file back from the format table alone and compares every
// section with what was written.
void CheckFileBytes(const std::string& b, const Contents& c) {
  // z, per and spn are recomputed here with the same rules as LayoutFor, independently of it.
  const uint64_t n = c.vectors.size(), dim = c.dim, r = c.max_degree, chunks = c.pq.chunks;
  const uint64_t z = dim * 4 + 4 + r * 4, per = std::max<uint64_t>(1, 4096 / z),
                 spn = (z + 4095) / 4096;
  ASSERT_EQ(b.substr(0, 8), "TARNDANN");
  // Eleven 4-byte fields from offset 8 up to 0x34: version, metric, dim, n, R, vector bytes,
  // record bytes, nodes per sector, sectors per node, entry point, chunks.
  const uint64_t expect32[] = {1, c.metric, dim, n, r, dim * 4, z, per, spn, c.entry_point, chunks};
  for (size_t k = 0; k < std::size(expect32); ++k) {
    EXPECT_EQ(LoadLe(b, 8 + 4 * k, 4), expect32[k]) << "field at " << 8 + 4 * k;
  }
  uint64_t largest = 0, pivot_floats = 0;
  for (uint32_t j = 0; j < chunks; ++j) {
    EXPECT_EQ(LoadLe(b, 0x86 + 4 * j, 4), c.pq.counts[j]);
    largest = std::max<uint64_t>(largest, c.pq.counts[j]);
    pivot_floats += uint64_t(c.pq.counts[j]) * c.pq.length(j);
  }
  EXPECT_EQ(LoadLe(b, 0x34, 4), largest);
  // Six bytes at 0x38 stay zero; seven 8-byte section fields start after them at 0x3E.
  EXPECT_EQ(LoadLe(b, 0x38, 6), 0u);
  EXPECT_EQ(LoadLe(b, 0x7E, 4), c.pq.chunk_length);
  EXPECT_EQ(LoadLe(b, 0x82, 4), c.pq.last_chunk_length);
  // Everything after the per-chunk centroid counts, up to the CRC, must be zero.
  for (size_t at = 0x86 + 4 * chunks; at < 0xFFC; ++at) ASSERT_EQ(b[at], 0) << at;
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()), 0xFFC);
  EXPECT_EQ(LoadLe(b, 0xFFC, 4), crc);

  // Pivots start right after the 4096-byte header, codes follow the pivots with no padding, and
  // nodes follow the codes without sector alignment. The node section is ceil(n/per) groups of spn
  // sectors each.
  const uint64_t pivots = 4096, codes = pivots + 4 * pivot_floats, nodes = codes + n * chunks;
  const uint64_t ids = nodes + (n + per - 1) / per * spn * 4096;
  const uint64_t sections[] = {pivots, 4 * pivot_floats, codes, n * chunks,
                               nodes,  ids - nodes,      ids};
  for (size_t k = 0; k < std::size(sections); ++k) {
    EXPECT_EQ(LoadLe(b, 0x3E + 8 * k, 8), sections[k]) << "section field " << k;
  }
  ASSERT_EQ(pivot_floats, c.pq.pivots.size());
  for (uint64_t k = 0; k < pivot_floats; ++k) {
    ASSERT_EQ(LoadF32(b, pivots + 4 * k), c.pq.pivots[k]) << "pivot " << k;
  }
  EXPECT_EQ(b.substr(codes, n * chunks), std::string(c.codes.begin(), c.codes.end()));

  // Nodes: everything outside the records is zero.
  std::string expect_nodes(ids - nodes, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t at = (i / per) * spn * 4096 + (i % per) * z;
    for (uint64_t d = 0; d < dim && d < c.vectors[i].size(); ++d) {
      std::memcpy(&expect_nodes[at + 4 * d], &c.vectors[i][d], 4);
    }
    testing::StoreLe(expect_nodes, at + dim * 4, c.lists[i].size(), 4);
    for (size_t k = 0; k < c.lists[i].size(); ++k) {
      testing::StoreLe(expect_nodes, at + dim * 4 + 4 + 4 * k, c.lists[i][k], 4);
    }
  }
  EXPECT_TRUE(b.compare(nodes, ids - nodes, expect_nodes) == 0) << "node section differs";

  // Ids are a 4-byte length followed by the bytes, with no terminator. The ids length field at
  // 0x76 and the file size must both end exactly at the last id.
  uint64_t at = ids;
  for (const std::string& id : c.ids) {
    ASSERT_EQ(LoadLe(b, at, 4), id.size());
    EXPECT_EQ(b.substr(at + 4, id.size()), id);
    at += 4 + id.size();
  }
  EXPECT_EQ(LoadLe(b, 0x76, 8), at - ids);
  EXPECT_EQ(b.size(), at);
}

// Cases include an empty index (n 0), zero-length vectors (dim 0), ragged vectors and dims that
// need more than one sector per record. The seed is n+dim.
TEST(DiskannFormatTest, WrittenFileMatchesTheFormatByteForByte) {
  struct Case {
    uint32_t n, dim, r, metric, chunks;
    bool ragged;
  } cases[] = {
      {1, 3, 2, 1, 1, false},    {23, 10, 4, 2, 5, true},   {7, 1024, 3, 3, 3, false},
      {12, 1030, 2, 4, 7, true}, {300, 16, 8, 1, 4, false}, {0, 4, 2, 1, 2, false},
      {5, 0, 1, 0, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << k.n << " dim " << k.dim << " R " << k.r);
    TempDir dir;
    Contents c = RandomContents(k.n + k.dim, k.n, k.dim, k.r, k.metric, k.chunks, 0, k.ragged);
    // A multi-byte UTF-8 id checks that its length prefix counts bytes, not characters.
    if (k.n > 3) c.ids[3] = "日本語-ü";
    const std::string path = dir.File("emb.diskann");
    ASSERT_TRUE(WriteFile(path, c.View()).ok());
    CheckFileBytes(ReadBytes(path), c);
    // After a successful write the temporary file must be gone.
    EXPECT_FALSE(fs::Exists(TempPathFor(path)));
  }
}

TEST(DiskannFormatTest, WriteReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  Contents a = RandomContents(1, 50, 8, 4, 1, 4), b = RandomContents(2, 9, 8, 4, 1, 4);
  ASSERT_TRUE(WriteFile(path, a.View()).ok());
  ASSERT_TRUE(WriteFile(path, b.View()).ok());
  // The second index is smaller, and CheckFileBytes requires the file size to match, so no tail
  // from the first file may remain.
  CheckFileBytes(ReadBytes(path), b);
}

// What a crash can leave: the renamed file must already be durable.
TEST(DiskannFormatTest, WrittenFileSurvivesDroppingUnsyncedData) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  Contents c = RandomContents(3, 40, 6, 3, 1, 3);
  fs::StartSyncTracking();
  Status s = WriteFile(path, c.View());
  // Data that was never synced is discarded here, so the read-back only passes if WriteFile synced
  // what it renamed.
  fs::DropUnsyncedData();
  fs::StopSyncTracking();
  // The status is checked only after tracking is stopped, so a failing assertion cannot leave
  // tracking on.
  ASSERT_TRUE(s.ok()) << s.Display();
  CheckFileBytes(ReadBytes(path), c);
}

// A non-regular entry at the temporary name is replaced, never written
// through: the symlink's target and the FIFO's readers see nothing.
TEST(DiskannFormatTest, WriteReplacesSymlinkOrFifoAtTheTemporaryName) {
  // First a symlink to `victim`, then a FIFO, is placed at the temporary name before the write.
  for (bool fifo : {false, true}) {
    TempDir dir;
    const std::string path = dir.File("emb.diskann"), victim = dir.File("victim");
    testing::WriteBytes(victim, "keep");
    if (fifo) {
      ASSERT_EQ(::mkfifo(TempPathFor(path).c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), TempPathFor(path).c_str()), 0);
    }
    Contents c = RandomContents(4, 5, 4, 2, 1, 2);
    Status s = WriteFile(path, c.View());
    ASSERT_TRUE(s.ok()) << s.Display();
    CheckFileBytes(ReadBytes(path), c);
    EXPECT_EQ(ReadBytes(victim), "keep");
  }
}

TEST(DiskannFormatTest, WriteFailuresCarryTheSystemText) {
  TempDir dir;
  Contents c = RandomContents(5, 6, 4, 2, 1, 2);
  const std::string path = dir.File("emb.diskann");

  Status s = WriteFile(dir.File("missing/emb.diskann"), c.View());
  // Error messages take the form "diskann <step>: <system text> (os error N)"; here the parent
  // directory does not exist.
  EXPECT_EQ(s.message(), "diskann write open: No such file or directory (os error 2)");

  ASSERT_EQ(::mkdir(TempPathFor(path).c_str(), 0755), 0);
  s = WriteFile(path, c.View());
  EXPECT_EQ(s.message(), "diskann write open: Is a directory (os error 21)");
  // The directory is removed so that the next write gets past the open and reaches the rename.
  ASSERT_EQ(::rmdir(TempPathFor(path).c_str()), 0);

  // The target is a non-empty directory: the rename fails and the
  // directory is left as it was.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testing::WriteBytes(fs::JoinPath(path, "x"), "x");
  s = WriteFile(path, c.View());
  EXPECT_EQ(s.kind(), ErrorKind::kInternal);
  // Only the kind and the "diskann rename: " prefix are checked, not the system text that follows.
  EXPECT_EQ(s.message().rfind("diskann rename: ", 0), 0u) << s.message();
  EXPECT_EQ(ReadBytes(fs::JoinPath(path, "x")), "x");
}

// A failure before the rename leaves the old file; a failed directory
// sync comes after it, so the new file is in place but reported unsafe.
TEST(DiskannFormatTest, FailedStepsReportTheirErrorAndLeaveNoTemporary) {
  struct Case {
    const char* op;
    const char* message;
    bool replaced;
  } cases[] = {
      {"write", "diskann write: Input/output error (os error 5)", false},
      {"fsync", "diskann write: Input/output error (os error 5)", false},
      {"rename", "diskann rename: Input/output error (os error 5)", false},
      {"syncdir", "diskann rename: Input/output error (os error 5)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    TempDir dir;
    const std::string path = dir.File("emb.diskann");
    // The new contents have 30 nodes against the old 8, so CheckFileBytes can tell which file is
    // in place.
    Contents old = RandomContents(6, 8, 4, 2, 1, 2), fresh = RandomContents(7, 30, 4, 2, 1, 2);
    ASSERT_TRUE(WriteFile(path, old.View()).ok());
    const std::string failing = k.op;
    // The hook makes only the named step fail, by returning false for it. It is cleared before any
    // check, so later writes, including the next iteration's first one, run normally.
    fs::SetFaultHook([&](std::string_view o, const std::string&) { return o != failing; });
    Status s = WriteFile(path, fresh.View());
    fs::SetFaultHook(nullptr);
    // An fsync failure is reported under "write", and a directory sync failure under "rename".
    EXPECT_EQ(s.message(), k.message);
    CheckFileBytes(ReadBytes(path), k.replaced ? fresh : old);
    EXPECT_FALSE(fs::Exists(TempPathFor(path)));
  }
}

// Each case spoils a valid 9-node, R 4 contents in one way. The write must fail with a message
// containing `what` and must leave nothing at the path.
TEST(DiskannFormatTest, WriteRefusesInconsistentContents) {
  TempDir dir;
  const std::string path = dir.File("emb.diskann");
  struct Case {
    const char* what;
    void (*spoil)(Contents&);
  } cases[] = {
      {"neighbour index out of range",
       [](Contents& c) {
         // Index 9 is out of range when there are only 9 nodes (0..8).
         c.lists[2] = {0, 9};
       }},
      {"neighbour list longer",
       [](Contents& c) {
         // Five neighbours exceed the maximum degree of 4.
         c.lists[1] = {0, 1, 2, 3, 4};
       }},
      {"node counts", [](Contents& c) { c.ids.pop_back(); }},
      {"node counts", [](Contents& c) { c.codes.pop_back(); }},
      {"node counts", [](Contents& c) { c.entry_point = 9; }},
      {"product quantiser", [](Contents& c) { c.pq.counts.pop_back(); }},
      {"product quantiser", [](Contents& c) { c.pq.dim = 5; }},
  };
  for (const Case& k : cases) {
    Contents c = RandomContents(8, 9, 4, 4, 1, 2);
    k.spoil(c);
    Status s = WriteFile(path, c.View());
    ASSERT_FALSE(s.ok()) << k.what;
    EXPECT_NE(s.message().find(k.what), std::string::npos) << s.message();
    EXPECT_FALSE(fs::Exists(path));
  }
}

// Writes the fuzz seeds into $TARN_DISKANN_CORPUS_DIR (skipped otherwise).
TEST(DiskannFormatTest, WriteFuzzSeeds) {
  const char* out = std::getenv("TARN_DISKANN_CORPUS_DIR");
  if (out == nullptr) GTEST_SKIP() << "TARN_DISKANN_CORPUS_DIR not set";
  // Two small seed files are written: one with one chunk, and one with two chunks, metric 2 and a
  // two-byte UTF-8 id.
  Contents tiny = RandomContents(9, 6, 3, 2, 1, 1), mid = RandomContents(10, 12, 5, 3, 2, 2);
  mid.ids[2] = "ü";
  ASSERT_TRUE(WriteFile(fs::JoinPath(out, "tiny_l2.diskann"), tiny.View()).ok());
  ASSERT_TRUE(WriteFile(fs::JoinPath(out, "ip_utf8.diskann"), mid.View()).ok());
}

}  // namespace
}  // namespace tarn::diskann
