// Process-wide configuration (init, get_config), the dependency check
// require_module, and the DiskANN runtime switches.
//
// The configuration mutex is a leaf lock: nothing that can run Python code
// (conversions, warnings) happens while it is held, so a warning hook or a
// finalizer calling get_config cannot deadlock against init.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/worker_pool.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/query_values.h"

namespace tarn::py {
namespace {

using ConfigEntries = std::vector<std::pair<std::string, json::Value>>;

// The keyword arguments of the last init call, in argument order.
struct ConfigState {
  // Taken only through ConfigHold, and held just long enough to move or copy entries, never across
  // a call that can run Python code.
  std::mutex mu;
  // Written only by ConfigHold's destructor and never reset here, so after one failure every later
  // init and get_config raises RuntimeError.
  bool poisoned = false;  // guarded by mu
  // A vector rather than a map: keyword names in one call are unique, so the order is simply the
  // call's keyword order, which get_config reproduces in its dict.
  ConfigEntries entries;  // guarded by mu
};

// The state is never destroyed, so a call that arrives during process teardown still finds a live
// mutex and vector.
ConfigState& Config() {
  static auto* state = new ConfigState();  // lives until the process ends
  return *state;
}

// Only ever set to true, by SetDiskAnnRuntimeLoaded; nothing here turns it back off.
std::atomic<bool> g_diskann_loaded{false};

constexpr const char kConfigPoisoned[] = "config lock poisoned";

// Holds the configuration mutex; a C++ failure unwinding through the hold
// leaves the map in an unknown state, so the lock is then poisoned.
class ConfigHold {
 public:
  // Counts the exceptions already in flight, so a hold taken while some unrelated exception
  // unwinds is poisoned only by a new one thrown inside it.
  ConfigHold() : lock_(Config().mu), exceptions_(std::uncaught_exceptions()) {}
  ~ConfigHold() {
    // The destructor body runs before lock_ is destroyed, so the flag is written while the mutex
    // is still held.
    if (std::uncaught_exceptions() > exceptions_) Config().poisoned = true;
  }
  // Meaningful only while the hold exists, since only then does the caller own the mutex.
  bool poisoned() const { return Config().poisoned; }

