// The Service: the back end behind the local bridge. It holds the site
// client, the gateway engine, the chat application, the local state
// directory and the updater, and serialises the bridge operations through
// the request gate (changing operations, one at a time) and the account lock
// (read-only views against changes of the signed-in account).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/auth.h"
#include "app/connect.h"
#include "app/draw.h"
#include "app/fault.h"
#include "app/handler.h"
#include "app/models.h"
#include "app/prefer.h"
#include "app/requests.h"
#include "app/snapshot.h"
#include "app/targets.h"
#include "app/usage.h"
#include "app/wallet.h"
#include "base/context.h"
#include "base/embedded.h"
#include "base/error.h"
#include "engine/engine.h"
#include "fx/official.h"
#include "imageapp/imageapp.h"
#include "install/progress.h"
#include "localstate/store.h"
#include "platform/wallet.h"
#include "update/control.h"

namespace platform {
class Client;
}
namespace install {
class Installer;
}

namespace app {

struct Caches;
struct ToolsCache;
struct PreferView;

// Opens a page in the default browser.
using OpenURL = std::function<base::Error(const std::string& url)>;

// What the Service is built from. Everything is owned by the caller and must
// outlive the Service.
struct ServiceOptions {
  platform::Client* platform = nullptr;  // required, with a valid site base URL
  engine::Engine* engine = nullptr;      // required
  // The chat application for image groups. May be null: the image hand-off
  // and the chat application's status then answer "unavailable".
  imageapp::App* images = nullptr;
  std::string dataDir;  // absolute; the local state directory
  app::OpenURL openURL;
  bool fixture = false;
  const base::EmbeddedTree* icons = nullptr;  // provider icons; may be null (no icons)
  bool vendorFirst = false;
  fx::Source rates;                // USD/CNY source; may be empty (no savings shown)
  // Wall clock of the caches (monitor, tools, price book, listings); the real one when null.
  const base::Clock* clock = nullptr;
  update::Control* updater = nullptr;  // may be null: update calls answer as "no automatic update"
};

// The update state as the page sees it: the updater's record plus the
// version the user put off.
struct UpdateView {
  update::State State;
  std::string Later;  // "later", omitted when empty
};
nlohmann::ordered_json toJson(const UpdateView& v);

// The answer of opening a page outside the window.
struct Opened {
  bool Open = false;            // "opened"
  bool AlreadyRunning = false;  // "already_running", omitted when false: Magpie's gateway was running
};
nlohmann::ordered_json toJson(const Opened& v);

// The page's language when it is one the site speaks ("en", "ru", "zh",
// after trimming and lower-casing); empty otherwise.
std::string validLang(std::string_view lang);

// A one-slot token queue. Waiters are served in arrival order; a waiter whose
// context ends leaves the queue without ever holding the token.
class Gate {
 public:
  // Takes the token, or returns ctx's error when it ends first.
  base::Error Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool free_ = true;
  std::uint64_t next_ = 0;
  std::deque<std::uint64_t> queue_;
};

// A reader-writer lock that prefers writers (a waiting account switch holds
// back new readers) and whose waits end with the caller's context.
class AccountLock {
 public:
  base::Error LockShared(const base::Context& ctx);
  void UnlockShared();
  base::Error Lock(const base::Context& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
  int writersWaiting_ = 0;
};

class Service {
 public:
  // Checks the components, opens the state directory and reads (or makes)
  // the device identity. The state directory's "in use" error comes back
  // unchanged so start-up can end quietly.
  static base::Error New(ServiceOptions opts, std::unique_ptr<Service>& out);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancels every operation in flight, waits for the gate, closes the engine
  // and the state directory. Returns the error of releasing the directory;
  // a second call does nothing.
  base::Error Close();

  // The bridge handler over the page files, with a fresh session token.
  app::Handler Handler(const base::EmbeddedTree& assets);

  bool Fixture() const { return opts_.fixture; }
  bool Closed() const { return closed_.load(); }
  // The installation's device identity (32 or 16 hex characters).
  const std::string& Device() const { return device_; }
  // Lives as long as the Service; ends when it closes.
  const base::Context& Background() const { return background_; }

  // ---- operations of the bridge ----
  // The update state and the put-off version; never fails.
  UpdateView Update();
  // "check", "later" (with version) or "install"; the view after the action.
  base::Error UpdateAction(const base::Context& ctx, const std::string& action, const std::string& version,
                           UpdateView& out);
  // Forgets the last failed search for the gateway and marks the local tools
  // stale, so the next snapshot searches again.
  void Rescan();

