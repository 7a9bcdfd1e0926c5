/*
 * Keeps a table of command-line flags, each tied to a caller's variable, and fills those variables
 * from the arguments. The methods ending in Var store the default at once and register the flag
 * through define, so they have to run before parsing. parse hands the arguments to parseArgs,
 * which walks them up to the first non-flag, converts values with set and leaves the rest in
 * args_. Rejected input ends the walk with a message and the usage text, sent through write. The
 * table holds raw pointers, so the variables must outlive parsing.
 */
#include "platform/sys/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/sys/duration.h"
#include "platform/text/quote.h"
#include "platform/sys/number.h"

namespace tq {

namespace {

// %q of a string, as the flag messages and string defaults are written.
std::string quote(std::string_view s) { return text::goQuote(s); }

// Only these spellings count: "tRUE", "yes" or an empty value gives nullopt, which set turns into
// a parse error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The reference's wording for a rejected number.
std::string numberReason(const Error& e) { return e.is(kValueOutOfRange) ? "value out of range" : "parse error"; }

}  // namespace

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

// Defining a name twice is a programming error: it is reported and the process aborts, so no flag
// silently replaces another.
void FlagSet::define(std::string name, std::string usage, std::string defValue, Target target) {
  if (flags_.count(name) != 0) {
    write(fmt::format("{} flag redefined: {}\n", program_, name));
    std::abort();
  }
  // The name is copied here, because the next line still moves it into the key.
  Flag flag{name, std::move(usage), std::move(defValue), target};
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::stringVar(std::string* dst, std::string name, std::string defaultValue, std::string usage) {
  *dst = defaultValue;
  define(std::move(name), std::move(usage), std::move(defaultValue), dst);
}

void FlagSet::durationVar(std::chrono::nanoseconds* dst, std::string name, std::chrono::nanoseconds defaultValue,
                          std::string usage) {
  *dst = defaultValue;
  // The default is kept as text, which is what usage prints and compares with zero.
  define(std::move(name), std::move(usage), durationString(defaultValue), dst);
}

void FlagSet::intVar(int* dst, std::string name, int defaultValue, std::string usage) {
  *dst = defaultValue;
  define(std::move(name), std::move(usage), std::to_string(defaultValue), dst);
}

void FlagSet::int64Var(int64_t* dst, std::string name, int64_t defaultValue, std::string usage) {
  *dst = defaultValue;
  define(std::move(name), std::move(usage), std::to_string(defaultValue), dst);
}

void FlagSet::boolVar(bool* dst, std::string name, bool defaultValue, std::string usage) {
  *dst = defaultValue;
  define(std::move(name), std::move(usage), defaultValue ? "true" : "false", dst);
}

void FlagSet::setOutput(std::ostream* out) { out_ = out; }

// Without a stream the text goes straight to the standard error descriptor. A short write
// continues with the remainder, and a failed one drops the rest, as there is no caller to tell.
void FlagSet::write(std::string_view text) const {
  if (out_ != nullptr) {
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    out_->flush();
    return;
  }
  while (!text.empty()) {
    // The :: is needed, since the member function of the same name hides the system call.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void FlagSet::failWith(const std::string& message) const { write(message + "\n" + usage()); }

// Converts the value to the type behind the flag's pointer. An empty result means success;
// otherwise it is the reason for the message, and the variable keeps its earlier value.
std::string FlagSet::set(const Flag& flag, std::string_view value) {
  return std::visit(
      [&](auto* dst) -> std::string {
        using T = std::remove_pointer_t<decltype(dst)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *dst = std::string(value);
          return {};
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          auto d = parseDuration(value);
          if (!d) return "parse error";
          *dst = *d;
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = parseBool(value);
          if (!b) return "parse error";
          *dst = *b;
          return {};
        } else {
          auto v = parseInt(value, 0);
          if (!v) return numberReason(v.error());
          if constexpr (std::is_same_v<T, int>) {
            // The parsed number can be wider than int: with a 32-bit int, 3000000000 parses but is
            // refused here, where the cast would change its value.
            if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
              return "value out of range";
            }
            *dst = static_cast<int>(*v);
          } else {
            *dst = *v;
          }
          return {};
        }
      },
      flag.target);
}

// Flags are stored as they are met, so those before a faulty argument keep their new values even
// when the result is kError. For "-n 5 file", with n an integer flag, n becomes 5 and args_ holds
// "file". The name and value views point into arguments, which stays unchanged throughout.
FlagOutcome FlagSet::parseArgs(const std::vector<std::string>& arguments) {
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& s = arguments[next];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone and non-flags end the flags
    // One or two dashes mean the same: "-n" and "--n" both give the name "n".
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // next has not moved yet, so the malformed argument itself is the first one left in args_.
      // The later error exits leave only what follows the arguments already consumed.
      args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      failWith("bad flag syntax: " + s);
      return FlagOutcome::kError;
    }
    ++next;
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-a=b=c" gives the name "a" and the value "b=c". "-a=" has a
    // value, the empty one, and so does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      // Reached only when the program has not defined the name itself, so its own "h" or "help"
      // flag takes precedence.
      if (name == "help" || name == "h") {
        write(usage());
        return FlagOutcome::kHelp;
      }
      failWith(fmt::format("flag provided but not defined: -{}", name));
      return FlagOutcome::kError;
    }
    const Flag& flag = it->second;
    // In "-v false" the boolean v becomes true, and "false" then ends the flags as the first plain
    // argument.
    if (std::holds_alternative<bool*>(flag.target)) {
      // A boolean takes its value only after '='.
      const std::string_view v = hasValue ? value : std::string_view("true");
      if (!set(flag, v).empty()) {
        args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
        failWith(fmt::format("invalid boolean value {} for -{}: parse error", quote(v), name));
        return FlagOutcome::kError;
      }
      continue;
    }
    if (!hasValue && next < arguments.size()) {
      // Taken whatever it looks like, so "-n -5" passes "-5" as the value.
      value = arguments[next++];
      hasValue = true;
    }
    if (!hasValue) {
      // The flag was the last argument, so nothing is left over.
      args_.clear();
      failWith(fmt::format("flag needs an argument: -{}", name));
      return FlagOutcome::kError;
    }
    if (std::string reason = set(flag, value); !reason.empty()) {
      args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      failWith(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, reason));
      return FlagOutcome::kError;
    }
  }
  args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return FlagOutcome::kContinue;
}

