// StatusCode, Status and the five result-carrying status classes.
#include "python/status.h"

#include <cstddef>
#include <mutex>

#include "python/args.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace tarn::py {
namespace {

// ---- StatusCode ------------------------------------------------------------

bool AddStatusCode(PyObject* module) {
  // StatusCode has no constructor (NoConstructor in tp_new), so Python code cannot make instances;
  // the type only serves as a namespace of integer class attributes.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Python enum-like namespace for status codes.")},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {0, nullptr},
  };
  // The basic size is a bare PyObject because instances would carry no fields of their own.
  static PyType_Spec spec = {"tarn_native.StatusCode", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // Each entry becomes a class attribute; INTERNAL and INTERNAL_ERROR are two names for the same
  // value, kCodeInternalError (8).
  static const struct {
    const char* name;
    int32_t value;
  } kCodes[] = {
      {"OK", kCodeOk},
      {"NOT_FOUND", kCodeNotFound},
      {"ALREADY_EXISTS", kCodeAlreadyExists},
      {"INVALID_ARGUMENT", kCodeInvalidArgument},
      {"PERMISSION_DENIED", kCodePermissionDenied},
      {"FAILED_PRECONDITION", kCodeFailedPrecondition},
      {"RESOURCE_EXHAUSTED", kCodeResourceExhausted},
      {"UNAVAILABLE", kCodeUnavailable},
      {"INTERNAL_ERROR", kCodeInternalError},
      {"INTERNAL", kCodeInternalError},
      {"NOT_SUPPORTED", kCodeNotSupported},
      {"UNKNOWN", kCodeUnknown},
  };
  // A null type leaves the creation error pending and stops registration.
  Ref type = Ref::Steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return false;
  // The type is immutable to Python code, so fill its dict directly.
  Ref dict = Ref::Steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.get())));
  if (!dict) return false;
  // For example, {"NOT_FOUND", kCodeNotFound} makes StatusCode.NOT_FOUND an int equal to 1; the
  // first failed conversion or insert ends the loop with its error pending.
  for (const auto& c : kCodes) {
    Ref value = Ref::Steal(PyLong_FromLong(c.value));
    if (!value || PyDict_SetItemString(dict.get(), c.name, value.get()) < 0) return false;
  }
  // Entries were written straight into the dict, so the type's attribute lookup cache is
  // invalidated to make them visible.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  // The Ref hands its reference to the module state only after the type is in the module; if
  // AddToModule fails, the Ref drops the type instead.
  if (!AddToModule(module, "StatusCode", type.get())) return false;
  GetModuleState(module)->StatusCode = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

// ---- Status ----------------------------------------------------------------

struct StatusObject {
  // code holds whatever int32 the caller gave, checked against no StatusCode value; message is an
  // owned str reference.
  PyObject_HEAD int32_t code;
  PyObject* message;  // str
};

// Used both to parse Status(...) arguments and to build the class docstring, so the documented
// defaults (0 and '') match what parsing does.
constexpr std::initializer_list<Param> kStatusParams = {{"code", "0"}, {"message", "''"}};

// Takes its own reference to message, which must not be null; the caller keeps its reference.
PyObject* AllocStatus(PyTypeObject* type, int32_t code, PyObject* message) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<StatusObject*>(self);
  s->code = code;
  s->message = Py_NewRef(message);
  return self;
}

// Status(1, "x") yields code 1 and message "x"; Status() yields code 0 and ''; a message that is
// not a str fails with an argument error and no object is made.
PyObject* status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard(type, [&]() -> PyObject* {
    PyObject* a[2];
    if (!ParseTupleArgs("Status", kStatusParams, args, kwargs, a)) return nullptr;
    int32_t code = kCodeOk;
    if (a[0] != nullptr && !I32Arg("code", a[0], &code)) return nullptr;
    // The empty default is made first and replaced when a message is given; a str subclass passes
    // the check at 83 and is stored as it is.
    Ref message = Ref::Steal(PyUnicode_FromStringAndSize("", 0));
    if (a[1] != nullptr) {
      if (!PyUnicode_Check(a[1])) return ArgumentError("message", CannotConvert(a[1], "str"));
      message = Ref::Borrow(a[1]);
    }
    // A null here means making the empty default string failed.
    if (!message) return nullptr;
    return AllocStatus(type, code, message.get());
  });
}

// The type is read before the memory is freed, and its reference is dropped last, because an
// instance of a heap type holds a reference to its type.
void status_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<StatusObject*>(self)->message);
  type->tp_free(self);
  Py_DECREF(type);
}

