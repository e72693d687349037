// The Collection handle object and the lifecycle calls it shares with the
// module functions.
#ifndef TARN_PYTHON_COLLECTION_H_
#define TARN_PYTHON_COLLECTION_H_

#include <memory>
#include <string>

#include "core/storage/lifecycle.h"
#include "python/module_state.h"

namespace tarn::py {

struct CollectionObject {
  PyObject_HEAD
      // Never null: instances are made only by NewPyCollection.
      std::shared_ptr<storage::CollectionHandle>
          handle;
};

// A new Collection owning a share of `handle`.
PyObject* NewPyCollection(const ModuleState* state,
                          std::shared_ptr<storage::CollectionHandle> handle);

// The module-level destroy: None, or nullptr with the mapped exception.
// Runs without the GIL around the core call (lifecycle_functions.cc).
PyObject* DestroyCollectionAt(const std::string& path);

}  // namespace tarn::py

#endif  // TARN_PYTHON_COLLECTION_H_
