/*
 * Tests the Tracker that holds one update run's Progress. Begin opens a new run only when the
 * state is empty, done or failed, and then resets every field to the checking state. Set edits the
 * progress through a callback, and Finish marks the run done or failed while keeping its counters.
 * The last test pins the JSON form.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "install/progress.h"
#include "install/progress_json.h"

namespace install {
namespace {

TEST(Tracker, BeginRefusesWhileARunIsUnderWayAndChangesNothing) {
  for (const char* state : {"checking", "downloading", "verifying", "installing", "restarting"}) {
    Tracker t;
    t.Set([state](Progress& p) {
      p.State = state;
      p.Version = "1.2.3";
      p.Done = 10;
      p.Total = 20;
    });
    // For each running state Begin returns false and changes nothing, so a second caller cannot
    // wipe a run that is under way.
    EXPECT_FALSE(t.Begin()) << state;
    Progress p = t.Get();
    EXPECT_EQ(p.State, state);
    EXPECT_EQ(p.Version, "1.2.3");
    EXPECT_EQ(p.Done, 10);
    EXPECT_EQ(p.Total, 20);
  }
}

TEST(Tracker, BeginStartsAFreshRunAfterAnEndedOne) {
  for (const char* state : {"", "done", "failed"}) {
    Tracker t;
    t.Set([state](Progress& p) {
      p.State = state;
      p.Version = "1.0.0";
      p.Done = 5;
      p.Total = 9;
      p.Error = "旧的错误";
    });
    EXPECT_TRUE(t.Begin()) << state;
    Progress p = t.Get();
    EXPECT_EQ(p.State, "checking");
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(p.Version, "");
    EXPECT_EQ(p.Done, 0);
    EXPECT_EQ(p.Total, 0);
    EXPECT_EQ(p.Error, "");
  }
}

TEST(Tracker, FinishKeepsHowFarTheDownloadGot) {
  Tracker t;
  ASSERT_TRUE(t.Begin());
  t.Set([](Progress& p) {
    p.State = "downloading";
    p.Version = "2.0.0";
    p.Done = 300;
    p.Total = 1000;
  });
  // A failed run keeps its version, done and total, so the display still shows how far it got.
  t.Finish(base::Error::New("下载中断：连接断了"));
  Progress p = t.Get();
  EXPECT_EQ(p.State, "failed");
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Error, "下载中断：连接断了");
  EXPECT_EQ(p.Version, "2.0.0");
  EXPECT_EQ(p.Done, 300);
  EXPECT_EQ(p.Total, 1000);

  ASSERT_TRUE(t.Begin());
  t.Set([](Progress& p2) { p2.Done = 7; });
  // An empty Error means success: the state becomes done and the error text is cleared.
  t.Finish(base::Error());
  p = t.Get();
  EXPECT_EQ(p.State, "done");
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(p.Done, 7);
}

TEST(Progress, JsonLeavesOutEmptyMembers) {
  EXPECT_EQ(base::json::Encode(toJson(Progress{})), "{}");
  Progress p;
  p.State = "failed";
  p.Version = "1.0.0";
  p.Done = 3;
  p.Total = 4;
  p.Error = "a<b";
  EXPECT_EQ(base::json::Encode(toJson(p)),
            R"({"state":"failed","version":"1.0.0","done":3,"total":4,"error":"a\u003cb"})");
}

}  // namespace
}  // namespace install
