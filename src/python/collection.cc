// The Collection handle: document writes, reads and lifecycle methods.
//
// Writes convert their arguments with the GIL, check dimensions under the
// shared engine lock, then release the GIL for the logged write (which may wait
// for the exclusive engine lock). Reads keep the GIL: the core never waits for
// it, so waiting for the engine lock while holding it cannot deadlock.
#include "python/collection.h"

#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/query_values.h"
#include "python/status.h"

namespace tarn::py {
namespace {

using storage::CollectionHandle;
using storage::WalOp;

// A share of the handle for the length of one call; the core takes care of
// concurrent calls on one handle.
std::shared_ptr<CollectionHandle> HandleOf(PyObject* self) {
  // Returns a copy of the shared_ptr, so the handle stays alive for the whole call.
  return reinterpret_cast<CollectionObject*>(self)->handle;
}

// These tables drive both the parsing and the signed docstrings in SetMethodDocs, so a change to
// one shows in both.
constexpr std::initializer_list<Param> kDocsParams = {{"docs"}};
constexpr std::initializer_list<Param> kIdsParams = {{"ids"}};
constexpr std::initializer_list<Param> kIdParams = {{"id"}};
// Only ids is positional. The default texts appear only in the signature; the code applies the
// defaults itself when a slot stays nullptr.
constexpr std::initializer_list<Param> kFetchParams = {
    {"ids"}, {"output_fields", "None", true}, {"include_vector", "True", true}};

// ---- write path ------------------------------------------------------------

// insert, upsert, update and their twins: both forms return a Status.
PyObject* WriteDocs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* fname, WalOp op) {
  return Guard(self, [&]() -> PyObject* {
    PyObject* a[1];
    // fname differs between a method and its twin, so argument errors name the form that was
    // called.
    if (!ParseArgs(fname, kDocsParams, args, nargs, kwnames, a)) return nullptr;
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    std::vector<Doc> docs;
    // Conversion needs the GIL and runs before any engine call, so a bad document raises before
    // anything is written.
    if (!DocListArg(state, "docs", a[0], &docs)) return nullptr;
    std::shared_ptr<CollectionHandle> handle = HandleOf(self);
    // The check runs with the GIL still held; the GIL is released for the write only when the
    // check passes.
    Status st = handle->CheckDocuments(docs);
    if (st.ok()) {
      // The documents are moved into the write, so no Python object is touched while the GIL is
      // released. The GIL comes back when nogil leaves scope, before StatusFromCore runs.
      AllowThreads nogil;
      st = handle->WriteDocs(op, std::move(docs));
    }
    // A failed check or write comes back as a Status object rather than an exception, which is why
    // both forms of each write behave alike.
    return StatusFromCore(state, st);
  });
}

PyObject* WriteDelete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* fname) {
  return Guard(self, [&]() -> PyObject* {
    PyObject* a[1];
    // Unlike WriteDocs, ids are converted before the module state is fetched, and no check step
    // comes before the write.
    if (!ParseArgs(fname, kIdsParams, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> ids;
    if (!StrListArg("ids", a[0], &ids)) return nullptr;
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    std::shared_ptr<CollectionHandle> handle = HandleOf(self);
    Status st;
    {
      AllowThreads nogil;
      st = handle->WriteDelete(std::move(ids));
    }
    return StatusFromCore(state, st);
  });
}

// Expands to one entry point per name. The name only appears in argument errors; the op selects
// the write.
#define TARN_WRITE_METHOD(fn, name, op)                                                      \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return WriteDocs(self, args, nargs, kwnames, name, op);                                  \
  }
TARN_WRITE_METHOD(collection_insert, "insert", WalOp::kInsert)
TARN_WRITE_METHOD(collection_insert_status, "insert_status", WalOp::kInsert)
TARN_WRITE_METHOD(collection_upsert, "upsert", WalOp::kUpsert)
TARN_WRITE_METHOD(collection_upsert_status, "upsert_status", WalOp::kUpsert)
TARN_WRITE_METHOD(collection_update, "update", WalOp::kUpdate)
TARN_WRITE_METHOD(collection_update_status, "update_status", WalOp::kUpdate)
#undef TARN_WRITE_METHOD

PyObject* collection_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return WriteDelete(self, args, nargs, kwnames, "delete");
}

PyObject* collection_delete_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return WriteDelete(self, args, nargs, kwnames, "delete_status");
}

// ---- flush, count, get -----------------------------------------------------

PyObject* FlushImpl(PyObject* self) {
  // Raises on a failed Flush. The _status twin turns this outcome into a Status.
  Status st = HandleOf(self)->Flush();
  if (!st.ok()) return SetStatusError(st);
  Py_RETURN_NONE;
}

