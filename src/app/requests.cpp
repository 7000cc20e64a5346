// Strict readers of the bridge request bodies.
#include "app/requests.h"

#include "base/json.h"

namespace app {

// Each Field call binds one wire name to a member and returns the reader, so the calls chain.
// Finish then turns whatever the reader met along the way into the single error that is returned.
base::Error fromJson(base::json::Reader& r, SessionRequest& out) {
  return r.Field("action", out.Action)
      .Field("email", out.Email)
      .Field("password", out.Password)
      .Field("remember", out.Remember)
      .Finish();
}

// The widest body here, with nine members. verify_code, promo_code and invitation_code are snake
// case on the wire but camel case in the struct, so changing a name in this chain changes what
// clients must send.
base::Error fromJson(base::json::Reader& r, SignupRequest& out) {
  return r.Field("action", out.Action)
      .Field("email", out.Email)
      .Field("password", out.Password)
      .Field("verify_code", out.VerifyCode)
      .Field("promo_code", out.PromoCode)
      .Field("invitation_code", out.InvitationCode)
      .Field("kind", out.Kind)
      .Field("code", out.Code)
      .Field("remember", out.Remember)
      .Finish();
}

base::Error fromJson(base::json::Reader& r, RecoverRequest& out) {
  return r.Field("action", out.Action)
      .Field("email", out.Email)
      .Field("link", out.Link)
      .Field("password", out.Password)
      .Field("remember", out.Remember)
      .Finish();
}

// group_id is read from the body as a JSON integer, whereas GET /local/models takes it as query
// text checked by groupID in routes.cpp. off fills a vector of strings.
base::Error fromJson(base::json::Reader& r, ModelChoice& out) {
  return r.Field("group_id", out.GroupID).Field("off", out.Off).Finish();
}

// amount is bound to a std::string, so the client sends the decimal as JSON text rather than a
// number, and nothing here checks its value.
base::Error fromJson(base::json::Reader& r, PaymentRequest& out) {
  return r.Field("request_id", out.RequestID)
      .Field("amount", out.Amount)
      .Field("method", out.Method)
      .Field("order_id", out.OrderID)
      .Finish();
}

base::Error fromJson(base::json::Reader& r, RedeemRequest& out) { return r.Field("code", out.Code).Finish(); }

// connect_all is the one member that sets this body apart from ImportRequest below.
base::Error fromJson(base::json::Reader& r, ConnectRequest& out) {
  return r.Field("group_id", out.GroupID)
      .Field("key_id", out.KeyID)
      .Field("connect_all", out.ConnectAll)
      .Field("recreate", out.Recreate)
      .Finish();
}

// The same names as ConnectRequest without connect_all.
base::Error fromJson(base::json::Reader& r, ImportRequest& out) {
  return r.Field("group_id", out.GroupID).Field("key_id", out.KeyID).Field("recreate", out.Recreate).Finish();
}

base::Error fromJson(base::json::Reader& r, ToolRequest& out) {
  return r.Field("action", out.Action).Field("id", out.ID).Finish();
}

base::Error fromJson(base::json::Reader& r, DrawRequest& out) {
  return r.Field("action", out.Action)
      .Field("group_id", out.GroupID)
      .Field("model", out.Model)
      .Field("recreate", out.Recreate)
      .Finish();
}

// No member is bound, so Finish is the whole check and the out parameter goes unnamed.
base::Error fromJson(base::json::Reader& r, SketchRequest&) { return r.Finish(); }

base::Error fromJson(base::json::Reader& r, InstallRequest& out) {
  return r.Field("app", out.App).Field("action", out.Action).Finish();
}

base::Error fromJson(base::json::Reader& r, Destination& out) {
  return r.Field("target", out.Target)
      .Field("order_id", out.OrderID)
      .Field("email", out.Email)
      .Field("lang", out.Lang)
      .Finish();
}

base::Error fromJson(base::json::Reader& r, UpdateRequest& out) {
  return r.Field("action", out.Action).Field("version", out.Version).Finish();
}

}  // namespace app
