/*
 * Exercises start-up's runtime reading against a throwaway home folder. A strict flag switches
 * fixture mode, and only then are the API base, data directory and engine environment taken from
 * the variables and checked. The data directory is canonicalised, kept clear of the real
 * configuration places and claimed with a marker file. Child processes killed during a claim check
 * that an interrupted claim leaves a directory the next claim accepts. Further tables cover the
 * path helpers, the choice of exchange-rate source, the reference-rate range and the mirror
 * prefix.
 */
#include "startup/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/context.h"
#include "base/rfc3339.h"
#include "startup/wiring.h"
#include "support/test_support.h"

namespace {

using startup::Runtime;

// Lookup over a fixed map. An unset name reads as the empty string, so these tests cannot tell an
// unset variable from one set to empty.
startup::Lookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// lstat reports on the path itself, not on a link target, and the 07777 mask drops the file-type
// bits so a result compares directly with 0700 or 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A home folder with the real configuration places the fixture must avoid.
struct Machine {
  testsupport::TempDir tmp;
  // Every guarded place lives under tmp, so no case touches the home of the user running the
  // tests.
  std::string home = tmp / "home";
  std::string config = home + "/.config";
  // Only the normal data directory and one tool home are created. The other guarded places are
  // left missing, which the overlap test relies on for its not-yet-existing case.
  Machine() {
    std::filesystem::create_directories(config + "/Korvelin");
    std::filesystem::create_directories(home + "/.claude");
  }
  // readRuntime gets config and home from tmp and variables from the map, so nothing comes from
  // the real process environment.
  base::Error read(std::map<std::string, std::string> vars, Runtime& rt) const {
    return startup::readRuntime(envOf(std::move(vars)), config, home, rt);
  }
  // Variables that switch fixture mode on. The default api is a loopback base that the overlap and
  // absolute-directory tests reach past, so their errors come from the directory alone.
  std::map<std::string, std::string> fixture(std::string dir, std::string api = "http://127.0.0.1:8080") const {
    return {{"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", std::move(api)}, {"KORVEL_DATA_DIR", std::move(dir)}};
  }
};

// Each refused value gives the flag error even though the other variables are invalid too, so the
// flag is judged before them.
TEST(ReadRuntime, FixtureFlagAcceptsOnlyEmptyZeroOrOne) {
  Machine m;
  struct Case {
    std::string flag;
    bool refused;
  } cases[] = {{"", false}, {"0", false}, {"true", true}, {"01", true}, {" 1", true}, {"2", true}, {"yes", true}};
  for (const auto& c : cases) {
    Runtime rt;
    // Nonsense in the other fixture variables must not matter outside fixture mode.
    auto err = m.read({{"KORVEL_FIXTURE", c.flag}, {"KORVEL_API_URL", "https://evil.example"},
                       {"KORVEL_DATA_DIR", "relative"}, {"KORVEL_PREVIEW_UPDATE", "later"}},
                      rt);
    if (c.refused) {
      ASSERT_TRUE(err) << c.flag;
      EXPECT_EQ(err.Message(), startup::kBadFixtureFlag) << c.flag;
      continue;
    }
    ASSERT_FALSE(err) << c.flag << ": " << err.Message();
    // With fixture mode off, the production API, the normal data directory and an empty engine
    // environment are used whatever the other variables hold.
    EXPECT_FALSE(rt.fixture);
    EXPECT_EQ(rt.apiBase, startup::kProductionAPI);
    EXPECT_EQ(rt.dataDir, m.config + "/Korvelin");
    EXPECT_TRUE(rt.engineEnv.empty());
  }
}

TEST(ReadRuntime, FixtureAPIMustBeAnHTTPLoopbackBase) {
  struct Case {
    std::string url;
    std::string stored;  // empty: refused
  } cases[] = {
      {"http://localhost:8123/", "http://localhost:8123"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"https://127.0.0.1:8443", ""},
      {"http://127.0.0.1:8080/api", ""},
      {"http://10.0.0.7:8080", ""},
      {"http://127.0.0.2", ""},
      {"http://localhost.example.com", ""},
      {"http://[::1]:8080", ""},
      {"http://user:pw@127.0.0.1:8080", ""},
      {"http://127.0.0.1:8080/?x=1", ""},
      {"http://127.0.0.1:8080/#top", ""},
      {"http://127.0.0.1:port", ""},
      // The site client's own rule: a host written otherwise or a path that
      // only cleans up to "/" would pass here and fail later.
      {"http://LOCALHOST:8080", ""},
      {"http://127.0.0.1:8080/./", ""},
      {"localhost:8080", ""},
      {"ftp://127.0.0.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A fresh Machine per case, because an accepted case claims tmp/fx and would defeat the
    // existence check after a later refusal.
    Machine m;
    Runtime rt;
    // The data directory is absolute and outside the guarded places, so a refusal here can only
    // come from the URL.
    auto err = m.read(m.fixture(m.tmp / "fx", c.url), rt);
    if (c.stored.empty()) {
      ASSERT_TRUE(err) << c.url;
      EXPECT_EQ(err.Message(), startup::kBadFixtureAPI) << c.url;
      EXPECT_FALSE(std::filesystem::exists(m.tmp / "fx")) << "nothing is claimed for a refused URL";
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << err.Message();
    EXPECT_TRUE(rt.fixture);
    EXPECT_EQ(rt.apiBase, c.stored);
  }
}

TEST(ReadRuntime, FixtureDataDirectoryMustBeAbsolute) {
  Machine m;
  for (std::string dir : {"", "relative/dir", "./x"}) {
    Runtime rt;
    auto err = m.read(m.fixture(dir), rt);
    // Empty, relative and dot-relative directories all give the same absolute-path error.
    ASSERT_TRUE(err) << dir;
    EXPECT_EQ(err.Message(), startup::kBadFixtureDir);
  }
}

TEST(ReadRuntime, FixtureDirectoryMayNotOverlapRealConfiguration) {
  Machine m;
  // elsewhere exists so that "elsewhere/fx" is an ordinary accepted place and the ".." case walks
  // through a real directory back into home.
  std::filesystem::create_directories(m.tmp / "elsewhere");
  // A link from outside into a guarded tool home. Refusing "to-claude/fx" shows the overlap is
  // judged on resolved paths, not on the text given.
  std::filesystem::create_directory_symlink(m.home + "/.claude", m.tmp / "to-claude");
  struct Case {
    std::string dir;
    bool refused;
  } cases[] = {
      {m.config + "/Korvelin", true},              // the normal data directory itself
      {m.config + "/Korvelin/fixture", true},      // inside it
      {m.config, true},                            // containing it
      {m.home, true},                              // containing every guarded place
      {m.home + "/.claude", true},
      {m.home + "/.claude/sub", true},
      {m.home + "/.codex/not-yet/there", true},    // a guarded place that does not exist yet
      {m.tmp / "to-claude" + "/fx", true},         // reached through a link
      {m.tmp / "elsewhere/../home/.config/x", true},
      {m.tmp / "elsewhere/fx", false},
      {m.home + "/.claudette", false},             // a sibling sharing a prefix
  };
  for (const auto& c : cases) {
    Runtime rt;
    auto err = m.read(m.fixture(c.dir), rt);
    if (c.refused) {
      ASSERT_TRUE(err) << c.dir;
      EXPECT_EQ(err.Message(), startup::kFixtureOverlap) << c.dir;
    } else {
      // Accepted directories are claimed too. The ".claudette" case shows that containment
      // compares whole path elements, not string prefixes.
      EXPECT_FALSE(err) << c.dir << ": " << err.Message();
    }
  }
}

TEST(ReadRuntime, FixtureRedirectsEveryToolHomeIntoTheEngineHome) {
  Machine m;
  std::filesystem::create_directories(m.tmp / "real");
  std::filesystem::create_directory_symlink(m.tmp / "real", m.tmp / "link");
  Runtime rt;
  // Given through a link and with a trailing "/": the canonical form is used.
  auto err = m.read(m.fixture(m.tmp / "link" + "/fx/", "http://localhost:8080/"), rt);
  ASSERT_FALSE(err) << err.Message();
  // The expectation uses the canonical form of tmp/real, so links in the temp folder's own path
  // resolve the same way on both sides.
  std::string real = std::filesystem::canonical(m.tmp / "real").string() + "/fx";
  EXPECT_EQ(rt.dataDir, real);
  EXPECT_EQ(rt.apiBase, "http://localhost:8080");
  // The engine home sits at engine-home inside the canonical data directory, and each entry below
  // points a home, XDG or tool variable at it or at a folder under it.
  std::string h = real + "/engine-home";
  std::vector<std::string> want = {
      "HOME=" + h,
      "USERPROFILE=" + h,
      "XDG_CONFIG_HOME=" + h + "/.config",
      "XDG_CACHE_HOME=" + h + "/.cache",
      "XDG_DATA_HOME=" + h + "/.local/share",
      "XDG_STATE_HOME=" + h + "/.local/state",
      "XDG_RUNTIME_DIR=" + h + "/.run",
      "APPDATA=" + h + "/AppData/Roaming",
      "LOCALAPPDATA=" + h + "/AppData/Local",
      "CODEX_HOME=" + h + "/.codex",
      "CODEX_SQLITE_HOME=" + h + "/.codex",
      "CLAUDE_CONFIG_DIR=" + h + "/.claude",
      "PI_CODING_AGENT_DIR=" + h + "/.pi/agent",
  };
  // engineEnv is compared as a vector, so the order of entries is part of what is checked.
  EXPECT_EQ(rt.engineEnv, want);
  EXPECT_TRUE(std::filesystem::is_directory(h));
  // Both the engine home and the data directory end up owner-only.
  EXPECT_EQ(modeOf(h), 0700u);
  EXPECT_EQ(modeOf(real), 0700u);
}

TEST(ReadRuntime, EngineHomeLinkLeavingTheDataDirectoryIsRefused) {
  Machine m;
  std::string dir = m.tmp / "fx";
  // Claiming first gives a properly marked directory, so the only fault readRuntime can find is
  // the engine-home link leading outside it.
  ASSERT_FALSE(startup::claimFixture(dir));
  std::filesystem::create_directories(m.tmp / "outside");
  std::filesystem::create_directory_symlink(m.tmp / "outside", dir + "/engine-home");
  Runtime rt;
  auto err = m.read(m.fixture(dir), rt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), startup::kEngineHomeEscapes);
}

TEST(ClaimFixture, MarksAnEmptyDirectoryAndAcceptsItAgain) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "a/b/fixture";  // parents are created too
  ASSERT_FALSE(startup::claimFixture(dir));
  std::string marker = dir + "/.korvel-fixture";
  std::string content = testsupport::ReadFileOrDie(marker);
  EXPECT_EQ(content, "korvel-isolated-fixture-v1\n");
  // 27 bytes: the 26-character marker line plus its line feed.
  EXPECT_EQ(content.size(), 27u);
  EXPECT_EQ(modeOf(marker), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  // A marked directory full of the program's files is claimed again as is.
  testsupport::WriteFile(dir + "/device.json", "{}");
  // With the marker present, other files such as device.json do not stop a second claim, and the
  // marker reads the same afterwards.
  EXPECT_FALSE(startup::claimFixture(dir));
  EXPECT_EQ(testsupport::ReadFileOrDie(marker), content);
}

// Claims dir in a child process set up by prepare, killed after killAfter
// when one is given; returns the child's wait status.
int claimInChild(const std::string& dir, const std::function<void()>& prepare,
                 std::optional<std::chrono::microseconds> killAfter = std::nullopt) {
  // A forked child can have its own resource limits and be killed at any moment of the claim
  // without disturbing the test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    // SIGXFSZ dumps core by default; a zero core limit keeps the killed children from leaving core
    // files.
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    prepare();
    // The exit code carries the claim's result: 0 for no error, 1 otherwise. _exit skips atexit
    // handlers and stdio buffers inherited from the parent.
    _exit(startup::claimFixture(dir) ? 1 : 0);
  }
  // A kill sent after the child already ended reaches an unreaped process and has no effect, so
  // the wait status still shows a normal exit.
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    ::kill(pid, SIGKILL);
  }
  return testsupport::WaitChild(pid, "a claiming child to end");
}

