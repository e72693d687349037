// The ranked search of the full-text index against a plain reference: every
// live document scored by the formula, filtered, sorted by score, id and
// indexing order, and cut to top k. Random corpora with skewed term
// frequencies make posting lists of many blocks, many equal scores and ids
// shared by several documents; removals, re-adds and renumbering leave dead
// postings behind, which the bounds must still cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text/fts_index.h"
#include "core/text/postings.h"

namespace tarn::text {
namespace {

TEST(Frontier, BoundsEveryPairItWasGiven) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const int spread = round % 3;  // small counts, mixed, and huge ones
    auto draw = [&](uint32_t small) -> uint32_t {
      if (spread == 0) return rng() % small;
      if (spread == 1) return rng() % 4 == 0 ? rng() % 100000 : rng() % small;
      return rng() >> 2;
    };
    Frontier f;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    const int n = 1 + static_cast<int>(round % 2 == 0 ? rng() % Frontier::kSize : rng() % 300);
    for (int i = 0; i < n; ++i) {
      const uint32_t tf = 1 + draw(12), len = tf + draw(200);
      f.Add(tf, len);
      pairs.emplace_back(tf, len);
    }
    for (double avgdl : {1.0, 3.5, 40.0, 1e6}) {
      for (double idf : {0.01, 1.0, 12.0}) {
        const double bound = f.Max(PartBound(idf, avgdl)) * kBoundMargin;
        double best = 0.0;
        for (const auto& [tf, len] : pairs) {
          const double exact = Bm25Part(idf, Bm25Norm(len, avgdl), tf);
          ASSERT_GE(bound, exact) << tf << " " << len << " " << avgdl << " " << idf;
          best = std::max(best, exact);
        }
        // With no more pairs than it can hold, the bound is the best part.
        if (n <= Frontier::kSize) {
          EXPECT_LE(bound, best * (1 + 1e-6));
        }
      }
    }
  }
}

// The documents the index holds, as the reference sees them.
class Model {
 public:
  void Add(DocRef d, const std::vector<std::string>& tokens) {
    Doc& doc = docs_[d];
    doc.tf.clear();
    for (const std::string& t : tokens) ++doc.tf[t];
    doc.len = tokens.size();
    doc.order = next_++;
  }
  void Remove(DocRef d) { docs_.erase(d); }
  bool Has(DocRef d) const { return docs_.count(d) != 0; }

  std::vector<FtsIndex::Hit> Search(const std::vector<std::string>& terms, bool all_terms,
                                    uint64_t topk, const FtsIndex::Accept& accept,
                                    const std::vector<std::string>& ids) const {
    if (docs_.empty() || terms.empty()) return {};
    double total = 0;
    std::unordered_map<std::string, double> df;
    for (const auto& [d, doc] : docs_) {
      total += static_cast<double>(doc.len);
      for (const std::string& t : terms) df[t] += 0;
      for (auto& [t, n] : df) n += doc.tf.count(t) != 0 ? 1 : 0;
    }
    const double n = static_cast<double>(docs_.size());
    const double avgdl = std::max(static_cast<double>(static_cast<float>(total / n)), 1.0);
    struct Ranked {
      double score;
      DocRef d;
      uint64_t order;
    };
    std::vector<Ranked> ranked;
    for (const auto& [d, doc] : docs_) {
      const double dl = static_cast<double>(doc.len);
      double score = 0;
      bool missing = false;
      for (const std::string& t : terms) {
        auto it = doc.tf.find(t);
        if (it == doc.tf.end()) {
          missing = true;
          continue;
        }
        const double tf = it->second;
        const double idf = std::log((n - df[t] + 0.5) / (df[t] + 0.5) + 1);
        score += idf * (tf * 2.2 / ((0.75 * dl / avgdl + 0.25) * 1.2 + tf));
      }
      if (all_terms && missing) continue;
      if (score > 0 && (!accept || accept(d))) ranked.push_back(Ranked{score, d, doc.order});
    }
    std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      if (ids[a.d] != ids[b.d]) return ids[a.d] < ids[b.d];
      return a.order < b.order;
    });
    std::vector<FtsIndex::Hit> out;
    for (size_t i = 0; i < ranked.size() && i < topk; ++i) {
      out.push_back(FtsIndex::Hit{ranked[i].score, ranked[i].d});
    }
    return out;
  }

 private:
  struct Doc {
    std::unordered_map<std::string, uint32_t> tf;
    size_t len = 0;
    uint64_t order = 0;
  };
  std::map<DocRef, Doc> docs_;
  uint64_t next_ = 0;
};

