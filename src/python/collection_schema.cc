// The Collection methods of schema evolution and optimize: add_column,
// alter_column, drop_column and optimize with their `_status` twins.
//
// Arguments are converted with the GIL; the core call runs without it, as
// a change rewrites every document and the snapshot files under the
// exclusive engine lock, which the core takes itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/bindings.h"
#include "python/collection.h"
#include "python/convert.h"
#include "python/status.h"

namespace tarn::py {
namespace {

using storage::CollectionHandle;

std::shared_ptr<CollectionHandle> HandleOf(PyObject* self) {
  return reinterpret_cast<CollectionObject*>(self)->handle;
}

// `option=None` stands for a default option object, so that the published
// signatures can be evaluated.
const std::initializer_list<Param> kOptimizeParams = {{"option"}};
const std::initializer_list<Param> kAddColumnParams = {
    {"field_schema"}, {"expression", "''"}, {"option", "None"}};
const std::initializer_list<Param> kAlterColumnParams = {
    {"old_name"}, {"new_name", "None"}, {"field_schema", "None"}, {"option", "None"}};
const std::initializer_list<Param> kDropColumnParams = {{"field_name"}};

PyObject* ReadOnlyError() {
  PyErr_SetString(PyExc_ValueError, "collection is read-only");
  return nullptr;
}

// None when the core call succeeded, else its mapped exception.
PyObject* Finish(const Status& st) {
  if (!st.ok()) return SetStatusError(st);
  Py_RETURN_NONE;
}

// An absent or None option stands for the default; the class is only
// checked, as its one field (concurrency) is not used.
bool ColumnOptionArg(PyTypeObject* cls, const char* cls_name, PyObject* o) {
  if (o == nullptr || o == Py_None || (cls != nullptr && Py_IS_TYPE(o, cls))) return true;
  ArgumentError("option", CannotConvert(o, cls_name));
  return false;
}

// Turns the body's outcome into what the called form returns. Argument
// errors never get here: they raise TypeError in both forms.
PyObject* Deliver(const ModuleState* state, bool status_form, PyObject* result) {
  return status_form ? ToStatus(state, result) : result;
}

// ---- optimize ----------------------------------------------------------------

PyObject* Optimize(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, bool status_form) {
  const ModuleState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  PyObject* a[1];
  if (!ParseArgs(fname, kOptimizeParams, args, nargs, kwnames, a)) return nullptr;
  const storage::OptimizeOptions* rec = PyOptimizeOptionRecord(state, a[0]);
  if (rec == nullptr) return ArgumentError("option", CannotConvert(a[0], "OptimizeOption"));
  storage::OptimizeOptions options = *rec;

  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  if (handle->read_only()) return Deliver(state, status_form, ReadOnlyError());
  Status st;
  {
    AllowThreads nogil;
    st = handle->Optimize(options);
  }
  return Deliver(state, status_form, Finish(st));
}

// ---- add_column --------------------------------------------------------------

PyObject* AddColumnBody(const ModuleState* state, PyObject* self, PyObject* field_schema,
                        const std::string& expression) {
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  if (handle->read_only()) return ReadOnlyError();
  // Any other object goes to the core as no column: it refuses that after
  // its own checks, so a poisoned lock is still reported first.
  ColumnSpec column;
  if (const VectorSchema* v = PyVectorSchemaRecord(state, field_schema)) {
    column = *v;
  } else if (const FieldSchema* f = PyFieldSchemaRecord(state, field_schema)) {
    column = *f;
  }
  Status st;
  {
    AllowThreads nogil;
    st = handle->AddColumn(std::move(column), expression);
  }
  return Finish(st);
}

PyObject* AddColumn(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, bool status_form) {
  const ModuleState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  PyObject* a[3];
  std::string expression;
  if (!ParseArgs(fname, kAddColumnParams, args, nargs, kwnames, a) ||
      (a[1] != nullptr && !StrArg("expression", a[1], &expression)) ||
      !ColumnOptionArg(state->AddColumnOption, "AddColumnOption", a[2])) {
    return nullptr;
  }
  return Deliver(state, status_form, AddColumnBody(state, self, a[0], expression));
}

// ---- alter_column ------------------------------------------------------------

PyObject* AlterColumnBody(const ModuleState* state, PyObject* self, const std::string& old_name,
                          const std::string& new_name, PyObject* field_schema) {
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  // Refused before the schema object is looked at.
  if (handle->read_only()) return ReadOnlyError();
  ColumnSpec column;
  if (field_schema != nullptr && field_schema != Py_None) {
    if (const VectorSchema* v = PyVectorSchemaRecord(state, field_schema)) {
      column = *v;
    } else if (const FieldSchema* f = PyFieldSchemaRecord(state, field_schema)) {
      column = *f;
    } else {
      PyErr_SetString(PyExc_ValueError,
                      "alter_column field_schema must be a FieldSchema or VectorSchema");
      return nullptr;
    }
  }
  Status st;
  {
    AllowThreads nogil;
    st = handle->AlterColumn(old_name, new_name, std::move(column));
  }
  return Finish(st);
}

PyObject* AlterColumn(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, bool status_form) {
  const ModuleState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  PyObject* a[4];
  std::string old_name;
  std::optional<std::string> new_name;
  if (!ParseArgs(fname, kAlterColumnParams, args, nargs, kwnames, a) ||
      !StrArg("old_name", a[0], &old_name) || !OptStrArg("new_name", a[1], &new_name) ||
      !ColumnOptionArg(state->AlterColumnOption, "AlterColumnOption", a[3])) {
    return nullptr;
  }
  // The core takes an empty name as no rename, which is what "" means here too.
  return Deliver(state, status_form,
                 AlterColumnBody(state, self, old_name, new_name.value_or(""), a[2]));
}

// ---- drop_column -------------------------------------------------------------

PyObject* DropColumn(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, bool status_form) {
  const ModuleState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  PyObject* a[1];
  std::string field_name;
  if (!ParseArgs(fname, kDropColumnParams, args, nargs, kwnames, a) ||
      !StrArg("field_name", a[0], &field_name)) {
    return nullptr;
  }
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  if (handle->read_only()) return Deliver(state, status_form, ReadOnlyError());
  Status st;
  {
    AllowThreads nogil;
    st = handle->DropColumn(field_name);
  }
  return Deliver(state, status_form, Finish(st));
}

}  // namespace

// ---- entry points ------------------------------------------------------------

#define TARN_SCHEMA_METHOD(fn, name, impl, status_form)                                      \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return Guard(self, [&] { return impl(self, name, args, nargs, kwnames, status_form); }); \
  }
