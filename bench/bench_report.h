// The report of the bench programs that measure the real programs from
// outside: a tally of the answers' statuses and the table of figures on
// standard output. Stateless; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tq::bench {

// How many answers had each status, in the order first seen ("3x200 1x429").
inline std::string tally(const std::vector<int>& statuses) {
  std::vector<std::pair<int, int>> counts;
  for (int st : statuses) {
    auto it = std::find_if(counts.begin(), counts.end(), [st](const auto& c) { return c.first == st; });
    if (it == counts.end()) {
      counts.emplace_back(st, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [st, n] : counts) out += fmt::format("{}{}x{}", out.empty() ? "" : " ", n, st);
  return out;
}

// Prints `head` and then each of `rows` (as many cells as `head`) as a line,
// the cells two spaces apart and each column but the last padded to its
// widest cell.
inline void printTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(head.size(), 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  };
  widen(head);
  for (const auto& r : rows) widen(r);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += "  ";
      out += i + 1 < cells.size() ? fmt::format("{:<{}}", cells[i], widths[i]) : cells[i];
    }
    std::printf("%s\n", out.c_str());
  };
  line(head);
  for (const auto& r : rows) line(r);
}

}  // namespace tq::bench
