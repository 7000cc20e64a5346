// Reading a scenario: the account-entry part is read here; every other
// section stays in State::scenario for the route file that serves it.
#include "site_impl.h"

namespace fixturesite {

namespace {

// Every scenario error carries the same Chinese prefix followed by what was wrong.
base::Error Bad(const std::string& what) { return base::Error::New("场景文件有误：" + what); }

// The map is cleared first, so an absent (null) section leaves no codes at all rather than keeping
// those of an earlier scenario.
base::Error ReadCodes(const Json& list, const char* section, std::map<std::string, Promo>& out) {
  out.clear();
  if (list.is_null()) return {};
  if (!list.is_array()) return Bad(std::string(section) + " 应是数组");
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("code") || !item["code"].is_string() || item["code"].get<std::string>().empty())
      return Bad(std::string(section) + " 的每一项都需要非空的 \"code\"");
    // Fields the item does not give keep the defaults of a fresh Promo.
    Promo p;
    if (item.contains("bonus_amount")) {
      if (!item["bonus_amount"].is_number()) return Bad(std::string(section) + " 的 \"bonus_amount\" 应是数字");
      p.bonus = item["bonus_amount"].get<double>();
    }
    if (item.contains("max_uses")) {
      if (!item["max_uses"].is_number_integer() || item["max_uses"].get<std::int64_t>() < 0)
        return Bad(std::string(section) + " 的 \"max_uses\" 应是非负整数");
      p.usesLeft = item["max_uses"].get<int>();
    }
    // Both flags go through one loop that writes through a pointer into p; each is optional but
    // must be a boolean when present.
    for (auto [key, flag] : {std::pair<const char*, bool*>{"expired", &p.expired}, {"disabled", &p.disabled}}) {
      if (!item.contains(key)) continue;
      if (!item[key].is_boolean()) return Bad(std::string(section) + " 的 \"" + key + "\" 应是布尔值");
      *flag = item[key].get<bool>();
    }
    // A code listed twice keeps the later entry.
    out[item["code"].get<std::string>()] = p;
  }
  return {};
}

}  // namespace

