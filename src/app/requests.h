// The request bodies of the bridge routes. Decoded strictly: a member that
// the record does not have, or a member of the wrong type, refuses the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::json {
class Reader;
}

namespace app {

struct SessionRequest {
  std::string Action;  // "action"
  std::string Email;
  std::string Password;
  bool Remember = false;
};

struct SignupRequest {
  std::string Action;
  std::string Email;
  std::string Password;
  std::string VerifyCode;      // "verify_code"
  std::string PromoCode;       // "promo_code"
  std::string InvitationCode;  // "invitation_code"
  std::string Kind;
  std::string Code;
  bool Remember = false;
};

struct RecoverRequest {
  std::string Action;
  std::string Email;
  std::string Link;
  std::string Password;
  bool Remember = false;
};

struct ModelChoice {
  std::int64_t GroupID = 0;      // "group_id"
  std::vector<std::string> Off;  // "off"
};

struct PaymentRequest {
  std::string RequestID;  // "request_id"
  std::string Amount;     // decimal written as text
  std::string Method;
  std::int64_t OrderID = 0;  // "order_id"
};

struct RedeemRequest {
  std::string Code;
};

struct ConnectRequest {
  std::int64_t GroupID = 0;
  std::int64_t KeyID = 0;
  bool ConnectAll = false;  // "connect_all"
  bool Recreate = false;
};

struct ImportRequest {
  std::int64_t GroupID = 0;
  std::int64_t KeyID = 0;
  bool Recreate = false;
};

struct ToolRequest {
  std::string Action;
  std::string ID;  // "id"
};

struct DrawRequest {
  std::string Action;
  std::int64_t GroupID = 0;
  std::string Model;
  bool Recreate = false;
};

// POST /local/sketch takes exactly an empty object.
struct SketchRequest {};

struct InstallRequest {
  std::string App;
  std::string Action;  // "cancel" or empty
};

struct Destination {
  std::string Target;
  std::int64_t OrderID = 0;
  std::string Email;
  std::string Lang;
};

struct UpdateRequest {
  std::string Action;
  std::string Version;
};

base::Error fromJson(base::json::Reader& r, SessionRequest& out);
base::Error fromJson(base::json::Reader& r, SignupRequest& out);
base::Error fromJson(base::json::Reader& r, RecoverRequest& out);
base::Error fromJson(base::json::Reader& r, ModelChoice& out);
base::Error fromJson(base::json::Reader& r, PaymentRequest& out);
base::Error fromJson(base::json::Reader& r, RedeemRequest& out);
base::Error fromJson(base::json::Reader& r, ConnectRequest& out);
base::Error fromJson(base::json::Reader& r, ImportRequest& out);
base::Error fromJson(base::json::Reader& r, ToolRequest& out);
base::Error fromJson(base::json::Reader& r, DrawRequest& out);
base::Error fromJson(base::json::Reader& r, SketchRequest& out);
base::Error fromJson(base::json::Reader& r, InstallRequest& out);
base::Error fromJson(base::json::Reader& r, Destination& out);
base::Error fromJson(base::json::Reader& r, UpdateRequest& out);

}  // namespace app
