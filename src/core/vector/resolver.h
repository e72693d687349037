// How vector index searches see the live documents: identifiers stored in an
// index are resolved on every visit, so documents deleted after a build are
// skipped and updated vectors are used.
#ifndef TARN_CORE_VECTOR_RESOLVER_H_
#define TARN_CORE_VECTOR_RESOLVER_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/model/types.h"

namespace tarn::vec {

class IdResolver {
 public:
  virtual ~IdResolver() = default;
  // The dense f32 vector on the searched column of the last document with
  // this id that holds one (as a map filled in document order would give),
  // or nullptr.
  virtual const DenseF32* Vector(std::string_view id) const = 0;
  // The first live document with this id (the one results return), or nullptr.
  virtual const Doc* Document(std::string_view id) const = 0;
  // Whether the query's allowed-id set (if it has one) admits the id.
  virtual bool Allowed(std::string_view id) const = 0;
  // Some live identifier that has a vector, for a graph whose entries are all
  // gone; nothing when no document has one.
  virtual std::optional<std::string> AnyWithVector() const = 0;
};

}  // namespace tarn::vec

#endif  // TARN_CORE_VECTOR_RESOLVER_H_
