#include "core/diskann/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/base/file_util.h"
#include "core/base/numeric.h"

namespace tarn::diskann {
namespace {

uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Asks the kernel to read [begin, begin + len) of the mapping ahead, in
// spite of MADV_RANDOM: open scans these ranges from end to end.
void WillNeed(const uint8_t* base, uint64_t begin, uint64_t len) {
  if (len == 0) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t from = begin / page * page;
  ::madvise(const_cast<uint8_t*>(base) + from, begin + len - from, MADV_WILLNEED);
}

size_t HashId(std::string_view id) { return std::hash<std::string_view>()(id); }

}  // namespace

Reader::~Reader() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<const Reader>> Reader::Open(const std::string& path) {
  auto open_failed = [&](const std::string& text) {
    return Status::Internal("diskann open " + path + ": " + text);
  };
  fs::File f;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  fs::IoStatus io = fs::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &f);
  if (!io.ok()) return open_failed(io.text());
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return open_failed(fs::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return open_failed("not a regular file");
  std::shared_ptr<Reader> r(new Reader());
  // An empty file cannot be mapped, and holds no header either.
  if (st.st_size == 0) return Status::Internal("diskann bad header in " + path);
  r->size_ = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, r->size_, PROT_READ, MAP_SHARED, f.fd(), 0);
  if (p == MAP_FAILED) {
    r->size_ = 0;
    return Status::Internal("diskann mmap " + path + ": " + fs::ErrnoText(errno));
  }
  r->data_ = static_cast<const uint8_t*>(p);
  r->fd_ = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);  // `f` closes its own
  // Searches touch a record here and a code row there; reading ahead
  // would only fill memory with pages no query asked for.
  ::madvise(p, r->size_, MADV_RANDOM);
  TARN_RETURN_IF_ERROR(r->Load(path));
  return std::shared_ptr<const Reader>(std::move(r));
}

Status Reader::Load(const std::string& path) {
  const std::span<const uint8_t> file(data_, size_);
  std::optional<Header> h = ReadHeader(file);
  if (!h) return Status::Internal("diskann bad header in " + path);
  header_ = std::move(*h);
  const Header& hd = header_;
  uint64_t pivots_end;
  if (__builtin_add_overflow(hd.pivots_offset, hd.pivots_length, &pivots_end) ||
      pivots_end > size_) {
    return Status::Internal("diskann pivot section out of range");
  }
  std::vector<uint32_t> lengths(hd.centroid_counts.size(), hd.chunk_length);
  if (!lengths.empty()) lengths.back() = hd.last_chunk_length;
  std::optional<std::vector<float>> pivots = ReadPivots(
      file.subspan(hd.pivots_offset, hd.pivots_length), hd.chunks, lengths, hd.centroid_counts);
  if (!pivots) return Status::Internal("diskann pivot parse failed");
  if (!Validate(hd, size_).ok()) return Status::Internal("diskann bad header in " + path);
  pq_.dim = hd.dim;
  pq_.chunks = hd.chunks;
  pq_.chunk_length = hd.chunk_length;
  pq_.last_chunk_length = hd.last_chunk_length;
  pq_.counts = hd.centroid_counts;
  pq_.pivots = std::move(*pivots);
  pq_.pivot_begin.assign(1, 0);
  for (uint32_t j = 0; j < pq_.chunks; ++j) {
    pq_.pivot_begin.push_back(pq_.pivot_begin.back() + uint64_t(pq_.counts[j]) * pq_.length(j));
  }
  IndexColumns(&pq_);
  layout_ = LayoutFor(hd.dim, hd.max_degree);
  read_from_file_ = hd.nodes_length > kMappedRecordsLimit;
  ReadIds();
  BuildIdMap();
  return Status::OK();
}

