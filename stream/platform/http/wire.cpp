#include "platform/http/wire.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/response_writer.h"

namespace tq::http {

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names: strftime would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = out.size();
  while (b < e && isSpace(out[b])) ++b;
  while (e > b && isSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace

std::string headerBlock(bool http11, int status, const Headers& header) {
  std::string out = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  std::string_view text = statusText(status);
  out += std::to_string(status);
  out += ' ';
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  std::vector<const Headers::Entry*> lines;
  lines.reserve(header.entries().size());
  for (const auto& e : header.entries()) {
    bool valid = !e.first.empty() && std::all_of(e.first.begin(), e.first.end(),
                                                 [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
    if (valid) lines.push_back(&e);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Headers::Entry* a, const Headers::Entry* b) { return a->first < b->first; });
  for (const Headers::Entry* e : lines) {
    out += e->first;
    out += ": ";
    out += cleanValue(e->second);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string chunkPrefix(size_t n) { return fmt::format("{:x}\r\n", n); }

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace tq::http
