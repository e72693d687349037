// Thin layer over the CPython C API shared by every binding file: owned
// references, the argument parser (CPython's own TypeError wording, driven by
// one parameter table per callable that also yields the text signature), GIL
// release, and the mapping of failures to exceptions and statuses.
#ifndef TARN_PYTHON_PYUTIL_H_
#define TARN_PYTHON_PYUTIL_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace tarn::py {

struct ModuleState;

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

// Parameter table of one callable. `def` is the default's text as the
// signature shows it, or nullptr for a required parameter. Parameters after
// the first with kw_only set are keyword-only (the signature shows `*`).
struct Param {
  const char* name;
  const char* def = nullptr;
  bool kw_only = false;
};

// Parses vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) against the
// table into out[0..n) as borrowed references; absent optional parameters
// are left nullptr. Raises TypeError in CPython's wording and returns false.
// `fname` is the name used in messages, e.g. "insert" or "Doc".
bool ParseArgs(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// Same for tp_new/tp_init style (args tuple, kwargs dict).
bool ParseTupleArgs(const char* fname, std::initializer_list<Param> params, PyObject* args,
                    PyObject* kwargs, PyObject** out);

// Raises the Python exception for an engine error (kind -> exception class,
// bare message). Returns nullptr for use in return statements.
PyObject* SetEngineError(const EngineError& e);
PyObject* SetStatusError(const Status& s);
// Exception class for a kind: FileNotFoundError, FileExistsError, ValueError,
// PermissionError, NotImplementedError, otherwise RuntimeError.
PyObject* ExceptionForKind(ErrorKind kind);

// Raises the internal-failure exception of the module whose state is given
// (SystemError when there is none) for a C++ exception escaping the core.
// Returns nullptr.
PyObject* SetInternalFailure(const ModuleState* state, const char* what);
// Same, the state found from `owner`: the module, one of its classes, or an
// instance of one of them. Only the failure path looks the state up.
PyObject* SetInternalFailure(PyObject* owner, const char* what);

// Converts the pending exception into a new Status object (code by class,
// message "QualName: str(exc)") and clears it. Returns nullptr if the status
// itself cannot be built.
PyObject* PendingExceptionToStatus(const ModuleState* state);
// Status(code=0, message='').
PyObject* NewOkStatus(const ModuleState* state);

// Issues warnings.warn(message, category); category nullptr means UserWarning.
bool Warn(const char* message, PyObject* category = nullptr);

// UTF-8 view of a str; nullptr with TypeError when not a str.
const char* Utf8(PyObject* s, Py_ssize_t* len);
inline PyObject* Str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Wraps a binding body: a C++ exception escaping it becomes the
// internal-failure exception instead of crashing the interpreter. `owner`
// (a module state, or the module, a class or an instance of the module) names
// the module whose exception class is raised.
inline const ModuleState* OwnerOf(const ModuleState* state) { return state; }
inline PyObject* OwnerOf(PyObject* o) { return o; }
inline PyObject* OwnerOf(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

template <class Owner, class F>
PyObject* Guard(Owner* owner, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    return SetInternalFailure(OwnerOf(owner), e.what());
  } catch (...) {
    return SetInternalFailure(OwnerOf(owner), "unknown internal failure");
  }
}

}  // namespace tarn::py

#endif  // TARN_PYTHON_PYUTIL_H_
