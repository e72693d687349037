/*
 * Encodes, decodes and checks the DiskANN index file. Reading is ReadHeader (magic, CRC, raw
 * fields), then Validate (every field against the others and the file size), then ReadPivots.
 * Writing is WriteFile: CheckContents refuses inconsistent input, OpenTemp opens the temporary
 * name, and WriteSections streams header, pivots, codes, sector-padded node records and
 * identifiers through one SectionWriter buffer. The file is then synced, renamed over the target
 * and its directory synced. EncodeHeader and ValidateSections both take record placement from
 * LayoutFor and lay the sections end to end, so offsets are derived the same way on both sides.
 */
#include "core/diskann/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/base/file_util.h"

namespace tarn::diskann {
namespace {

// Header offsets: twelve u32 fields from version (0x008) to the largest
// centroid count (0x034) in declaration order, then eight u64 section
// offsets and lengths from 0x03E, the chunk lengths, the per-chunk counts
// and the CRC.
constexpr size_t kVersionAt = 0x008, kSectionsAt = 0x03E, kChunkLengthAt = 0x07E,
                 kLastChunkLengthAt = 0x082, kCountsAt = 0x086, kCrcAt = 0xFFC;

template <class T>
T FromLittle(T v) {
  // The byte swap is its own inverse, so this one function converts to little-endian in Put and
  // back in Get. On a little-endian host it returns v unchanged, and only 4- and 8-byte types are
  // ever swapped.
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  }
  return v;
}

template <class T>
void Put(uint8_t* at, T v) {
  v = FromLittle(v);
  // memcpy rather than a typed store, because header offsets such as 0x03E are not aligned for a
  // u64.
  std::memcpy(at, &v, sizeof v);
}

template <class T>
T Get(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return FromLittle(v);
}

uint32_t Crc32(const uint8_t* data, size_t len) {
  // zlib's CRC-32, started from the value zlib returns for an empty buffer. The uInt cast holds
  // the 4092 header bytes that callers pass.
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(len)));
}

// a + b and a * b, false on overflow.
bool Add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
// The section checks use these so that a header whose offsets would wrap past 2^64 is rejected,
// instead of a wrapped sum passing the comparison.
bool Mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

uint32_t ChunkLength(const Header& h, uint32_t j) {
  // The last chunk takes the remainder: dim 10 in 3 chunks gives lengths 3, 3 and 4.
  return j + 1 == h.chunks ? h.last_chunk_length : h.chunk_length;
}

Status Bad(const char* what) { return Status::Internal(std::string("diskann header: ") + what); }

// The chunking fields against dim, and the centroid counts.
Status ValidateChunks(const Header& h) {
  // max(dim, 1) lets a zero-dimensional file still have exactly one chunk. The kMaxChunks bound
  // keeps the counts inside the 4096-byte header.
  if (h.chunks == 0 || h.chunks > kMaxChunks || h.chunks > std::max<uint32_t>(h.dim, 1)) {
    return Bad("chunk count");
  }
  if (h.centroid_counts.size() != h.chunks) return Bad("centroid count missing");
  // Must match SplitChunks: dim 10, chunks 3 needs chunk_length 10 / 3 = 3 and last 10 - 2 * 3 =
  // 4. The u64 casts keep (chunks - 1) * chunk_length from wrapping.
  if (h.chunk_length != h.dim / h.chunks ||
      uint64_t(h.last_chunk_length) + uint64_t(h.chunks - 1) * h.chunk_length != h.dim) {
    return Bad("chunk lengths");
  }
  // An empty file was trained on nothing, so its chunks have no centroids.
  const uint32_t least = h.n == 0 ? 0 : 1;
  uint32_t largest = 0;
  for (uint32_t k : h.centroid_counts) {
    if (k < least || k > kMaxCentroids) return Bad("centroid count");
    largest = std::max(largest, k);
  }
  // The stored maximum must equal the real one, since readers may size buffers from max_centroids.
  if (h.max_centroids != largest) return Bad("largest centroid count");
  return Status::OK();
}

