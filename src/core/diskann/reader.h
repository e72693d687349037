// An open DiskANN file: the whole file mapped read-only, its header and
// PQ model, and the identifiers with a map back to node indices. Code rows
// are read from the mapping and records with a read of the file as a
// search touches them; only the identifier map is built at open. Immutable after Open, so any
// number of searches may share one reader.
#ifndef TARN_CORE_DISKANN_READER_H_
#define TARN_CORE_DISKANN_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/diskann/format.h"
#include "core/diskann/pq.h"

namespace tarn::diskann {

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

class Reader {
 public:
  // Opens `path` (no symlink followed, never blocking: a FIFO or device is
  // refused), requires a regular file, maps it whole and reads it. Errors
  // (Status::Internal), each with the path as given:
  //   "diskann open {path}: {os text}"  (also: not a regular file)
  //   "diskann mmap {path}: {os text}"
  //   "diskann bad header in {path}"    (ReadHeader failed, or Validate did)
  //   "diskann pivot section out of range"
  //   "diskann pivot parse failed"
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Header& header() const { return header_; }
  const PqModel& pq() const { return pq_; }
  uint32_t size() const { return header_.n; }
  uint32_t dim() const { return header_.dim; }
  uint32_t metric() const { return header_.metric; }
  uint32_t entry_point() const { return header_.entry_point; }

  // Node i's code row (c bytes), empty when it would run past the file.
  // REQUIRES: i < size().
  std::span<const uint8_t> codes(uint32_t i) const;
  // Node i's record in the mapping: dim floats (unaligned: read with
  // memcpy or loadu), then its neighbour list, count clamped to R.
  // REQUIRES: i < size().
  const uint8_t* record(uint32_t i) const;
  // Copies node i's record (record_bytes() bytes) into `out` with a read
  // of the file rather than through the mapping, so that the pages the
  // kernel maps around each touched record do not stay resident.
  // REQUIRES: i < size().
  void ReadRecord(uint32_t i, uint8_t* out) const;
  uint64_t record_bytes() const { return layout_.record_bytes; }
  // Node i's neighbours (count at most R). The indices are as stored: a
  // caller must skip any index >= size() rather than follow it.
  uint32_t neighbor_count(uint32_t i) const;
  const uint8_t* neighbor_bytes(uint32_t i) const;  // neighbor_count(i) u32 values
  // Hints the kernel that node i's record will be read soon (starts
  // reading it from disk when it is not cached).
  void Prefetch(uint32_t i) const;

  // Node i's identifier ("" when its bytes ran past the section or are not
  // UTF-8). REQUIRES: i < size().
  std::string_view id(uint32_t i) const;
  // The last node holding `id`, or kNoNode.
  uint32_t Find(std::string_view id) const;

  // Bytes of the mapping (the file size).
  size_t mapped_bytes() const { return size_; }

 private:
  Reader() = default;
  // Reads the mapping: header, pivots, identifiers and their map.
  Status Load(const std::string& path);
  void ReadIds();
  void BuildIdMap();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;  // kept open for ReadRecord
  Header header_;
  PqModel pq_;
  NodeLayout layout_;
  // Identifier i is ids_[id_begin_[i] .. id_begin_[i] + id_len_[i]) of the
  // mapping (length 0 for an empty identifier).
  std::vector<uint64_t> id_begin_;
  std::vector<uint32_t> id_len_;
  // Open addressing over node indices, keyed by identifier bytes.
  std::vector<uint32_t> table_;
  uint64_t table_mask_ = 0;
};

}  // namespace tarn::diskann

#endif  // TARN_CORE_DISKANN_READER_H_
