// An isolated driver on the real stand-in with a control file of the test's
// choosing, its fixture home in a temporary folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "magpie/app.h"
#include "magpie/test_paths.h"
#include "support/test_support.h"

namespace magpie::testpaths {

struct Stand {
  testsupport::TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  base::Context ctx = base::Context::Background();
  std::unique_ptr<App> app;

  explicit Stand(const std::string& control, const std::string& apps = "") {
    testsupport::WriteFile(config + "/standin.json", control);
    app = App::New(standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, "", "", apps, {});
    app->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  }
  ~Stand() { app->Close(); }
  // The stand-in's own record of what Magpie holds.
  base::json::Value state() {
    base::json::Value v;
    EXPECT_FALSE(base::json::Parse(testsupport::ReadFileOrDie(config + "/state.json"), v));
    return v;
  }
};

}  // namespace magpie::testpaths