 private:
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// Returns nullptr so that callers can hand the result straight back to Python.
PyObject* RaisePoisoned() {
  PyErr_SetString(PyExc_RuntimeError, kConfigPoisoned);
  return nullptr;
}

// ---- init ------------------------------------------------------------------

constexpr const char kInitDoc[] =
    "init($module, **kwargs)\n--\n\n"
    "Initializes global configuration (logging, threads, memory limits, etc.).\n\n"
    "Every keyword argument is stored and replaces the whole previous configuration. "
    "`query_threads` (a positive int) sizes the worker pool, but only on the first "
    "call made before the pool exists; later requests are ignored. `memory_limit_mb` "
    "is stored. `log_type` and `log_level` are stored for get_config() but not "
    "applied, with a UserWarning.";

// keys is the comma-joined list built by InitImpl, such as "log_level, log_type" when both were
// passed in that order.
std::string UnappliedWarning(const std::string& keys) {
  return "tarn.init(): the following parameters are accepted but not yet applied in "
         "tarn-native: " +
         keys + ". They are stored for inspection via get_config() only.";
}

PyObject* InitImpl(PyObject* args, PyObject* kwargs) {
  // Follows the interpreter's own wording: init(5) reports "init() takes 0 positional arguments
  // but 1 was given".
  if (PyTuple_GET_SIZE(args) != 0) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyErr_Format(PyExc_TypeError, "init() takes 0 positional arguments but %zd %s given", n,
                 n == 1 ? "was" : "were");
    return nullptr;
  }
  // Convert first, outside the lock; a failing value ends the loop with the
  // keys before it kept, as if they had been stored one by one.
  ConfigEntries entries;
  // Set only for an unsigned integer value above zero; any other query_threads value, such as 0 or
  // 2.5, is still stored but sizes nothing.
  std::optional<uint64_t> threads;
  std::string unapplied;
  // A conversion error leaves its exception pending; the loop stops, but the keys converted so far
  // are still committed below.
  bool failed = false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  // kwargs is null when init is called with no keywords, so entries stays empty and init() erases
  // the stored configuration.
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    std::string name;
    json::Value v;
    // A key is rejected when it is not a str or has no UTF-8 form; either way the error names
    // 'kwargs'.
    if (!StrArg("kwargs", key, &name)) {
      failed = true;
      break;
    }
    // WrapArgumentError prefixes type and overflow failures with the keyword, e.g. x=2**70 becomes
    // "argument 'x': Python int too large to convert to C long"; ValueErrors such as a NaN keep
    // their own text.
    if (!FieldValueFromPy(value, &v)) {
      WrapArgumentError(name.c_str());
      failed = true;
      break;
    }
    if (name == "query_threads" && v.type() == json::Value::Type::kUInt && v.as_uint() > 0) {
      threads = v.as_uint();
    }
    if (name == "log_level" || name == "log_type") {
      if (!unapplied.empty()) unapplied += ", ";
      unapplied += name;
    }
    // The failing key never reaches entries, so init(a=1, b=float('nan'), c=2) stores only a and
    // then raises.
    entries.emplace_back(std::move(name), std::move(v));
  }
  {
    // The hold is scoped to the assignment so that the pool call and the warning below run without
    // the mutex.
    ConfigHold hold;
    if (hold.poisoned()) {
      // Only one exception may be pending, so a poisoned lock replaces the conversion error.
      if (failed) PyErr_Clear();
      return RaisePoisoned();
    }
    // Replaces the whole previous configuration rather than merging into it.
    Config().entries = std::move(entries);
  }
  // Dropped without a report when the pool exists already.
  if (threads) WorkerPool::Configure(static_cast<size_t>(*threads));
  // By now the pool may have been sized and the prefix is stored; returning null raises the
  // conversion error still pending from the loop.
  if (failed) return nullptr;
  // Issued with the lock released: a warning filter or hook may call back.
  if (!unapplied.empty() && !Warn(UnappliedWarning(unapplied).c_str())) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tarn_init(PyObject* module, PyObject* args, PyObject* kwargs) {
  return Guard(module, [&] { return InitImpl(args, kwargs); });
}

// ---- get_config ------------------------------------------------------------

PyObject* tarn_get_config(PyObject* module, PyObject*) {
  return Guard(module, [&]() -> PyObject* {
    ConfigEntries copy;
    {
      ConfigHold hold;
      if (hold.poisoned()) return RaisePoisoned();
      copy = Config().entries;
    }
    // On any failure the Ref drops the partly filled dict, so no half-built result escapes.
    Ref dict = Ref::Steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : copy) {
      Ref k = Ref::Steal(Str(name));
      Ref v = Ref::Steal(FieldValueToPy(value));
      if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// ---- require_module --------------------------------------------------------

const std::initializer_list<Param> kRequireParams = {{"module_name"}, {"install_hint", "''"}};

PyObject* tarn_require_module(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    PyObject* a[2];
    if (!ParseArgs("require_module", kRequireParams, args, nargs, kwnames, a)) return nullptr;
    std::string name, hint;
    if (!StrArg("module_name", a[0], &name)) return nullptr;
    if (a[1] != nullptr && !StrArg("install_hint", a[1], &hint)) return nullptr;
    // Imports with the argument object itself; the converted name serves only for the message.
    Ref module = Ref::Steal(PyImport_Import(a[0]));
    if (module) Py_RETURN_NONE;
    // Interrupts and the like are not import failures.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // Any ordinary failure, including an exception raised by the module's own code while it is
    // imported, is reported the same way.
    PyErr_Clear();
    // For require_module("foo", "pip install foo") the message is "'foo' is required but not
    // installed. Install it with: pip install foo".
    std::string message = "'" + name + "' is required but not installed.";
    if (!hint.empty()) message += " Install it with: " + hint;
    Ref text = Ref::Steal(Str(message));
    if (text) PyErr_SetObject(PyExc_ImportError, text.get());
    return nullptr;
  });
}

// ---- DiskANN runtime -------------------------------------------------------

const std::initializer_list<Param> kLoadParams = {{"path", "''"}};

PyObject* tarn_load_diskann_plugin(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return Guard(module, [&]() -> PyObject* {
    PyObject* a[1];
    // path may be omitted; its default is the empty str.
    if (!ParseArgs("load_diskann_plugin", kLoadParams, args, nargs, kwnames, a)) return nullptr;
    // The path is ignored, so any str will do (NULs and lone surrogates too).
    if (a[0] != nullptr && !PyUnicode_Check(a[0])) {
      return ArgumentError("path", CannotConvert(a[0], "str"));
    }
    // Repeated calls only set the flag again and return the same code.
    SetDiskAnnRuntimeLoaded();
    return PyLong_FromLong(0);  // DISKANN_PLUGIN_OK
  });
}

PyObject* tarn_is_diskann_plugin_loaded(PyObject*, PyObject*) {
  return PyBool_FromLong(g_diskann_loaded.load());
}

// Reports True unconditionally; no probe is made.
PyObject* tarn_is_libaio_available(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// ---- tables ----------------------------------------------------------------

template <class F>
PyCFunction Fn(F f) {
  // Stores functions of other signatures in a PyCFunction slot; the METH_ flags of each table
  // entry tell the interpreter which signature to call it with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// Not const: the ml_doc slots left null here are filled in by SetFunctionDocs, and the null-named
// entry ends the table for AddFunctions.
PyMethodDef config_functions[] = {
    {"init", Fn(tarn_init), METH_VARARGS | METH_KEYWORDS, kInitDoc},
    {"get_config", tarn_get_config, METH_NOARGS, nullptr},
    {"require_module", Fn(tarn_require_module), kFastKw, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef diskann_functions[] = {
    {"load_diskann_plugin", Fn(tarn_load_diskann_plugin), kFastKw, nullptr},
    {"is_diskann_plugin_loaded", tarn_is_diskann_plugin_loaded, METH_NOARGS, nullptr},
    {"is_libaio_available", tarn_is_libaio_available, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The indices address fixed positions in the tables above, so moving an entry there means changing
// its index here.
void SetFunctionDocs() {
  config_functions[1].ml_doc =
      FunctionDoc("get_config", {}, "Returns the current global configuration as a Python dict.");
  config_functions[2].ml_doc =
      FunctionDoc("require_module", kRequireParams,
                  "Checks that a Python module is importable and raises `ImportError` if not.");
  diskann_functions[0].ml_doc = FunctionDoc(
      "load_diskann_plugin", kLoadParams,
      "Activates the DiskANN runtime and returns DISKANN_PLUGIN_OK (0). The runtime is "
      "built into this module and needs no shared object: `path` is ignored, and the call "
      "always succeeds and may be repeated.");
  diskann_functions[1].ml_doc =
      FunctionDoc("is_diskann_plugin_loaded", {},
                  "Returns whether the DiskANN runtime is currently active in this process.");
  diskann_functions[2].ml_doc =
      FunctionDoc("is_libaio_available", {},
                  "Returns True: the asynchronous-I/O backend of DiskANN is reported available on "
                  "every platform.");
}

bool AddFunctions(PyObject* module, PyMethodDef* defs) {
  Ref module_name = Ref::Steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    // The function object keeps a pointer to def, which is why the tables are static arrays;
    // module_name becomes each function's __module__.
    Ref fn = Ref::Steal(PyCFunction_NewEx(def, module, module_name.get()));
    // Stops at the first failure with its exception set; functions already added stay on the
    // module.
    if (!fn || !AddToModule(module, def->ml_name, fn.get())) return false;
  }
  return true;
}

}  // namespace

// Has external linkage, so code outside this file can mark the runtime active as
// load_diskann_plugin does.
void SetDiskAnnRuntimeLoaded() { g_diskann_loaded.exchange(true); }

bool AddConfigFunctions(PyObject* module) {
  // The docs are built once even if AddConfigFunctions runs again, so the ml_doc pointers are not
  // rewritten.
  static std::once_flag signed_once;
  std::call_once(signed_once, SetFunctionDocs);
  return AddFunctions(module, config_functions);
}

// These entries get their docstrings from SetFunctionDocs, which only AddConfigFunctions runs.
bool AddDiskAnnFunctions(PyObject* module) { return AddFunctions(module, diskann_functions); }

}  // namespace tarn::py