// Sorted so the comparison does not depend on directory order; the tests use it to show that the
// marker is the only entry left.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClaimFixture, AStartKilledWhileWritingTheMarkerLeavesNoHalfMarker) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "fx";
  // The file-size limit kills the child in the middle of writing the marker
  // text: after the file exists and before it is whole.
  int status = claimInChild(dir, [] {
    // A 10-byte limit is smaller than the 27-byte marker, so the child passes it while writing and
    // the kernel sends SIGXFSZ.
    struct rlimit small {10, 10};
    ::setrlimit(RLIMIT_FSIZE, &small);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
  // The file the child made is not under the marker name, so a half-written marker never shows up
  // as the marker.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.korvel-fixture"));

  // The next start claims the directory, and what the killed one left is gone.
  auto err = startup::claimFixture(dir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::ReadFileOrDie(dir + "/.korvel-fixture"), "korvel-isolated-fixture-v1\n");
  // Only the marker remains, so the new claim also removed the partial file the killed start left.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{".korvel-fixture"});
}

TEST(ClaimFixture, StartsKilledAtAnyMomentNeverSpoilTheDirectory) {
  // A fixed seed gives the same kill delays, from 0 to 3000 microseconds, on every run.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> micros(0, 3000);
  int killedEarly = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    testsupport::TempDir tmp;
    std::string dir = tmp / "fx";
    int status = claimInChild(dir, [] {}, std::chrono::microseconds(micros(random)));
    // A child that finished before the kill must have claimed successfully. Whether killed or not,
    // the next claim must accept the directory and leave the marker alone in it.
    if (WIFSIGNALED(status)) ++killedEarly;
    else ASSERT_EQ(WEXITSTATUS(status), 0);
    auto err = startup::claimFixture(dir);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testsupport::ReadFileOrDie(dir + "/.korvel-fixture"), "korvel-isolated-fixture-v1\n");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{".korvel-fixture"});
  }
  // Reports how many of the 40 rounds were cut short, so a run where every child finished first
  // can be seen.
  RecordProperty("killed_before_the_end", killedEarly);
}