// Identifier i: a u32 byte length (0 when fewer than 4 bytes are left),
// then the bytes; one running past the section or not UTF-8 reads as "".
// The position always moves on by 4 plus the stated length.
void Reader::ReadIds() {
  const uint64_t n = header_.n, end = header_.ids_offset + header_.ids_length;
  WillNeed(data_, header_.ids_offset, header_.ids_length);
  id_begin_.assign(n, 0);
  id_len_.assign(n, 0);
  uint64_t pos = header_.ids_offset;
  for (uint64_t i = 0; i < n; ++i) {
    const bool has_len = pos <= end && end - pos >= 4;
    const uint32_t len = has_len ? GetU32(data_ + pos) : 0;
    if (has_len && len <= end - pos - 4) {
      std::string_view bytes(reinterpret_cast<const char*>(data_) + pos + 4, len);
      if (fs::IsValidUtf8(bytes)) {
        id_begin_[i] = pos + 4;
        id_len_[i] = len;
      }
    }
    pos = SaturatingAdd(pos, 4 + uint64_t(len));
  }
}

// Open addressing with linear probing, at most half full.
void Reader::BuildIdMap() {
  const uint32_t n = header_.n;
  if (n == 0) return;
  const uint64_t slots = std::bit_ceil(uint64_t(n) * 2);
  table_.assign(slots, kNoNode);
  table_mask_ = slots - 1;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view key = id(i);
    for (uint64_t s = HashId(key) & table_mask_;; s = (s + 1) & table_mask_) {
      if (table_[s] == kNoNode || id(table_[s]) == key) {
        table_[s] = i;  // a later node with the same identifier wins
        break;
      }
    }
  }
}

uint32_t Reader::Find(std::string_view key) const {
  if (table_.empty()) return kNoNode;
  for (uint64_t s = HashId(key) & table_mask_;; s = (s + 1) & table_mask_) {
    const uint32_t i = table_[s];
    if (i == kNoNode || id(i) == key) return i;
  }
}

std::string_view Reader::id(uint32_t i) const {
  return std::string_view(reinterpret_cast<const char*>(data_) + id_begin_[i], id_len_[i]);
}

std::span<const uint8_t> Reader::codes(uint32_t i) const {
  const uint64_t c = header_.chunks;
  const uint64_t at = header_.codes_offset + uint64_t(i) * c;
  if (at > size_ || size_ - at < c) return {};
  return std::span<const uint8_t>(data_ + at, c);
}

const uint8_t* Reader::record(uint32_t i) const {
  return data_ + header_.nodes_offset + layout_.RecordOffset(i);
}

uint32_t Reader::neighbor_count(uint32_t i) const {
  return std::min(GetU32(record(i) + uint64_t(header_.dim) * 4), header_.max_degree);
}

const uint8_t* Reader::neighbor_bytes(uint32_t i) const {
  return record(i) + uint64_t(header_.dim) * 4 + 4;
}

// The kernel maps up to 64 KiB of cached pages around every page fault
// in a file mapping, whatever madvise says; scoring records from the
// mapping would leave most of the nodes section resident after a few
// queries. A read copies only the record.
void Reader::ReadRecord(uint32_t i, uint8_t* out) const {
  const uint64_t at = header_.nodes_offset + layout_.RecordOffset(i);
  uint64_t done = 0;
  while (read_from_file_ && fd_ >= 0 && done < layout_.record_bytes) {
    ssize_t got = ::pread(fd_, out + done, layout_.record_bytes - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += uint64_t(got);
  }
  // A failed read still has the mapping, which holds the same bytes.
  if (done < layout_.record_bytes) std::memcpy(out, data_ + at, layout_.record_bytes);
}

void Reader::Prefetch(uint32_t i) const {
  const uint64_t at = header_.nodes_offset + layout_.RecordOffset(i);
  if (!read_from_file_) {
    for (uint64_t line = 0; line < layout_.record_bytes; line += 64) {
      __builtin_prefetch(data_ + at + line);
    }
    return;
  }
  if (fd_ < 0) return;
  ::posix_fadvise(fd_, off_t(at), off_t(layout_.record_bytes), POSIX_FADV_WILLNEED);
}

}  // namespace tarn::diskann