TARN_SCHEMA_METHOD(collection_optimize, "optimize", Optimize, false)
TARN_SCHEMA_METHOD(collection_optimize_status, "optimize_status", Optimize, true)
TARN_SCHEMA_METHOD(collection_add_column, "add_column", AddColumn, false)
TARN_SCHEMA_METHOD(collection_add_column_status, "add_column_status", AddColumn, true)
TARN_SCHEMA_METHOD(collection_alter_column, "alter_column", AlterColumn, false)
TARN_SCHEMA_METHOD(collection_alter_column_status, "alter_column_status", AlterColumn, true)
TARN_SCHEMA_METHOD(collection_drop_column, "drop_column", DropColumn, false)
TARN_SCHEMA_METHOD(collection_drop_column_status, "drop_column_status", DropColumn, true)
#undef TARN_SCHEMA_METHOD

const char* CollectionSchemaMethodDoc(const char* name) {
  struct DocEntry {
    const char* name;
    std::initializer_list<Param> params;
    const char* body;
  };
  static const DocEntry kDocs[] = {
      {"optimize", kOptimizeParams,
       "Runs the maintenance steps the OptimizeOption selects: compaction of repeated ids, "
       "sorting by id, pruning of orphan columns, vector-index rebuilds, a checkpoint."},
      {"optimize_status", kOptimizeParams,
       "Runs the maintenance steps the OptimizeOption selects; returns a Status."},
      {"add_column", kAddColumnParams,
       "Adds a scalar field or vector column; a non-blank expression is the default "
       "filled into every document that lacks the column."},
      {"add_column_status", kAddColumnParams,
       "Adds a scalar field or vector column; returns a Status."},
      {"alter_column", kAlterColumnParams,
       "Renames a column and/or changes its data type, nullability or dimension."},
      {"alter_column_status", kAlterColumnParams,
       "Renames a column and/or changes its data type, nullability or dimension; "
       "returns a Status."},
      {"drop_column", kDropColumnParams,
       "Removes a field or vector column from the schema and from every document."},
      {"drop_column_status", kDropColumnParams,
       "Removes a field or vector column from the schema and from every document; "
       "returns a Status."},
  };
  for (const DocEntry& d : kDocs) {
    if (std::string_view(d.name) == name) return MethodDoc(d.name, d.params, d.body);
  }
  return nullptr;
}

}  // namespace tarn::py