TEST(ClaimFixture, RefusesWhatIsNotItsOwn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    std::string_view message;
  } cases[] = {
      {"foreign file, no marker",
       [](const std::string& d) { testsupport::WriteFile(d + "/notes.txt", "mine"); }, startup::kFixtureNotEmpty},
      {"hidden foreign file",
       [](const std::string& d) { testsupport::WriteFile(d + "/.bashrc", ""); }, startup::kFixtureNotEmpty},
      {"marker without its line feed",
       [](const std::string& d) { testsupport::WriteFile(d + "/.korvel-fixture", "korvel-isolated-fixture-v1"); },
       startup::kMarkerInvalid},
      {"marker with a carriage return",
       [](const std::string& d) {
         testsupport::WriteFile(d + "/.korvel-fixture", "korvel-isolated-fixture-v1\r\n");
       },
       startup::kMarkerInvalid},
      {"marker with more after it",
       [](const std::string& d) {
         testsupport::WriteFile(d + "/.korvel-fixture", "korvel-isolated-fixture-v1\nmore");
       },
       startup::kMarkerInvalid},
      {"empty marker", [](const std::string& d) { testsupport::WriteFile(d + "/.korvel-fixture", ""); },
       startup::kMarkerInvalid},
      {"marker is a directory",
       [](const std::string& d) { std::filesystem::create_directory(d + "/.korvel-fixture"); },
       startup::kMarkerNotRegular},
      {"marker is a link to a good marker",
       [](const std::string& d) {
         testsupport::WriteFile(d + "/../good", "korvel-isolated-fixture-v1\n");
         std::filesystem::create_symlink(d + "/../good", d + "/.korvel-fixture");
       },
       startup::kMarkerNotRegular},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    std::string dir = tmp / "fx";
    std::filesystem::create_directories(dir);
    // Each case starts from an empty, existing directory and adds one thing. A foreign file, even
    // a hidden one, is refused when there is no marker.
    c.prepare(dir);
    auto err = startup::claimFixture(dir);
    ASSERT_TRUE(err) << c.name;
    // The marker must hold exactly the line with a single line feed; even a link to a correct
    // marker is refused as not a regular file.
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
}

