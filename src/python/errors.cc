// Engine errors, C++ failures and pending exceptions turned into Python
// exceptions and statuses, and warnings.
#include "python/errors.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "python/module_state.h"
#include "python/status.h"

namespace tarn::py {

// Returns a borrowed built-in class. Kinds without a class of their own fall through to
// RuntimeError.
PyObject* ExceptionForKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return PyExc_FileNotFoundError;
    case ErrorKind::kAlreadyExists:
      return PyExc_FileExistsError;
    case ErrorKind::kInvalidArgument:
      return PyExc_ValueError;
    case ErrorKind::kPermissionDenied:
      return PyExc_PermissionError;
    case ErrorKind::kNotSupported:
      return PyExc_NotImplementedError;
    case ErrorKind::kOs:
      return PyExc_OSError;
    case ErrorKind::kFailedPrecondition:
    case ErrorKind::kResourceExhausted:
    case ErrorKind::kUnavailable:
    case ErrorKind::kInternal:
    case ErrorKind::kUnknown:
      break;
  }
  return PyExc_RuntimeError;
}

PyObject* SetEngineError(const EngineError& e) {
  // If building the message fails, Str's exception stays pending instead. Either way nullptr is
  // returned, so callers can write "return SetEngineError(e);".
  Ref msg = Ref::Steal(Str(e.message));
  if (msg) PyErr_SetObject(ExceptionForKind(e.kind), msg.get());
  return nullptr;
}

PyObject* SetStatusError(const Status& s) {
  // Raising from an OK status is a caller error, reported as SystemError.
  if (s.ok()) {
    PyErr_SetString(PyExc_SystemError, "error raised for an OK status");
    return nullptr;
  }
  return SetEngineError(s.error());
}

PyObject* SetInternalFailure(const ModuleState* state, const char* what) {
  // This runs while a C++ failure is being turned into a Python one; if it
  // fails too there is no safe way back into the interpreter.
  try {
    // Falls back to SystemError when there is no module state or no PanicException class.
    PyObject* type = state != nullptr && state->PanicException != nullptr ? state->PanicException
                                                                          : PyExc_SystemError;
    PyErr_SetString(type, what != nullptr ? what : "internal failure");
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  return nullptr;
}

// A module's state is read only when its definition is module_def, since any other module's state
// has a different layout. Otherwise the state comes from the type, or from the instance's type.
PyObject* SetInternalFailure(PyObject* owner, const char* what) {
  const ModuleState* state = nullptr;
  if (owner != nullptr) {
    if (PyModule_Check(owner)) {
      if (PyModule_GetDef(owner) == &module_def) state = GetModuleState(owner);
    } else {
      state = StateOfType(PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner)
                                              : Py_TYPE(owner));
    }
    if (state == nullptr) PyErr_Clear();  // the fallback class is raised instead
  }
  return SetInternalFailure(state, what);
}

// No pending exception gives an OK status. A BaseException outside Exception, such as
// KeyboardInterrupt, is raised again and nullptr returned. Otherwise the code comes from the first
// matching class and the message reads "ValueError: bad input".
PyObject* PendingExceptionToStatus(const ModuleState* state) {
  Ref exc = Ref::Steal(PyErr_GetRaisedException());
  if (!exc) return NewOkStatus(state);
  // Internal failures and interrupts are not operation outcomes.
  if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  // kOrder and kCodes are parallel arrays. Subclasses count, so UnicodeDecodeError gives
  // kCodeInvalidArgument, while KeyError matches nothing and keeps kCodeInternalError.
  static PyObject* const* const kOrder[] = {&PyExc_FileNotFoundError, &PyExc_FileExistsError,
                                            &PyExc_ValueError, &PyExc_PermissionError,
                                            &PyExc_NotImplementedError};
  static const int32_t kCodes[] = {kCodeNotFound, kCodeAlreadyExists, kCodeInvalidArgument,
                                   kCodePermissionDenied, kCodeNotSupported};
  int32_t code = kCodeInternalError;
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (PyErr_GivenExceptionMatches(exc.get(), *kOrder[i])) {
      code = kCodes[i];
      break;
    }
  }
  Ref qualname = Ref::Steal(PyType_GetQualName(Py_TYPE(exc.get())));
  if (!qualname) return nullptr;
  Ref text = Ref::Steal(PyObject_Str(exc.get()));
  Ref message;
  if (text) {
    message = Ref::Steal(PyUnicode_FromFormat("%U: %U", qualname.get(), text.get()));
  } else {
    // A failing str() must not replace the caught exception, so its error is dropped and a
    // placeholder message is used.
    PyErr_Clear();
    message = Ref::Steal(PyUnicode_FromFormat("%U: <exception str() failed>", qualname.get()));
  }
  if (!message) return nullptr;
  return NewStatus(state, code, message.get());
}

// A null category lets warnings.warn choose its default class. Returns false with an exception
// pending on failure.
bool Warn(const char* message, PyObject* category) {
  // Through warnings.warn itself, so that filters and patches of it apply.
  Ref warnings = Ref::Steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  Ref warn = Ref::Steal(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn) return false;
  Ref text = Ref::Steal(PyUnicode_FromString(message));
  if (!text) return false;
  Ref result =
      category == nullptr
          ? Ref::Steal(PyObject_CallOneArg(warn.get(), text.get()))
          : Ref::Steal(PyObject_CallFunctionObjArgs(warn.get(), text.get(), category, nullptr));
  return static_cast<bool>(result);
}

}  // namespace tarn::py
