// Module functions: hello, create_and_open, open, destroy and their twins.
//
// These run with the GIL held except around the core call itself: opening can
// wait for the engine lock of a cached engine while a GIL-free writer holds
// it, and that writer would otherwise stall every Python thread. The core
// never takes the GIL, so releasing it here cannot deadlock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "python/args.h"
#include "python/bindings.h"
#include "python/collection.h"
#include "python/status.h"

namespace tarn::py {
namespace {

using storage::CollectionHandle;
using storage::CollectionOptions;
using storage::Durability;

// ParseCreate reads the parsed arguments by position, and the four durability arguments must stay
// last and in this order, because ConvertDurability receives them as a + 3.
constexpr std::initializer_list<Param> kCreateParams = {
    {"path"},
    {"schema"},
    {"option", "None"},
    {"durability_mode", "'always'"},
    {"checkpoint_interval", "100"},
    {"max_wal_ops", "None"},
    {"max_wal_bytes", "None"},
};
// `option` defaults to CollectionOption(); None stands for it so that the
// published signature can be evaluated.
constexpr std::initializer_list<Param> kOpenParams = {
    {"path"},
    {"option", "None"},
    {"reload", "False"},
    {"durability_mode", "'always'"},
    {"checkpoint_interval", "100"},
    {"max_wal_ops", "None"},
    {"max_wal_bytes", "None"},
};
// Shared by destroy and destroy_status.
constexpr std::initializer_list<Param> kPathParams = {{"path"}};

// Arguments after conversion, copied out of their Python objects.
struct OpenArgs {
  // Every argument is copied out of its Python object before the GIL is released, so the core call
  // touches no Python object.
  std::string path;
  CollectionSchema schema;                  // create_and_open
  std::optional<CollectionOptions> option;  // absent: None
  bool reload = false;                      // open
  Durability durability;
};

// Converts durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes.
bool ConvertDurability(PyObject* const* a, Durability* d) {
  // Only arguments that were given overwrite the Durability defaults. The two optional limits are
  // converted even when their slot is nullptr.
  if (a[0] != nullptr && !StrArg("durability_mode", a[0], &d->mode)) return false;
  if (a[1] != nullptr && !U64Arg("checkpoint_interval", a[1], &d->checkpoint_interval)) {
    return false;
  }
  return OptU64Arg("max_wal_ops", a[2], &d->max_wal_ops) &&
         OptU64Arg("max_wal_bytes", a[3], &d->max_wal_bytes);
}

// A missing or None option leaves *out empty. Anything other than a CollectionOption raises
// through ArgumentError, and the comma expression then returns false.
bool ConvertOption(const ModuleState* state, PyObject* o, std::optional<CollectionOptions>* out) {
  if (o == nullptr || o == Py_None) return true;
  const CollectionOptions* rec = PyOptionRecord(state, o);
  if (rec == nullptr) return ArgumentError("option", CannotConvert(o, "CollectionOption")), false;
  *out = *rec;
  return true;
}

bool ParseCreate(const ModuleState* state, const char* fname, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, OpenArgs* out) {
  // Not initialised here: the nullptr tests in ConvertOption and ConvertDurability depend on
  // ParseArgs filling every slot.
  PyObject* a[7];
  if (!ParseArgs(fname, kCreateParams, args, nargs, kwnames, a)) return false;
  if (!StrArg("path", a[0], &out->path)) return false;
  const CollectionSchema* schema = PySchemaRecord(state, a[1]);
  if (schema == nullptr) {
    return ArgumentError("schema", CannotConvert(a[1], "CollectionSchema")), false;
  }
  // The schema is copied, so the Python schema object is no longer needed once the GIL is
  // released.
  out->schema = *schema;
  return ConvertOption(state, a[2], &out->option) && ConvertDurability(a + 3, &out->durability);
}

bool ParseOpen(const ModuleState* state, const char* fname, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, OpenArgs* out) {
  PyObject* a[7];
  if (!ParseArgs(fname, kOpenParams, args, nargs, kwnames, a)) return false;
  if (!StrArg("path", a[0], &out->path) || !ConvertOption(state, a[1], &out->option)) {
    return false;
  }
  // reload stays false unless it was passed.
  if (a[2] != nullptr && !BoolArg("reload", a[2], &out->reload)) return false;
  return ConvertDurability(a + 3, &out->durability);
}

// Raises the exception matching the engine error, or wraps the handle in a new Python Collection.
PyObject* HandleResult(const ModuleState* state, Result<std::shared_ptr<CollectionHandle>> r) {
  if (!r.ok()) return SetEngineError(r.error());
  return NewPyCollection(state, std::move(r).value());
}

// The durability mode is checked while the GIL is still held, so an invalid mode raises before any
// core work. A None option becomes a null pointer here, whereas OpenImpl substitutes
// CollectionOptions{} instead.
PyObject* CreateImpl(const ModuleState* state, const OpenArgs& in) {
  Status valid = storage::ValidateDurabilityMode(in.durability.mode);
  if (!valid.ok()) return SetStatusError(valid);
  const CollectionOptions* option = in.option ? &*in.option : nullptr;
  // Wrapped in an optional so the result can be produced inside the GIL-free scope and read after
  // it.
  std::optional<Result<std::shared_ptr<CollectionHandle>>> r;
  {
    // The GIL is released only for the lifetime of this scope.
    AllowThreads nogil;
    r.emplace(storage::CreateAndOpen(in.path, in.schema, option, in.durability));
  }
  // Python objects are built only here, after the GIL has been taken back.
  return HandleResult(state, std::move(*r));
}

PyObject* OpenImpl(const ModuleState* state, const OpenArgs& in) {
  Status valid = storage::ValidateDurabilityMode(in.durability.mode);
  if (!valid.ok()) return SetStatusError(valid);
  // option=None means the default CollectionOptions, as the open docstring says.
  CollectionOptions option = in.option.value_or(CollectionOptions{});
  std::optional<Result<std::shared_ptr<CollectionHandle>>> r;
  {
    AllowThreads nogil;
    r.emplace(storage::Open(in.path, option, in.reload, in.durability));
  }
  return HandleResult(state, std::move(*r));
}

// ---- functions -------------------------------------------------------------

PyObject* tarn_hello(PyObject* module, PyObject*) {
  return Guard(module, [] { return PyUnicode_FromString("hello from tarn-core"); });
}

PyObject* tarn_create_and_open(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    OpenArgs in;
    const ModuleState* state = GetModuleState(module);
    if (!ParseCreate(state, "create_and_open", args, nargs, kwnames, &in)) return nullptr;
    return CreateImpl(state, in);
  });
}

