// The DiskANN index file: a 4096-byte header (magic, layout, section
// offsets, per-chunk centroid counts, CRC-32), then the PQ pivots, one code
// row per node, the node records placed in 4096-byte sectors, and the node
// identifiers. All integers little-endian, floats IEEE 754 binary32.
//
// Node i's record starts at nodes_offset + (i / N) * S * 4096 + (i % N) * Z,
// with Z = dim * 4 + 4 + R * 4, N = max(1, 4096 / Z), S = ceil(Z / 4096):
// dim floats, a u32 neighbour count k <= R, k u32 node indices, zeros to Z.
#ifndef TARN_CORE_DISKANN_FORMAT_H_
#define TARN_CORE_DISKANN_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/diskann/pq.h"

namespace tarn::diskann {

inline constexpr size_t kSectorBytes = 4096;
inline constexpr size_t kHeaderBytes = 4096;
inline constexpr char kMagic[8] = {'T', 'A', 'R', 'N', 'D', 'A', 'N', 'N'};
inline constexpr uint32_t kFormatVersion = 1;
// Per-chunk centroid counts fit from 0x086 up to 0xFFA.
inline constexpr uint32_t kMaxChunks = 989;

// Record placement for a dimension and maximum degree.
struct NodeLayout {
  uint64_t record_bytes = 0;      // Z
  uint64_t nodes_per_sector = 0;  // N
  uint64_t sectors_per_node = 0;  // S
  // Offset of node i's record from the start of the nodes section.
  uint64_t RecordOffset(uint64_t i) const {
    return (i / nodes_per_sector) * sectors_per_node * kSectorBytes +
           (i % nodes_per_sector) * record_bytes;
  }
  // Length of the nodes section for n nodes: ceil(n / N) groups of S sectors.
  uint64_t SectionBytes(uint64_t n) const {
    return (n + nodes_per_sector - 1) / nodes_per_sector * sectors_per_node * kSectorBytes;
  }
};
// REQUIRES: the products fit in 64 bits (dim, r < 2^32 do).
NodeLayout LayoutFor(uint32_t dim, uint32_t max_degree);

// The header fields, as stored.
struct Header {
  uint32_t version = 0;
  uint32_t metric = 0;
  uint32_t dim = 0;
  uint32_t n = 0;
  uint32_t max_degree = 0;  // R
  uint32_t vector_bytes = 0;
  uint32_t record_bytes = 0;      // Z
  uint32_t nodes_per_sector = 0;  // N
  uint32_t sectors_per_node = 0;  // S
  uint32_t entry_point = 0;
  uint32_t chunks = 0;  // c
  uint32_t max_centroids = 0;
  uint64_t pivots_offset = 0, pivots_length = 0;
  uint64_t codes_offset = 0, codes_length = 0;
  uint64_t nodes_offset = 0, nodes_length = 0;
  uint64_t ids_offset = 0, ids_length = 0;
  uint32_t chunk_length = 0;
  uint32_t last_chunk_length = 0;
  std::vector<uint32_t> centroid_counts;  // c entries
};

// The header of `data`, or nothing when data is shorter than 4096 bytes,
// lacks the magic or the stored CRC-32 does not match bytes 0 .. 4091. Reads
// min(c, kMaxChunks) centroid counts; checks nothing else (see Validate).
std::optional<Header> ReadHeader(std::span<const uint8_t> data);

// Whether every field of a header read from a file of `file_size` bytes is
// consistent, so that a reader may index the file with it: version 1,
// metric <= 4, 1 <= c <= min(max(dim, 1), kMaxChunks), centroid counts
// 1 .. 256 (0 .. 256 when n is 0: nothing was trained) and max_centroids
// their maximum, chunk lengths as SplitChunks gives them, Z/N/S/vector
// bytes as LayoutFor gives, entry point < n (or n = 0), every section where
// the layout puts it (pivots at 4096, no gaps) with the length it must have
// (identifiers: at least 4 bytes a node) and inside the file, all computed
// with checked arithmetic. The failing check's message on error
// (Status::Internal), never a read out of range.
Status Validate(const Header& h, uint64_t file_size);

// The pivots: for each chunk in order counts[j] * lengths[j] floats. Nothing
// when the section is too short or a count is missing.
std::optional<std::vector<float>> ReadPivots(std::span<const uint8_t> section, uint32_t chunks,
                                             std::span<const uint32_t> chunk_lengths,
                                             std::span<const uint32_t> counts);

// What a file holds, node i at index i. `vectors[i]` is written as its first
// dim components, zero-filled when shorter; `neighbors` is CSR with
// offsets.size() == n + 1 and every list at most max_degree long.
struct FileContents {
  uint32_t metric = 0;
  uint32_t dim = 0;
  uint32_t max_degree = 0;
  uint32_t entry_point = 0;
  const PqModel* pq = nullptr;
  std::span<const uint8_t> codes;  // n * pq->chunks bytes
  std::span<const uint64_t> offsets;
  std::span<const uint32_t> neighbors;
  std::span<const std::span<const float>> vectors;
  std::span<const std::string_view> ids;
};

// The 4096 header bytes for `c` (CRC-32 included).
std::vector<uint8_t> EncodeHeader(const FileContents& c);

// Writes the file at `path` through `path` with its last extension
// replaced by "diskann.tmp" (emb.diskann -> emb.diskann.tmp), opened without
// following a symlink; the temporary file is synced, renamed over `path`,
// and the directory synced. Errors (Status::Internal): "diskann write open:
// {os text}", "diskann write: {os text}" (write or sync of the file),
// "diskann rename: {os text}" (the rename or the directory sync after it);
// a failure before the rename removes the temporary file. Contents that
// disagree with themselves (counts, degree, neighbour index >= n) are
// refused before anything is written: InvalidArgument "diskann write: ...".
// Streams the sections: memory stays bounded whatever n is.
Status WriteFile(const std::string& path, const FileContents& c);

// The temporary name WriteFile writes first.
std::string TempPathFor(std::string_view path);

}  // namespace tarn::diskann

#endif  // TARN_CORE_DISKANN_FORMAT_H_