PyObject* collection_flush(PyObject* self, PyObject*) {
  return Guard(self, [&] { return FlushImpl(self); });
}

PyObject* collection_flush_status(PyObject* self, PyObject*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    // ToStatus receives FlushImpl's result, which is either None or nullptr with the error set.
    return state != nullptr ? ToStatus(state, FlushImpl(self)) : nullptr;
  });
}

PyObject* CountImpl(PyObject* self) {
  Result<size_t> n = HandleOf(self)->Count();
  // A failed count raises an engine error; count_status hands that nullptr on to ToStatusWith.
  if (!n.ok()) return SetEngineError(n.error());
  return PyLong_FromSize_t(n.value());
}

PyObject* collection_count(PyObject* self, PyObject*) {
  return Guard(self, [&] { return CountImpl(self); });
}

PyObject* collection_count_status(PyObject* self, PyObject*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    return ToStatusWith(state, state->StatusWithCount, CountImpl(self), FailValue::kZero);
  });
}

// Looks the id up; *found tells a missing id apart from a failure.
PyObject* GetImpl(const ModuleState* state, PyObject* self, const std::string& id, bool* found) {
  // Three outcomes. An engine failure gives nullptr with an exception, and found keeps the
  // caller's value. A missing id gives None with found false. Otherwise the record is moved into a
  // new Doc.
  Result<std::optional<Doc>> r = HandleOf(self)->Get(id);
  if (!r.ok()) return SetEngineError(r.error());
  *found = r.value().has_value();
  if (!*found) Py_RETURN_NONE;
  return NewPyDoc(state, std::move(*r.value()));
}

PyObject* collection_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    PyObject* a[1];
    std::string id;
    if (!ParseArgs("get", kIdParams, args, nargs, kwnames, a) || !StrArg("id", a[0], &id)) {
      return nullptr;
    }
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    // found goes unused here, since get simply returns None for a missing id.
    bool found = false;
    return GetImpl(state, self, id, &found);
  });
}

PyObject* collection_get_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    PyObject* a[1];
    std::string id;
    if (!ParseArgs("get_status", kIdParams, args, nargs, kwnames, a) || !StrArg("id", a[0], &id)) {
      return nullptr;
    }
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    bool found = false;
    PyObject* doc = GetImpl(state, self, id, &found);
    // A non-null result with found false can only be the None for a missing id. It is dropped and
    // replaced by a not-found status paired with None, e.g. 'document not found: a1'.
    if (doc != nullptr && !found) {
      // A missing id is a status of its own, not a mapped exception.
      Py_DECREF(doc);
      Ref status = Ref::Steal(NewStatus(state, kCodeNotFound, "document not found: " + id));
      return status ? NewStatusWith(state->StatusWithDoc, status.get(), Py_None) : nullptr;
    }
    // Otherwise a Doc, or nullptr for a failure, goes on to ToStatusWith.
    return ToStatusWith(state, state->StatusWithDoc, doc, FailValue::kNone);
  });
}

// ---- fetch -----------------------------------------------------------------