TEST(CanonicalPath, ResolvesTheExistingPrefixAndKeepsTheRest) {
  testsupport::TempDir tmp;
  // Resolving the temp folder itself keeps the expectations right if it is reached through a link.
  std::string real = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(tmp / "real/inner");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  struct Case {
    std::string in, out;
  } cases[] = {
      {tmp / "link/inner", real + "/real/inner"},
      {tmp / "link/inner/not/yet", real + "/real/inner/not/yet"},
      {tmp / "link/./inner/../inner//x/", real + "/real/inner/x"},
      {tmp / "missing/link/../b", real + "/missing/b"},
  };
  // In the last case nothing exists past tmp, so "missing/link/../b" becomes "missing/b". Past the
  // first missing element, "..", "." and doubled or trailing slashes are handled on the text.
  for (const auto& c : cases) {
    std::string out;
    auto err = startup::canonicalPath(c.in, out);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CanonicalPath, StopsAtFailuresOtherThanMissing) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "file", "x");
  std::string out;
  // A path through a regular file fails with "not a directory", not by walking up.
  EXPECT_TRUE(startup::canonicalPath(tmp / "file/below", out));
}

TEST(Within, ComparesWholePathElements) {
  struct Case {
    std::string path, root;
    bool in;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x/y", "/a/b", false},  {"/a/b/..c", "/a/b", true},
      {"/anything", "/", true},
  };
  // A root counts as inside itself, and a longer path must continue with "/" after the root, so
  // "/a/bc" is outside "/a/b". "..c" is an ordinary name, and "/" holds everything.
  for (const auto& c : cases) EXPECT_EQ(startup::within(c.path, c.root), c.in) << c.path << " in " << c.root;
}

