#include "search/catalogue/catalogue_index.h"

#include <algorithm>
#include <unordered_map>

#include "platform/text/strings.h"

namespace tq::search {
namespace {

// Past this share of the rows a candidate list costs more than the scan it
// would save.
constexpr size_t kScanShareDivisor = 2;

}  // namespace

catalogueIndex catalogueIndex::build(const std::vector<std::string_view>& texts) {
  catalogueIndex idx;
  idx.rows_ = texts.size();

  // Word -> its rows; each row is added once per word, in row order.
  std::unordered_map<std::string_view, std::vector<uint32_t>> rowsOf;
  std::vector<std::string_view> rowWords;
  for (size_t i = 0; i < texts.size(); ++i) {
    rowWords = text::fields(texts[i]);
    std::sort(rowWords.begin(), rowWords.end());
    rowWords.erase(std::unique(rowWords.begin(), rowWords.end()), rowWords.end());
    for (auto w : rowWords) rowsOf[w].push_back(static_cast<uint32_t>(i));
  }

  std::vector<std::string_view> sorted;
  sorted.reserve(rowsOf.size());
  for (const auto& [w, _] : rowsOf) sorted.push_back(w);
  std::sort(sorted.begin(), sorted.end());

  idx.words_.reserve(sorted.size());
  idx.postingStart_.reserve(sorted.size() + 1);
  size_t total = 0;
  for (auto w : sorted) total += rowsOf[w].size();
  idx.postings_.reserve(total);
  for (auto w : sorted) {
    idx.postingStart_.push_back(static_cast<uint32_t>(idx.postings_.size()));
    const auto& rows = rowsOf[w];
    idx.postings_.insert(idx.postings_.end(), rows.begin(), rows.end());
    idx.words_.emplace_back(w);
  }
  idx.postingStart_.push_back(static_cast<uint32_t>(idx.postings_.size()));

  // Suffixes start at character boundaries only: a query word is valid
  // UTF-8, so it can never start inside a character.
  for (uint32_t w = 0; w < idx.words_.size(); ++w) {
    const std::string& word = idx.words_[w];
    for (uint32_t off = 0; off < word.size(); ++off) {
      if ((static_cast<unsigned char>(word[off]) & 0xC0) == 0x80) continue;
      idx.suffixes_.push_back(suffixRef{w, off});
    }
  }
  std::sort(idx.suffixes_.begin(), idx.suffixes_.end(),
            [&idx](const suffixRef& a, const suffixRef& b) { return idx.suffix(a) < idx.suffix(b); });
  return idx;
}

std::string_view catalogueIndex::suffix(const suffixRef& s) const {
  return std::string_view(words_[s.word]).substr(s.offset);
}

std::vector<uint32_t> catalogueIndex::wordsHolding(std::string_view term, size_t& postings) const {
  std::vector<uint32_t> found;
  auto it = std::lower_bound(suffixes_.begin(), suffixes_.end(), term,
                             [this](const suffixRef& s, std::string_view t) { return suffix(s) < t; });
  for (; it != suffixes_.end() && suffix(*it).starts_with(term); ++it) found.push_back(it->word);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  postings = 0;
  for (auto w : found) postings += postingStart_[w + 1] - postingStart_[w];
  return found;
}

std::optional<std::vector<uint32_t>> catalogueIndex::candidates(const std::vector<std::string>& terms) const {
  if (rows_ == 0 || terms.empty()) return std::nullopt;

  struct termWords {
    std::vector<uint32_t> words;
    size_t postings = 0;
  };
  std::vector<termWords> perTerm;
  perTerm.reserve(terms.size());
  for (const auto& t : terms) {
    termWords tw;
    tw.words = wordsHolding(t, tw.postings);
    if (tw.postings == 0) return std::vector<uint32_t>{};  // a term found nowhere: no row matches
    perTerm.push_back(std::move(tw));
  }
  std::sort(perTerm.begin(), perTerm.end(),
            [](const termWords& a, const termWords& b) { return a.postings < b.postings; });
  // Even the rarest term is in most rows: a candidate list would cost more
  // than the scan it saves.
  const size_t scanAbove = rows_ / kScanShareDivisor;
  if (perTerm.front().postings > scanAbove) return std::nullopt;

  std::vector<uint64_t> bits((rows_ + 63) / 64);
  auto mark = [&](const termWords& tw) {
    std::fill(bits.begin(), bits.end(), 0);
    for (auto w : tw.words) {
      for (uint32_t p = postingStart_[w]; p < postingStart_[w + 1]; ++p) {
        bits[postings_[p] / 64] |= uint64_t{1} << (postings_[p] % 64);
      }
    }
  };
  auto marked = [&](uint32_t row) { return (bits[row / 64] >> (row % 64)) & 1; };

  // The rows of the rarest term, in row order. Several words may hold it and
  // their row lists overlap, so they are merged through a bit per row.
  std::vector<uint32_t> out;
  const termWords& rarest = perTerm.front();
  out.reserve(rarest.postings);
  if (rarest.words.size() == 1) {
    const uint32_t w = rarest.words[0];
    out.assign(postings_.begin() + postingStart_[w], postings_.begin() + postingStart_[w + 1]);
  } else {
    mark(rarest);
    for (size_t block = 0; block < bits.size(); ++block) {
      for (uint64_t b = bits[block]; b != 0; b &= b - 1) {
        out.push_back(static_cast<uint32_t>(block * 64 + static_cast<size_t>(__builtin_ctzll(b))));
      }
    }
  }
  // Keep only the rows that also hold each further term, while that is
  // cheaper than letting the caller check them.
  for (size_t k = 1; k < perTerm.size() && !out.empty(); ++k) {
    if (perTerm[k].postings > scanAbove) break;
    mark(perTerm[k]);
    std::erase_if(out, [&](uint32_t row) { return !marked(row); });
  }
  return out;
}

}  // namespace tq::search
