#include "platform/sys/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tq {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The search server's flags, a real set to parse against.
struct SearchFlags {
  std::string addr, prowlarr, ytdlp, linkEgress, egressProxy, importVimm;
  nanoseconds ttl{}, linkTimeout{};
  int linkStreams = 0;

  void define(FlagSet& fs) {
    fs.stringVar(&addr, "addr", "127.0.0.1:8802", "listen address");
    fs.stringVar(&prowlarr, "prowlarr", "http://192.168.1.10:9696", "Prowlarr base URL (over the tunnel)");
    fs.durationVar(&ttl, "ttl", 45min, "cache TTL for search results");
    fs.stringVar(&ytdlp, "ytdlp", "yt-dlp", "path to the yt-dlp binary backing /api/link");
    fs.durationVar(&linkTimeout, "link-timeout", 45s, "per-link resolve timeout");
    fs.intVar(&linkStreams, "link-streams", 24, "max concurrent /api/link/media streams");
    fs.stringVar(&linkEgress, "link-egress", "",
                 "address of the confined egress proxy (empty = run one in-process, unconfined)");
    fs.stringVar(&egressProxy, "egress-proxy", "", "internal: run only the guarded egress proxy on this address");
    fs.stringVar(&importVimm, "import-vimm", "",
                 "import a Vimm's Lair catalogue export (JSON) into VIMM_PATH and exit");
  }
};

const char kSearchUsage[] =
    "Usage of tq-search:\n"
    "  -addr string\n"
    "    \tlisten address (default \"127.0.0.1:8802\")\n"
    "  -egress-proxy string\n"
    "    \tinternal: run only the guarded egress proxy on this address\n"
    "  -import-vimm string\n"
    "    \timport a Vimm's Lair catalogue export (JSON) into VIMM_PATH and exit\n"
    "  -link-egress string\n"
    "    \taddress of the confined egress proxy (empty = run one in-process, unconfined)\n"
    "  -link-streams int\n"
    "    \tmax concurrent /api/link/media streams (default 24)\n"
    "  -link-timeout duration\n"
    "    \tper-link resolve timeout (default 45s)\n"
    "  -prowlarr string\n"
    "    \tProwlarr base URL (over the tunnel) (default \"http://192.168.1.10:9696\")\n"
    "  -ttl duration\n"
    "    \tcache TTL for search results (default 45m0s)\n"
    "  -ytdlp string\n"
    "    \tpath to the yt-dlp binary backing /api/link (default \"yt-dlp\")\n";

class Flags : public ::testing::Test {
 protected:
  Flags() : fs_("tq-search") {
    flags_.define(fs_);
    fs_.setOutput(&out_);
  }
  FlagOutcome parse(std::vector<std::string> args) { return fs_.parseArgs(args); }

  FlagSet fs_;
  SearchFlags flags_;
  std::ostringstream out_;
};