  // The entry paths the site offers (registration, recovery, codes).
  base::Error AuthOptions(const base::Context& ctx, app::AuthOptions& out);
  // Sign-in, sign-up and recovery return the signed-in state after the
  // attempt next to their failure, so the page can always redraw from it.
  // "login" or "logout".
  base::Error Session(const base::Context& ctx, const std::string& action, const std::string& email,
                      const std::string& password, bool remember, SessionView& out);
  // "code" (e-mail a verification code), "check" (a promotion or invitation
  // code) or "register".
  base::Error Signup(const base::Context& ctx, const SignupRequest& req, SignupView& out);
  // "send" (the recovery e-mail) or "reset" (new password from the pasted link).
  base::Error Recover(const base::Context& ctx, const std::string& action, const std::string& email,
                      const std::string& link, const std::string& password, bool remember, RecoverView& out);
  // The signed-in state and user the site client holds.
  SessionView session() const;

  // The account part of the snapshot alone, marked partial; runs beside
  // gated operations, never during a change of account.
  base::Error Account(const base::Context& ctx, app::Snapshot& out);
  // The whole snapshot, under the request gate.
  base::Error Snapshot(const base::Context& ctx, app::Snapshot& out);
  // The models of a group with their prices and switches; beside gated operations.
  base::Error Models(const base::Context& ctx, std::int64_t groupID, GroupModels& out);
  // One piece of the usage screen; the parameters are checked before the
  // site is asked. Beside gated operations.
  base::Error Usage(const base::Context& ctx, const UsageQuery& q, UsageView& out);
  // Stores which models of a group the user switched off; under the gate.
  base::Error ChooseModels(const base::Context& ctx, const ModelChoice& choice);

  // Everything the wallet page shows; beside gated operations. Only an ended
  // call or a refused session fails the whole read; every other unreadable
  // piece is named in its own error member.
  base::Error Wallet(const base::Context& ctx, app::Wallet& out);
  // Places a top-up order (request id, amount, method) or follows one
  // (order id alone), under the gate. One request id never places a second
  // order; the result comes back with the error so the page keeps the
  // request and order ids of an unconfirmed payment.
  base::Error Payment(const base::Context& ctx, const PaymentRequest& req, PaymentResult& out);
  // Redeems a pasted code, under the gate; the site's refusals become Faults.
  base::Error Redeem(const base::Context& ctx, const RedeemRequest& req, platform::RedeemResult& out);
  // The USDT deposit service's data and its refreshed state, as the site sends them.
  base::Error USDTBootstrap(const base::Context& ctx, platform::USDTBootstrap& out);
  base::Error USDTStatus(const base::Context& ctx, platform::USDTStatus& out);

  // Connects a group to the gateway: finds or makes the group's key, lists
  // its models, imports the provider and, when asked, routes every detected
  // tool to it. The answer says how far it got, also next to a failure.
  base::Error Connect(const base::Context& ctx, const ConnectRequest& req, Connection& out);
  // Hands an image group to the chat application (not opened in fixture
  // mode). The answer says how far it got, also next to a failure.
  base::Error Import(const base::Context& ctx, const ImportRequest& req, Handoff& out);

  // Hands an image group to the gateway's image tool for coding agents
  // ("connect": the group's provider imported, its image model set, the tool
  // given to every agent that can draw, a note for them) or puts the
  // gateway's image set-up back as it was ("undo"). Under the gate; the
  // answer says how far it got, also next to a failure.
  base::Error Draw(const base::Context& ctx, const DrawRequest& req, Drawn& out);
  // One test picture through the gateway's image tool. Waits for the gate and
  // gives it back at once, so it never starts while a change runs but does
  // not block others while the picture is drawn.
  base::Error Sketch(const base::Context& ctx, app::Sketch& out);
  // The chat application's image keys with their last use; beside gated operations.
  base::Error ImageLinks(const base::Context& ctx, std::vector<ImageLink>& out);

  // Opens something outside the window, under the gate: one of Magpie's own
  // views ("harnesses", "usage"), a page of the site, a pending top-up
  // order's payment page, or a download page.
  base::Error Open(const base::Context& ctx, const Destination& dest, Opened& out);
  // The payment of an order placed from this computer, as kept in its order
  // record, checked to belong to that order.
  base::Error findPayment(std::int64_t userID, std::int64_t orderID, platform::Payment& out);

  // One-click installs ("magpie", "cherry"). None takes the request gate: an
  // install runs for minutes in the background while the page polls.
  // Starts a run (a run in progress just goes on); failures of the install
  // itself are only in the progress record.
  base::Error InstallApp(const std::string& name);
  // Cancels a run that is still checking or downloading ("not_cancellable" otherwise).
  base::Error CancelInstall(const std::string& name);
  // The progress of every application that can be installed here.
  std::map<std::string, install::Progress> Installs();
  // The driver of an application with the installer capability, installable here.
  base::Error installerFor(const std::string& name, install::Installer*& out);

