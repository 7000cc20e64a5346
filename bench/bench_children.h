// Child processes for the benchmarks: started with their output in a file
// whose first line (an address) is read while they run.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace bench {

struct Child {
  base::proc::Child proc;
  std::string out;
};

inline bool start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& outFile, Child& c) {
  base::proc::Command command;
  command.path = "/bin/sh";
  command.args = {"-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>/dev/null", "sh", outFile, program};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = env;
  command.capture = base::proc::Capture::None;
  if (auto e = base::proc::Child::Start(command, c.proc)) {
    std::cerr << program << ": " << e.Message() << "\n";
    return false;
  }
  for (int i = 0; i < 600; ++i) {
    std::string text;
    (void)base::fs::ReadFile(outFile, text);  // not written yet is the usual case: poll again
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      c.out = text.substr(0, nl);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << program << " printed no address\n";
  return false;
}

inline void stop(Child& c) {
  c.proc.Interrupt();
  base::proc::Result r;
  // Interrupted on purpose: how it ended is of no interest.
  (void)c.proc.Wait(base::Context::Background().WithTimeout(std::chrono::seconds(30)), r);
}

}  // namespace bench
