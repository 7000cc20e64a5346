// Keychain over libsecret. The entry uses the generic Secret Service schema
// with the attributes "service" and "username", so other tools that speak
// the same convention see the same entry.
#include "session/keychain.h"

#include <libsecret/secret.h>

#include "base/error.h"

namespace session {

namespace {

// Built once on first call, the schema is shared by every store call.
// SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the two attributes alone, not on the schema
// name. The entry with a null name ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Sentinel on the chain of every failure that means there is no store at all.
const base::Error& ErrUnreachable() {
  // A single static object, so Unreachable can recognise any error that was given this sentinel as
  // its cause.
  static const base::Error err = base::Error::New("no credential store");
  return err;
}

// The session bus itself: unreachable means no credential store.
base::Error CheckBus() {
  // Runs before every store call, so a machine with no session bus is reported through the
  // sentinel chain rather than as an ordinary store failure.
  GError* gerr = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (bus) {
    g_object_unref(bus);
    return {};
  }
  // gerr can be null even when no bus came back, so a fixed text stands in for its message.
  std::string text = gerr ? gerr->message : "no session bus";
  if (gerr) g_error_free(gerr);
  return base::Error::WithCause("dbus: couldn't determine address of session bus: " + text, ErrUnreachable());
}

// Takes ownership of gerr and always frees it. The failure counts as unreachable when it is the
// local ServiceUnknown code, or a remote error whose D-Bus name is ServiceUnknown. The remote
// prefix is stripped so the returned text is the store's own message.
base::Error FromGError(GError* gerr) {
  std::string text = gerr->message ? gerr->message : "unknown credential store error";
  bool unreachable = false;
  if (gerr->domain == G_DBUS_ERROR && gerr->code == G_DBUS_ERROR_SERVICE_UNKNOWN) unreachable = true;
  if (g_dbus_error_is_remote_error(gerr)) {
    gchar* remote = g_dbus_error_get_remote_error(gerr);
    if (remote && std::string(remote) == "org.freedesktop.DBus.Error.ServiceUnknown") unreachable = true;
    g_free(remote);
    g_dbus_error_strip_remote_error(gerr);
    text = gerr->message ? gerr->message : text;
  }
  g_error_free(gerr);
  if (unreachable) return base::Error::WithCause(text, ErrUnreachable());
  return base::Error::New(text);
}

}  // namespace

namespace secretstore {

// Tests err against the one static sentinel that CheckBus and FromGError attach as a cause.
bool Unreachable(const base::Error& err) { return err.Is(ErrUnreachable()); }

base::Error Get(const std::string& service, const std::string& account, std::string& secret, bool& found) {
  // Reset first, so every early return reports that nothing was found.
  found = false;
  if (auto err = CheckBus()) return err;
  GError* gerr = nullptr;
  gchar* value = secret_password_lookup_sync(Schema(), nullptr, &gerr, "service", service.c_str(), "username",
                                             account.c_str(), nullptr);
  if (gerr) {
    // An error can arrive together with a value, and the value still has to be freed.
    if (value) secret_password_free(value);
    return FromGError(gerr);
  }
  // A null value with no error means there is no entry. This is not a failure.
  if (!value) return {};
  secret = value;
  secret_password_free(value);  // wipes the copy libsecret held
  found = true;
  return {};
}

base::Error Set(const std::string& service, const std::string& account, const std::string& secret) {
  if (auto err = CheckBus()) return err;
  GError* gerr = nullptr;
  // For account "platform-session" on service "app.korvel.desktop" the label reads: Password for
  // 'platform-session' on 'app.korvel.desktop'.
  std::string label = "Password for '" + account + "' on '" + service + "'";
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           nullptr, &gerr, "service", service.c_str(), "username", account.c_str(),
                                           nullptr);
  // A reported error takes precedence. A false result with no error becomes a generic refusal.
  if (gerr) return FromGError(gerr);
  if (!ok) return base::Error::New("the credential store refused the entry");
  return {};
}

base::Error Remove(const std::string& service, const std::string& account) {
  if (auto err = CheckBus()) return err;
  GError* gerr = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &gerr, "service", service.c_str(), "username", account.c_str(),
                             nullptr);
  if (gerr) return FromGError(gerr);
  return {};  // FALSE without an error: there was nothing to remove
}

}  // namespace secretstore

base::Error Keychain::Load(platform::Tokens& out) {
  // Cleared first, so a missing store or a missing entry leaves empty tokens, which the caller
  // reads as signed out.
  out = platform::Tokens{};
  std::string secret;
  bool found = false;
  if (auto err = secretstore::Get(Service, kAccount, secret, found)) {
    // A machine without a credential store remembers nothing, so loading there succeeds with empty
    // tokens.
    if (secretstore::Unreachable(err)) return {};
    return base::Error::Wrap("系统凭证库错误", err);
  }
  if (!found) return {};
  // A damaged entry is reported, not treated as "signed out" silently.
  return platform::DecodeTokens(secret, out);
}

base::Error Keychain::Save(const platform::Tokens& t) {
  if (auto err = secretstore::Set(Service, kAccount, platform::EncodeTokens(t))) {
    // Saving is the one operation where a missing store is an error. The user-facing text keeps
    // err as its cause.
    if (secretstore::Unreachable(err))
      return base::Error::WithCause("这台电脑没有可用的系统凭证库（如 GNOME 钥匙圈、KWallet）", err);
    return base::Error::Wrap("系统凭证库错误", err);
  }
  return {};
}

base::Error Keychain::Delete() {
  if (auto err = secretstore::Remove(Service, kAccount)) {
    // As with Load, a missing store counts as nothing to delete.
    if (secretstore::Unreachable(err)) return {};
    return base::Error::Wrap("系统凭证库错误", err);
  }
  return {};
}

}  // namespace session