// Each section where the layout puts it, with the length it must have.
Status ValidateSections(const Header& h, uint64_t file_size) {
  uint64_t floats = 0;
  for (uint32_t j = 0; j < h.chunks; ++j) {
    floats += uint64_t(h.centroid_counts[j]) * ChunkLength(h, j);  // < 2^50 in total
  }
  const NodeLayout layout = LayoutFor(h.dim, h.max_degree);
  uint64_t codes_len = 0, nodes_len = 0, end = 0;
  // Nodes are grouped N to a sector run. With dim 128 and R 64, Z = 772, N = 5 and S = 1, so n =
  // 12 gives 3 groups and 3 * 4096 bytes.
  const uint64_t groups = (uint64_t(h.n) + layout.nodes_per_sector - 1) / layout.nodes_per_sector;
  if (!Mul(groups, layout.sectors_per_node * kSectorBytes, &nodes_len)) return Bad("nodes");
  // The pivots must start right after the header, with 4 bytes per float of every chunk's
  // centroids.
  if (h.pivots_offset != kHeaderBytes || h.pivots_length != floats * 4) return Bad("pivots");
  // The codes are one byte per chunk per node and must follow the pivots with no gap.
  if (!Mul(h.n, h.chunks, &codes_len) || h.codes_length != codes_len ||
      !Add(h.pivots_offset, h.pivots_length, &end) || h.codes_offset != end) {
    return Bad("codes");
  }
  if (!Add(h.codes_offset, h.codes_length, &end) || h.nodes_offset != end ||
      h.nodes_length != nodes_len) {
    return Bad("nodes");
  }
  if (!Add(h.nodes_offset, h.nodes_length, &end) || h.ids_offset != end) return Bad("identifiers");
  // The identifiers are the last section. Bytes after it are allowed, but it must end inside the
  // file.
  if (!Add(h.ids_offset, h.ids_length, &end) || end > file_size) return Bad("file too short");
  // Each identifier takes at least its 4-byte length.
  if (h.ids_length / 4 < h.n) return Bad("identifiers too short");
  return Status::OK();
}

// The sections in order, written through one fixed buffer.
class SectionWriter {
 public:
  // Reserving the full buffer up front means the inserts in Bytes never reallocate.
  explicit SectionWriter(fs::File* f) : f_(f) { buf_.reserve(kBufferBytes); }

  void Bytes(const void* p, size_t len) {
    const auto* b = static_cast<const uint8_t*>(p);
    // After the first failed write every later call does nothing, so status_ keeps the first error
    // and the caller checks it once at the end.
    while (len > 0 && status_.ok()) {
      // Only enough is taken to fill the buffer, so it never grows beyond kBufferBytes and memory
      // stays fixed whatever the section sizes.
      size_t take = std::min(len, kBufferBytes - buf_.size());
      buf_.insert(buf_.end(), b, b + take);
      b += take;
      len -= take;
      if (buf_.size() == kBufferBytes) Flush();
    }
  }
  void Zeros(uint64_t len) {
    // Padding is fed in pieces of at most 512 bytes from one static block, so no allocation is
    // needed for long runs of zeros.
    static constexpr uint8_t kZero[512] = {};
    while (len > 0 && status_.ok()) {
      size_t take = std::min<uint64_t>(len, sizeof kZero);
      Bytes(kZero, take);
      len -= take;
    }
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    Put(b, v);
    Bytes(b, 4);
  }
  void Floats(std::span<const float> v) {
    // A little-endian host's floats already have the file's byte order. Otherwise each float's
    // bits go through U32, which swaps them.
    if constexpr (std::endian::native == std::endian::little) {
      Bytes(v.data(), v.size() * sizeof(float));
    } else {
      for (float x : v) U32(std::bit_cast<uint32_t>(x));
    }
  }
  void Flush() {
    // Called both when the buffer fills and once at the end for the partial remainder. It does
    // nothing after an error.
    if (buf_.empty() || !status_.ok()) return;
    status_ =
        f_->WriteAll(std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size()));
    buf_.clear();
  }
  const fs::IoStatus& status() const { return status_; }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  fs::File* f_;
  std::vector<uint8_t> buf_;
  fs::IoStatus status_;
};

// One record is Z bytes: dim floats (truncated or zero-padded), the neighbour count, the indices
// and zeros. With dim 128, R 64 and 10 neighbours that is 512 + 4 + 40 = 556 bytes, then 216 zeros
// to reach 772.
void WriteRecord(SectionWriter& w, const FileContents& c, const NodeLayout& layout, size_t i) {
  std::span<const float> v = c.vectors[i];
  v = v.first(std::min<size_t>(v.size(), c.dim));
  w.Floats(v);
  w.Zeros(uint64_t(c.dim - v.size()) * 4);
  std::span<const uint32_t> nbrs =
      c.neighbors.subspan(c.offsets[i], c.offsets[i + 1] - c.offsets[i]);
  w.U32(static_cast<uint32_t>(nbrs.size()));
  for (uint32_t x : nbrs) w.U32(x);
  // This cannot go negative because CheckContents holds each list to max_degree, which LayoutFor
  // counted into record_bytes.
  w.Zeros(layout.record_bytes - uint64_t(c.dim) * 4 - 4 - uint64_t(nbrs.size()) * 4);
}