PyObject* collection_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return Guard(self, [&]() -> PyObject* {
    PyObject* a[3];
    if (!ParseArgs("fetch", kFetchParams, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> ids;
    if (!StrListArg("ids", a[0], &ids)) return nullptr;
    std::optional<std::vector<std::string>> fields;
    // An absent output_fields and an explicit None both leave fields empty, so Fetch gets nullptr
    // instead of a list.
    if (a[1] != nullptr && a[1] != Py_None) {
      fields.emplace();
      if (!StrListArg("output_fields", a[1], &*fields)) return nullptr;
    }
    bool include_vector = true;
    // True applies when the keyword is not given, matching the signature text in kFetchParams.
    if (a[2] != nullptr && !BoolArg("include_vector", a[2], &include_vector)) return nullptr;

    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    Result<std::vector<Doc>> r =
        HandleOf(self)->Fetch(ids, fields ? &*fields : nullptr, include_vector);
    if (!r.ok()) return SetEngineError(r.error());
    Ref out = Ref::Steal(PyDict_New());
    if (!out) return nullptr;
    // Keys are the ids of the returned documents. PyDict_SetItem replaces an existing key, so a
    // repeated id leaves one entry. Any failure returns before out is released to the caller.
    for (Doc& doc : r.value()) {
      Ref key = Ref::Steal(Str(doc.id));
      if (!key) return nullptr;
      Ref value = Ref::Steal(NewPyDoc(state, std::move(doc)));
      if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// ---- destroy ---------------------------------------------------------------

PyObject* collection_destroy(PyObject* self, PyObject*) {
  // Works from the handle's path. destroy and destroy_status differ only in ToStatus wrapping the
  // result.
  return Guard(self, [&] { return DestroyCollectionAt(HandleOf(self)->path()); });
}

PyObject* collection_destroy_status(PyObject* self, PyObject*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    return ToStatus(state, DestroyCollectionAt(HandleOf(self)->path()));
  });
}

// ---- properties ------------------------------------------------------------

PyObject* collection_get_path(PyObject* self, void*) {
  return Guard(self, [&] { return Str(HandleOf(self)->path()); });
}

PyObject* collection_get_option(PyObject* self, void*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    // Each access reads the options again and builds a new CollectionOption object.
    Result<storage::CollectionOptions> r = HandleOf(self)->Options();
    if (!r.ok()) return SetEngineError(r.error());
    return NewPyOption(state, r.value());
  });
}

PyObject* collection_get_schema(PyObject* self, void*) {
  return Guard(self, [&]() -> PyObject* {
    const ModuleState* state = StateOf(self);
    if (state == nullptr) return nullptr;
    Result<CollectionSchema> r = HandleOf(self)->Schema();
    if (!r.ok()) return SetEngineError(r.error());
    return NewPySchema(state, r.value());
  });
}

// ---- type ------------------------------------------------------------------

void collection_dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free, and the type reference is dropped
  // last. The shared_ptr was placement-constructed in NewPyCollection, so it is destroyed by hand
  // before the memory is freed.
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the share writes nothing; the lock file closes with its last holder.
  reinterpret_cast<CollectionObject*>(self)->handle.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction Fn(F f) {
  // Fast-call functions do not have the PyCFunction signature; CPython calls them according to the
  // flags. The detour through void (*)() avoids a direct cast between incompatible function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Declared order of the class; a `_status` twin follows its raising form.
PyMethodDef collection_methods[] = {
    {"insert", Fn(collection_insert), kFastKw, nullptr},
    {"insert_status", Fn(collection_insert_status), kFastKw, nullptr},
    {"upsert", Fn(collection_upsert), kFastKw, nullptr},
    {"upsert_status", Fn(collection_upsert_status), kFastKw, nullptr},
    {"update", Fn(collection_update), kFastKw, nullptr},
    {"update_status", Fn(collection_update_status), kFastKw, nullptr},
    {"delete", Fn(collection_delete), kFastKw, nullptr},
    {"delete_status", Fn(collection_delete_status), kFastKw, nullptr},
    {"flush", collection_flush, METH_NOARGS, nullptr},
    {"flush_status", collection_flush_status, METH_NOARGS, nullptr},
    {"get", Fn(collection_get), kFastKw, nullptr},
    {"get_status", Fn(collection_get_status), kFastKw, nullptr},
    {"set_index_option", Fn(collection_set_index_option), kFastKw, nullptr},
    {"set_index_option_status", Fn(collection_set_index_option_status), kFastKw, nullptr},
    {"create_index", Fn(collection_create_index), kFastKw, nullptr},
    {"create_index_status", Fn(collection_create_index_status), kFastKw, nullptr},
    {"optimize", Fn(collection_optimize), kFastKw, nullptr},
    {"optimize_status", Fn(collection_optimize_status), kFastKw, nullptr},
    {"add_column", Fn(collection_add_column), kFastKw, nullptr},
    {"add_column_status", Fn(collection_add_column_status), kFastKw, nullptr},
    {"alter_column", Fn(collection_alter_column), kFastKw, nullptr},
    {"alter_column_status", Fn(collection_alter_column_status), kFastKw, nullptr},
    {"count", collection_count, METH_NOARGS, nullptr},
    {"count_status", collection_count_status, METH_NOARGS, nullptr},
    {"collect_stats", collection_collect_stats, METH_NOARGS, nullptr},
    {"stats_status", collection_stats_status, METH_NOARGS, nullptr},
    {"query", Fn(collection_query), kFastKw, nullptr},
    {"query_status", Fn(collection_query_status), kFastKw, nullptr},
    {"GroupByQuery", Fn(collection_group_by_query), kFastKw, nullptr},
    {"fetch", Fn(collection_fetch), kFastKw, nullptr},
    {"delete_by_filter", Fn(collection_delete_by_filter), kFastKw, nullptr},
    {"delete_by_filter_status", Fn(collection_delete_by_filter_status), kFastKw, nullptr},
    {"drop_index", Fn(collection_drop_index), kFastKw, nullptr},
    {"drop_index_status", Fn(collection_drop_index_status), kFastKw, nullptr},
    {"drop_column", Fn(collection_drop_column), kFastKw, nullptr},
    {"drop_column_status", Fn(collection_drop_column_status), kFastKw, nullptr},
    {"destroy", collection_destroy, METH_NOARGS, nullptr},
    {"destroy_status", collection_destroy_status, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so assigning to any of these raises AttributeError. stats is read through
// collection_get_stats.
PyGetSetDef collection_getset[] = {
    {"path", collection_get_path, nullptr,
     "Collection directory, as given when the handle was made.", nullptr},
    {"option", collection_get_option, nullptr,
     "A new CollectionOption with the collection's current settings.", nullptr},
    {"schema", collection_get_schema, nullptr,
     "A new CollectionSchema copied from the collection, index parameters included.", nullptr},
    {"stats", collection_get_stats, nullptr, kStatsPropertyDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills ml_doc in the static method table. First come the signed docstrings built here from the
// parameter tables, then those from the query, index and schema lookups, where a later match
// overwrites an earlier one. Names that none of them know keep nullptr.
void SetMethodDocs() {
  struct DocEntry {
    const char* name;
    std::initializer_list<Param> params;
    const char* body;
  };
  // Each method and its _status twin share a body when both return the same kind of value, as the
  // write methods do.
  const DocEntry docs[] = {
      {"insert", kDocsParams, "Inserts documents; returns a Status."},
      {"insert_status", kDocsParams, "Inserts documents; returns a Status."},
      {"upsert", kDocsParams, "Inserts or replaces documents by id; returns a Status."},
      {"upsert_status", kDocsParams, "Inserts or replaces documents by id; returns a Status."},
      {"update", kDocsParams,
       "Updates the given fields and vectors of existing documents; "
       "returns a Status."},
      {"update_status", kDocsParams,
       "Updates the given fields and vectors of existing "
       "documents; returns a Status."},
      {"delete", kIdsParams, "Deletes documents by id; returns a Status."},
      {"delete_status", kIdsParams, "Deletes documents by id; returns a Status."},
      {"flush", {}, "Writes a checkpoint of the collection."},
      {"flush_status", {}, "Writes a checkpoint of the collection; returns a Status."},
      {"get", kIdParams, "The document with the id, or None."},
      {"get_status", kIdParams, "The document with the id, as a StatusWithDoc."},
      {"count", {}, "Number of stored documents."},
      {"count_status", {}, "Number of stored documents, as a StatusWithCount."},
      {"fetch", kFetchParams, "Retrieves documents by id, returning an id \u2192 `Doc` mapping."},
      {"destroy", {}, "Destroys the collection's directory."},
      {"destroy_status", {}, "Destroys the collection's directory; returns a Status."},
  };
  for (const DocEntry& d : docs) {
    for (PyMethodDef* m = collection_methods; m->ml_name != nullptr; ++m) {
      // Matched by name across the whole table, so an entry whose name is missing from the table
      // is simply skipped.
      if (std::string_view(m->ml_name) == d.name) m->ml_doc = MethodDoc(d.name, d.params, d.body);
    }
  }
  for (PyMethodDef* m = collection_methods; m->ml_name != nullptr; ++m) {
    if (const char* doc = CollectionQueryMethodDoc(m->ml_name)) m->ml_doc = doc;
    if (const char* doc = CollectionIndexMethodDoc(m->ml_name)) m->ml_doc = doc;
    if (const char* doc = CollectionSchemaMethodDoc(m->ml_name)) m->ml_doc = doc;
  }
}

}  // namespace

// tp_alloc returns memory C++ has not constructed, so the shared_ptr is built in place, and
// collection_dealloc destroys it by hand. Python code cannot create a Collection itself, because
// tp_new is NoConstructor.
PyObject* NewPyCollection(const ModuleState* state,
                          std::shared_ptr<storage::CollectionHandle> handle) {
  PyTypeObject* type = state->Collection;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<CollectionObject*>(self)->handle)
      std::shared_ptr<storage::CollectionHandle>(std::move(handle));
  return self;
}

bool AddCollectionType(PyObject* module) {
  // collection_methods is one static table for the process, so its docstrings are written once
  // even when several modules add the type.
  static std::once_flag signed_once;
  std::call_once(signed_once, SetMethodDocs);
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Python-facing collection handle.")},
      {Py_tp_new, reinterpret_cast<void*>(NoConstructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
      {Py_tp_methods, collection_methods},
      {Py_tp_getset, collection_getset},
      {0, nullptr},
  };
  // An immutable heap type sized for CollectionObject. The state keeps the reference AddHeapType
  // returns, and nullptr means failure with an exception set.
  PyType_Spec spec = {"tarn_native.Collection", sizeof(CollectionObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  ModuleState* state = GetModuleState(module);
  state->Collection = AddHeapType(module, &spec, "Collection");
  return state->Collection != nullptr;
}

}  // namespace tarn::py
