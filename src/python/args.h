// The argument parser of the binding's entry points: CPython's own TypeError
// wording (with "Did you mean ...?" for unknown keywords), driven by one
// parameter table per callable, which also yields its text signature
// (docs.h).
#ifndef TARN_PYTHON_ARGS_H_
#define TARN_PYTHON_ARGS_H_

#include <initializer_list>

#include "python/pyutil.h"

namespace tarn::py {

// Parameter table of one callable. `def` is the default's text as the
// signature shows it, or nullptr for a required parameter. Parameters after
// the first with kw_only set are keyword-only (the signature shows `*`).
struct Param {
  const char* name;
  const char* def = nullptr;
  bool kw_only = false;
};

// Parses vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) against the
// table into out[0..n) as borrowed references; absent optional parameters
// are left nullptr. Raises TypeError in CPython's wording and returns false.
// `fname` is the name used in messages, e.g. "insert" or "Doc".
bool ParseArgs(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// Same for tp_new/tp_init style (args tuple, kwargs dict).
bool ParseTupleArgs(const char* fname, std::initializer_list<Param> params, PyObject* args,
                    PyObject* kwargs, PyObject** out);

}  // namespace tarn::py

#endif  // TARN_PYTHON_ARGS_H_
