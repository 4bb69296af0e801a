// Report records shared by the desktop application's reports and the relay's report intake.
//
// Rule of src/backend: what the reporting programs and the relay share — the report records,
// the text cleaner, the session hash and the requests to the report host. Depends on src/base,
// src/buildinfo, src/crypto, src/status (host pings) and src/httpx; never on the tunnel, the
// relay or the application, which all may use it. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "status/status.h"

namespace velkaro::backend {

// A failure seen by a desktop application. Every key is always written.
struct ErrorReport {
  std::string Version;
  std::string Role;  // the current role; empty when none
  std::string Kind;
  std::string Message;  // cleaned to kErrorMessageLimit characters by the sender
};

// One side's view of a session, sent at its start, on changes and at its end.
struct SessionReport {
  std::string Session;  // SessionHash of the session name
  std::string Instance;
  std::string Role;  // "car" or "diag"
  std::string Version;
  std::string Event;         // "start", "update" or "end"
  std::int64_t Started = 0;  // ms since 1970 UTC
  std::string Via;           // "direct" or "relay"
  std::string Vehicle;
  std::string VIN;
  std::string VehicleInfo;
  std::string Adapter;
  bool Bridge = false;
  double PingAvg = 0;
  double PingMax = 0;
  std::vector<status::HostPing> Hosts;
  std::int64_t BytesTx = 0;
  std::int64_t BytesRx = 0;
  std::string Reason;
};

inline constexpr std::size_t kErrorMessageLimit = 500;

// The JSON forms: keys in the records' order; the optional keys of a session report (vehicle,
// vin, vehicleInfo, adapter, pingAvg, pingMax, hosts, reason) are left out when empty.
Json ToJSON(const ErrorReport& r);
Json ToJSON(const SessionReport& r);

// The compact text sent on the wire, with <, > and & escaped.
std::string Encode(const ErrorReport& r);
std::string Encode(const SessionReport& r);

// Reads a report sent by a program: one JSON object; unknown keys are ignored, missing keys and
// nulls leave the field empty, and a key of the wrong type fails the whole report.
Result<ErrorReport> DecodeErrorReport(std::string_view text);
Result<SessionReport> DecodeSessionReport(std::string_view text);

}  // namespace velkaro::backend