// Skips the program name. Returns 0 to go on and 2 after an error, whose message is already
// written; a request for help ends the process with status 0.
int FlagSet::parse(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  switch (parseArgs(arguments)) {
    case FlagOutcome::kContinue:
      return 0;
    case FlagOutcome::kHelp:
      std::exit(0);
    case FlagOutcome::kError:
      break;
  }
  return 2;
}

std::vector<std::string> FlagSet::args() const { return args_; }

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;

    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string text = flag.usage;
    std::string valueName;
    bool quoted = false;
    // "read `file` first" gives the value name "file" and the text "read file first". A single
    // back-quote without a partner stays in the text, and the type names the value.
    if (auto open = text.find('`'); open != std::string::npos) {
      if (auto close = text.find('`', open + 1); close != std::string::npos) {
        valueName = text.substr(open + 1, close - open - 1);
        text = text.substr(0, open) + valueName + text.substr(close + 1);
        quoted = true;
      }
    }
    // Tests the marker and not the name, because an empty pair of back-quotes means that no value
    // name is shown.
    if (!quoted) {
      valueName = std::visit(
          [](auto* dst) -> std::string {
            using T = std::remove_pointer_t<decltype(dst)>;
            if constexpr (std::is_same_v<T, bool>) return "";
            if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "duration";
            if constexpr (std::is_same_v<T, std::string>) return "string";
            return "int";
          },
          flag.target);
    }
    // A one-letter boolean adds nothing here and stays at 4 characters, as in "  -v", which is the
    // width tested next.
    if (!valueName.empty()) line += " " + valueName;

    // One-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      // Further lines of the usage text get the same indentation as the first.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }

    // Zero defaults are not shown; text defaults are quoted.
    const bool isString = std::holds_alternative<std::string*>(flag.target);
    // Compares the stored text, so each zero has to be spelled as the defining method wrote it,
    // such as "false" for a boolean.
    const bool isZero = std::visit(
        [&](auto* dst) -> bool {
          using T = std::remove_pointer_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) return flag.defValue.empty();
          if constexpr (std::is_same_v<T, bool>) return flag.defValue == "false";
          if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return flag.defValue == "0s";
          return flag.defValue == "0";
        },
        flag.target);
    if (!isZero) {
      line += isString ? fmt::format(" (default {})", quote(flag.defValue))
                       : fmt::format(" (default {})", flag.defValue);
    }
    out += line;
    out += "\n";
  }
  return out;
}

}  // namespace tq
