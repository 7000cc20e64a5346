/*
 * Pins down the scripted Preview updater and the JSON form of State. A Preview driven by a
 * FakeClock replays a fixed timeline for each scenario, measured from the moment Start is called.
 * The last test checks which members toJson writes, which it leaves out, and how it writes them.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "update/preview.h"
#include "update/state_json.h"

namespace update {
namespace {

using namespace std::chrono_literals;

// Before Start the preview reports only the running version and that updates are enabled, with no
// state and no check time, and Install refuses with its fixed message.
TEST(Preview, BeforeStartOnlyTheVersionIsKnown) {
  base::FakeClock clock;
  Preview p("0.1.9", "ready", &clock);
  State s = p.Get();
  EXPECT_EQ(s.Current, "0.1.9");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.State, "");
  EXPECT_FALSE(s.CheckedAt);
  EXPECT_EQ(p.Install().Message(), "预览里不会真的安装更新");
}

// Each case samples Get at offsets from the Start instant; the 999ms/1s and 3999ms/4s pairs pin
// the exact edges between phases.
TEST(Preview, ScriptedTimeline) {
  // Progress grows linearly from 1s to 4s. For example, 2500ms gives 9437184/2 = 4718592, and
  // 3999ms gives 9437184*2999/3000 = 9434038.
  const std::int64_t total = 9437184;
  struct Point {
    std::chrono::milliseconds at;
    std::string state;
    std::int64_t done;
  };
  struct Case {
    std::string scenario;
    std::vector<Point> points;
  } cases[] = {
      {"", {{0ms, "checking", 0}, {999ms, "checking", 0}, {1s, "latest", 0}, {10s, "latest", 0}}},
      {"ready",
       {{500ms, "checking", 0},
        {1s, "downloading", 0},
        {2500ms, "downloading", total / 2},
        {3999ms, "downloading", total * 2999 / 3000},
        {4s, "ready", 0},
        {1h, "ready", 0}}},
      {"required", {{2s, "downloading", total / 3}, {5s, "ready", 0}}},
      {"failed", {{2s, "downloading", total / 3}, {3999ms, "downloading", total * 2999 / 3000}, {4s, "failed", 0}, {1h, "failed", 0}}},
  };
  // A fresh clock and Preview per case keep one scenario's timeline from affecting the next.
  for (const auto& c : cases) {
    base::FakeClock clock;
    Preview p("0.1.9", c.scenario, &clock);
    const auto start = clock.Now();
    p.Start();
    for (const auto& pt : c.points) {
      clock.Set(start + pt.at);
      State s = p.Get();
      SCOPED_TRACE(c.scenario + " at " + std::to_string(pt.at.count()) + "ms");
      EXPECT_EQ(s.State, pt.state);
      EXPECT_EQ(s.Current, "0.1.9");
      ASSERT_TRUE(s.CheckedAt);
      // CheckedAt stays at the Start instant while the script advances.
      EXPECT_EQ(*s.CheckedAt, start);
      // Version and notes appear only once the script has offered an update (downloading, ready,
      // failed); the required and failed scenarios also mark it required.
      const bool offered = pt.state == "downloading" || pt.state == "ready" || pt.state == "failed";
      EXPECT_EQ(s.Version, offered ? "9.9.0" : "");
      EXPECT_EQ(s.Notes, offered ? "预览用的更新说明：修好了一些问题。" : "");
      EXPECT_EQ(s.Required, offered && (c.scenario == "required" || c.scenario == "failed"));
      EXPECT_EQ(s.Error, pt.state == "failed" ? "新版本 9.9.0 没有下载下来：预览里的下载半路断了" : "");
      EXPECT_EQ(s.Done, pt.done);
      // Total is reported only while downloading; in ready and failed both counters are back to
      // zero.
      EXPECT_EQ(s.Total, pt.state == "downloading" ? total : 0);
    }
  }
}

// Refresh restarts the timeline from the current clock, so the state drops back to checking even
// after ten seconds of script had passed.
TEST(Preview, RefreshStartsTheScriptAgain) {
  base::FakeClock clock;
  Preview p("0.1.9", "required", &clock);
  p.Start();
  clock.Advance(10s);
  EXPECT_EQ(p.Get().State, "ready");
  EXPECT_FALSE(p.Refresh());
  EXPECT_EQ(p.Get().State, "checking");
  p.Close();
}

TEST(StateJson, MembersAndOmissions) {
  State s;
  s.Current = "0.1.9";
  EXPECT_EQ(base::json::Encode(toJson(s)), R"({"current":"0.1.9","enabled":false,"state":""})");
  s.Enabled = true;
  s.State = "downloading";
  s.Version = "1.0.0";
  s.Notes = "<b>";
  s.Required = true;
  s.Done = 5;
  s.Total = 10;
  s.Error = "x";
  s.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + 250ms;
  EXPECT_EQ(base::json::Encode(toJson(s)),
            R"({"current":"0.1.9","enabled":true,"state":"downloading","version":"1.0.0","notes":"\u003cb\u003e",)"
            R"("required":true,"done":5,"total":10,"error":"x","checked_at":"2026-01-01T00:00:00.25Z"})");
}

}  // namespace
}  // namespace update
