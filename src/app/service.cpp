// The Service core: construction, device identity, the request gate, the
// account lock and closing.
#include "app/service.h"

#include "app/caches.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "localstate/store_impl.h"
#include "platform/client.h"
#include "update/state_json.h"

namespace app {

base::Error ClosedFault() { return MakeFault(code::Closed, "后端已关闭"); }

// ---- request gate ---------------------------------------------------------

base::Error Gate::Acquire(const base::Context& ctx) {
  // Wake this waiter when its context ends; the callback only touches the
  // lock briefly and never waits for the token.
  auto id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  std::uint64_t me = next_++;
  queue_.push_back(me);
  cv_.wait(lk, [&] { return ctx.Done() || (free_ && queue_.front() == me); });
  base::Error err;
  if (free_ && queue_.front() == me) {
    free_ = false;
    queue_.pop_front();
  } else {
    // Gave up: leave the queue so the next waiter can be served.
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (*it == me) {
        queue_.erase(it);
        break;
      }
    err = ctx.Err();
  }
  lk.unlock();
  cv_.notify_all();
  ctx.RemoveCallback(id);
  return err;
}

void Gate::Release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    free_ = true;
  }
  cv_.notify_all();
}

// ---- account lock ----------------------------------------------------------

base::Error AccountLock::LockShared(const base::Context& ctx) {
  auto id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return ctx.Done() || (!writer_ && writersWaiting_ == 0); });
  base::Error err;
  if (!writer_ && writersWaiting_ == 0)
    ++readers_;
  else
    err = ctx.Err();
  lk.unlock();
  ctx.RemoveCallback(id);
  return err;
}

void AccountLock::UnlockShared() {
  {
    std::lock_guard<std::mutex> g(mu_);
    --readers_;
  }
  cv_.notify_all();
}

base::Error AccountLock::Lock(const base::Context& ctx) {
  auto id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  ++writersWaiting_;
  cv_.wait(lk, [&] { return ctx.Done() || (!writer_ && readers_ == 0); });
  --writersWaiting_;
  base::Error err;
  if (!writer_ && readers_ == 0)
    writer_ = true;
  else
    err = ctx.Err();
  lk.unlock();
  cv_.notify_all();  // readers held back by this waiter may go on
  ctx.RemoveCallback(id);
  return err;
}

void AccountLock::Unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

// ---- device identity -------------------------------------------------------