// Each getter returns a new reference; ok() is True only when code is exactly 0.
PyObject* status_get_code(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<StatusObject*>(self)->code);
}

PyObject* status_get_message(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<StatusObject*>(self)->message);
}

PyObject* status_ok(PyObject* self, PyObject*) {
  return PyBool_FromLong(reinterpret_cast<StatusObject*>(self)->code == kCodeOk);
}

// No setters are given, so code and message are read-only from Python.
PyGetSetDef status_getset[] = {
    {"code", status_get_code, nullptr, "Status code (see StatusCode).", nullptr},
    {"message", status_get_message, nullptr, "Message; empty when OK.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef status_methods[] = {
    {"ok", status_ok, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool AddStatus(PyObject* module) {
  // The methods table is a single static shared by every module object, so its docstring is filled
  // in only once.
  static std::once_flag signed_once;
  std::call_once(signed_once, [] {
    status_methods[0].ml_doc = MethodDoc("ok", {}, "True exactly when the code is OK (0).");
  });
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(ClassDoc("Status", kStatusParams,
                                             "Outcome of an operation: a code and a message."))},
      {Py_tp_new, reinterpret_cast<void*>(status_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(status_dealloc)},
      {Py_tp_getset, status_getset},
      {Py_tp_methods, status_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.Status", sizeof(StatusObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // The stored type is null when creation failed, which is what the return value reports.
  ModuleState* state = GetModuleState(module);
  state->Status = AddHeapType(module, &spec, "Status");
  return state->Status != nullptr;
}

// ---- StatusWith* -----------------------------------------------------------

struct StatusWithObject {
  // Both fields are owned references; value is None, a list, an int or another object, depending
  // on the StatusWith class and on success.
  PyObject_HEAD PyObject* status;
  PyObject* value;
};

// Uses the same order as status_dealloc; Py_XDECREF tolerates fields that were never set.
void statuswith_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* s = reinterpret_cast<StatusWithObject*>(self);
  Py_XDECREF(s->status);
  Py_XDECREF(s->value);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* statuswith_get_status(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<StatusWithObject*>(self)->status);
}

PyObject* statuswith_get_value(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<StatusWithObject*>(self)->value);
}

// A fresh list each time, so that callers cannot change what the object holds.
PyObject* statuswith_get_list(PyObject* self, void*) {
  // value must be a sequence; this builds a new list from it on each access.
  return PySequence_List(reinterpret_cast<StatusWithObject*>(self)->value);
}

// Puts the same read-only "status" descriptor first in every table below; the macro is undefined
// after the last table.
#define STATUS_GETTER \
  { "status", statuswith_get_status, nullptr, "The operation's Status.", nullptr }
constexpr PyGetSetDef kGetsetEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// The descriptor tables, referenced by the types of every module object.
PyGetSetDef collection_getset[] = {
    STATUS_GETTER,
    {"collection", statuswith_get_value, nullptr, "The opened Collection, or None on failure.",
     nullptr},
    kGetsetEnd,
};
// Only "docs" copies its value through statuswith_get_list; the other tables return the stored
// value object itself.
PyGetSetDef docs_getset[] = {
    STATUS_GETTER,
    {"docs", statuswith_get_list, nullptr, "The documents; empty on failure.", nullptr},
    kGetsetEnd,
};
PyGetSetDef doc_getset[] = {
    STATUS_GETTER,
    {"doc", statuswith_get_value, nullptr, "The document, or None when absent or on failure.",
     nullptr},
    kGetsetEnd,
};
PyGetSetDef count_getset[] = {
    STATUS_GETTER,
    {"count", statuswith_get_value, nullptr, "The count; 0 on failure.", nullptr},
    kGetsetEnd,
};
PyGetSetDef stats_getset[] = {
    STATUS_GETTER,
    {"stats", statuswith_get_value, nullptr, "The CollectionStats, or None on failure.", nullptr},
    kGetsetEnd,
};
#undef STATUS_GETTER

// slot is a pointer to a ModuleState member, choosing which field of the state receives the new
// type.
struct StatusWithClass {
  const char* name;       // without the module
  const char* qualified;  // spec name
  const char* doc;
  PyGetSetDef* getset;
  PyTypeObject* ModuleState::*slot;
};

// The type has no Python constructor, so its instances only come from NewStatusWith.
bool AddStatusWith(PyObject* module, const StatusWithClass& c) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(c.doc)},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(statuswith_dealloc)},
      {Py_tp_getset, c.getset},
      {0, nullptr},
  };
  PyType_Spec spec = {c.qualified, sizeof(StatusWithObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  ModuleState* state = GetModuleState(module);
  // For the StatusWithDoc entry, slot is &ModuleState::StatusWithDoc, so this line sets
  // state->StatusWithDoc.
  state->*c.slot = AddHeapType(module, &spec, c.name);
  return state->*c.slot != nullptr;
}

}  // namespace