TEST_F(Flags, DefaultsAreSetAtDefinition) {
  EXPECT_EQ(flags_.addr, "127.0.0.1:8802");
  EXPECT_EQ(flags_.ttl, 45min);
  EXPECT_EQ(flags_.linkStreams, 24);
  EXPECT_EQ(flags_.linkEgress, "");
  ASSERT_EQ(parse({}), FlagOutcome::kContinue);
  EXPECT_TRUE(fs_.args().empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Flags, UsageText) { EXPECT_EQ(fs_.usage(), kSearchUsage); }

TEST_F(Flags, ValueForms) {
  ASSERT_EQ(parse({"-addr=0.0.0.0:1", "--ytdlp", "/bin/yt", "--ttl=90s", "-link-streams", "0x10",
                   "-link-timeout", "1m30s", "-link-egress=", "-egress-proxy", "-x"}),
            FlagOutcome::kContinue)
      << out_.str();
  EXPECT_EQ(flags_.addr, "0.0.0.0:1");
  EXPECT_EQ(flags_.ytdlp, "/bin/yt");
  EXPECT_EQ(flags_.ttl, 90s);
  EXPECT_EQ(flags_.linkStreams, 16);
  EXPECT_EQ(flags_.linkTimeout, 90s);
  EXPECT_EQ(flags_.linkEgress, "");
  EXPECT_EQ(flags_.egressProxy, "-x");  // a value may start with '-'
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Flags, SpaceSeparatedValue) {
  ASSERT_EQ(parse({"-addr", "x"}), FlagOutcome::kContinue);
  EXPECT_EQ(flags_.addr, "x");
  ASSERT_EQ(parse({"-addr=a=b"}), FlagOutcome::kContinue);
  EXPECT_EQ(flags_.addr, "a=b");  // only the first '=' splits
}

TEST_F(Flags, WhereFlagsEnd) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-addr", "a", "serve", "-ttl", "1s"}, {"serve", "-ttl", "1s"}},
      {{"--", "-addr", "b"}, {"-addr", "b"}},
      {{"-addr", "a", "--"}, {}},
      {{"-", "-addr", "b"}, {"-", "-addr", "b"}},
      {{"", "-addr", "b"}, {"", "-addr", "b"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.in), FlagOutcome::kContinue) << c.in[0];
    EXPECT_EQ(fs_.args(), c.rest) << c.in[0];
  }
  EXPECT_NE(flags_.addr, "b");
}

struct IntCase {
  const char* in;
  int64_t want;
};

TEST(FlagInts, BaseZero) {
  const IntCase cases[] = {{"10", 10}, {"+7", 7},  {"-3", -3},          {"0x1F", 31},
                           {"010", 8}, {"0o10", 8}, {"0b101", 5},       {"1_000", 1000},
                           {"0", 0},   {"-0x10", -16}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    int64_t v = -1;
    FlagSet fs("tq-bridge");
    std::ostringstream out;
    fs.setOutput(&out);
    fs.int64Var(&v, "budget-gib", 2600, "monthly relay budget in GiB before degrading");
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
    fs.boolVar(&v, "v", c.in[0] == "-v=false" || c.in[0] == "-v=0", "verbose");
    ASSERT_EQ(fs.parseArgs(c.in), FlagOutcome::kContinue) << c.in[0];
    EXPECT_EQ(v, c.want) << c.in[0];
    EXPECT_EQ(fs.args(), c.rest) << c.in[0];
  }
}

TEST_F(Flags, HelpPrintsTheUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h", "-h=1"}) {
    out_.str("");
    EXPECT_EQ(parse({"-addr", "x", h, "-ttl", "bad"}), FlagOutcome::kHelp) << h;
    EXPECT_EQ(out_.str(), kSearchUsage) << h;
  }
}

TEST_F(Flags, Errors) {
  struct Case {
    std::vector<std::string> in;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-ttl", "5d"}, "invalid value \"5d\" for flag -ttl: parse error"},
      {{"-ttl="}, "invalid value \"\" for flag -ttl: parse error"},
      {{"-link-streams", "abc"}, "invalid value \"abc\" for flag -link-streams: parse error"},
      {{"-link-streams=99999999999"}, "invalid value \"99999999999\" for flag -link-streams: value out of range"},
      {{"-link-streams", "1.5"}, "invalid value \"1.5\" for flag -link-streams: parse error"},
      {{"-link-streams", "a\tb"}, "invalid value \"a\\tb\" for flag -link-streams: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    out_.str("");
    EXPECT_EQ(parse(c.in), FlagOutcome::kError) << c.in[0];
    EXPECT_EQ(out_.str(), c.message + "\n" + kSearchUsage) << c.in[0];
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

  const char* fine[] = {"tq-search", "-addr", ":9", "rest", nullptr};
  EXPECT_EQ(fs.parse(4, const_cast<char**>(fine)), 0);
  EXPECT_EQ(addr, ":9");
  EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
}

TEST(FlagParse, UnknownFlagGoesToStandardError) {
  const char* unknown[] = {"tq-bridge", "-x", nullptr};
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
