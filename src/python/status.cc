// StatusCode, Status and the five result-carrying status classes.
#include "python/status.h"

#include <cstddef>

#include "python/args.h"
#include "python/bindings.h"

namespace tarn::py {
namespace {

// ---- StatusCode ------------------------------------------------------------

bool AddStatusCode(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Python enum-like namespace for status codes.")},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarn_native.StatusCode", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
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
  Ref type = Ref::Steal(PyType_FromSpec(&spec));
  if (!type) return false;
  // The type is immutable to Python code, so fill its dict directly.
  Ref dict = Ref::Steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.get())));
  if (!dict) return false;
  for (const auto& c : kCodes) {
    Ref value = Ref::Steal(PyLong_FromLong(c.value));
    if (!value || PyDict_SetItemString(dict.get(), c.name, value.get()) < 0) return false;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return AddToModule(module, "StatusCode", type.release());  // kept for the process
}

// ---- Status ----------------------------------------------------------------

struct StatusObject {
  PyObject_HEAD int32_t code;
  PyObject* message;  // str
};

constexpr std::initializer_list<Param> kStatusParams = {{"code", "0"}, {"message", "''"}};

PyObject* AllocStatus(PyTypeObject* type, int32_t code, PyObject* message) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<StatusObject*>(self);
  s->code = code;
  s->message = Py_NewRef(message);
  return self;
}

PyObject* status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!ParseTupleArgs("Status", kStatusParams, args, kwargs, a)) return nullptr;
    int32_t code = kCodeOk;
    if (a[0] != nullptr && !I32Arg("code", a[0], &code)) return nullptr;
    Ref message = Ref::Steal(PyUnicode_FromStringAndSize("", 0));
    if (a[1] != nullptr) {
      if (!PyUnicode_Check(a[1])) return ArgumentError("message", CannotConvert(a[1], "str"));
      message = Ref::Borrow(a[1]);
    }
    if (!message) return nullptr;
    return AllocStatus(type, code, message.get());
  });
}

void status_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<StatusObject*>(self)->message);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* status_get_code(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<StatusObject*>(self)->code);
}

PyObject* status_get_message(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<StatusObject*>(self)->message);
}

PyObject* status_ok(PyObject* self, PyObject*) {
  return PyBool_FromLong(reinterpret_cast<StatusObject*>(self)->code == kCodeOk);
}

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
  status_methods[0].ml_doc = MethodDoc("ok", {}, "True exactly when the code is OK (0).");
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
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  g_types.Status = reinterpret_cast<PyTypeObject*>(type);  // owned for the process
  return AddToModule(module, "Status", type);
}

// ---- StatusWith* -----------------------------------------------------------

struct StatusWithObject {
  PyObject_HEAD PyObject* status;
  PyObject* value;
};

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
  return PySequence_List(reinterpret_cast<StatusWithObject*>(self)->value);
}

struct StatusWithClass {
  const char* name;       // without the module
  const char* qualified;  // spec name
  const char* value_name;
  const char* value_doc;
  const char* doc;
  getter value_getter;
  PyTypeObject** slot;
};

bool AddStatusWith(PyObject* module, const StatusWithClass& c) {
  // Descriptor tables are referenced by the type for its lifetime.
  auto* getset = new PyGetSetDef[3]{
      {"status", statuswith_get_status, nullptr, "The operation's Status.", nullptr},
      {c.value_name, c.value_getter, nullptr, c.value_doc, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(c.doc)},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(statuswith_dealloc)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  PyType_Spec spec = {c.qualified, sizeof(StatusWithObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  *c.slot = reinterpret_cast<PyTypeObject*>(type);  // owned for the process
  return AddToModule(module, c.name, type);
}

}  // namespace

PyObject* NewStatus(int32_t code, PyObject* message) {
  return AllocStatus(g_types.Status, code, message);
}

PyObject* NewStatus(int32_t code, const std::string& message) {
  Ref text = Ref::Steal(Str(message));
  return text ? NewStatus(code, text.get()) : nullptr;
}

PyObject* NewStatusWith(PyTypeObject* cls, PyObject* status, PyObject* value) {
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<StatusWithObject*>(self);
  s->status = Py_NewRef(status);
  s->value = Py_NewRef(value);
  return self;
}

PyObject* ToStatusWith(PyTypeObject* cls, PyObject* result, FailValue on_failure) {
  if (result != nullptr) {
    Ref value = Ref::Steal(result);
    Ref ok = Ref::Steal(NewOkStatus());
    return ok ? NewStatusWith(cls, ok.get(), value.get()) : nullptr;
  }
  Ref status = Ref::Steal(PendingExceptionToStatus());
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

PyObject* ToStatus(PyObject* result) {
  if (result == nullptr) return PendingExceptionToStatus();
  Py_DECREF(result);
  return NewOkStatus();
}

PyObject* StatusFromCore(const Status& s) {
  if (s.ok()) return NewOkStatus();
  SetStatusError(s);
  return PendingExceptionToStatus();
}

bool AddStatusTypes(PyObject* module) {
  if (!AddStatusCode(module) || !AddStatus(module)) return false;
  const StatusWithClass classes[] = {
      {"StatusWithCollection", "tarn_native.StatusWithCollection", "collection",
       "The opened Collection, or None on failure.",
       "Status of an open or create, with the collection.", statuswith_get_value,
       &g_types.StatusWithCollection},
      {"StatusWithDocs", "tarn_native.StatusWithDocs", "docs", "The documents; empty on failure.",
       "Status with a list of documents.", statuswith_get_list, &g_types.StatusWithDocs},
      {"StatusWithDoc", "tarn_native.StatusWithDoc", "doc",
       "The document, or None when absent or on failure.", "Status with one document.",
       statuswith_get_value, &g_types.StatusWithDoc},
      {"StatusWithCount", "tarn_native.StatusWithCount", "count", "The count; 0 on failure.",
       "Status with a count.", statuswith_get_value, &g_types.StatusWithCount},
      {"StatusWithStats", "tarn_native.StatusWithStats", "stats",
       "The CollectionStats, or None on failure.", "Status with collection statistics.",
       statuswith_get_value, &g_types.StatusWithStats},
  };
  for (const auto& c : classes) {
    if (!AddStatusWith(module, c)) return false;
  }
  return true;
}

}  // namespace tarn::py
