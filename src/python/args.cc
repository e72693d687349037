#include "python/pyutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "python/args.h"
#include "python/bindings.h"
#include "python/module_state.h"
#include "python/status.h"

namespace tarn::py {

// ---------------------------------------------------------------------------
// Argument parsing. The messages follow CPython 3.13's _PyArg_UnpackKeywords
// (the parser behind Argument Clinic), which is internal API, so its checks
// are redone here in the same order. None of our signatures has
// positional-only parameters.

namespace {

// Where the keyword arguments of one call live: a vectorcall kwnames tuple
// with its values after the positional ones, or a kwargs dict.
class Keywords {
 public:
  Keywords(PyObject* kwnames, PyObject* const* values, PyObject* dict)
      : kwnames_(kwnames), values_(values), dict_(dict) {}

  Py_ssize_t size() const {
    if (dict_ != nullptr) return PyDict_GET_SIZE(dict_);
    return kwnames_ != nullptr ? PyTuple_GET_SIZE(kwnames_) : 0;
  }

  // Borrowed value passed under `name`, or nullptr.
  PyObject* Find(const char* name) const {
    if (dict_ != nullptr) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(dict_, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, name)) return value;
      }
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < size(); ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames_, i);
      if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, name)) return values_[i];
    }
    return nullptr;
  }

  // Keyword name number i, in call order.
  PyObject* Name(Py_ssize_t i) const {
    if (dict_ == nullptr) return PyTuple_GET_ITEM(kwnames_, i);
    PyObject* key = nullptr;
    Py_ssize_t pos = 0;
    for (Py_ssize_t k = 0; PyDict_Next(dict_, &pos, &key, nullptr); ++k) {
      if (k == i) return key;
    }
    return nullptr;
  }

 private:
  PyObject* kwnames_;
  PyObject* const* values_;
  PyObject* dict_;
};

// Python/suggestions.c: Levenshtein distance where a case flip costs half a
// move, used for "Did you mean ...?" on unknown keywords.
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;
constexpr size_t kMaxStringSize = 40;

size_t SubstitutionCost(char a, char b) {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a += 'a' - 'A';
  if ('A' <= b && b <= 'Z') b += 'a' - 'A';
  return a == b ? kCaseCost : kMoveCost;
}

size_t Levenshtein(std::string_view a, std::string_view b, size_t max_cost) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
  if (a.size() > kMaxStringSize || b.size() > kMaxStringSize) return max_cost + 1;
  if (b.size() < a.size()) std::swap(a, b);
  if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
  size_t row[kMaxStringSize];
  for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  for (size_t bi = 0; bi < b.size(); ++bi) {
    size_t distance = result = bi * kMoveCost;
    size_t minimum = SIZE_MAX;
    for (size_t ai = 0; ai < a.size(); ++ai) {
      size_t substitute = distance + SubstitutionCost(b[bi], a[ai]);
      distance = row[ai];
      result = std::min(std::min(result, distance) + kMoveCost, substitute);
      row[ai] = result;
      minimum = std::min(minimum, result);
    }
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

const char* Suggest(std::string_view name, std::initializer_list<Param> params) {
  const char* best = nullptr;
  size_t best_distance = SIZE_MAX;
  for (const Param& p : params) {
    std::string_view item(p.name);
    if (item == name) continue;
    size_t max_distance = (name.size() + item.size() + 3) * kMoveCost / 6;
    if (best_distance != SIZE_MAX) max_distance = std::min(max_distance, best_distance - 1);
    size_t d = Levenshtein(name, item, max_distance);
    if (d > max_distance) continue;
    if (best == nullptr || d < best_distance) {
      best = p.name;
      best_distance = d;
    }
  }
  return best;
}

void UnexpectedKeyword(const char* fname, std::initializer_list<Param> params, const Keywords& kw) {
  for (Py_ssize_t i = 0; i < kw.size(); ++i) {
    PyObject* key = kw.Name(i);
    if (key == nullptr || !PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return;
    }
    bool known = std::any_of(params.begin(), params.end(),
                             [&](const Param& p) { return PyUnicode_EqualToUTF8(key, p.name); });
    if (known) continue;
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
    const char* hint = utf8 ? Suggest(std::string_view(utf8, len), params) : nullptr;
    PyErr_Clear();
    if (hint != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() got an unexpected keyword argument '%S'. Did you mean '%s'?", fname,
                   key, hint);
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", fname, key);
    }
    return;
  }
}