TEST(RateSource, TheSiteRateWinsThenTheFixtureRateElseTheOfficialSource) {
  testsupport::TempDir tmp;
  // Calls the source with a background context and returns the rate it fills.
  auto ask = [](const fx::Source& source) {
    fx::Rate r;
    auto err = source(base::Context::Background(), r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  };
  struct Case {
    const char* name;
    bool fixture;
    const char* usdCny;
    double rate;
    std::string_view label;
  };
  const Case fixed[] = {
      {"set rate in a normal run", false, " 7.1 ", 7.1, startup::kSiteRateLabel},
      {"set rate wins over the fixture's", true, "6.9", 6.9, startup::kSiteRateLabel},
      {"fixture without a set rate", true, "", 6.72, startup::kFixtureRateLabel},
  };
  // A set rate is trimmed (" 7.1 " gives 7.1) and labelled as the site rate even in fixture mode.
  // A fixture run with none gets 6.72 under the fixture label, and fixed rates carry no date.
  for (const auto& c : fixed) {
    SCOPED_TRACE(c.name);
    startup::Runtime rt;
    rt.fixture = c.fixture;
    rt.dataDir = tmp.path();
    std::unique_ptr<fx::Official> official;
    fx::Source source;
    ASSERT_FALSE(startup::rateSource(rt, envOf({{"KORVEL_USD_CNY", c.usdCny}}), official, source));
    EXPECT_EQ(official, nullptr) << "a fixed rate never asks the feed";
    fx::Rate r = ask(source);
    EXPECT_EQ(r.USDCNY, c.rate);
    EXPECT_EQ(r.Source, c.label);
    EXPECT_EQ(r.Date, "");
  }

  // A refused setting stops start-up, whatever the mode.
  startup::Runtime fixture;
  fixture.fixture = true;
  std::unique_ptr<fx::Official> none;
  fx::Source unused;
  // 20.01 is above the accepted range, and rateSource returns that rate error instead of choosing
  // a source.
  EXPECT_EQ(startup::rateSource(fixture, envOf({{"KORVEL_USD_CNY", "20.01"}}), none, unused).Message(),
            startup::kBadRate);

  // A normal run asks the official source, which keeps its rate in the data
  // directory: a kept rate answers while the feed cannot be reached.
  startup::Runtime normal;
  normal.dataDir = tmp / "data";
  std::unique_ptr<fx::Official> official;
  fx::Source source;
  ASSERT_FALSE(startup::rateSource(normal, envOf({}), official, source));
  ASSERT_NE(official, nullptr);
  EXPECT_EQ(official->File, normal.dataDir + "/fx-usdcny.json");
  official->URL = "http://127.0.0.1:9/";  // nothing listens there
  // The kept record is stamped with the current time in RFC 3339 form. Its rate and source must
  // come back unchanged while the feed is unreachable.
  testsupport::WriteFile(official->File,
                         R"({"usd_cny":7.0123,"source":"kept feed","date":"2026-12-14","at":")" +
                             base::FormatRFC3339(std::chrono::system_clock::now()) + R"("})");
  fx::Rate r = ask(source);
  EXPECT_EQ(r.USDCNY, 7.0123);
  EXPECT_EQ(r.Source, "kept feed");
}

