// The channel monitor: the site's answer turned into the page's rows, and
// the Service's one-minute cache of it.
#include "app/monitor.h"

#include "app/caches.h"
#include "app/service.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "platform/client.h"

namespace app {

namespace {

// An unset time becomes JSON null, so "last_data_at" is always present.
base::json::Value timeOrNull(const std::optional<platform::SysTime>& t) {
  return t ? base::json::Value(base::FormatRFC3339(*t)) : base::json::Value(nullptr);
}

}  // namespace

nlohmann::ordered_json toJson(const Monitor& m) {
  base::json::Object o;
  o.Put("available", m.Available)
      .PutOmitEmpty("error", m.Error)
      .PutOmitEmpty("range", m.Range)
      .PutOmitEmpty("interval_minutes", m.IntervalMinutes);
  // "generated_at" is written only when set, and a cell's "start" only when known.
  if (m.GeneratedAt) o.Put("generated_at", base::FormatRFC3339(*m.GeneratedAt));
  o.Put("open_incidents", m.OpenIncidents);
  base::json::Value channels = base::json::Value::array();
  for (const auto& c : m.Channels) {
    base::json::Value cells = base::json::Value::array();
    for (const auto& cell : c.Cells) {
      base::json::Object co;
      if (cell.Start) co.Put("start", base::FormatRFC3339(*cell.Start));
      co.Put("status", cell.Status);
      cells.push_back(co.Build());
    }
    base::json::Object ch;
    ch.PutOmitEmpty("group_id", c.GroupID)
        .Put("name", c.Name)
        .PutOmitEmpty("model", c.Model)
        .Put("status", c.Status)
        .Put("availability", c.Availability)
        .Put("last_data_at", timeOrNull(c.LastDataAt))
        .Put("cells", cells);
    channels.push_back(ch.Build());
  }
  o.Put("channels", channels);
  return o.Build();
}

Monitor monitorView(const platform::MonitorStatus& status, const base::Error& err,
                    const std::set<std::int64_t>& groups) {
  Monitor m;
  // When the read failed, the view is not available and carries only a message: a fixed one for
  // the two reasons meaning the monitor is off, otherwise one that includes the error's own text.
  if (err) {
    const auto* api = platform::AsAPIError(err);
    if (api && (api->Reason == "CHANNEL_MONITOR_DISABLED" || api->Reason == "CHANNEL_MONITOR_MODE_MISMATCH"))
      m.Error = "站点没有开启渠道监控 V3";
    else
      m.Error = "渠道监控暂时读不到：" + err.Message();
    return m;
  }
  m.Available = true;
  m.Range = status.AvailabilityRange;
  m.IntervalMinutes = status.IntervalMinutes;
  m.OpenIncidents = status.OpenIncidents;
  // A zero time from the site counts as absent.
  if (status.GeneratedAt != platform::SysTime{}) m.GeneratedAt = status.GeneratedAt;
  for (const auto& comp : status.Components()) {
    Channel c;
    // A group id is kept only if it is positive and belongs to the account's groups; otherwise it
    // is 0, which the JSON then leaves out.
    c.GroupID = comp.GroupID > 0 && groups.count(comp.GroupID) ? comp.GroupID : 0;
    c.Name = comp.Name;
    c.Model = comp.Model;
    c.Status = comp.Status;
    c.Availability = comp.Availability;
    c.LastDataAt = comp.LastDataAt;
    // Only the latest cells are kept: 45 cells give from = 15, so cells 15 to 44 (30 of them) are
    // shown; 10 cells are all shown.
    const std::size_t from = comp.Cells.size() > kMonitorCells ? comp.Cells.size() - kMonitorCells : 0;
    for (std::size_t i = from; i < comp.Cells.size(); ++i) {
      const auto& cell = comp.Cells[i];
      // A missing cell keeps its place as an empty cell, with no start and an empty status.
      if (!cell)
        c.Cells.push_back(ChannelCell{});
      else
        c.Cells.push_back(ChannelCell{cell->Start, cell->Status});
    }
    m.Channels.push_back(std::move(c));
  }
  return m;
}

Monitor Service::channels(const base::Context& ctx, std::int64_t user, const std::vector<platform::Group>& groups) {
  MonitorCache& mc = caches().monitor;
  const auto now = clock().Now();
  // The cache is refilled when it is empty, when it belongs to another user, or when it has
  // reached kFresh; a failure that cutShort does not accept is cached too, so the same error is
  // shown until the cache goes stale.
  if (!mc.filled || mc.user != user || now - mc.at >= MonitorCache::kFresh) {
    platform::MonitorStatus st;
    base::Error err = platform().ChannelStatus(ctx, st);
    if (cutShort(err)) {
      // Shown to this caller, kept for no one.
      std::set<std::int64_t> ids;
      for (const auto& g : groups) ids.insert(g.ID);
      return monitorView(st, err, ids);
    }
    mc.filled = true;
    mc.user = user;
    mc.at = now;
    mc.status = std::move(st);
    mc.err = err;
  }
  std::set<std::int64_t> ids;
  for (const auto& g : groups) ids.insert(g.ID);
  return monitorView(mc.status, mc.err, ids);
}

}  // namespace app
