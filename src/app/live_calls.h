// The bridge calls in flight of one adapter (the window's scheme handler, the
// loopback development server). Each call runs under a context of its own
// that ends when the page that asked for it goes away (the window reloads or
// navigates, the connection closes) or the adapter stops, so a call whose
// answer nobody will read does not keep running or hold the request gate.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace app {

class LiveCalls {
 public:
  // One registered call. Its context ends when the call is cancelled through
  // the registry or when the Call is destroyed, which also unregisters it.
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const base::Context& Context() const { return ctx_; }
    std::uint64_t ID() const { return id_; }

   private:
    friend class LiveCalls;
    Call(LiveCalls& calls, std::uint64_t id, base::Context ctx) : calls_(calls), id_(id), ctx_(std::move(ctx)) {}
    LiveCalls& calls_;
    std::uint64_t id_;
    base::Context ctx_;
  };

  LiveCalls() = default;
  LiveCalls(const LiveCalls&) = delete;
  LiveCalls& operator=(const LiveCalls&) = delete;
  // Every Call must be gone before the registry.
  ~LiveCalls() = default;

  // Registers a new call under a fresh context.
  std::unique_ptr<Call> Begin();
  // Ends one call (its client went away); false when it is no longer live.
  bool Cancel(std::uint64_t id);
  // Ends every call registered now (the page was replaced, the adapter stops).
  void CancelAll();
  // How many calls are registered.
  std::size_t Count() const;

 private:
  void finish(std::uint64_t id);

  mutable std::mutex mu_;
  std::map<std::uint64_t, base::Context> live_;
  std::uint64_t next_ = 0;
};

}  // namespace app
