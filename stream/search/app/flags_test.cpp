// The flags of tq-search as the binary defines them: their defaults, the
// value forms the parser takes, and the usage text the binary prints.
#include "search/app/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// The binary's own usage text, byte for byte.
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
    "    \tProwlarr base URL (over the tunnel) (default \"http://prowlarr.lan:9696\")\n"
    "  -ttl duration\n"
    "    \tcache TTL for search results (default 45m0s)\n"
    "  -ytdlp string\n"
    "    \tpath to the yt-dlp binary backing /api/link (default \"yt-dlp\")\n";

// Each test gets a fresh flag set, record and output buffer, so values parsed in one test cannot
// reach another. Within a test they are shared, so later parses build on earlier ones.
class Flags : public ::testing::Test {
 protected:
  Flags() : fs_("tq-search") {
    defineSearchFlags(fs_, flags_, "");
    fs_.setOutput(&out_);
  }
  FlagOutcome parse(std::vector<std::string> args) { return fs_.parseArgs(args); }

  FlagSet fs_;
  searchFlags flags_;
  std::ostringstream out_;
};

// The first four checks run before any parsing, which proves that defining the flags is enough to
// fill the record. Parsing an empty list must then succeed without printing.
TEST_F(Flags, DefaultsAreSetAtDefinition) {
  EXPECT_EQ(flags_.addr, "127.0.0.1:8802");
  EXPECT_EQ(flags_.ttl, 45min);
  EXPECT_EQ(flags_.linkStreams, 24);
  EXPECT_EQ(flags_.linkEgress, "");
  ASSERT_EQ(parse({}), FlagOutcome::kContinue);
  EXPECT_TRUE(fs_.args().empty());
  EXPECT_EQ(out_.str(), "");
}

// Flags are listed by name, not in the order they were defined, and an empty default is not shown,
// as with -egress-proxy.
TEST_F(Flags, UsageText) { EXPECT_EQ(fs_.usage(), kSearchUsage); }

TEST_F(Flags, ValueForms) {
  // Mixes one and two dashes with values given after "=" or as the next argument. "0x10" is read
  // as hexadecimal, giving 16, and "1m30s" equals the 90 seconds of "90s".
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
  // The second parse uses the same flag set, so its value replaces the "x" of the first.
  ASSERT_EQ(parse({"-addr=a=b"}), FlagOutcome::kContinue);
  EXPECT_EQ(flags_.addr, "a=b");  // only the first '=' splits
}

TEST_F(Flags, WhereFlagsEnd) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is not a flag, and that argument is kept, as are a
  // lone "-" and an empty string. The "--" marker also stops it but is dropped, so the third row
  // leaves nothing over.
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
  // The rows share one record, so addr still holds the "a" of an earlier row. A "b" would mean a
  // flag was parsed beyond the end.
  EXPECT_NE(flags_.addr, "b");
}

TEST_F(Flags, HelpPrintsTheUsage) {
  // The bad -ttl value after the help flag is never reached, so the outcome is help and not an
  // error. With "-h=1" the value makes no difference.
  for (const char* h : {"-h", "-help", "--help", "--h", "-h=1"}) {
    // The buffer collects across passes and must be emptied for the exact comparison.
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
  // Messages name the flag with one dash however it was typed. A number too large for the int flag
  // is told apart from text that is no number, and a tab in a bad value is printed escaped.
  // "---addr" and "-=x" fail on their form, before any flag is looked up.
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

TEST(SearchFlags, LinkEgressDefaultIsTheGivenValue) {
  // Builds its own flag set because the fixture always defines the flags with an empty default.
  searchFlags f;
  FlagSet fs("tq-search");
  defineSearchFlags(fs, f, "127.0.0.1:3999");
  EXPECT_EQ(f.linkEgress, "127.0.0.1:3999");
  // The searched text starts inside the help sentence, so the default must follow it directly and
  // end the line.
  EXPECT_NE(fs.usage().find("unconfined) (default \"127.0.0.1:3999\")\n"), std::string::npos) << fs.usage();
  ASSERT_EQ(fs.parseArgs({"-link-egress="}), FlagOutcome::kContinue);
  EXPECT_EQ(f.linkEgress, "");
}

}  // namespace
}  // namespace tq::search