  // One action of the tools panel on one tool, under the gate: "prefer"
  // (subscription first), "unprefer", "use" (the site directly), "restore"
  // (undo ours, or back to the gateway's default) and "restart" (its desktop app).
  base::Error Tool(const base::Context& ctx, const ToolRequest& req);

  // ---- preferred routing inside other operations (the caller holds the gate) ----
  // Marks the rows of tools that run on their subscription-first chain.
  void preferred(std::vector<engine::Result>& results);
  // After a connect gave the group a new provider: re-points the chains of
  // this user's and group's receipts at it.
  void followChains(const base::Context& ctx, std::int64_t user, std::int64_t group, const std::string& provider);
  // The tools cache (15 s): the detected tools, the subscription-first rows
  // and the signed-in subscriptions.
  const ToolsCache& localTools(const base::Context& ctx, engine::Lister& lister, std::int64_t user,
                               const std::vector<platform::Group>& groups);

  // ---- locks shared by the operations ----
  // Lock order: gate before account lock; nothing else is held while waiting.
  //   gate (Gated): AuthOptions, Snapshot, ChooseModels, Connect, Import,
  //     Tool, Draw, Sketch, Open, Payment, Redeem
  //   account lock for reading (Reading): Account, Models, Wallet, Usage,
  //     ImageLinks, USDTBootstrap, USDTStatus
  //   both, the account lock for writing (Switching): Session, Signup, Recover
  //   none: Installs, InstallApp, CancelInstall, Update, UpdateAction, Rescan
  //
  // An operation takes its lock with one of the scoped guards below as its
  // first step and answers the guard's failure unchanged (the caller's
  // context error, or the Fault "closed" once the Service is closed). The
  // lock is held until the guard leaves scope, so an early return or an
  // exception can never leave it taken:
  //
  //   base::Error Service::Wallet(const base::Context& ctx, app::Wallet& out) {
  //     Reading lock(*this, ctx);
  //     if (auto e = lock.Err()) return e;
  //     ...  // the account cannot change until the function returns
  //   }
  //
  // A guard is neither copied nor moved; to hold one for part of a function,
  // give it a block of its own.
  class Gated;
  class Reading;
  class Switching;

  // Components, for the operations.
  platform::Client& platform() const { return *opts_.platform; }
  engine::Engine& engine() const { return *opts_.engine; }
  imageapp::App* images() const { return opts_.images; }
  localstate::Store& store() { return *store_; }
  const ServiceOptions& options() const { return opts_; }

  // True (and cleared) once after Rescan; the local-tools cache reads it.
  bool takeToolsStale() { return toolsStale_.exchange(false); }

  // Per-account caches (snapshot, monitor, tools, price book, listings).
  app::Caches& caches() { return *caches_; }
  const base::Clock& clock() const { return opts_.clock ? *opts_.clock : base::Clock::Real(); }
  // The price facts of the user (price book; never fails).
  PriceFacts prices(const base::Context& ctx, std::int64_t user);
  // The signed-in user and one usable group of the account.
  base::Error groupFor(const base::Context& ctx, std::int64_t id, platform::User& user, platform::Group& group);
  // Finds or makes the one site key of (purpose, signed-in user, group),
  // through the purpose's connection journal, so that a connection broken
  // off half-way never makes a second key. keyID names a key explicitly (0:
  // the program chooses); recreate is the user's consent to replace a key
  // that went missing. stage becomes "creating_key" just before a creation
  // is sent. Must run under the request gate.
  base::Error keyFor(const base::Context& ctx, std::int64_t groupID, std::int64_t keyID, bool recreate,
                     std::string& stage, const KeyPrepare& prepare, const KeyPurpose& purpose, KeyPick& out);
  // Empties the tools cache time, after anything that may change a tool's setting.
  void toolsChanged() { toolsStale_.store(true); }
  // Whether the group was noted as imported in its connection journal, and noting it.
  // Noting leaves an unreadable journal alone; a failed write is returned, so the
  // caller can tell the user the import stands but was not written down.
  bool importedNoted(std::int64_t user, std::int64_t group);
  base::Error noteImported(std::int64_t user, std::int64_t group);

 private:
  Service(ServiceOptions opts, std::unique_ptr<localstate::Store> store, std::string device);

  // The raw lock steps behind the guards; never called by operations.
  base::Error enter(const base::Context& ctx);
  void leave();
  base::Error reading(const base::Context& ctx);
  void doneReading();
  base::Error switching(const base::Context& ctx);
  void switched();

