// LIKE matching: `%` and `*` stand for any run of characters, `_` for any
// one; there is no escape character.
#include <cstddef>
#include <string_view>

#include "core/filter/chars.h"
#include "core/filter/filter.h"

namespace tarn::query {

namespace {

using filter_internal::CharLen;

bool IsStar(char c) { return c == '%' || c == '*'; }

}  // namespace

// Wildcard match over Unicode scalar values, walking the UTF-8 bytes: the
// wildcards are ASCII, and two valid UTF-8 characters are equal exactly when
// their byte sequences are.
bool LikeMatch(std::string_view p, std::string_view t) {
  size_t i = 0, j = 0;
  bool star = false;
  size_t star_i = 0, star_j = 0;
  while (j < t.size()) {
    if (i < p.size() && IsStar(p[i])) {
      while (i < p.size() && IsStar(p[i])) ++i;
      if (i == p.size()) return true;
      star = true;
      star_i = i;
      star_j = j;
      continue;
    }
    if (i < p.size()) {
      const size_t tl = CharLen(t, j);
      if (p[i] == '_') {
        i += 1;
        j += tl;
        continue;
      }
      const size_t pl = CharLen(p, i);
      if (pl == tl && p.compare(i, pl, t, j, tl) == 0) {
        i += pl;
        j += tl;
        continue;
      }
    }
    if (!star) return false;
    star_j += CharLen(t, star_j);
    i = star_i;
    j = star_j;
  }
  while (i < p.size() && IsStar(p[i])) ++i;
  return i == p.size();
}

}  // namespace tarn::query