// The sections are written in the order and at the lengths EncodeHeader records, and the writer is
// given no offsets. Any change to one must be made in the other.
void WriteSections(SectionWriter& w, const FileContents& c) {
  std::vector<uint8_t> header = EncodeHeader(c);
  w.Bytes(header.data(), header.size());
  w.Floats(c.pq->pivots);
  w.Bytes(c.codes.data(), c.codes.size());
  const NodeLayout layout = LayoutFor(c.dim, c.max_degree);
  const size_t n = c.vectors.size();
  const uint64_t group_bytes = layout.sectors_per_node * kSectorBytes;
  // Each group of up to N records is padded to S sectors. With Z = 772, five records take 3860
  // bytes plus 236 zeros. A last group of two takes 1544 bytes plus 2552 zeros. With Z = 5000 (N =
  // 1, S = 2) each record gets 3192 zeros.
  for (size_t first = 0; first < n && w.status().ok(); first += layout.nodes_per_sector) {
    const size_t last = std::min<size_t>(n, first + layout.nodes_per_sector);
    for (size_t i = first; i < last; ++i) WriteRecord(w, c, layout, i);
    w.Zeros(group_bytes - (last - first) * layout.record_bytes);
  }
  // Identifiers are a u32 length then the bytes, giving the 4 + size per entry that EncodeHeader
  // sums into ids_length.
  for (std::string_view id : c.ids) {
    w.U32(static_cast<uint32_t>(id.size()));
    w.Bytes(id.data(), id.size());
  }
  // Writes what remains in the buffer. Without this call the tail of the identifiers would be
  // lost.
  w.Flush();
}

// What WriteFile needs of its input before it touches the disk.
Status CheckContents(const FileContents& c) {
  // Every check here guards a later step that would otherwise write a header Validate rejects or
  // compute a wrapped padding length.
  const size_t n = c.vectors.size();
  const PqModel* pq = c.pq;
  auto bad = [](const char* what) {
    return Status::InvalidArgument(std::string("diskann write: ") + what);
  };
  // The pivot_begin entries must bracket the pivots exactly, one start per chunk plus the end.
  if (pq == nullptr || pq->chunks == 0 || pq->chunks > kMaxChunks || pq->dim != c.dim ||
      pq->counts.size() != pq->chunks || pq->pivot_begin.size() != pq->chunks + 1 ||
      pq->pivot_begin.back() != pq->pivots.size()) {
    return bad("product quantiser does not match the file");
  }
  // The header stores record_bytes as a u32, so a larger record could not be described.
  if (uint64_t(c.dim) * 4 + 4 + uint64_t(c.max_degree) * 4 > UINT32_MAX) {
    return bad("record too large");
  }
  // The header also stores n as a u32. The codes need one byte per chunk per node, and the CSR
  // offsets need n + 1 entries that end at the neighbour array's length.
  if (n > UINT32_MAX || c.ids.size() != n || c.offsets.size() != n + 1 ||
      c.codes.size() != uint64_t(n) * pq->chunks || c.offsets.back() != c.neighbors.size() ||
      (n > 0 && c.entry_point >= n)) {
    return bad("node counts disagree");
  }
  for (size_t i = 0; i < n; ++i) {
    // Offsets must not decrease, and each list fits in the R slots of a record.
    if (c.offsets[i] > c.offsets[i + 1] || c.offsets[i + 1] - c.offsets[i] > c.max_degree) {
      return bad("neighbour list longer than the maximum degree");
    }
    // Each identifier's length is written as a u32 prefix.
    if (c.ids[i].size() > UINT32_MAX) return bad("identifier too long");
  }
  // Every neighbour index must name a node written to this file.
  for (uint32_t x : c.neighbors) {
    if (x >= n) return bad("neighbour index out of range");
  }
  return Status::OK();
}

// Opens the temporary file for writing, replacing whatever non-regular
// entry sits at its name rather than writing through it.
fs::IoStatus OpenTemp(const std::string& tmp, fs::File* out) {
  struct stat st;
  // lstat does not follow a symlink, so a symlink, FIFO, socket or device at the temporary name is
  // removed rather than written through. A directory is left alone and makes the open fail.
  // O_NOFOLLOW refuses a symlink that appears in between.
  if (::lstat(tmp.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    fs::IoStatus s = fs::RemoveFile(tmp);
    if (!s.ok()) return s;
  }
  // O_NONBLOCK: a FIFO slipped in meanwhile must fail, not wait for a reader.
  fs::IoStatus s =
      fs::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644, out);
  if (!s.ok()) return s;
  // fstat checks what was actually opened, closing the gap between the lstat above and the open.
  if (::fstat(out->fd(), &st) != 0) return fs::IoStatus::FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return fs::IoStatus::Other("not a regular file");
  return s;
}

}  // namespace

