// The official USD/CNY central-parity rate: fetched from the public feed,
// kept in memory and in a small file, asked at most once an hour.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base::http {
class Client;
}

namespace fx {

struct Rate {
  double USDCNY = 0;   // yuan per US dollar
  std::string Source;  // shown to the user
  std::string Date;    // "YYYY-MM-DD" publication date; empty for fixed sources
};

// Any rate source: the Service asks it once per price-book refresh.
using Source = std::function<base::Error(const base::Context&, Rate&)>;

// A source that always answers this rate, with an empty date.
Source Fixed(double usdcny, std::string source);

// The feed address used when Official::URL is empty.
extern const char* const kDefaultFeedURL;

class Official {
 public:
  std::string File;                        // kept file; empty = none
  std::shared_ptr<base::http::Client> Client;  // null = the default client
  std::string URL;                         // empty = kDefaultFeedURL
  const base::Clock* clock = &base::Clock::Real();

  // The rate, from memory, the kept file or the feed: a rate dated today is
  // not asked for again, the feed is asked at most once an hour, and within
  // ten days of the last good rate a failing feed goes unnoticed.
  base::Error Rate(const base::Context& ctx, fx::Rate& out);

 private:
  base::Error readFeed(const base::Context& ctx, fx::Rate& out);
  bool readKept(fx::Rate& rate, base::Clock::TimePoint& at);
  void writeKept();
  std::string today() const;

  std::mutex mu_;
  fx::Rate last_;
  base::Clock::TimePoint at_{};
  base::Clock::TimePoint tried_{};
};

}  // namespace fx
