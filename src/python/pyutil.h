// The smallest layer over the CPython C API, used by every binding file:
// owned references, GIL release and str construction.
#ifndef TARN_PYTHON_PYUTIL_H_
#define TARN_PYTHON_PYUTIL_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace tarn::py {

// Owned (strong) reference; releases on destruction.
class Ref {
 public:
  Ref() = default;
  static Ref Steal(PyObject* o) {
    Ref r;
    r.p_ = o;
    return r;
  }
  static Ref Borrow(PyObject* o) {
    Py_XINCREF(o);
    return Steal(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Runs the body without the GIL. Never nest; no Python calls inside.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

inline PyObject* Str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace tarn::py

#endif  // TARN_PYTHON_PYUTIL_H_