// Example: dim 128, R 64 gives Z = 512 + 4 + 256 = 772, N = 4096 / 772 = 5 and S = 1. Z = 5000
// gives N = max(1, 0) = 1 and S = 2, so each record starts on its own sector run.
NodeLayout LayoutFor(uint32_t dim, uint32_t max_degree) {
  NodeLayout l;
  l.record_bytes = uint64_t(dim) * 4 + 4 + uint64_t(max_degree) * 4;
  l.nodes_per_sector = std::max<uint64_t>(1, kSectorBytes / l.record_bytes);
  l.sectors_per_node = (l.record_bytes + kSectorBytes - 1) / kSectorBytes;
  return l;
}

std::optional<Header> ReadHeader(std::span<const uint8_t> data) {
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const uint8_t* p = data.data();
  // The CRC covers bytes 0 .. 4091 and is stored in the last four bytes of the header.
  if (Crc32(p, kCrcAt) != Get<uint32_t>(p + kCrcAt)) return std::nullopt;
  Header h;
  uint32_t* u32s[] = {&h.version,          &h.metric,       &h.dim,          &h.n,
                      &h.max_degree,       &h.vector_bytes, &h.record_bytes, &h.nodes_per_sector,
                      &h.sectors_per_node, &h.entry_point,  &h.chunks,       &h.max_centroids};
  // The twelve u32 fields sit four bytes apart in the order of the pointer array, which must match
  // the order EncodeHeader writes.
  for (size_t k = 0; k < std::size(u32s); ++k) *u32s[k] = Get<uint32_t>(p + kVersionAt + 4 * k);
  uint64_t* u64s[] = {&h.pivots_offset, &h.pivots_length, &h.codes_offset, &h.codes_length,
                      &h.nodes_offset,  &h.nodes_length,  &h.ids_offset,   &h.ids_length};
  for (size_t k = 0; k < std::size(u64s); ++k) *u64s[k] = Get<uint64_t>(p + kSectionsAt + 8 * k);
  h.chunk_length = Get<uint32_t>(p + kChunkLengthAt);
  h.last_chunk_length = Get<uint32_t>(p + kLastChunkLengthAt);
  // Clamping keeps the reads inside the header: 0x086 + 989 * 4 = 0xFFA. A larger stored c is then
  // rejected by ValidateChunks.
  h.centroid_counts.resize(std::min(h.chunks, kMaxChunks));
  for (size_t j = 0; j < h.centroid_counts.size(); ++j) {
    h.centroid_counts[j] = Get<uint32_t>(p + kCountsAt + 4 * j);
  }
  return h;
}

// ValidateChunks runs first because ValidateSections indexes centroid_counts[j] for every j <
// chunks, which is only in range once the count vector's size is known to equal chunks.
Status Validate(const Header& h, uint64_t file_size) {
  if (h.version != kFormatVersion) return Bad("version");
  if (h.metric > 4) return Bad("metric");
  TARN_RETURN_IF_ERROR(ValidateChunks(h));
  const NodeLayout layout = LayoutFor(h.dim, h.max_degree);
  // The stored layout must equal the one recomputed from dim and R, so readers can place records
  // from either.
  if (h.vector_bytes != uint64_t(h.dim) * 4 || h.record_bytes != layout.record_bytes ||
      h.nodes_per_sector != layout.nodes_per_sector ||
      h.sectors_per_node != layout.sectors_per_node) {
    return Bad("node layout");
  }
  if (h.n > 0 && h.entry_point >= h.n) return Bad("entry point");
  return ValidateSections(h, file_size);
}

std::optional<std::vector<float>> ReadPivots(std::span<const uint8_t> section, uint32_t chunks,
                                             std::span<const uint32_t> chunk_lengths,
                                             std::span<const uint32_t> counts) {
  // Each chunk needs both a count and a length before the loop indexes them.
  if (counts.size() < chunks || chunk_lengths.size() < chunks) return std::nullopt;
  uint64_t floats = 0;
  for (uint32_t j = 0; j < chunks; ++j) {
    uint64_t chunk;
    if (!Mul(counts[j], chunk_lengths[j], &chunk) || !Add(floats, chunk, &floats)) {
      return std::nullopt;
    }
  }
  // Comparing against size / 4 avoids multiplying floats by 4.
  if (floats > section.size() / 4) return std::nullopt;
  std::vector<float> out(floats);
  for (uint64_t k = 0; k < floats; ++k) {
    // Each float is rebuilt from its little-endian bits, which gives the same values on either
    // host byte order.
    out[k] = std::bit_cast<float>(Get<uint32_t>(section.data() + 4 * k));
  }
  return out;
}