// Random text over a skewed vocabulary: a few words in most documents, a
// long tail of rare ones, lengths from empty to a few hundred tokens, and
// now and then a word repeated many times.
class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {}

  std::vector<std::string> Tokens() {
    std::vector<std::string> tokens;
    const uint32_t shape = rng_() % 10;
    const size_t len = shape == 0 ? rng_() % 300 : shape < 4 ? rng_() % 3 : rng_() % 30;
    for (size_t i = 0; i < len; ++i) tokens.push_back(Word());
    if (rng_() % 8 == 0) tokens.insert(tokens.end(), rng_() % 60, Word());
    return tokens;
  }
  std::string Word() {
    // Zipf-like: word k comes up about as often as 1/(k+1).
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return "w" + std::to_string(static_cast<int>(std::pow(60.0, u)) - 1);
  }
  std::vector<std::string> Query() {
    std::vector<std::string> q;
    const size_t n = 1 + rng_() % 4;
    for (size_t i = 0; i < n; ++i) q.push_back(rng_() % 12 == 0 ? "nowhere" : Word());
    if (rng_() % 6 == 0) q.push_back(q.front());  // a repeated term counts again
    return q;
  }
  uint32_t Next() { return rng_(); }

 private:
  std::mt19937 rng_;
};

std::string Join(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) text += t + " ";
  return text;
}

void ExpectSameHits(const std::vector<FtsIndex::Hit>& got, const std::vector<FtsIndex::Hit>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc, want[i].doc) << what << " rank " << i;
    EXPECT_EQ(got[i].score, want[i].score) << what << " rank " << i;
  }
}

TEST(FtsSearch, RandomCorporaRankAsThePlainReference) {
  const uint64_t kTopks[] = {1, 2, 5, 10, 37, 100000};
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    Corpus corpus(seed);
    FtsIndex index("whitespace");
    Model model;
    const uint32_t docs = 200 + corpus.Next() % 2500;
    // Ids shared by several documents make ties fall to indexing order.
    std::vector<std::string> ids(docs);
    for (uint32_t d = 0; d < docs; ++d) ids[d] = "id" + std::to_string(corpus.Next() % (docs / 2));
    if (seed % 4 == 0) index.set_seq_limit_for_testing(docs + docs / 3);
    auto add = [&](DocRef d) {
      const std::vector<std::string> tokens = corpus.Tokens();
      index.Add(d, Join(tokens));
      model.Add(d, tokens);
    };
    for (DocRef d = 0; d < docs; ++d) add(d);

    const std::function<bool(DocRef)> filters[] = {nullptr, [](DocRef d) { return d % 3 != 0; },
                                                   [](DocRef d) { return d % 17 == 0; }};
    for (int phase = 0; phase < 3; ++phase) {
      for (int q = 0; q < 40; ++q) {
        const std::vector<std::string> terms = corpus.Query();
        const bool all_terms = corpus.Next() % 3 == 0;
        const uint64_t topk = kTopks[corpus.Next() % std::size(kTopks)];
        const auto& accept = filters[corpus.Next() % std::size(filters)];
        const std::string what = "seed " + std::to_string(seed) + " phase " +
                                 std::to_string(phase) + " query " + Join(terms) +
                                 (all_terms ? "(all)" : "") + " top " + std::to_string(topk);
        ExpectSameHits(index.Search(terms, all_terms, topk, accept,
                                    [&](DocRef d) -> std::string_view { return ids[d]; }),
                       model.Search(terms, all_terms, topk, accept, ids), what);
      }
      // Take documents out and put others back with new text: dead
      // postings stay in the lists (and in their bounds) until a purge.
      for (DocRef d = 0; d < docs; ++d) {
        const uint32_t roll = corpus.Next() % 10;
        if (roll < 3) {
          index.Remove(d);
          model.Remove(d);
        } else if (roll < 5 || (roll < 7 && !model.Has(d))) {
          add(d);
        }
      }
    }
  }
}

TEST(FtsSearch, EqualScoresAcrossBlocksKeepIdThenIndexingOrder) {
  // Thousands of identical documents: every score ties, so the top k is
  // decided by ids alone, wherever the documents sit in the lists.
  FtsIndex index("whitespace");
  Model model;
  std::vector<std::string> ids;
  for (DocRef d = 0; d < 3000; ++d) {
    ids.push_back("k" + std::to_string((d * 7919) % 1000));
    const std::vector<std::string> tokens =
        d % 5 == 0 ? std::vector<std::string>{"x", "y"} : std::vector<std::string>{"x", "y", "z"};
    index.Add(d, Join(tokens));
    model.Add(d, tokens);
  }
  auto id_of = [&](DocRef d) -> std::string_view { return ids[d]; };
  for (const auto& terms : std::vector<std::vector<std::string>>{{"x"}, {"z", "x"}, {"y", "x"}}) {
    for (uint64_t topk : {1, 7, 10, 600, 3000}) {
      ExpectSameHits(index.Search(terms, false, topk, nullptr, id_of),
                     model.Search(terms, false, topk, nullptr, ids), Join(terms));
      ExpectSameHits(index.Search(terms, true, topk, nullptr, id_of),
                     model.Search(terms, true, topk, nullptr, ids), Join(terms) + "(all)");
    }
  }
}

}  // namespace
}  // namespace tarn::text
