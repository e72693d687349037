#include "core/engine/id_index.h"


namespace tarn {

void IdIndex::Erase(std::string_view id) {
  if (slots_.empty()) return;
  const uint64_t h = Hash(id);
  size_t i = Home(h);
  for (;; i = Next(i)) {
    if (slots_[i].doc == nullptr) return;
    if (slots_[i].hash == h && slots_[i].doc->id == id) break;
  }
  // Backward shift: move later members of the probe run into the hole when
  // their home slot does not lie strictly between the hole and them.
  size_t hole = i;
  for (size_t j = Next(hole); slots_[j].doc != nullptr; j = Next(j)) {
    const size_t home = Home(slots_[j].hash);
    const bool stays = (j > hole) ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
}

void IdIndex::Reserve(size_t n) {
  size_t want = n * 10 / 7 + 1;
  if (want < 16) want = 16;
  if (want <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(want, Slot{});
  for (const Slot& s : old) {
    if (s.doc == nullptr) continue;
    size_t i = Home(s.hash);
    while (slots_[i].doc != nullptr) i = Next(i);
    slots_[i] = s;
  }
}

}  // namespace tarn
