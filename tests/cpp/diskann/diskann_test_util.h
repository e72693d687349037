// Ground shared by the DiskANN suites: random index contents with owned
// storage, file helpers, and patching of a written file.
#ifndef TARN_TESTS_CPP_DISKANN_DISKANN_TEST_UTIL_H_
#define TARN_TESTS_CPP_DISKANN_DISKANN_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_util.h"
#include "core/diskann/format.h"
#include "core/diskann/pq.h"
#include "fixtures.h"

namespace tarn::diskann::testing {

// Everything a file holds, owned, with the views WriteFile takes.
struct Contents {
  uint32_t metric = 1, dim = 0, max_degree = 0, entry_point = 0;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> ids;
  std::vector<std::vector<uint32_t>> lists;
  PqModel pq;
  std::vector<uint8_t> codes;

  // Trains PQ with `chunks` requested and encodes every vector.
  void Quantise(uint32_t chunks) {
    std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    pq = TrainPq(views, dim, chunks, kMaxChunks);
    codes.assign(vectors.size() * pq.chunks, 0);
    for (size_t i = 0; i < vectors.size(); ++i) Encode(pq, vectors[i], &codes[i * pq.chunks]);
  }

  // The views; valid while this object lives unchanged.
  FileContents View() {
    offsets_.assign(1, 0);
    flat_.clear();
    for (const auto& l : lists) {
      flat_.insert(flat_.end(), l.begin(), l.end());
      offsets_.push_back(flat_.size());
    }
    views_.assign(vectors.begin(), vectors.end());
    id_views_.assign(ids.begin(), ids.end());
    FileContents c;
    c.metric = metric;
    c.dim = dim;
    c.max_degree = max_degree;
    c.entry_point = entry_point;
    c.pq = &pq;
    c.codes = codes;
    c.offsets = offsets_;
    c.neighbors = flat_;
    c.vectors = views_;
    c.ids = id_views_;
    return c;
  }

 private:
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> flat_;
  std::vector<std::span<const float>> views_;
  std::vector<std::string_view> id_views_;
};

// n random nodes: vectors of dim components drawn from `levels` values
// (few levels make many equal distances), some shorter or longer than dim
// when `ragged`; up to R random neighbours each, repeats and self-loops
// included; ids "n{i}".
inline Contents RandomContents(uint32_t seed, uint32_t n, uint32_t dim, uint32_t r, uint32_t metric,
                               uint32_t chunks, int levels = 0, bool ragged = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::uniform_int_distribution<int> level(0, std::max(levels - 1, 0));
  Contents c;
  c.metric = metric;
  c.dim = dim;
  c.max_degree = r;
  c.entry_point = n == 0 ? 0 : rng() % n;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = dim;
    if (ragged && i % 5 == 1) len = dim / 2;
    if (ragged && i % 5 == 2) len = dim + 3;
    std::vector<float> v(len);
    for (float& x : v) x = levels > 0 ? static_cast<float>(level(rng)) : uni(rng);
    c.vectors.push_back(std::move(v));
    c.ids.push_back("n" + std::to_string(i));
    std::vector<uint32_t> list(rng() % (r + 1));
    for (uint32_t& x : list) x = rng() % n;
    c.lists.push_back(std::move(list));
  }
  c.Quantise(chunks);
  return c;
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() : path_(tarn::testing::MakeTempDir("tarn_diskann_")) { EXPECT_FALSE(path_.empty()); }
  ~TempDir() { (void)fs::RemoveAll(path_); }
  std::string File(std::string_view name) const { return fs::JoinPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian access to a byte string, independent of the code under test.
inline uint64_t LoadLe(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(b[at + k]);
  return v;
}
inline void StoreLe(std::string& b, size_t at, uint64_t v, int width) {
  for (int k = 0; k < width; ++k) b[at + k] = static_cast<char>(v >> (8 * k) & 0xFF);
}
inline float LoadF32(const std::string& b, size_t at) {
  uint32_t u = static_cast<uint32_t>(LoadLe(b, at, 4));
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Stores the header CRC again after a test changed header fields.
inline void ResealHeader(std::string& b) {
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()), 0xFFC);
  StoreLe(b, 0xFFC, crc, 4);
}

}  // namespace tarn::diskann::testing

#endif  // TARN_TESTS_CPP_DISKANN_DISKANN_TEST_UTIL_H_