// Reads state->Status, so AddStatusTypes must have run on that module first.
PyObject* NewStatus(const ModuleState* state, int32_t code, PyObject* message) {
  return AllocStatus(state->Status, code, message);
}

// A failed string conversion returns null with its error pending.
PyObject* NewStatus(const ModuleState* state, int32_t code, const std::string& message) {
  Ref text = Ref::Steal(Str(message));
  return text ? NewStatus(state, code, text.get()) : nullptr;
}

PyObject* NewOkStatus(const ModuleState* state) { return NewStatus(state, kCodeOk, std::string()); }

// cls is not checked; its instances must have the StatusWithObject layout. Both arguments are
// borrowed and new references are taken.
PyObject* NewStatusWith(PyTypeObject* cls, PyObject* status, PyObject* value) {
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<StatusWithObject*>(self);
  s->status = Py_NewRef(status);
  s->value = Py_NewRef(value);
  return self;
}

// On success, result is wrapped with an OK status. On failure, the pending exception becomes the
// status and on_failure picks the value: kNone gives None, kEmptyList gives [], kZero gives 0. A
// failed document lookup thus gives a StatusWithDoc holding the error status and None.
PyObject* ToStatusWith(const ModuleState* state, PyTypeObject* cls, PyObject* result,
                       FailValue on_failure) {
  if (result != nullptr) {
    // result is stolen into a Ref first, so it is released even if making the OK status fails.
    Ref value = Ref::Steal(result);
    Ref ok = Ref::Steal(NewOkStatus(state));
    return ok ? NewStatusWith(cls, ok.get(), value.get()) : nullptr;
  }
  Ref status = Ref::Steal(PendingExceptionToStatus(state));
  // A null status means the exception was not turned into a status and stays raised.
  if (!status) return nullptr;
  Ref value;
  switch (on_failure) {
    case FailValue::kNone:
      value = Ref::Borrow(Py_None);
      break;
    case FailValue::kEmptyList:
      value = Ref::Steal(PyList_New(0));
      break;
    case FailValue::kZero:
      value = Ref::Steal(PyLong_FromLong(0));
      break;
  }
  return value ? NewStatusWith(cls, status.get(), value.get()) : nullptr;
}

// On success the result is discarded and only an OK Status is returned.
PyObject* ToStatus(const ModuleState* state, PyObject* result) {
  if (result == nullptr) return PendingExceptionToStatus(state);
  Py_DECREF(result);
  return NewOkStatus(state);
}

// A non-OK engine status is raised first and then converted, so it maps to the same code and
// message that the raised exception would carry.
PyObject* StatusFromCore(const ModuleState* state, const Status& s) {
  if (s.ok()) return NewOkStatus(state);
  SetStatusError(s);
  return PendingExceptionToStatus(state);
}

// Registers StatusCode, then Status, then the five StatusWith classes, and stops at the first
// failure; types already registered remain in the module.
bool AddStatusTypes(PyObject* module) {
  if (!AddStatusCode(module) || !AddStatus(module)) return false;
  const StatusWithClass classes[] = {
      {"StatusWithCollection", "tarn_native.StatusWithCollection",
       "Status of an open or create, with the collection.", collection_getset,
       &ModuleState::StatusWithCollection},
      {"StatusWithDocs", "tarn_native.StatusWithDocs", "Status with a list of documents.",
       docs_getset, &ModuleState::StatusWithDocs},
      {"StatusWithDoc", "tarn_native.StatusWithDoc", "Status with one document.", doc_getset,
       &ModuleState::StatusWithDoc},
      {"StatusWithCount", "tarn_native.StatusWithCount", "Status with a count.", count_getset,
       &ModuleState::StatusWithCount},
      {"StatusWithStats", "tarn_native.StatusWithStats", "Status with collection statistics.",
       stats_getset, &ModuleState::StatusWithStats},
  };
  for (const auto& c : classes) {
    if (!AddStatusWith(module, c)) return false;
  }
  return true;
}

}  // namespace tarn::py