bool Unpack(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
            Py_ssize_t nargs, const Keywords& kw, PyObject** out) {
  const Param* table = params.begin();
  const int maxargs = static_cast<int>(params.size());
  int maxpos = 0;
  while (maxpos < maxargs && !table[maxpos].kw_only) ++maxpos;
  int minpos = 0;
  while (minpos < maxpos && table[minpos].def == nullptr) ++minpos;
  bool kw_required = false;
  for (int i = maxpos; i < maxargs; ++i) kw_required |= table[i].def == nullptr;
  Py_ssize_t nkwargs = kw.size();

  for (int i = 0; i < maxargs; ++i) out[i] = nullptr;
  if (nkwargs == 0 && !kw_required && minpos <= nargs && nargs <= maxpos) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  if (nargs + nkwargs > maxargs) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", fname,
                 maxargs, nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s", nargs + nkwargs);
    return false;
  }
  if (nargs > maxpos) {
    if (maxpos == 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", fname);
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)", fname,
                   minpos < maxpos ? "at most" : "exactly", maxpos, maxpos == 1 ? "" : "s", nargs);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (int i = static_cast<int>(nargs); i < maxargs; ++i) {
    PyObject* value = nkwargs > 0 ? kw.Find(table[i].name) : nullptr;
    if (value != nullptr) {
      out[i] = value;
      --nkwargs;
    } else if (table[i].def == nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", fname,
                   table[i].name, i + 1);
      return false;
    }
  }
  if (nkwargs > 0) {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      if (kw.Find(table[i].name) != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "argument for %.200s() given by name ('%s') and position (%zd)", fname,
                     table[i].name, i + 1);
        return false;
      }
    }
    UnexpectedKeyword(fname, params, kw);
    return false;
  }
  return true;
}

}  // namespace

bool ParseArgs(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  nargs = PyVectorcall_NARGS(nargs);
  return Unpack(fname, params, args, nargs, Keywords(kwnames, args + nargs, nullptr), out);
}

bool ParseTupleArgs(const char* fname, std::initializer_list<Param> params, PyObject* args,
                    PyObject* kwargs, PyObject** out) {
  PyObject* dict = (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) ? kwargs : nullptr;
  return Unpack(fname, params, reinterpret_cast<PyTupleObject*>(args)->ob_item,
                PyTuple_GET_SIZE(args), Keywords(nullptr, nullptr, dict), out);
}

// ---------------------------------------------------------------------------
// Errors and statuses.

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
  Ref msg = Ref::Steal(Str(e.message));
  if (msg) PyErr_SetObject(ExceptionForKind(e.kind), msg.get());
  return nullptr;
}

PyObject* SetStatusError(const Status& s) {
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
    PyObject* type = state != nullptr && state->PanicException != nullptr ? state->PanicException
                                                                          : PyExc_SystemError;
    PyErr_SetString(type, what != nullptr ? what : "internal failure");
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  return nullptr;
}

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

PyObject* PendingExceptionToStatus(const ModuleState* state) {
  Ref exc = Ref::Steal(PyErr_GetRaisedException());
  if (!exc) return NewOkStatus(state);
  // Internal failures and interrupts are not operation outcomes.
  if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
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
    PyErr_Clear();
    message = Ref::Steal(PyUnicode_FromFormat("%U: <exception str() failed>", qualname.get()));
  }
  if (!message) return nullptr;
  return NewStatus(state, code, message.get());
}

PyObject* NewOkStatus(const ModuleState* state) { return NewStatus(state, kCodeOk, std::string()); }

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

const char* Utf8(PyObject* s, Py_ssize_t* len) {
  if (!PyUnicode_Check(s)) {
    PyErr_SetString(PyExc_TypeError, CannotConvert(s, "str").c_str());
    return nullptr;
  }
  return PyUnicode_AsUTF8AndSize(s, len);
}

PyObject* NoConstructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Ref name = Ref::Steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Argument conversion.

std::string CannotConvert(PyObject* o, const char* target) {
  std::string type_name = "object";
  Ref name = Ref::Steal(PyType_GetName(Py_TYPE(o)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 != nullptr) {
    type_name = utf8;
  } else {
    PyErr_Clear();
  }
  return "'" + type_name + "' object cannot be converted to '" + target + "'";
}

PyObject* ArgumentError(const char* name, const std::string& reason) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
  return nullptr;
}

