/*
 * Builds the page's JSON object from a State record: three keys always, the optional ones through
 * PutOmitEmpty, and checked_at only when the time is set.
 */
#include "update/state_json.h"

#include "base/rfc3339.h"

namespace update {

base::json::Value toJson(const State& s) {
  base::json::Object o;
  o.Put("current", s.Current)
      .Put("enabled", s.Enabled)
      .Put("state", s.State)
      .PutOmitEmpty("version", s.Version)
      .PutOmitEmpty("notes", s.Notes)
      .PutOmitEmpty("required", s.Required)
      .PutOmitEmpty("done", s.Done)
      .PutOmitEmpty("total", s.Total)
      .PutOmitEmpty("error", s.Error);
  if (s.CheckedAt) o.Put("checked_at", base::FormatRFC3339(*s.CheckedAt));
  return o.Build();
}

}  // namespace update
