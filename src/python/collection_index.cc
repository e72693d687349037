// The Collection methods of the index catalogue: set_index_option,
// create_index and drop_index with their `_status` twins.
//
// Arguments are converted with the GIL; the core call runs without it,
// because a build over a large column takes long and the core never needs
// the GIL (it takes the exclusive engine lock itself).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/index/state/index_desc.h"
#include "python/bindings.h"
#include "python/collection.h"
#include "python/convert.h"
#include "python/query_values.h"
#include "python/status.h"

namespace tarn::py {
namespace {

using storage::CollectionHandle;

// Returns its own copy of the shared pointer, so each caller keeps the handle alive through its
// local for the whole call, including the stretch where the GIL is released.
std::shared_ptr<CollectionHandle> HandleOf(PyObject* self) {
  return reinterpret_cast<CollectionObject*>(self)->handle;
}

// These tables drive both argument parsing and CollectionIndexMethodDoc, so signatures and docs
// stay in step; their order fixes the slots of each `a` array, e.g. create_index puts field_name
// in a[0], index_param in a[1] and option in a[2].
const std::initializer_list<Param> kSetOptionParams = {{"option"}};
const std::initializer_list<Param> kCreateParams = {
    {"field_name"}, {"index_param"}, {"option", "None"}};
const std::initializer_list<Param> kDropParams = {{"field_name"}};

constexpr char kReadOnly[] = "collection is read-only";

// Sets the ValueError and returns nullptr, so a method can refuse with a single `return
// ReadOnlyError();`.
PyObject* ReadOnlyError() {
  PyErr_SetString(PyExc_ValueError, kReadOnly);
  return nullptr;
}

// An IndexOption's concurrency; anything else is an argument error.
bool IndexOptionArg(const ModuleState* state, PyObject* o, uint32_t* out) {
  // Only the concurrency of an IndexOption is taken; any other object is reported as an argument
  // error against the `option` parameter.
  if (IndexOptionConcurrency(state, o, out)) return true;
  ArgumentError("option", CannotConvert(o, "IndexOption"));
  return false;
}

// ---- set_index_option ------------------------------------------------------

PyObject* SetIndexOptionImpl(const ModuleState* state, PyObject* self, const char* fname,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             bool* parsed) {
  // Filled by ParseArgs with borrowed references in kSetOptionParams order.
  PyObject* a[1];
  uint32_t concurrency = 0;
  *parsed = ParseArgs(fname, kSetOptionParams, args, nargs, kwnames, a) &&
            IndexOptionArg(state, a[0], &concurrency);
  // `*parsed` false marks an argument error; the `_status` twin checks it so that such errors stay
  // exceptions instead of becoming a Status.
  if (!*parsed) return nullptr;
  // Only this handle's default changes; nothing is written, so a read-only
  // handle may set it too.
  HandleOf(self)->SetIndexOption(concurrency);
  Py_RETURN_NONE;
}

// ---- create_index ----------------------------------------------------------

bool IsDiskAnnMap(const json::Value& map) {
  // Only the build kind of the described map is used, to decide whether the DiskANN runtime must
  // be marked as loaded.
  return DescribeIndexMap(&map).type.BuildKind() == IndexKind::kDiskAnn;
}

// Converted create_index arguments, kept separate so parsing can fail as a TypeError before any
// Status handling applies.
struct CreateArgs {
  std::string field_name;
  PyObject* index_param = nullptr;  // borrowed from the call
  // Left empty when `option` is omitted or None, so CreateIndex receives no explicit concurrency.
  std::optional<uint32_t> concurrency;
};

// Argument errors raise TypeError in both forms, so they are kept apart from
// the failures that a `_status` form turns into a status.
bool ParseCreate(const ModuleState* state, const char* fname, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, CreateArgs* out) {
  PyObject* a[3];
  if (!ParseArgs(fname, kCreateParams, args, nargs, kwnames, a) ||
      !StrArg("field_name", a[0], &out->field_name)) {
    return false;
  }
  out->index_param = a[1];
  // An omitted option leaves a[2] null, and an explicit None arrives as Py_None; both mean no
  // concurrency.
  if (a[2] != nullptr && a[2] != Py_None) {
    uint32_t c;
    if (!IndexOptionArg(state, a[2], &c)) return false;
    out->concurrency = c;
  }
  return true;
}

// Works in a fixed order: refuse a read-only handle, convert index_param (None gives no map), mark
// the DiskANN runtime when needed, then run the core call without the GIL. Core failures become
// exceptions through SetStatusError.
PyObject* CreateIndexImpl(const ModuleState* state, PyObject* self, const CreateArgs& in) {
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  // A read-only handle is refused before the parameter object is looked at.
  if (handle->read_only()) return ReadOnlyError();
  std::optional<json::Value> map;
  if (in.index_param != Py_None) {
    json::Value v;
    // A parameter object that cannot be converted is raised as an argument error naming
    // `index_param`.
    if (!IndexParamFromPy(state, in.index_param, &v)) return WrapArgumentError("index_param");
    map = std::move(v);
  }
  // A DiskANN build brings the DiskANN runtime up, whether or not it succeeds.
  if (map && IsDiskAnnMap(*map)) SetDiskAnnRuntimeLoaded();
  Status st;
  {
    // Only the core call runs without the GIL; the map is moved in and no Python object is touched
    // inside this scope.
    AllowThreads nogil;
    st = handle->CreateIndex(in.field_name, std::move(map), in.concurrency);
  }
  if (!st.ok()) return SetStatusError(st);
  Py_RETURN_NONE;
}

// ---- drop_index ------------------------------------------------------------

bool ParseDrop(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::string* field_name) {
  PyObject* a[1];
  return ParseArgs(fname, kDropParams, args, nargs, kwnames, a) &&
         StrArg("field_name", a[0], field_name);
}

PyObject* DropIndexImpl(PyObject* self, const std::string& field_name) {
  std::shared_ptr<CollectionHandle> handle = HandleOf(self);
  // Drop follows the same order as create: the read-only check first, then the core call without
  // the GIL.
  if (handle->read_only()) return ReadOnlyError();
  Status st;
  {
    AllowThreads nogil;
    st = handle->DropIndex(field_name);
  }
  if (!st.ok()) return SetStatusError(st);
  Py_RETURN_NONE;
}

}  // namespace

// ---- entry points ----------------------------------------------------------

PyObject* collection_set_index_option(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    bool parsed;
    // The plain form passes the result or exception straight through, so `parsed` is not needed
    // here.
    return SetIndexOptionImpl(state, self, "set_index_option", args, nargs, kwnames, &parsed);
  });
}

