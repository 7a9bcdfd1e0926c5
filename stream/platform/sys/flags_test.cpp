/*
 * These tests drive FlagSet through its public interface: define flags, parse an argument list,
 * then compare the stored value, the leftover arguments and the printed text. Where output
 * matters, setOutput collects it in a string stream, so errors and usage are compared character
 * for character. Cases in which the process ends run inside EXPECT_EXIT, which forks a child and
 * matches its exit status and standard error.
 */
#include "platform/sys/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tq {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct IntCase {
  const char* in;
  int64_t want;
};

TEST(FlagInts, BaseZero) {
  const IntCase cases[] = {{"10", 10}, {"+7", 7},  {"-3", -3},          {"0x1F", 31},
                           {"010", 8}, {"0o10", 8}, {"0b101", 5},       {"1_000", 1000},
                           {"0", 0},   {"-0x10", -16}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    // No case wants -1 or the default 2600, so a match proves that parsing stored the value.
    int64_t v = -1;
    FlagSet fs("tq-bridge");
    std::ostringstream out;
    fs.setOutput(&out);
    fs.int64Var(&v, "budget-gib", 2600, "monthly relay budget in GiB before degrading");
    // The value is an argument of its own, so "-3" and "-0x10" also show that a non-boolean flag
    // takes the next argument even when it begins with a dash.
    ASSERT_EQ(fs.parseArgs({"-budget-gib", c.in}), FlagOutcome::kContinue) << c.in << out.str();
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(FlagBools, Forms) {
  struct Case {
    std::vector<std::string> in;
    bool want;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-v"}, true, {}},
      {{"--v"}, true, {}},
      {{"-v=false"}, false, {}},
      {{"-v=0"}, false, {}},
      {{"-v=T"}, true, {}},
      {{"-v", "false"}, true, {"false"}},  // a boolean never takes the next argument
  };
  for (const auto& c : cases) {
    bool v = false;
    FlagSet fs("prog");
    // The default is the opposite of the wanted result: true for "-v=false" and "-v=0", false for
    // the rest. A parse that left v alone would fail each case.
    fs.boolVar(&v, "v", c.in[0] == "-v=false" || c.in[0] == "-v=0", "verbose");
    ASSERT_EQ(fs.parseArgs(c.in), FlagOutcome::kContinue) << c.in[0];
    EXPECT_EQ(v, c.want) << c.in[0];
    EXPECT_EQ(fs.args(), c.rest) << c.in[0];
  }
}

TEST(FlagBools, BadValue) {
  bool v = false;
  FlagSet fs("prog");
  std::ostringstream out;
  fs.setOutput(&out);
  fs.boolVar(&v, "v", false, "verbose");
  EXPECT_EQ(fs.parseArgs({"-v=maybe"}), FlagOutcome::kError);
  EXPECT_EQ(out.str(), "invalid boolean value \"maybe\" for -v: parse error\nUsage of prog:\n  -v\tverbose\n");
}

TEST(FlagUsage, TypeWordsAndDefaults) {
  // Flags are defined out of order on purpose: "s" comes first here but is listed after "q". The
  // empty string, false, 0 and a zero duration get no "(default ...)" note.
  std::string s, path, quoted;
  bool b = false, on = false;
  int i = 0;
  int64_t zero64 = 0;
  nanoseconds d{}, zeroD{};
  FlagSet fs("/usr/bin/prog");
  fs.stringVar(&s, "s", "", "one-letter string");
  fs.boolVar(&b, "b", false, "one-letter bool");
  fs.boolVar(&on, "on", true, "a bool\nover two lines");
  fs.stringVar(&path, "path", "/x", "read the `file` from here");
  // A single back quote names no value, so the type word "string" stays and the text is kept as
  // written. The default is shown quoted and escaped.
  fs.stringVar(&quoted, "q", "say \"hi\"\n", "only one ` back quote");
  fs.intVar(&i, "n", 7, "a `count` of things");
  fs.int64Var(&zero64, "z", 0, "zero is not shown");
  fs.durationVar(&d, "wait", 1500ms, "how long");
  fs.durationVar(&zeroD, "zd", nanoseconds(0), "zero duration");
  EXPECT_EQ(fs.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -b\tone-letter bool\n"
            "  -n count\n"
            "    \ta count of things (default 7)\n"
            "  -on\n"
            "    \ta bool\n"
            "    \tover two lines (default true)\n"
            "  -path file\n"
            "    \tread the file from here (default \"/x\")\n"
            "  -q string\n"
            "    \tonly one ` back quote (default \"say \\\"hi\\\"\\n\")\n"
            "  -s string\n"
            "    \tone-letter string\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n"
            "  -z int\n"
            "    \tzero is not shown\n"
            "  -zd duration\n"
            "    \tzero duration\n");
}

TEST(FlagParse, ExitStatuses) {
  const char* help[] = {"tq-search", "-h", nullptr};
  // parse ends the process itself on -h, so it needs a child. Status 3 would mean that it returned
  // instead.
  EXPECT_EXIT(
      {
        std::string addr;
        FlagSet fs("tq-search");
        fs.stringVar(&addr, "addr", "127.0.0.1:8802", "listen address");
        fs.parse(2, const_cast<char**>(help));
        std::exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "Usage of tq-search:\n  -addr string");

  const char* unknown[] = {"tq-search", "-bogus", nullptr};
  std::string addr;
  FlagSet fs("tq-search");
  std::ostringstream out;
  fs.setOutput(&out);
  fs.stringVar(&addr, "addr", "127.0.0.1:8802", "listen address");
  EXPECT_EQ(fs.parse(2, const_cast<char**>(unknown)), 2);
  EXPECT_EQ(out.str(), "flag provided but not defined: -bogus\nUsage of tq-search:\n  -addr string\n    \tlisten address (default \"127.0.0.1:8802\")\n");

  // The same FlagSet parses again after the error above: "-addr" takes ":9" and "rest" ends the
  // flags. The count of 4 leaves out the closing null pointer.
  const char* fine[] = {"tq-search", "-addr", ":9", "rest", nullptr};
  EXPECT_EQ(fs.parse(4, const_cast<char**>(fine)), 0);
  EXPECT_EQ(addr, ":9");
  EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
}

TEST(FlagParse, UnknownFlagGoesToStandardError) {
  const char* unknown[] = {"tq-bridge", "-x", nullptr};
  // No setOutput call here: the default destination is what is being tested, and parse's return
  // value becomes the child's exit status.
  EXPECT_EXIT(
      {
        std::string state;
        FlagSet fs("tq-bridge");
        fs.stringVar(&state, "state", "/var/lib/tq-bridge/budget.json", "budget state file");
        std::exit(fs.parse(2, const_cast<char**>(unknown)));
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of tq-bridge:\n");
}

}  // namespace
}  // namespace tq
