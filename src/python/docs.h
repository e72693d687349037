// Docstrings for the module's functions, methods and classes whose first line
// is the text signature that inspect.signature reads, built from the same
// Param tables that ParseArgs uses, so that the parser and the signature
// cannot disagree.
#ifndef TARN_PYTHON_DOCS_H_
#define TARN_PYTHON_DOCS_H_

#include <initializer_list>

#include "python/args.h"

namespace tarn::py {

// Docstrings starting with a text signature ("name($module, a, b=1)\n--\n\n",
// "name($self, *, c=None)\n--\n\n", or "Name(a, b=1)\n--\n\n" for a class).
// The returned text lives for the rest of the process; equal texts are kept
// once. Safe to call from any thread.
const char* FunctionDoc(const char* name, std::initializer_list<Param> params, const char* body);
const char* MethodDoc(const char* name, std::initializer_list<Param> params, const char* body);
const char* ClassDoc(const char* name, std::initializer_list<Param> params, const char* body);

// SignClass turns the Py_tp_doc slot of `spec` (holding the docstring body)
// into ClassDoc(name, params, body); SignMethods does the same with MethodDoc
// for every method of the table, those taking arguments taking `params`. Both
// leave signed texts alone, so running them again is harmless. Call before
// creating the type; a table shared by every module object is signed once per
// process (std::call_once), as other interpreters may be reading it.
void SignClass(PyType_Spec* spec, const char* name, std::initializer_list<Param> params);
void SignMethods(PyMethodDef* methods, std::initializer_list<Param> params);

}  // namespace tarn::py

#endif  // TARN_PYTHON_DOCS_H_
