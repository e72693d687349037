// The argument parser of every binding entry point.
#include "python/args.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tarn::py {

// Argument parsing. The messages follow CPython 3.13's _PyArg_UnpackKeywords
// (the parser behind Argument Clinic), which is internal API, so its checks
// are redone here in the same order. None of our signatures has
// positional-only parameters.

namespace {

// Where the keyword arguments of one call live: a vectorcall kwnames tuple
// with its values after the positional ones, or a kwargs dict.
class Keywords {
 public:
  // Each call uses one form only. ParseArgs passes kwnames and the values that follow the
  // positionals. ParseTupleArgs passes only the dict, or nullptr when the dict is empty. Every
  // method checks dict_ first.
  Keywords(PyObject* kwnames, PyObject* const* values, PyObject* dict)
      : kwnames_(kwnames), values_(values), dict_(dict) {}

  // The number of keywords passed, or zero when neither form is present; zero lets Unpack take its
  // fast path.
  Py_ssize_t size() const {
    if (dict_ != nullptr) return PyDict_GET_SIZE(dict_);
    return kwnames_ != nullptr ? PyTuple_GET_SIZE(kwnames_) : 0;
  }

  // Borrowed value passed under `name`, or nullptr.
  PyObject* Find(const char* name) const {
    // A linear scan by UTF-8 name. A key that is not a str never matches, so it stays left over
    // and UnexpectedKeyword reports it.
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
    // With a dict, this walks PyDict_Next up to the i-th entry, so each call costs O(i). It
    // returns nullptr only when i is past the end.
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
// The longest remainder, after a shared prefix and suffix are dropped, that gets a real distance;
// it also sizes the row buffer in Levenshtein.
constexpr size_t kMaxStringSize = 40;

// Letters that differ only in case share their low five bits, so differing bits always mean a full
// move. Example: 'k' vs 'K' costs kCaseCost 1, and 'k' vs 'x' costs 2.
size_t SubstitutionCost(char a, char b) {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a += 'a' - 'A';
  if ('A' <= b && b <= 'Z') b += 'a' - 'A';
  return a == b ? kCaseCost : kMoveCost;
}

// Returns the weighted distance, or max_cost + 1 once it must exceed max_cost. Example: 'limt' vs
// 'limit' drops 'lim' and 't', leaving '' and 'i', so the result is 1 * kMoveCost = 2.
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
  // Too long for the fixed row, so the pair is treated as too far instead of being computed.
  if (a.size() > kMaxStringSize || b.size() > kMaxStringSize) return max_cost + 1;
  // The shorter string indexes the row, so the row never needs more than kMaxStringSize entries.
  if (b.size() < a.size()) std::swap(a, b);
  // Each extra character costs at least one move, so the length gap alone can rule the pair out.
  if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
  size_t row[kMaxStringSize];
  for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  // One pass per character of b. row[ai] becomes the distance between the first ai + 1 chars of a
  // and the first bi + 1 chars of b, and the last result is the full distance.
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
    // The row minimum never falls from one row to the next, so once it exceeds the limit the final
    // distance will too.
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
    // The allowed distance grows with both lengths. For 'limt' against 'limit' it is (4 + 5 + 3) *
    // 2 / 6 = 4, the distance 2 fits, and 'limit' is suggested.
    size_t max_distance = (name.size() + item.size() + 3) * kMoveCost / 6;
    // A later candidate must strictly beat the best so far, which also tightens its early exit. On
    // a tie the earlier table entry wins.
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

// Reports only the first keyword, in call order, that is not in the table, and leaves a TypeError
// set for it.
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
    // Drops any error from PyUnicode_AsUTF8AndSize; the message is then raised without a hint.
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
  // maxpos counts the leading non-kw_only parameters, and minpos counts the leading ones among
  // those that have no default. For the fetch table {ids, output_fields kw-only 'None',
  // include_vector kw-only 'True'}: maxpos 1, minpos 1, kw_required false.
  const Param* table = params.begin();
  const int maxargs = static_cast<int>(params.size());
  int maxpos = 0;
  while (maxpos < maxargs && !table[maxpos].kw_only) ++maxpos;
  int minpos = 0;
  while (minpos < maxpos && table[minpos].def == nullptr) ++minpos;
  bool kw_required = false;
  for (int i = maxpos; i < maxargs; ++i) kw_required |= table[i].def == nullptr;
  Py_ssize_t nkwargs = kw.size();

  // Cleared first, so absent optional parameters come back as nullptr on every path.
  for (int i = 0; i < maxargs; ++i) out[i] = nullptr;
  // The fast path: only positionals, a count in range, and no keyword-only parameter required.
  if (nkwargs == 0 && !kw_required && minpos <= nargs && nargs <= maxpos) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  // Checks run in CPython's order: the total count, then the positional count, then missing,
  // duplicate and unknown keywords.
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
  // Each slot after the positionals takes its keyword if one was given. Each match uses up one
  // keyword, so nkwargs ends as the count that landed nowhere. Example: fetch(['a'],
  // include_vector=False) fills slot 2 and ends with nkwargs 0.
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
  // A leftover keyword either names a slot already filled by position or is not in the table at
  // all.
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
  // Strips PY_VECTORCALL_ARGUMENTS_OFFSET from the count. The keyword values sit in args right
  // after the positionals.
  nargs = PyVectorcall_NARGS(nargs);
  return Unpack(fname, params, args, nargs, Keywords(kwnames, args + nargs, nullptr), out);
}

bool ParseTupleArgs(const char* fname, std::initializer_list<Param> params, PyObject* args,
                    PyObject* kwargs, PyObject** out) {
  // An empty kwargs dict counts as absent, so Unpack's fast path still applies. Positionals are
  // read straight from the tuple's item array.
  PyObject* dict = (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) ? kwargs : nullptr;
  return Unpack(fname, params, reinterpret_cast<PyTupleObject*>(args)->ob_item,
                PyTuple_GET_SIZE(args), Keywords(nullptr, nullptr, dict), out);
}

}  // namespace tarn::py
