// Claude Desktop's gateway profiles as the driver edits them: where they are,
// how one member of a profile is replaced without disturbing the rest of the
// file, the menu rows written into them and the receipt that undoes it all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace magpie {

// One entry of a profile's "inferenceModels" (Claude Desktop's model menu).
struct desktopModelRow {
  std::string Name;            // "name": the gateway's model id
  std::string Label;           // "labelOverride": what the menu shows
  bool Supports1m = false;     // "supports1m", omitted when false
  std::string Family;          // "anthropicFamilyTier", omitted when empty
  bool FamilyDefault = false;  // "isFamilyDefault", omitted when false; never set by the driver
};
// The rows as one compact JSON list.
std::string desktopRowsJSON(const std::vector<desktopModelRow>& rows);

// One profile we changed. Before is empty when the profile had no menu.
struct desktopProfileReceipt {
  std::string Path;        // "path": the profile file
  std::string Before;      // "before", omitted when empty: the menu before our first change (JSON)
  std::string BeforeText;  // "before_text", omitted when empty: that menu's exact text in the file
  std::string Wrote;       // "wrote": the menu we wrote (JSON)
};

// "claude-desktop-korvelin.json" in Magpie's configuration folder.
struct desktopReceipt {
  std::string Model;         // "model": the site model last configured, without "[1m]"
  bool WiringSaved = false;  // "wiring_saved": WasWired has been recorded
  bool WasWired = false;     // "was_wired": Claude Desktop used Magpie before our first change
  std::vector<desktopProfileReceipt> Profiles;  // "profiles": null when empty

  desktopProfileReceipt* find(const std::string& path);
};
base::Error parseDesktopReceipt(std::string_view text, desktopReceipt& out);
std::string encodeDesktopReceipt(const desktopReceipt& r);

// A JSON object file kept as its bytes, with where each top-level member sits,
// so that one member can be replaced and everything else stays byte for byte.
struct desktopObject {
  struct member {
    std::string name;
    std::size_t keyAt = 0;     // the opening quote of the name
    std::size_t valueAt = 0;   // first byte of the value
    std::size_t valueEnd = 0;  // one past the value's last byte
  };
  std::string bytes;
  std::vector<member> members;  // in file order; a repeated name appears twice

  // The member that counts (the last of that name), or nullptr.
  const member* find(std::string_view name) const;
  // The member's value as written, "" when absent.
  std::string raw(std::string_view name) const;
  // The member's value as a text, "" when absent or not a text.
  std::string text(std::string_view name) const;
  // The file with the member's value replaced by value (a JSON text), or
  // with the member added last when absent. The value is laid out with the
  // file's own indentation unless verbatim is asked for (layout false).
  std::string with(std::string_view name, std::string_view value, bool layout = true) const;
  // The file with every member of that name removed.
  std::string without(std::string_view name) const;
};

// Reads a profile or index: a leading byte-order mark is allowed; a file that
// is not a JSON object gives "Claude Desktop 配置不是有效 JSON，未覆盖：<name>".
// A missing file gives an error that base::IsNotFound recognises.
base::Error readDesktopObject(const std::string& path, desktopObject& out);
// Builds the record from text that is a JSON object (as readDesktopObject does).
base::Error scanDesktopObject(std::string text, const std::string& name, desktopObject& out);

// Both raw JSON values, with insignificant white space removed, are valid and equal.
bool sameJSON(std::string_view a, std::string_view b);

// Replaces the file whole through a temporary ".korvelin-config-" file in
// the same folder (created 0700 when missing), owner read and write only.
base::Error writeDesktopJSON(const std::string& path, std::string_view data);

// Claude Desktop's configuration libraries, in order, for the system goos;
// lookup reads the launch environment, glob lists the matches of a pattern.
std::vector<std::string> claudeLibraries(const std::string& goos,
                                         const std::function<std::string(const std::string&)>& lookup,
                                         const std::function<std::vector<std::string>(const std::string&)>& glob);

// The part of a provider id shared by every group of one user: up to and
// including the "-" of its first "-g" (when that is not at the start), else
// the whole id. "korvel-u1-g2-k3" -> "korvel-u1-".
std::string userPrefix(std::string_view provider);

}  // namespace magpie
