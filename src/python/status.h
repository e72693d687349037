// Building the status objects that the `_status` forms return.
#ifndef TARN_PYTHON_STATUS_H_
#define TARN_PYTHON_STATUS_H_

#include <cstdint>
#include <string>

#include "python/errors.h"
#include "python/module_state.h"

namespace tarn::py {

// Status codes as Python sees them (StatusCode).
enum StatusCodeValue : int32_t {
  kCodeOk = 0,
  kCodeNotFound = 1,
  kCodeAlreadyExists = 2,
  kCodeInvalidArgument = 3,
  kCodePermissionDenied = 4,
  kCodeFailedPrecondition = 5,
  kCodeResourceExhausted = 6,
  kCodeUnavailable = 7,
  kCodeInternalError = 8,
  kCodeNotSupported = 9,
  kCodeUnknown = 10,
};

// A new Status(code, message) of the module whose state is given.
// REQUIRES: AddStatusTypes has run.
PyObject* NewStatus(const ModuleState* state, int32_t code, const std::string& message);
PyObject* NewStatus(const ModuleState* state, int32_t code, PyObject* message);  // borrowed str

// Status(code=0, message='').
PyObject* NewOkStatus(const ModuleState* state);

// A new result-carrying status of class `cls` (one of the StatusWith* types
// of a module state) holding `status` and `value`; both borrowed.
PyObject* NewStatusWith(PyTypeObject* cls, PyObject* status, PyObject* value);

// What a StatusWith* carries as its value when the operation failed.
enum class FailValue { kNone, kEmptyList, kZero };

// Turns the outcome of a raising form into what its `_status` twin returns.
// `result` is stolen; nullptr means the raising form failed, and the pending
// exception becomes the status (PendingExceptionToStatus). Exceptions that are
// not `Exception` subclasses (the internal-failure exception, KeyboardInterrupt)
// stay raised.
// `cls` is one of the StatusWith* types of `state`.
PyObject* ToStatusWith(const ModuleState* state, PyTypeObject* cls, PyObject* result,
                       FailValue on_failure);
// Same for twins that return a plain Status: the result is dropped on success.
PyObject* ToStatus(const ModuleState* state, PyObject* result);
// Status for an engine outcome: OK, or the error mapped through its exception.
PyObject* StatusFromCore(const ModuleState* state, const Status& s);

}  // namespace tarn::py

#endif  // TARN_PYTHON_STATUS_H_