// Requires contents that CheckContents accepted, since pq is dereferenced without a check.
std::vector<uint8_t> EncodeHeader(const FileContents& c) {
  const PqModel& pq = *c.pq;
  const uint64_t n = c.vectors.size();
  const NodeLayout layout = LayoutFor(c.dim, c.max_degree);
  // Starting from zeros leaves the unused gaps and count slots zero before the CRC is taken.
  std::vector<uint8_t> h(kHeaderBytes, 0);
  uint8_t* p = h.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  uint32_t largest = 0;
  for (uint32_t k : pq.counts) largest = std::max(largest, k);
  const uint32_t u32s[] = {kFormatVersion,
                           c.metric,
                           c.dim,
                           static_cast<uint32_t>(n),
                           c.max_degree,
                           c.dim * 4,
                           static_cast<uint32_t>(layout.record_bytes),
                           static_cast<uint32_t>(layout.nodes_per_sector),
                           static_cast<uint32_t>(layout.sectors_per_node),
                           c.entry_point,
                           pq.chunks,
                           largest};
  for (size_t k = 0; k < std::size(u32s); ++k) Put(p + kVersionAt + 4 * k, u32s[k]);
  uint64_t ids_len = 0;
  for (std::string_view id : c.ids) ids_len += 4 + id.size();
  // Sections are laid end to end from byte 4096: pivots, codes, nodes, identifiers. This is the
  // placement ValidateSections demands.
  const uint64_t pivots_len = pq.pivots.size() * 4, codes_len = n * pq.chunks;
  const uint64_t codes_at = kHeaderBytes + pivots_len, nodes_at = codes_at + codes_len;
  const uint64_t nodes_len = layout.SectionBytes(n);
  const uint64_t u64s[] = {kHeaderBytes, pivots_len,           codes_at, codes_len, nodes_at,
                           nodes_len,    nodes_at + nodes_len, ids_len};
  for (size_t k = 0; k < std::size(u64s); ++k) Put(p + kSectionsAt + 8 * k, u64s[k]);
  Put(p + kChunkLengthAt, pq.chunk_length);
  Put(p + kLastChunkLengthAt, pq.last_chunk_length);
  for (size_t j = 0; j < std::min<size_t>(pq.counts.size(), kMaxChunks); ++j) {
    Put(p + kCountsAt + 4 * j, pq.counts[j]);
  }
  // The CRC is computed last, over every field already written.
  Put(p + kCrcAt, Crc32(p, kCrcAt));
  return h;
}

// Examples: "d/emb.diskann" gives "d/emb.diskann.tmp", "d/emb.bin" gives "d/emb.diskann.tmp", and
// "a.b/file" gives "a.b/file.diskann.tmp", because a dot before the last slash is not in the name.
std::string TempPathFor(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  std::string_view stem =
      dot != std::string_view::npos && dot > name_at ? path.substr(0, dot) : path;
  return std::string(stem) + ".diskann.tmp";
}

Status WriteFile(const std::string& path, const FileContents& c) {
  // Checked before the temporary file exists, so bad input leaves nothing behind.
  TARN_RETURN_IF_ERROR(CheckContents(c));
  const std::string tmp = TempPathFor(path);
  fs::File f;
  fs::IoStatus s = OpenTemp(tmp, &f);
  if (!s.ok()) return Status::Internal("diskann write open: " + s.text());
  SectionWriter w(&f);
  WriteSections(w, c);
  s = w.status();
  // The data reaches the disk before the rename makes the name point at it, so a crash leaves
  // either the old file or the complete new one.
  if (s.ok()) s = f.Sync();
  if (s.ok()) s = f.Close();
  // On a failure before the rename the file at `path` is untouched and the partial temporary file
  // is removed.
  if (!s.ok()) {
    (void)fs::RemoveFile(tmp);
    return Status::Internal("diskann write: " + s.text());
  }
  s = fs::Rename(tmp, path);
  if (!s.ok()) {
    (void)fs::RemoveFile(tmp);
    return Status::Internal("diskann rename: " + s.text());
  }
  // The rename lasts only once the directory entry is on disk.
  s = fs::SyncDir(fs::ParentDir(path));
  // By this point the rename has happened, so no temporary file remains to remove.
  if (!s.ok()) return Status::Internal("diskann rename: " + s.text());
  return Status::OK();
}

}  // namespace tarn::diskann