PyObject* collection_set_index_option_status(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    bool parsed;
    PyObject* r =
        SetIndexOptionImpl(state, self, "set_index_option_status", args, nargs, kwnames, &parsed);
    // ToStatus is applied only after arguments parsed, so a bad argument still raises in the
    // `_status` form.
    return parsed ? ToStatus(state, r) : nullptr;
  });
}

PyObject* collection_create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    CreateArgs in;
    if (!ParseCreate(state, "create_index", args, nargs, kwnames, &in)) return nullptr;
    return CreateIndexImpl(state, self, in);
  });
}

PyObject* collection_create_index_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    CreateArgs in;
    if (!ParseCreate(state, "create_index_status", args, nargs, kwnames, &in)) return nullptr;
    // ToStatus receives either None or nullptr with the raised exception from CreateIndexImpl.
    return ToStatus(state, CreateIndexImpl(state, self, in));
  });
}

PyObject* collection_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string field_name;
    if (!ParseDrop("drop_index", args, nargs, kwnames, &field_name)) return nullptr;
    return DropIndexImpl(self, field_name);
  });
}

PyObject* collection_drop_index_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    std::string field_name;
    if (!ParseDrop("drop_index_status", args, nargs, kwnames, &field_name)) return nullptr;
    // Unlike the other entry points, arguments are parsed before the module state is looked up,
    // because DropIndexImpl needs no state.
    const ModuleState* state = StateOf(self);
    return state != nullptr ? ToStatus(state, DropIndexImpl(self, field_name)) : nullptr;
  });
}

// A linear lookup over the six method names, rendering the doc with the same parameter table the
// method parses with; any other name yields nullptr.
const char* CollectionIndexMethodDoc(const char* name) {
  struct DocEntry {
    const char* name;
    std::initializer_list<Param> params;
    const char* body;
  };
  static const DocEntry kDocs[] = {
      {"set_index_option", kSetOptionParams,
       "Sets this handle's default IndexOption for later create_index calls without one."},
      {"set_index_option_status", kSetOptionParams,
       "Sets this handle's default IndexOption for later create_index calls without one; "
       "returns a Status."},
      {"create_index", kCreateParams,
       "Creates (persists) an index on a target field/vector column."},
      {"create_index_status", kCreateParams,
       "Creates (persists) an index on a target field/vector column; returns a Status."},
      {"drop_index", kDropParams, "Removes the index of a field/vector column."},
      {"drop_index_status", kDropParams,
       "Removes the index of a field/vector column; returns a Status."},
  };
  for (const DocEntry& d : kDocs) {
    if (std::string_view(d.name) == name) return MethodDoc(d.name, d.params, d.body);
  }
  return nullptr;
}

}  // namespace tarn::py
