// A word index over the lower-cased search texts of a local game catalogue,
// built once when the catalogue is loaded, so a search looks only at the
// rows that can hold its words instead of scanning every row.
//
// A catalogue search keeps a row when each query word (a run without white
// space) is a substring of the row's text. Such a word can only sit inside
// one white-space-separated word of the text, so the index keeps every
// distinct text word with the rows it occurs in, and every suffix of those
// words in sorted order: the text words holding a query word are one range
// of that list. The rows that have, for every query word, a text word
// holding it are a superset of the matches, in row order; the caller still
// checks each one, so results are exactly those of a full scan.
//
// Thread-safety: built once, then only read; any number of threads may call
// candidates at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq::search {

// Whether a catalogue store indexes its rows or scans them all.
enum class catalogueSearch { indexed, scan };

class catalogueIndex {
 public:
  catalogueIndex() = default;

  // Indexes texts[i] as row i. The texts must be lower-cased the way the
  // query words are (text::toLower), so both are valid UTF-8.
  static catalogueIndex build(const std::vector<std::string_view>& texts);

  // The rows (ascending) that may hold every one of `terms` (non-empty words
  // without white space), or nothing when the index cannot narrow the search
  // (no index, no terms, or even the rarest term is in most rows): scan every
  // row then. Never misses a row whose text holds all the terms; terms found
  // in most rows are left for the caller to check.
  std::optional<std::vector<uint32_t>> candidates(const std::vector<std::string>& terms) const;

  size_t rows() const { return rows_; }
  size_t words() const { return words_.size(); }

 private:
  struct suffixRef {
    uint32_t word;
    uint32_t offset;
  };

  std::string_view suffix(const suffixRef& s) const;
  // The distinct words that hold `term`, and the number of postings they have.
  std::vector<uint32_t> wordsHolding(std::string_view term, size_t& postings) const;

  size_t rows_ = 0;
  std::vector<std::string> words_;       // distinct text words, sorted
  std::vector<uint32_t> postingStart_;   // words_.size() + 1 offsets into postings_
  std::vector<uint32_t> postings_;       // row numbers, ascending per word, no repeats
  std::vector<suffixRef> suffixes_;      // every suffix of every word, sorted
};

// The index of texts(row) for every row; an empty index for
// catalogueSearch::scan, so every search scans.
template <class Row, class Text>
catalogueIndex indexRows(catalogueSearch mode, const std::vector<Row>& rows, Text text) {
  if (mode == catalogueSearch::scan) return {};
  std::vector<std::string_view> texts;
  texts.reserve(rows.size());
  for (const auto& r : rows) texts.push_back(text(r));
  return catalogueIndex::build(texts);
}

// Calls f(row) in row order for every row that may hold all the terms: the
// index's candidates, or every row when it cannot narrow the search.
template <class Row, class F>
void forEachCandidate(const catalogueIndex& index, const std::vector<Row>& rows,
                      const std::vector<std::string>& terms, F&& f) {
  if (auto rowsOf = index.candidates(terms)) {
    for (uint32_t i : *rowsOf) f(rows[i]);
    return;
  }
  for (const auto& r : rows) f(r);
}

// Matching rows gathered by their `group` member: groups in the order of
// their first row, each group's rows in row order. A handful of allocations
// whatever the number of groups.
template <class Row>
class rowGroups {
 public:
  // `matched` in row order.
  explicit rowGroups(const std::vector<const Row*>& matched) {
    const size_t n = matched.size();
    std::vector<uint32_t> byGroup(n);
    for (size_t i = 0; i < n; ++i) byGroup[i] = static_cast<uint32_t>(i);
    std::stable_sort(byGroup.begin(), byGroup.end(),
                     [&](uint32_t a, uint32_t b) { return matched[a]->group < matched[b]->group; });
    // Runs of one group; the first index of a run is its first row.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (start in byGroup, length)
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && matched[byGroup[j]]->group == matched[byGroup[i]]->group) ++j;
      runs.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(j - i));
      i = j;
    }
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return byGroup[a.first] < byGroup[b.first]; });
    rows_.reserve(n);
    start_.reserve(runs.size() + 1);
    for (const auto& [from, len] : runs) {
      start_.push_back(static_cast<uint32_t>(rows_.size()));
      for (uint32_t k = from; k < from + len; ++k) rows_.push_back(matched[byGroup[k]]);
    }
    start_.push_back(static_cast<uint32_t>(rows_.size()));
  }

  size_t size() const { return start_.size() - 1; }
  std::span<const Row* const> operator[](size_t g) const {
    return std::span<const Row* const>(rows_.data() + start_[g], start_[g + 1] - start_[g]);
  }

 private:
  std::vector<const Row*> rows_;
  std::vector<uint32_t> start_;
};

}  // namespace tq::search