TEST(ReferenceRate, AcceptsOneToTwentyOnly) {
  struct Case {
    std::string text;
    double rate;  // < 0: refused
  } cases[] = {
      {"", 0},          {"   ", 0},       {"20", 20},     {"1", 1},         {" 7.1 \t", 7.1},
      {"+6.5", 6.5},    {"20.01", -1},    {"0.99", -1},   {"abc", -1},      {"7,1", -1},
      {"NaN", -1},      {"inf", -1},      {"7.1x", -1},   {"1e1", 10},      {"-7", -1},
  };
  for (const auto& c : cases) {
    // -2 is never a valid result, so an accepted case that left rate untouched would fail. Blank
    // input is accepted and gives 0.
    double rate = -2;
    auto err = startup::referenceRate(envOf({{"KORVEL_USD_CNY", c.text}}), rate);
    // The bounds are inclusive: 1 and 20 pass, 0.99 and 20.01 fail. "1e1" reads as 10 and passes,
    // while NaN, inf, a comma, trailing text and negatives are refused.
    if (c.rate < 0) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), startup::kBadRate);
    } else {
      ASSERT_FALSE(err) << c.text;
      EXPECT_DOUBLE_EQ(rate, c.rate) << c.text;
    }
  }
}

TEST(MirrorPrefix, NeedsAnHTTPAddressWithAHostAndNoCredentials) {
  struct Case {
    std::string text, prefix;
    bool refused;
  } cases[] = {
      {"", "", false},
      {"  ", "", false},
      {"https://mirror.example.com/magpie", "https://mirror.example.com/magpie/", false},
      {" https://mirror.example.com/ ", "https://mirror.example.com/", false},
      {"http://10.0.0.2:8080/dl/", "http://10.0.0.2:8080/dl/", false},
      {"ftp://mirror.example.com/", "", true},
      {"https://user@mirror.example.com/", "", true},
      {"https://user:pw@mirror.example.com/", "", true},
      {"https:///path-only/", "", true},
      {"mirror.example.com/magpie", "", true},
      {"https://mirror.example.com:x/", "", true},
  };
  for (const auto& c : cases) {
    // "unchanged" shows that accepted blank input still overwrites prefix with the empty string.
    std::string prefix = "unchanged";
    auto err = startup::mirrorPrefix(envOf({{"KORVEL_MAGPIE_MIRROR", c.text}}), prefix);
    if (c.refused) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), startup::kBadMirror);
      // Besides equality with kBadMirror, the message's fixed start and its final "/" are checked.
      EXPECT_TRUE(err.Message().starts_with("Magpie 下载镜像必须是 http(s) 地址，例如 https://"));
      EXPECT_TRUE(err.Message().ends_with("/"));
    } else {
      ASSERT_FALSE(err) << c.text;
      // Accepted addresses are trimmed and gain a trailing "/" when they have none; an address
      // that already ends in one is kept.
      EXPECT_EQ(prefix, c.prefix) << c.text;
    }
  }
}

}  // namespace
