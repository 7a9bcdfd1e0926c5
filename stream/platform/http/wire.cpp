/*
 * Builds the text of a response's head and answers questions about header values. Both forms of
 * headerBlock take one path: unfit or overridden entries are filtered out, the rest are sorted by
 * name, and values are cleaned as they are appended. HeaderChanges::has and get follow the same
 * precedence, set over drop over the handler's header, so the server can ask about a header before
 * sending it. The only state kept between calls is httpDate's cache, one per thread, so no locking
 * is needed.
 */
#include "platform/http/wire.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/response_writer.h"

namespace tq::http {

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Every response carries one: the text of the last second asked for is
  // kept per thread, so a busy server formats it about once a second.
  thread_local time_t cachedSecs = -1;
  thread_local std::string cached;
  // Parts of a second are dropped, so 15:04:05.999 finds the text kept for 15:04:05.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs == cachedSecs) return cached;
  // Fixed English names: strftime would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  // Fills the caller's struct, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Set only after the text is in place: should formatting throw, the old second and its old text
  // still belong together.
  cachedSecs = secs;
  return cached;
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

// The bytes of a header name, as a table: every line of every response is
// checked.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) t[c] = false;
  return t;
}();

// The parameter is unsigned because a plain char above 0x7f may be negative and would index
// outside the table.
bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

// The value with line breaks turned into spaces and the blanks around it
// trimmed, appended to out.
void appendCleanValue(std::string& out, std::string_view v) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = v.size();
  while (b < e && isBlank(v[b])) ++b;
  while (e > b && isBlank(v[e - 1])) --e;
  // Only what was just appended is scanned; out already holds line ends of the header block that
  // must stay. A value "a\r\nb" becomes "a", two spaces, "b".
  const size_t from = out.size();
  out.append(v.substr(b, e - b));
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

}  // namespace

std::string headerBlock(bool http11, int status, const Headers& header) {
  return headerBlock(http11, status, header, HeaderChanges{});
}

// set is asked before drop, so a name in both counts as present, just as headerBlock writes it.
bool HeaderChanges::has(std::string_view name, const Headers& header) const {
  if (set.has(name)) return true;
  if (std::find(drop.begin(), drop.end(), name) != drop.end()) return false;
  return header.has(name);
}

std::string HeaderChanges::get(std::string_view name, const Headers& header) const {
  if (set.has(name)) return set.get(name);
  if (std::find(drop.begin(), drop.end(), name) != drop.end()) return "";
  return header.get(name);
}

std::string headerBlock(bool http11, int status, const Headers& header, const HeaderChanges& changes) {
  // A guess that spares reallocation: 4 covers the ": " and line end of each header, 64 the status
  // line. Replaced and dropped lines are counted too, so it tends to run high.
  size_t size = 64;
  for (const auto& e : header.entries()) size += e.first.size() + e.second.size() + 4;
  for (const auto& e : changes.set.entries()) size += e.first.size() + e.second.size() + 4;
  std::string out;
  out.reserve(size);
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  std::string_view text = statusText(status);
  out += std::to_string(status);
  out += ' ';
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  auto valid = [](const Headers::Entry& e) {
    return !e.first.empty() && std::all_of(e.first.begin(), e.first.end(),
                                           [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
  };
  std::vector<const Headers::Entry*> lines;
  lines.reserve(header.entries().size() + changes.set.entries().size());
  for (const auto& e : header.entries()) {
    // A name in changes.set hides all the handler's lines of that name, not just the first.
    if (!valid(e) || changes.set.has(e.first)) continue;
    if (std::find(changes.drop.begin(), changes.drop.end(), e.first) != changes.drop.end()) continue;
    lines.push_back(&e);
  }
  for (const auto& e : changes.set.entries()) {
    if (valid(e)) lines.push_back(&e);
  }
  // Stable, so that repeated names keep the order they were added in, which can carry meaning.
  std::stable_sort(lines.begin(), lines.end(), [](const Headers::Entry* a, const Headers::Entry* b) { return a->first < b->first; });
  for (const Headers::Entry* e : lines) {
    out += e->first;
    out += ": ";
    appendCleanValue(out, e->second);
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
    // The lengths must match before std::equal runs, since it reads as many bytes of token as part
    // has. It also keeps "closed" from matching "close".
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

// Gives no Content-Length, so the client finds the end of the body only when the caller closes the
// connection.
std::string bareAnswer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tq::http
