// A process that configures Claude Desktop's menu and stops for good right
// after the receipt is written, so a test can kill it there for real.
// Usage: desktop_pause_helper <magpie> <home> <model> <marker file>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/context.h"
#include "magpie/app.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: desktop_pause_helper <magpie> <home> <model> <marker>\n");
    return 2;
  }
  std::string binary = argv[1], home = argv[2], model = argv[3], marker = argv[4];
  // Not isolated: the test's gateway already runs on the port in Magpie's settings.
  auto app = magpie::App::New(binary, {}, "", "", "", {});
  app->processEnv = [home] {
    return std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "PATH=/usr/bin:/bin"};
  };
  app->afterDesktopReceipt = [marker] {
    std::ofstream(marker) << "receipt written\n";
    for (;;) ::pause();
  };
  base::Error err = app->configureClaudeDesktop(base::Context::Background(), binary, model);
  std::fprintf(stderr, "configure returned: %s\n", err ? err.Message().c_str() : "ok");
  return 1;
}
