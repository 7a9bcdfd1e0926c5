// Test helper: reads one file of the reference vectors (one JSON
// object per line) and decodes their byte strings. Test code only.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tq::testvec {

// One line of a vector file, with its line number for failure messages.
struct Case {
  int line = 0;
  boost::json::object obj;
  std::string fn() const { return std::string(obj.at("fn").as_string()); }
  bool err() const { return obj.at("err").as_bool(); }
  const boost::json::value& in() const { return obj.at("in"); }
  const boost::json::value& out() const { return obj.at("out"); }
  // The expected answer when it is a JSON string (so failures print as text).
  // Another reference version answers differently: either answer is right.
  bool versionDependent() const { return obj.contains("vdep"); }
  std::string outText() const { return std::string(out().as_string()); }
  std::string where() const {
    return "line " + std::to_string(line) + ": " + boost::json::serialize(obj);
  }
};

// Every case of the file (under TQ_VECTOR_DIR) whose fn is `fn`,
// or every case when fn is empty. Fails the test when the file is missing or
// holds no such case.
inline std::vector<Case> loadCases(const std::string& file, std::string_view fn = {}) {
  std::vector<Case> cases;
  const std::string path = std::string(TQ_VECTOR_DIR) + "/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.empty()) continue;
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << path << ":" << line << ": " << ec.message();
    if (ec || !v.is_object()) continue;
    Case c{line, v.as_object()};
    if (fn.empty() || c.fn() == fn) cases.push_back(std::move(c));
  }
  EXPECT_FALSE(cases.empty()) << "no " << fn << " case in " << path;
  return cases;
}

inline int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte string: a JSON string holds the bytes as UTF-8, {"hex": "..."} holds
// bytes that are not valid UTF-8.
inline std::string bytesOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  const auto& hex = v.as_object().at("hex").as_string();
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hexNibble(hex[i]) * 16 + hexNibble(hex[i + 1])));
  }
  return out;
}

}  // namespace tq::testvec
