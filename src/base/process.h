// Child processes: start with a chosen environment, capture output, time
// limit, cancellation (polite interrupt, then kill after a grace period),
// detached starts that outlive the program, exit status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::proc {

enum class Capture {
  None,      // output goes to /dev/null
  Combined,  // stdout and stderr into Result::out, interleaved as written
  Separate,  // stdout into out, stderr into err
  Inherit,   // the child writes to our own stdout/stderr
};

struct Command {
  std::string path;               // executable; looked up in PATH when it has no "/"
  std::vector<std::string> args;  // arguments after the program name
  // Whole environment as "KEY=VALUE" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string dir;                // working directory; empty = ours
  std::string input;              // written to the child's stdin, then closed
  Capture capture = Capture::Combined;
  std::chrono::milliseconds timeout{0};                // from the start; 0 = no limit
  std::chrono::milliseconds grace{std::chrono::seconds(2)};  // interrupt → kill
  std::size_t maxOutput = 8 << 20;  // bytes kept per stream; the rest is read and dropped
};
// Output is collected until the child itself exits; descendants that still
// hold its pipes open are not waited for. Each child leads its own process
// group, and interrupting or killing it signals the whole group.

struct Result {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;      // the terminating signal, 0 when it exited
  std::string out;
  std::string err;
  bool timedOut = false;
  bool canceled = false;
};

// Sentinel on the chain when the child ran but did not exit with 0.
const Error& ErrExitStatus();

// Runs to completion. A child that cannot start returns an error wrapping
// NotFound() when the program does not exist. Ending ctx or the time-out
// interrupts the child (SIGTERM), then kills it after the grace period; the
// error then wraps the context's cause. A non-zero exit gives ErrExitStatus
// with the Result filled in.
Error Run(const Context& ctx, const Command& command, Result& result);

// A running child started by Start.
class Child {
 public:
  Child();
  ~Child();  // does not kill; a still-running child is reaped in the background
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  static Error Start(const Command& command, Child& out);

  int Pid() const;
  bool Running() const;
  // Waits for the exit; ending ctx interrupts then kills as Run does.
  Error Wait(const Context& ctx, Result& result);
  void Interrupt();  // SIGTERM
  void Kill();       // SIGKILL

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a child in its own session that outlives this program; its output
// goes to /dev/null. Returns once the program has been executed (or failed to).
Error StartDetached(const Command& command, int* pid = nullptr);

// Our own environment as "KEY=VALUE" entries.
std::vector<std::string> Environ();

// Looks a program up in PATH the way exec would; empty when not found.
// Relative PATH entries (including an empty one, meaning the current folder)
// are skipped, so a program is never picked up from the working folder.
std::string LookPath(const std::string& name);

}  // namespace base::proc
