// How failures reach Python: engine errors as exceptions of the matching
// class, C++ exceptions escaping a binding body as the module's
// PanicException, pending exceptions as Status objects for the `_status`
// forms, and warnings through warnings.warn.
#ifndef TARN_PYTHON_ERRORS_H_
#define TARN_PYTHON_ERRORS_H_

#include <exception>

#include "core/base/error.h"
#include "python/pyutil.h"

namespace tarn::py {

struct ModuleState;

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

// Issues warnings.warn(message, category); category nullptr means UserWarning.
bool Warn(const char* message, PyObject* category = nullptr);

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

#endif  // TARN_PYTHON_ERRORS_H_