PyObject* WrapArgumentError(const char* name) {
  // Only the conversion failures whose own text cannot say which argument
  // failed; documented ValueErrors keep their exact messages.
  PyObject* as = nullptr;
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    as = PyExc_ValueError;  // a str without a UTF-8 form; still a ValueError
  } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    as = PyExc_TypeError;
  } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    as = PyExc_OverflowError;
  } else {
    return nullptr;
  }
  Ref exc = Ref::Steal(PyErr_GetRaisedException());
  if (as != PyExc_ValueError && Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(as)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  Ref text = Ref::Steal(PyObject_Str(exc.get()));
  if (!text) return nullptr;
  PyErr_Format(as, "argument '%s': %U", name, text.get());
  if (as == PyExc_ValueError) {
    Ref wrapped = Ref::Steal(PyErr_GetRaisedException());
    PyException_SetCause(wrapped.get(), exc.release());  // steals
    PyErr_SetRaisedException(wrapped.release());
  }
  return nullptr;
}

namespace {

// The signed docstrings, each kept once for the rest of the process (the
// method tables and types point into them). Module execution in several
// interpreters at once may add to it, so it has a lock of its own; equal
// texts share one entry, so executing the module again adds nothing.
struct DocStore {
  std::mutex mu;
  std::unordered_set<std::string> texts;  // node-based: c_str() stays put
};

const char* KeepDoc(std::string text) {
  static auto* store = new DocStore();  // lives as long as the methods
  std::lock_guard<std::mutex> lock(store->mu);
  return store->texts.insert(std::move(text)).first->c_str();
}

const char* BuildDoc(const char* name, const char* self, std::initializer_list<Param> params,
                     const char* body) {
  std::string s = name;
  s += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  if (self != nullptr) {
    sep();
    s += self;
  }
  bool star = false;
  for (const Param& p : params) {
    if (p.kw_only && !star) {
      sep();
      s += '*';
      star = true;
    }
    sep();
    s += p.name;
    if (p.def != nullptr) {
      s += '=';
      s += p.def;
    }
  }
  s += ")\n--\n\n";
  s += body;
  return KeepDoc(std::move(s));
}

}  // namespace

const char* FunctionDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, "$module", params, body);
}
const char* MethodDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, "$self", params, body);
}
const char* ClassDoc(const char* name, std::initializer_list<Param> params, const char* body) {
  return BuildDoc(name, nullptr, params, body);
}

bool StrArg(const char* name, PyObject* o, std::string* out) {
  if (!PyUnicode_Check(o)) return ArgumentError(name, CannotConvert(o, "str")), false;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
  if (utf8 == nullptr) return WrapArgumentError(name), false;
  out->assign(utf8, static_cast<size_t>(len));
  return true;
}

bool BoolArg(const char* name, PyObject* o, bool* out) {
  if (!PyBool_Check(o)) return ArgumentError(name, CannotConvert(o, "bool")), false;
  *out = o == Py_True;
  return true;
}

bool I32Arg(const char* name, PyObject* o, int32_t* out) {
  int v = PyLong_AsInt(o);
  if (v == -1 && PyErr_Occurred()) return WrapArgumentError(name), false;
  *out = v;
  return true;
}

bool U64Arg(const char* name, PyObject* o, uint64_t* out) {
  Ref index = Ref::Steal(PyNumber_Index(o));
  if (!index) return WrapArgumentError(name), false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return WrapArgumentError(name), false;
  }
  *out = v;
  return true;
}

bool OptU64Arg(const char* name, PyObject* o, std::optional<uint64_t>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!U64Arg(name, o, &v)) return false;
  *out = v;
  return true;
}

bool SequenceArg(const char* name, PyObject* o, std::vector<Ref>* items) {
  if (PyUnicode_Check(o)) return ArgumentError(name, kStrAsSequence), false;
  if (!PySequence_Check(o)) return ArgumentError(name, CannotConvert(o, "Sequence")), false;
  Ref fast = Ref::Steal(PySequence_Fast(o, ""));
  if (!fast) return WrapArgumentError(name), false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** raw = PySequence_Fast_ITEMS(fast.get());
  items->clear();
  items->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items->push_back(Ref::Borrow(raw[i]));
  return true;
}

bool StrListArg(const char* name, PyObject* o, std::vector<std::string>* out) {
  std::vector<Ref> items;
  if (!SequenceArg(name, o, &items)) return false;
  out->clear();
  out->reserve(items.size());
  for (const Ref& item : items) {
    std::string s;
    if (!StrArg(name, item.get(), &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool DocListArg(const ModuleState* state, const char* name, PyObject* o, std::vector<Doc>* out) {
  std::vector<Ref> items;
  if (!SequenceArg(name, o, &items)) return false;
  out->clear();
  out->reserve(items.size());
  for (const Ref& item : items) {
    const Doc* doc = PyDocRecord(state, item.get());
    if (doc == nullptr) return ArgumentError(name, CannotConvert(item.get(), "Doc")), false;
    out->push_back(*doc);
  }
  return true;
}

}  // namespace tarn::py
