#include "core/engine/id_index.h"

namespace tarn {

void IdIndex::EraseAt(size_t i) {
  // Backward shift: move later members of the probe run into the hole when
  // their home entry does not lie strictly between the hole and them.
  size_t hole = i;
  for (size_t j = Next(hole); entries_[j].slot != kNoSlot; j = Next(j)) {
    const size_t home = Home(entries_[j].hash);
    const bool stays = (j > hole) ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    entries_[hole] = entries_[j];
    hole = j;
  }
  entries_[hole] = Entry{};
  --size_;
}

void IdIndex::Rehash(size_t entries) {
  decltype(entries_) old;
  old.swap(entries_);
  entries_.assign(entries, Entry{});
  for (const Entry& e : old) {
    if (e.slot == kNoSlot) continue;
    size_t i = Home(e.hash);
    while (entries_[i].slot != kNoSlot) i = Next(i);
    entries_[i] = e;
  }
}

void IdIndex::ShrinkToFit() {
  const size_t want = EntriesFor(size_);
  if (entries_.size() > want + want / 8) Rehash(want);
}

void IdIndex::Reserve(size_t n) {
  const size_t want = EntriesFor(n);
  if (want > entries_.size()) Rehash(want);
}

}  // namespace tarn