  // Signed-in state and the fresh user of the account.
  base::Error accountPart(const base::Context& ctx, bool full, app::Snapshot& out);
  // The part read from this computer: the engine, the tools and the preferences.
  void localPart(const base::Context& ctx, std::int64_t user, const std::vector<platform::Group>& groups,
                 app::Snapshot& out);
  std::vector<platform::Group> seenGroups(std::int64_t user);
  // Builds the address of a page for the browser and hands it to openURL.
  base::Error openPage(const base::Context& ctx, const Destination& dest);
  // Placing an order through the payment journal, then following it.
  base::Error placeOrder(const base::Context& ctx, const PaymentRequest& req, PaymentResult& out);
  // Reads the order of out.OrderID and fills its state (and the fresh balance once credited).
  base::Error paymentStatus(const base::Context& ctx, PaymentResult& out);
  // The https payment link of a pending top-up order of the signed-in user.
  base::Error paymentLink(const base::Context& ctx, std::int64_t orderID, std::string& out);
  std::map<std::int64_t, bool> importedGroups(const base::Context& ctx, std::int64_t user,
                                              const std::vector<platform::Group>& groups);
  app::Monitor channels(const base::Context& ctx, std::int64_t user, const std::vector<platform::Group>& groups);

  // The image tool hand-off (draw.cpp); the caller holds the gate.
  base::Error drawConnect(const base::Context& ctx, engine::Drawer& drawer, const DrawRequest& req, Drawn& out);
  base::Error undraw(const base::Context& ctx, engine::Drawer& drawer, const DrawRequest& req, Drawn& out);
  // Codex can draw with gpt-image-2 through a usable connection key of this
  // computer (the model listed and not switched off). Any failure: false.
  bool codexDraws(const base::Context& ctx, std::int64_t user);
  // The snapshot's view of the image tool.
  MagpieImage magpieImage(const base::Context& ctx, engine::Drawer& drawer, std::int64_t user);

  // Preferred routing (prefer.cpp). readPrefer leaves out empty for a
  // missing record and fails on a damaged one; preferShown reads a damaged
  // one as empty, for views.
  base::Error prefer(const base::Context& ctx, const std::string& tool);
  base::Error unprefer(const base::Context& ctx, const std::string& tool);
  base::Error useSite(const base::Context& ctx, const std::string& tool);
  base::Error readPrefer(preferRecords& out);
  preferRecords preferShown();
  std::vector<PreferView> prefers(const base::Context& ctx, engine::Chainer& chainer, const engine::Catalog& catalog,
                                  const std::vector<engine::Result>& rows, const std::vector<platform::Group>& groups,
                                  std::int64_t user);

  // Cancels nothing itself: waits for the install tasks once the background context has ended.
  void stopInstalls();

  ServiceOptions opts_;
  std::unique_ptr<localstate::Store> store_;
  std::string device_;
  Gate gate_;
  AccountLock account_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> toolsStale_{false};
  base::Context background_;
  std::unique_ptr<app::Caches> caches_;
  // The background task of one application's latest install run.
  struct installTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex installMu_;  // guards cancels_ and installTasks_
  std::map<std::string, base::Context> cancels_;
  std::map<std::string, std::unique_ptr<installTask>> installTasks_;
};

// Holds the request gate from construction to destruction.
class Service::Gated {
 public:
  Gated(Service& s, const base::Context& ctx) : s_(s), err_(s.enter(ctx)) {}
  ~Gated() {
    if (!err_) s_.leave();
  }
  Gated(const Gated&) = delete;
  Gated& operator=(const Gated&) = delete;
  // Empty when the gate is held.
  const base::Error& Err() const { return err_; }

 private:
  Service& s_;
  base::Error err_;
};

// Holds the account lock for reading from construction to destruction.
class Service::Reading {
 public:
  Reading(Service& s, const base::Context& ctx) : s_(s), err_(s.reading(ctx)) {}
  ~Reading() {
    if (!err_) s_.doneReading();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  // Empty when the lock is held.
  const base::Error& Err() const { return err_; }

 private:
  Service& s_;
  base::Error err_;
};

// Holds the request gate and the account lock for writing (a change of the
// signed-in account) from construction to destruction.
class Service::Switching {
 public:
  Switching(Service& s, const base::Context& ctx) : s_(s), err_(s.switching(ctx)) {}
  ~Switching() {
    if (!err_) s_.switched();
  }
  Switching(const Switching&) = delete;
  Switching& operator=(const Switching&) = delete;
  // Empty when both are held.
  const base::Error& Err() const { return err_; }

 private:
  Service& s_;
  base::Error err_;
};

// The Fault of an operation after Close.
base::Error ClosedFault();

// Reads (or adopts, or makes) the device identity in store; dataDir holds the
// old "device-id" file. Never replaces a damaged identity.
base::Error LoadDevice(localstate::Store& store, const std::string& dataDir, std::string& out);

}  // namespace app