namespace {


const char* kDeviceUnreadable = "本地设备身份不可读，未重新生成接入身份";

bool allHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

base::Error LoadDevice(localstate::Store& store, const std::string& dataDir, std::string& out) {
  base::Error unreadable = base::Error::New(kDeviceUnreadable);
  std::string id;
  bool write = false;
  base::json::Value rec;
  if (auto e = store.ReadJSON("device.json", rec)) {
    if (!base::IsNotFound(e)) return base::Error::WithCause(kDeviceUnreadable, e);
    // An older version kept a 16-character identity in a plain file; adopt
    // it, but never write or remove that file.
    std::string old;
    auto oe = base::fs::ReadFile(base::fs::Join(dataDir, "device-id"), old, 4096);
    if (!oe) {
      if (old.size() != 16) return unreadable;
      id = old;
    } else if (base::IsNotFound(oe)) {
      std::string raw;
      if (auto re = base::RandomBytes(16, raw)) return base::Error::WithCause(kDeviceUnreadable, re);
      id = base::HexEncode(raw);
    } else {
      return base::Error::WithCause(kDeviceUnreadable, oe);
    }
    write = true;
  } else {
    if (!rec.is_object()) return unreadable;
    auto it = rec.find("id");
    if (it == rec.end() || !it->is_string()) {
      if (it != rec.end() && !it->is_null()) return unreadable;
      id.clear();
    } else {
      id = it->get<std::string>();
    }
  }
  if (id.size() != 32 && id.size() != 16) return unreadable;
  if (!allHex(id)) return base::Error::New("本地设备身份格式异常");
  // Checked before it is written, so a bad old file leaves nothing behind.
  if (write) {
    base::json::Value v = base::json::Value::object();
    v["id"] = id;
    if (auto we = store.WriteJSON("device.json", v)) return base::Error::WithCause(kDeviceUnreadable, we);
  }
  out = id;
  return {};
}

// ---- construction and closing ----------------------------------------------

Service::Service(ServiceOptions opts, std::unique_ptr<localstate::Store> store, std::string device)
    : opts_(std::move(opts)),
      store_(std::move(store)),
      device_(std::move(device)),
      background_(base::Context::Background().WithCancel()),
      caches_(std::make_unique<app::Caches>()) {}

Service::~Service() {
  // Nobody is left to hear about a failed unlock of the data folder; the
  // lock ends with the process anyway.
  (void)Close();
}

base::Error Service::New(ServiceOptions opts, std::unique_ptr<Service>& out) {
  if (!opts.platform || !opts.engine || !platform::ValidBase(opts.platform->BaseURL()))
    return base::Error::New("后端构造缺少有效的平台或引擎");
  std::unique_ptr<localstate::Store> store;
  if (auto e = localstate::Store::Open(opts.dataDir, store)) return e;
  std::string device;
  if (auto e = LoadDevice(*store, opts.dataDir, device)) {
    // The device identity's failure is the one to report; releasing the
    // folder's lock is best effort on this way out.
    (void)store->Close();
    return e;
  }
  out.reset(new Service(std::move(opts), std::move(store), std::move(device)));
  return {};
}

base::Error Service::Close() {
  background_.Cancel();
  stopInstalls();
  // The background context never ends, so this wait cannot fail.
  (void)gate_.Acquire(base::Context::Background());
  if (closed_.exchange(true)) {
    gate_.Release();
    return {};
  }
  opts_.engine->Close();
  base::Error err = store_->Close();
  gate_.Release();
  return err;
}

app::Handler Service::Handler(const base::EmbeddedTree& assets) {
  return app::Handler(*this, assets, NewSessionToken(), opts_.fixture);
}

// ---- locks ----------------------------------------------------------------

base::Error Service::enter(const base::Context& ctx) {
  // A closed Service answers "closed" rather than racing its own ended context.
  if (closed_.load()) return ClosedFault();
  if (auto e = gate_.Acquire(ctx)) return e;
  if (closed_.load()) {
    gate_.Release();
    return ClosedFault();
  }
  if (ctx.Done()) {
    gate_.Release();
    return ctx.Err();
  }
  return {};
}

void Service::leave() { gate_.Release(); }

base::Error Service::reading(const base::Context& ctx) {
  if (closed_.load()) return ClosedFault();
  if (ctx.Done()) return ctx.Err();
  if (auto e = account_.LockShared(ctx)) return e;
  if (closed_.load()) {
    account_.UnlockShared();
    return ClosedFault();
  }
  return {};
}

void Service::doneReading() { account_.UnlockShared(); }

base::Error Service::switching(const base::Context& ctx) {
  if (auto e = enter(ctx)) return e;
  if (auto e = account_.Lock(ctx)) {
    leave();
    return e;
  }
  return {};
}

void Service::switched() {
  account_.Unlock();
  leave();
}

// ---- update -----------------------------------------------------------------

namespace {

struct LaterRecord {
  std::string Version;
};
base::Error fromJson(base::json::Reader& r, LaterRecord& out) { return r.Field("version", out.Version).Finish(); }
base::json::Value toJson(const LaterRecord& l) { return base::json::Object().Put("version", l.Version).Build(); }

}  // namespace

nlohmann::ordered_json toJson(const UpdateView& v) {
  base::json::Value o = update::toJson(v.State);
  if (!v.Later.empty()) o["later"] = v.Later;
  return o;
}

UpdateView Service::Update() {
  UpdateView view;
  if (!opts_.updater) return view;
  view.State = opts_.updater->Get();
  LaterRecord later;
  if (!store_->Read("update-later.json", later)) view.Later = later.Version;
  return view;
}

base::Error Service::UpdateAction(const base::Context&, const std::string& action, const std::string& version,
                                  UpdateView& out) {
  base::Error err;
  if (!opts_.updater) {
    err = MakeFault(code::Unavailable, "这个版本不能自动更新");
  } else if (action == "check") {
    err = opts_.updater->Refresh();
  } else if (action == "later") {
    std::string v = base::TrimSpace(version);
    if (v.empty())
      err = MakeFault(code::InvalidRequest, "没有说是哪个版本");
    else
      err = store_->Write("update-later.json", LaterRecord{v});
  } else if (action == "install") {
    err = opts_.updater->Install();
  } else {
    err = MakeFault(code::InvalidRequest, "未知的更新操作");
  }
  out = Update();
  return err;
}

void Service::Rescan() {
  if (auto* r = engine::Capability<engine::Rescanner>(opts_.engine)) r->Rescan();
  toolsStale_.store(true);
}

}  // namespace app
