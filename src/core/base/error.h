// Errors as values: the core never lets a C++ exception cross its API for an
// expected failure. An EngineError is a kind plus the exact user-facing
// message; Display() puts the kind's prefix in front of it.
#ifndef TARN_CORE_BASE_ERROR_H_
#define TARN_CORE_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarn {

enum class ErrorKind : uint8_t {
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kPermissionDenied,
  kFailedPrecondition,
  kResourceExhausted,
  kUnavailable,
  kInternal,
  kNotSupported,
  kUnknown,
  // An operating-system failure that reaches Python as OSError itself.
  kOs,
};

struct EngineError {
  ErrorKind kind = ErrorKind::kUnknown;
  std::string message;

  // The kind's display prefix ("not found: ", "invalid argument: ", ...).
  static const char* Prefix(ErrorKind kind);
  std::string Display() const { return Prefix(kind) + message; }
};

// OK when it holds no error, so success costs one null pointer.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(EngineError e) : err_(std::make_unique<EngineError>(std::move(e))) {}
  Status(ErrorKind kind, std::string msg)
      : err_(std::make_unique<EngineError>(EngineError{kind, std::move(msg)})) {}
  Status(const Status& o) : err_(o.err_ ? std::make_unique<EngineError>(*o.err_) : nullptr) {}
  Status& operator=(const Status& o) {
    err_ = o.err_ ? std::make_unique<EngineError>(*o.err_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string m) { return Status(ErrorKind::kNotFound, std::move(m)); }
  static Status InvalidArgument(std::string m) {
    return Status(ErrorKind::kInvalidArgument, std::move(m));
  }
  static Status FailedPrecondition(std::string m) {
    return Status(ErrorKind::kFailedPrecondition, std::move(m));
  }
  static Status Internal(std::string m) { return Status(ErrorKind::kInternal, std::move(m)); }
  static Status NotSupported(std::string m) {
    return Status(ErrorKind::kNotSupported, std::move(m));
  }
  static Status Os(std::string m) { return Status(ErrorKind::kOs, std::move(m)); }

  bool ok() const { return err_ == nullptr; }
  // REQUIRES: !ok()
  const EngineError& error() const { return *err_; }
  ErrorKind kind() const { return err_->kind; }
  const std::string& message() const { return err_->message; }
  std::string Display() const { return err_ ? err_->Display() : std::string("ok"); }

 private:
  std::unique_ptr<EngineError> err_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(EngineError e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Status s) : v_(std::in_place_index<1>, s.error()) {}  // REQUIRES: !s.ok()

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const EngineError& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, EngineError> v_;
};

#define TARN_RETURN_IF_ERROR(expr) \
  do {                             \
    ::tarn::Status _st = (expr);   \
    if (!_st.ok()) return _st;     \
  } while (0)

}  // namespace tarn

#endif  // TARN_CORE_BASE_ERROR_H_
