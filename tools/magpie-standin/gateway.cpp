// The stand-in's gateway: the loopback HTTP endpoints the driver calls. It
// re-reads its folder on every request, so commands run meanwhile show at once.
#include "gateway.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/encoding.h"

#include "magpie/keys.h"

namespace standin {
namespace {

// ---- a real picture -------------------------------------------------------

std::uint32_t crc32(std::string_view bytes) {
  // Bitwise CRC-32 with the reflected polynomial, as PNG chunks require; 0 − (c & 1) is all ones
  // when the low bit is set, so the polynomial is XORed in without a branch.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Appends v as four big-endian bytes, the order PNG lengths, CRCs and the zlib checksum use.
void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A chunk is length, type, data, then a CRC over type and data but not the length, hence body is
// built apart.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  be32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks: valid for every
// decoder, and needs no compression library.
std::string zlibStored(std::string_view raw) {
  // A two-byte zlib header, then stored blocks, then the checksum.
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  // The do-while writes at least one block, so empty input still yields one final empty block.
  do {
    // A stored block holds at most 65535 bytes; the picture's 64 rows of 1 + 64 × 3 = 193 bytes
    // make 12352 bytes, which fit in one final block.
    std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    bool last = at + n == raw.size();
    // Each block starts with its final flag, then LEN little-endian and its ones' complement NLEN.
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, appended big-endian as the zlib trailer.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(out, (b << 16) | a);
  return out;
}

// A 64x64 RGB picture: a warm gradient with a darker disc in the middle.
std::string picture() {
  constexpr int size = 64;
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < size; ++x) {
      int dx = x - size / 2, dy = y - size / 2;
      // The disc has radius 16 around the centre; outside it green rises with y (140 to 203) and
      // blue with x (40 to 103), all within a byte.
      bool disc = dx * dx + dy * dy < (size / 4) * (size / 4);
      raw += static_cast<char>(disc ? 200 : 240);
      raw += static_cast<char>(disc ? 90 : 140 + y);
      raw += static_cast<char>(disc ? 20 : 40 + x);
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  be32(header, size);
  be32(header, size);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // Only the exact "Bearer " prefix counts; any other or missing header yields an empty token.
  if (h.rfind("Bearer ", 0) == 0) return h.substr(7);
  return "";
}

void sendJSON(httplib::Response& res, int status, const Value& v) {
  res.status = status;
  res.set_content(v.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  // Errors take the form {"error": {"message": ...}}.
  sendJSON(res, status, Value{{"error", Value{{"message", message}}}});
}

// "claude-sonnet-4-5" -> "Claude Sonnet 4.5".
std::string displayName(const std::string& model) {
  std::string out;
  bool lastNumber = false;
  std::size_t start = 0;
  // <= lets the word after the last dash be read; empty words from doubled or edge dashes are
  // skipped without changing lastNumber.
  while (start <= model.size()) {
    std::size_t dash = model.find('-', start);
    if (dash == std::string::npos) dash = model.size();
    std::string word = model.substr(start, dash - start);
    if (!word.empty()) {
      bool number = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
      // A dot joins two numeric words and a space anything else: "claude-3-5-haiku" becomes
      // "Claude 3.5 Haiku".
      if (!out.empty()) out += (number && lastNumber) ? "." : " ";
      if (!number && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += word;
      lastNumber = number;
    }
    start = dash + 1;
  }
  return out;
}

std::string familyTier(const std::string& model) {
  // The first tier name found, in the order opus, sonnet, haiku, wins; no match gives an empty
  // string.
  for (const char* tier : {"opus", "sonnet", "haiku"})
    if (model.find(tier) != std::string::npos) return tier;
  return "";
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Claude Desktop's list: Claude models of providers with an Anthropic endpoint
// and of the Claude subscription, minus those the user unticked.
Value desktopList(const Value& state, const Control& c) {
  Value data = Value::array();
  auto add = [&](const std::string& owner, const std::string& model) {
    std::string id = owner + "/" + model;
    // Only models starting with "claude-" are listed, and hiding matches the full owner/model id.
    if (model.rfind("claude-", 0) != 0) return;
    if (std::find(c.desktopHidden.begin(), c.desktopHidden.end(), id) != c.desktopHidden.end()) return;
    Value e = Value::object();
    e["id"] = id;
    e["object"] = "model";
    e["owned_by"] = owner;
    // A "[1m]" suffix is dropped from the display name and raises max_input_tokens from 200000 to
    // 1000000.
    e["display_name"] = displayName(endsWith(model, "[1m]") ? model.substr(0, model.size() - 4) : model);
    e["anthropic_family_tier"] = familyTier(model);
    e["max_input_tokens"] = endsWith(model, "[1m]") ? 1000000 : 200000;
    data.push_back(e);
  };
  if (state.contains("providers")) {
    for (const auto& p : state["providers"]) {
      // A provider counts only when Listed accepts it and its anthropic endpoint is non-empty.
      if (!Listed(p, c) || p.value("endpoints", Value::object()).value("anthropic", "").empty()) continue;
      for (const auto& m : p.value("models", Value::array())) add(p.value("id", ""), m.get<std::string>());
    }
  }
  if (c.subscriptions.contains("claude") && c.subscriptions["claude"].is_array()) {
    // Subscription models are listed as owned by "claude".
    for (const auto& m : c.subscriptions["claude"]) add("claude", m.get<std::string>());
  }
  return Value{{"object", "list"}, {"data", data}};
}

// Loads the folder's current state for one request; false after answering 500.
bool load(const Folder& f, Value& state, Control& c, httplib::Response& res) {
  // State is read before control; either failure answers 500 with the error text.
  if (auto err = ReadObject(f.state(), state)) {
    sendError(res, 500, err.Message());
    return false;
  }
  if (auto err = LoadControl(f, c)) {
    sendError(res, 500, err.Message());
    return false;
  }
  return true;
}

}  // namespace

// Serves until a signal stops it or the listener ends; returns 1 only when binding or listening
// failed while no stop was asked.
int Serve(const Folder& folder, const Control& control, bool noAccounts) {
  // Signals go to one waiting thread so that stopping is not done inside a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so the signal thread and the server's workers inherit the
  // mask and only sigwait receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> listenDone{false};

  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    // Holding on: termination requests are swallowed; only SIGINT (or our own
    // wake-up once the listener has ended) stops the gateway.
    while (control.holdOnQuit && sig == SIGTERM && !listenDone) sigwait(&set, &sig);
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // stop() does nothing before listening has begun, so repeat it until the
    // listener has really ended.
    while (!listenDone) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // A slow start: the gateway is not there yet, but a polite stop still ends it.
  long delay = control.delay.contains("serve") ? control.delay["serve"].get<long>() : 0;
  if (delay > 0) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate ends the delay early once a signal has set stopping.
    cv.wait_for(lock, std::chrono::milliseconds(delay), [&] { return stopping; });
  }

  server.Get("/api/hello", [&](const httplib::Request&, httplib::Response& res) {
    Control c;
    // Only the control is read, so hello answers even when the state file cannot be read.
    if (auto err = LoadControl(folder, c)) return sendError(res, 500, err.Message());
    sendJSON(res, 200, Value{{"name", c.name}, {"version", c.version}, {"accounts", !noAccounts}});
  });

  server.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    Value state;
    Control c;
    if (!load(folder, state, c, res)) return;
    std::string token = bearer(req);
    if (token == magpie::keys::DesktopGatewayKey) return sendJSON(res, 200, desktopList(state, c));
    // No token or the local token gets the served models; the desktop key gets its Claude list
    // instead.
    if (!token.empty() && token != magpie::keys::LocalToken) return sendError(res, 401, "unknown gateway key");
    Value data = Value::array();
    for (const auto& m : ServedModels(state, c))
      data.push_back(Value{{"id", m.id}, {"object", "model"}, {"owned_by", m.owner}});
    sendJSON(res, 200, Value{{"object", "list"}, {"data", data}});
  });

  server.Post("/v1/images/generations", [&](const httplib::Request& req, httplib::Response& res) {
    // Unlike /v1/models, an empty token is refused here.
    if (bearer(req) != magpie::keys::LocalToken) return sendError(res, 401, "unknown gateway key");
    Value state;
    Control c;
    if (!load(folder, state, c, res)) return;
    // A scripted failure answers in place of the picture, with status 502 and a default message
    // unless the control gives them.
    if (c.fail.contains("images")) {
      const Value& f = c.fail["images"];
      return sendError(res, f.value("status", 502), f.value("output", std::string("image upstream failed")));
    }
    Value body;
    if (base::json::Parse(req.body, body) || !body.is_object())
      return sendError(res, 400, "request body is not a JSON object");
    if (!body.contains("prompt") || !body["prompt"].is_string() || body["prompt"].get<std::string>().empty())
      return sendError(res, 400, "prompt is required");
    Value settings;
    if (auto err = ReadObject(folder.settings(), settings)) return sendError(res, 500, err.Message());
    std::string model = settings.contains("imageGen") && settings["imageGen"].is_string()
                            ? settings["imageGen"].get<std::string>()
                            : "";
    // The model comes from the settings file's imageGen string; without one the request is
    // refused.
    if (model.empty()) return sendError(res, 400, "no image generation model is set");
    // The same generated PNG is returned for every prompt, labelled with the control's imageMime.
    Value item{{"b64_json", base::Base64Encode(picture())}, {"mime_type", c.imageMime}};
    sendJSON(res, 200, Value{{"model", model}, {"data", Value::array({item})}});
  });

  int port = SettingsPort(folder);
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Binding under the lock with the stopping check means a stop that came during the delay skips
    // listening altogether.
    if (!stopping) ok = server.bind_to_port("127.0.0.1", port);
  }
  int code = 0;
  if (ok) {
    // A listener that ended because stop() was asked is not a failure.
    if (!server.listen_after_bind() && !stopping) code = 1;
  } else {
    bool wasStopping;
    {
      std::lock_guard<std::mutex> lock(mu);
      wasStopping = stopping;
    }
    if (!wasStopping) {
      std::fprintf(stderr, "magpie: cannot listen on 127.0.0.1:%d\n", port);
      code = 1;
    }
  }
  // Set before the wake-up, so the held-SIGTERM loop lets that SIGTERM through and the stop loop
  // ends.
  listenDone = true;
  // Wake the signal thread when the server ended on its own.
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only when no stop was asked; otherwise the signal thread is already past sigwait.
    if (!stopping) pthread_kill(signals.native_handle(), SIGTERM);
  }
  signals.join();
  return code;
}

}  // namespace standin
