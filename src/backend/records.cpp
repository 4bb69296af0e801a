/*
 * Converts the two report records to JSON and to wire text, and decodes them back. Decoding first
 * requires a top-level JSON object. It then reads every known key through FieldReader, so absent
 * or null keys keep the record's defaults, and the first wrongly typed key fails the report as
 * "wrong type of KEY".
 */
#include "backend/records.h"

#include "backend/fields.h"

namespace velkaro::backend {

namespace {

Json HostsJSON(const std::vector<status::HostPing>& hosts) {
  Json list = Json::array();
  for (const auto& h : hosts) list.push_back(status::ToJSON(h));
  return list;
}

// Arrays, numbers or strings at the top level are refused here, before any field is read.
Result<Json> ParseObject(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail("invalid JSON");
  if (!j->is_object()) return Fail("not a JSON object");
  return std::move(*j);
}

}  // namespace

Json ToJSON(const ErrorReport& r) {
  Json j = Json::object();
  j["version"] = r.Version;
  j["role"] = r.Role;
  j["kind"] = r.Kind;
  j["message"] = r.Message;
  return j;
}

Json ToJSON(const SessionReport& r) {
  Json j = Json::object();
  j["session"] = r.Session;
  j["instance"] = r.Instance;
  j["role"] = r.Role;
  j["version"] = r.Version;
  j["event"] = r.Event;
  j["started"] = r.Started;
  j["via"] = r.Via;
  if (!r.Vehicle.empty()) j["vehicle"] = r.Vehicle;
  if (!r.VIN.empty()) j["vin"] = r.VIN;
  if (!r.VehicleInfo.empty()) j["vehicleInfo"] = r.VehicleInfo;
  if (!r.Adapter.empty()) j["adapter"] = r.Adapter;
  // bridge, bytesTx and bytesRx are always written, even when false or zero.
  j["bridge"] = r.Bridge;
  // A zero ping is left out. On decoding, a missing key keeps 0, so the value survives a round
  // trip.
  if (r.PingAvg != 0) j["pingAvg"] = r.PingAvg;
  if (r.PingMax != 0) j["pingMax"] = r.PingMax;
  if (!r.Hosts.empty()) j["hosts"] = HostsJSON(r.Hosts);
  j["bytesTx"] = r.BytesTx;
  j["bytesRx"] = r.BytesRx;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  return j;
}

std::string Encode(const ErrorReport& r) { return DumpJSON(ToJSON(r)); }
std::string Encode(const SessionReport& r) { return DumpJSON(ToJSON(r)); }

Result<ErrorReport> DecodeErrorReport(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  ErrorReport r;
  FieldReader f(*j);
  f.Text("version", r.Version);
  f.Text("role", r.Role);
  f.Text("kind", r.Kind);
  f.Text("message", r.Message);
  // {"role": 5} fails with "wrong type of role".
  if (!f.Ok()) return Fail("wrong type of " + f.Problem());
  return r;
}

Result<SessionReport> DecodeSessionReport(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  SessionReport r;
  FieldReader f(*j);
  f.Text("session", r.Session);
  f.Text("instance", r.Instance);
  f.Text("role", r.Role);
  f.Text("version", r.Version);
  f.Text("event", r.Event);
  f.Int("started", r.Started);
  f.Text("via", r.Via);
  f.Text("vehicle", r.Vehicle);
  f.Text("vin", r.VIN);
  f.Text("vehicleInfo", r.VehicleInfo);
  f.Text("adapter", r.Adapter);
  f.Bool("bridge", r.Bridge);
  f.Real("pingAvg", r.PingAvg);
  f.Real("pingMax", r.PingMax);
  // One bad host entry fails the whole session report.
  f.HostPings("hosts", r.Hosts);
  f.Int("bytesTx", r.BytesTx);
  f.Int("bytesRx", r.BytesRx);
  f.Text("reason", r.Reason);
  if (!f.Ok()) return Fail("wrong type of " + f.Problem());
  return r;
}

}  // namespace velkaro::backend
