// Test-only helpers for the reference vectors (one JSON object per line):
// loading a file and turning the vectors' byte strings (a JSON string, or
// {"hex": "..."} for bytes that are not UTF-8) back into bytes.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::json::testutil {

struct Case {
  int line = 0;
  std::string text;  // the line as written
  boost::json::object obj;
};

inline std::vector<Case> loadVectors(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  boost::json::parse_options opts;
  opts.max_depth = 20000;  // some inputs nest 10,000 levels deep
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(line, ec, {}, opts);
    EXPECT_FALSE(ec) << path << ":" << n << ": " << ec.message();
    if (ec || !v.is_object()) continue;
    cases.push_back(Case{n, line, std::move(v.as_object())});
  }
  return cases;
}

inline std::string bytesOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  const auto& hex = v.as_object().at("hex").as_string();
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.subview(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

}  // namespace tq::json::testutil
