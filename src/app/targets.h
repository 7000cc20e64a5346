// Where a billing group can be connected, and which site keys this program
// made for it: the connection journal per purpose, user and group, the names
// of the keys the program creates, and the platform rules that turn a group
// into a gateway provider or a chat-application provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "imageapp/imageapp.h"
#include "platform/catalog.h"

namespace base {
class EmbeddedTree;
}
namespace base::json {
class Reader;
}
namespace localstate {
class Store;
}

namespace app {

// The two purposes a program-made key serves, with the suffix of its site name.
struct KeyPurpose {
  const char* name;    // journal purpose: "connection" or "cherry"
  const char* suffix;  // site key name suffix: "" or "-cherry"
  const char* label;   // "use" label of the key view: "tools" or "cherry"
};
inline constexpr KeyPurpose kConnectionKey{"connection", "", "tools"};
inline constexpr KeyPurpose kCherryKey{"cherry", "-cherry", "cherry"};

// The local record of one purpose, user and group: the idempotency key for
// creating its site key, whether a creation was sent, the adopted key and
// whether the group was imported into the gateway.
struct ConnectionJournal {
  std::string ID;          // "id"
  bool Attempted = false;  // "attempted"
  std::int64_t KeyID = 0;  // "key_id", omitted when 0
  bool Imported = false;   // "imported", omitted when false
};
base::Error fromJson(base::json::Reader& r, ConnectionJournal& out);
nlohmann::ordered_json toJson(const ConnectionJournal& j);

// "connection-u7-g12.json"
std::string journalName(std::string_view purpose, std::int64_t user, std::int64_t group);
// "korvel-<device>-g12" plus the purpose's suffix.
std::string siteKeyName(std::string_view device, std::int64_t group, std::string_view suffix);

// The key this program made or adopted for the purpose, user and group: the
// journal's key when it names one, else the first key bearing the purpose's
// site name. An unreadable journal counts as empty; usability is not checked.
std::optional<platform::Key> madeKey(const localstate::Store& store, std::string_view device, std::int64_t user,
                                     std::int64_t group, const std::vector<platform::Key>& keys,
                                     const KeyPurpose& purpose);

// The account's keys by id and by name (the first key of a name), for code
// that looks up many of them. Refers to keys, which must outlive it.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<platform::Key>& keys);
  const platform::Key* ByID(std::int64_t id) const;
  const platform::Key* ByName(const std::string& name) const;

 private:
  std::unordered_map<std::int64_t, const platform::Key*> byID_;
  std::unordered_map<std::string, const platform::Key*> byName_;
};

// madeKey over an index: the same key, found without a scan.
const platform::Key* madeKey(const localstate::Store& store, std::string_view device, std::int64_t user,
                             std::int64_t group, const KeyIndex& keys, const KeyPurpose& purpose);

// The gateway provider of a group's key. Unknown platforms are refused with
// "暂不支持平台协议 %s，未猜测连接配置". baseURL loses a trailing "/".
base::Error providerFor(std::string_view baseURL, std::int64_t user, const std::vector<std::string>& models,
                        const platform::Key& key, const platform::Group& group, engine::Provider& out);
// The chat-application provider of an image group's key.
base::Error imageProviderFor(std::string_view baseURL, std::int64_t user, const platform::Key& key,
                             const platform::Group& group, imageapp::Provider& out);
// The group's provider speaks a chat or responses protocol, so the gateway's
// image tool can draw through it.
bool drawable(const platform::Group& group);
// The provider icon of a group: the site's mark ("korvelin.svg") with the
// vendor's mark ("vendors/<name>.svg") in a round badge, or the vendor's
// mark large with the site's in the badge (vendorFirst). The plain site mark
// when the group has no vendor mark or a mark cannot be read; empty when
// there are no icon files or no site mark.
std::string providerIcon(const base::EmbeddedTree* icons, bool vendorFirst, const platform::Group& group);
// "work", "image", "draw" in that order, as far as they apply.
std::vector<std::string> importTargets(bool chat, bool image, const platform::Group& group);

}  // namespace app