// Everything is built and checked in a fresh State; the live state is touched only after every
// check has passed, so a rejected scenario leaves the running site exactly as it was.
base::Error ApplyScenario(State& s, const Json& sc) {
  if (!sc.is_object()) return Bad("顶层应是对象");
  State next;
  next.scenario = sc;

  // Without "settings" the fresh State's default settings are used.
  if (sc.contains("settings")) {
    if (!sc["settings"].is_object()) return Bad("\"settings\" 应是对象");
    next.settings = sc["settings"];
  }

  if (sc.contains("auth")) {
    const Json& a = sc["auth"];
    if (!a.is_object()) return Bad("\"auth\" 应是对象");
    if (a.contains("access_token_ttl_seconds")) {
      // The token lifetime must be positive; the countdown below accepts any integer, zero and
      // negative included.
      if (!a["access_token_ttl_seconds"].is_number_integer() || a["access_token_ttl_seconds"].get<std::int64_t>() <= 0)
        return Bad("\"access_token_ttl_seconds\" 应是正整数");
      next.tokenTTL = a["access_token_ttl_seconds"].get<std::int64_t>();
    }
    if (a.contains("verify_code")) {
      if (!a["verify_code"].is_string()) return Bad("\"verify_code\" 应是文本");
      next.verifyCode = a["verify_code"].get<std::string>();
    }
    if (a.contains("verify_countdown_seconds")) {
      if (!a["verify_countdown_seconds"].is_number_integer()) return Bad("\"verify_countdown_seconds\" 应是整数");
      next.verifyCountdown = a["verify_countdown_seconds"].get<int>();
    }
  }

  if (sc.contains("users")) {
    if (!sc["users"].is_array()) return Bad("\"users\" 应是数组");
    for (const auto& u : sc["users"]) {
      if (!u.is_object()) return Bad("\"users\" 的每一项应是对象");
      Account a;
      a.record = u;
      // The id check comes after the record is copied but before anything else is read; a user
      // without a positive integer id is rejected.
      if (!u.contains("id") || !u["id"].is_number_integer() || u["id"].get<std::int64_t>() <= 0)
        return Bad("用户需要正整数 \"id\"");
      a.id = u["id"].get<std::int64_t>();
      // Each of the three text fields is optional as a type check, but email and password must end
      // up non-empty.
      for (auto [key, field] : {std::pair<const char*, std::string*>{"email", &a.email}, {"password", &a.password},
                                {"username", &a.username}}) {
        if (u.contains(key) && !u[key].is_string()) return Bad(std::string("用户的 \"") + key + "\" 应是文本");
        if (u.contains(key)) *field = u[key].get<std::string>();
      }
      if (a.email.empty() || a.password.empty()) return Bad("用户需要 \"email\" 和 \"password\"");
      if (u.contains("balance")) {
        if (!u["balance"].is_number()) return Bad("用户的 \"balance\" 应是数字");
        a.balance = u["balance"].get<double>();
      }
      if (u.contains("requires_2fa")) {
        if (!u["requires_2fa"].is_boolean()) return Bad("用户的 \"requires_2fa\" 应是布尔值");
        a.requires2fa = u["requires_2fa"].get<bool>();
      }
      // Duplicates are found only among users accepted so far, so the second of two entries
      // sharing an id or an email is the one reported.
      if (next.FindUser(a.id) || next.FindEmail(a.email)) return Bad("用户的 id 或 email 重复：" + a.email);
      next.users.push_back(std::move(a));
    }
  }

  // An absent section is passed as null, which ReadCodes turns into an empty map.
  if (auto err = ReadCodes(sc.contains("promo_codes") ? sc["promo_codes"] : Json(), "promo_codes", next.promoCodes))
    return err;
  if (auto err = ReadCodes(sc.contains("invitation_codes") ? sc["invitation_codes"] : Json(), "invitation_codes",
                           next.invitationCodes))
    return err;

  // Groups and keys are checked only for a positive integer id; CreateKey's max-plus-one numbering
  // depends on those ids being integers.
  for (const char* section : {"groups", "keys"}) {
    if (!sc.contains(section)) continue;
    if (!sc[section].is_array()) return Bad(std::string("\"") + section + "\" 应是数组");
    for (const auto& item : sc[section])
      if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer() || item["id"].get<std::int64_t>() < 1)
        return Bad(std::string("\"") + section + "\" 的每一项都需要正整数 \"id\"");
  }

  for (const char* section : {"plaza", "monitor", "checkout", "usdt", "gateway"})
    if (sc.contains(section) && !sc[section].is_object()) return Bad(std::string("\"") + section + "\" 应是对象");
  if (sc.contains("plaza")) {
    // A plaza without "groups" counts as an empty list.
    const Json& groups = sc["plaza"].contains("groups") ? sc["plaza"]["groups"] : Json::array();
    if (!groups.is_array()) return Bad("\"plaza.groups\" 应是数组");
    for (const auto& g : groups)
      if (!g.is_object() || !g.contains("id") || !g["id"].is_number_integer())
        return Bad("\"plaza.groups\" 的每一项都需要整数 \"id\"");
  }
  if (sc.contains("gateway") && sc["gateway"].contains("models")) {
    const Json& models = sc["gateway"]["models"];
    if (!models.is_object()) return Bad("\"gateway.models\" 应是以分组 id 为键的对象");
    // Each member must be an array; its name is the group id as decimal text, the form the gateway
    // listing looks up.
    for (const auto& [group, list] : models.items())
      if (!list.is_array()) return Bad("\"gateway.models." + group + "\" 应是数组");
  }
  // Orders and redemptions need a positive integer id and an integer owner.
  for (const char* section : {"orders", "redemptions"}) {
    if (!sc.contains(section)) continue;
    if (!sc[section].is_array()) return Bad(std::string("\"") + section + "\" 应是数组");
    for (const auto& item : sc[section])
      if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer() || item["id"].get<std::int64_t>() < 1 ||
          !item.contains("user_id") || !item["user_id"].is_number_integer())
        return Bad(std::string("\"") + section + "\" 的每一项都需要正整数 \"id\" 和 \"user_id\"");
  }
  if (sc.contains("redeem_codes")) {
    if (!sc["redeem_codes"].is_array()) return Bad("\"redeem_codes\" 应是数组");
    for (const auto& item : sc["redeem_codes"])
      if (!item.is_object() || !item.contains("code") || !item["code"].is_string() || item["code"].get<std::string>().empty())
        return Bad("\"redeem_codes\" 的每一项都需要非空的 \"code\"");
  }

  // Sessions and mail belong to the running site, not to the scenario.
  s.scenario = std::move(next.scenario);
  s.settings = std::move(next.settings);
  s.users = std::move(next.users);
  s.tokenTTL = next.tokenTTL;
  s.verifyCode = std::move(next.verifyCode);
  s.verifyCountdown = next.verifyCountdown;
  s.promoCodes = std::move(next.promoCodes);
  s.invitationCodes = std::move(next.invitationCodes);
  // Tokens, pending codes, reset links, sent mail and wrong-code counts from before are dropped,
  // so no session survives a scenario change.
  s.access.clear();
  s.refresh.clear();
  s.pendingCodes.clear();
  s.resetTokens.clear();
  s.outbox.clear();
  s.wrongCodes.clear();
  return {};
}

}  // namespace fixturesite
