// A string in 16 bytes: up to 15 bytes kept inline, a longer one behind a
// pointer. Most document ids fit inline, so a record needs no allocation
// (and a lookup no second cache miss) for its id.
#ifndef TARN_CORE_ENGINE_COMPACT_STRING_H_
#define TARN_CORE_ENGINE_COMPACT_STRING_H_

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tarn {

class CompactString {
 public:
  CompactString() { SetInline({}); }
  explicit CompactString(std::string_view s) { Set(s); }
  CompactString(const CompactString& o) { Set(o.view()); }
  CompactString(CompactString&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.SetInline({});
  }
  CompactString& operator=(const CompactString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.SetInline({});
    }
    return *this;
  }
  ~CompactString() { Free(); }

  void assign(std::string_view s) {
    Free();
    Set(s);
  }
  // Drops the text and any memory it held.
  void clear() { assign({}); }

  std::string_view view() const {
    if (!heap()) return std::string_view(bytes_, kInline - static_cast<uint8_t>(bytes_[kTag]));
    const char* p;
    uint32_t n;
    std::memcpy(&p, bytes_, sizeof p);
    std::memcpy(&n, bytes_ + sizeof p, sizeof n);
    return std::string_view(p, n);
  }
  operator std::string_view() const { return view(); }

 private:
  static constexpr size_t kInline = 15;
  static constexpr size_t kTag = 15;
  static constexpr uint8_t kHeap = 0xFF;

  bool heap() const { return static_cast<uint8_t>(bytes_[kTag]) == kHeap; }
  // The tag byte holds 15 - size, so a full inline string ends in 0.
  void SetInline(std::string_view s) {
    std::memset(bytes_, 0, sizeof bytes_);
    if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<char>(kInline - s.size());
  }
  void Set(std::string_view s) {
    if (s.size() <= kInline) {
      SetInline(s);
      return;
    }
    if (s.size() > UINT32_MAX) throw std::length_error("id too long");
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    bytes_[kTag] = static_cast<char>(kHeap);
  }
  void Free() {
    if (!heap()) return;
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    delete[] p;
    SetInline({});
  }

  alignas(8) char bytes_[16];
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_COMPACT_STRING_H_
