// Command-line flags with the reference library's flag-package rules: the
// syntax (-name, --name, -name=value, -name value except for booleans, "--"
// ends the flags, the first non-flag argument ends parsing), its usage text
// ("Usage of NAME:" and one entry per flag in name order) and its exit
// statuses (0 after -h/-help, 2 after an error, with the error and the usage
// on standard error). A FlagSet is used from one thread, at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tq {

enum class FlagOutcome {
  kContinue,  // flags read; go on
  kHelp,      // -h or -help was given (and no such flag is defined); usage printed
  kError,     // a bad flag or value; the error and the usage printed
};

class FlagSet {
 public:
  // programName is the name the usage text shows (normally argv[0]).
  explicit FlagSet(std::string programName);

  // Each call sets *dst to the default at once and defines the flag. The
  // usage may name the value in back quotes ("the `file` to read"); that
  // word then replaces the type in the usage text. Defining a name twice
  // is a programming error and ends the process.
  void stringVar(std::string* dst, std::string name, std::string defaultValue, std::string usage);
  void durationVar(std::chrono::nanoseconds* dst, std::string name, std::chrono::nanoseconds defaultValue,
                   std::string usage);
  // Integers read with base 0 ("0x1f", "017", "0b101", "1_000" work). The int
  // form also refuses values outside int's 32 bits.
  void intVar(int* dst, std::string name, int defaultValue, std::string usage);
  void int64Var(int64_t* dst, std::string name, int64_t defaultValue, std::string usage);
  // -name alone sets true; -name=false clears. "-name false" does not.
  void boolVar(bool* dst, std::string name, bool defaultValue, std::string usage);

  // Parses argv[1..argc). Returns 0 to go on, or 2 after an error (the caller
  // ends the process with it). After -h/-help it prints the usage and ends
  // the process with status 0 itself, as the reference does, because 0 is
  // already the answer for "go on".
  int parse(int argc, char** argv);

  // The same without ending the process: for tests and embedding.
  // `arguments` excludes the program name.
  FlagOutcome parseArgs(const std::vector<std::string>& arguments);

  // The arguments left after the flags.
  std::vector<std::string> args() const;

  // "Usage of NAME:\n" followed by the defaults of every flag.
  std::string usage() const;

  // Where errors and usage go; nullptr (the default) is standard error.
  void setOutput(std::ostream* out);

 private:
  using Target = std::variant<std::string*, std::chrono::nanoseconds*, int*, int64_t*, bool*>;
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text, as the usage shows it
    Target target;
  };

  void define(std::string name, std::string usage, std::string defValue, Target target);
  // Sets the flag from text; an empty answer means success, else the reason.
  std::string set(const Flag& flag, std::string_view value);
  void write(std::string_view text) const;
  void failWith(const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
};

}  // namespace tq