// Argument errors still raise directly. After that, CreateImpl's outcome, whether a collection or
// a pending exception, is handed to ToStatusWith together with the StatusWithCollection class.
PyObject* tarn_create_and_open_status(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    OpenArgs in;
    const ModuleState* state = GetModuleState(module);
    if (!ParseCreate(state, "create_and_open_status", args, nargs, kwnames, &in)) return nullptr;
    return ToStatusWith(state, state->StatusWithCollection, CreateImpl(state, in),
                        FailValue::kNone);
  });
}

PyObject* tarn_open(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    OpenArgs in;
    const ModuleState* state = GetModuleState(module);
    if (!ParseOpen(state, "open", args, nargs, kwnames, &in)) return nullptr;
    return OpenImpl(state, in);
  });
}

PyObject* tarn_open_status(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    OpenArgs in;
    const ModuleState* state = GetModuleState(module);
    if (!ParseOpen(state, "open_status", args, nargs, kwnames, &in)) return nullptr;
    return ToStatusWith(state, state->StatusWithCollection, OpenImpl(state, in), FailValue::kNone);
  });
}

// ParseArgs must succeed before a[0] is read; the && short-circuit guarantees this.
bool ParsePath(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::string* path) {
  PyObject* a[1];
  return ParseArgs(fname, kPathParams, args, nargs, kwnames, a) && StrArg("path", a[0], path);
}

PyObject* tarn_destroy(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    std::string path;
    if (!ParsePath("destroy", args, nargs, kwnames, &path)) return nullptr;
    return DestroyCollectionAt(path);
  });
}

PyObject* tarn_destroy_status(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    std::string path;
    if (!ParsePath("destroy_status", args, nargs, kwnames, &path)) return nullptr;
    return ToStatus(GetModuleState(module), DestroyCollectionAt(path));
  });
}

// Casting through void (*)() avoids a direct cast between incompatible function types. The
// interpreter calls each function with the signature its ml_flags name.
template <class F>
PyCFunction Fn(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// In the module's published order.
PyMethodDef lifecycle_functions[] = {
    {"hello", tarn_hello, METH_NOARGS, nullptr},
    {"create_and_open", Fn(tarn_create_and_open), kFastKw, nullptr},
    {"open", Fn(tarn_open), kFastKw, nullptr},
    {"create_and_open_status", Fn(tarn_create_and_open_status), kFastKw, nullptr},
    {"open_status", Fn(tarn_open_status), kFastKw, nullptr},
    {"destroy", Fn(tarn_destroy), kFastKw, nullptr},
    {"destroy_status", Fn(tarn_destroy_status), kFastKw, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The indices here must match the row order of lifecycle_functions.
void SetFunctionDocs() {
  PyMethodDef* f = lifecycle_functions;
  f[0].ml_doc = FunctionDoc("hello", {}, "Basic health check helper.");
  f[1].ml_doc = FunctionDoc("create_and_open", kCreateParams,
                            "Creates the collection at path (or opens the one stored there) "
                            "and returns a Collection.");
  f[2].ml_doc = FunctionDoc("open", kOpenParams,
                            "Opens the collection at path and returns a Collection. "
                            "option=None means CollectionOption().");
  f[3].ml_doc = FunctionDoc("create_and_open_status", kCreateParams,
                            "create_and_open returning a StatusWithCollection.");
  f[4].ml_doc = FunctionDoc("open_status", kOpenParams, "open returning a StatusWithCollection.");
  f[5].ml_doc = FunctionDoc("destroy", kPathParams, "Deletes the collection directory at path.");
  f[6].ml_doc = FunctionDoc("destroy_status", kPathParams, "destroy returning a Status.");
}

}  // namespace

// Releases the GIL for the deletion and raises the matching exception only after taking it back.
// Returns None on success.
PyObject* DestroyCollectionAt(const std::string& path) {
  Status st;
  {
    AllowThreads nogil;
    st = storage::Destroy(path);
  }
  if (!st.ok()) return SetStatusError(st);
  Py_RETURN_NONE;
}

bool AddLifecycleFunctions(PyObject* module) {
  static std::once_flag signed_once;
  // lifecycle_functions is a static shared by every module object, so its docstrings are set only
  // once.
  std::call_once(signed_once, SetFunctionDocs);
  // The module name is given to each function as its __module__.
  Ref module_name = Ref::Steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def = lifecycle_functions; def->ml_name != nullptr; ++def) {
    // Binds the module as each function's self argument, which is how the functions reach
    // GetModuleState(module).
    Ref fn = Ref::Steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn || !AddToModule(module, def->ml_name, fn.get())) return false;
  }
  return true;
}

}  // namespace tarn::py
