/*
 * Builds JSON replies on the HTTP library's own response: a body ending in a line feed, marked
 * no-store, with errors sent as an {"error": message} object.
 */
#include "httpx/httpx.h"

#include <httplib.h>

namespace velkaro::httpx {

std::string EncodeJSON(const Json& value) { return DumpJSON(value) + "\n"; }

void WriteJSON(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(EncodeJSON(value), "application/json");
}

void WriteError(httplib::Response& res, int status, std::string_view message) {
  WriteJSON(res, status, Json{{"error", std::string(message)}});
}

}  // namespace velkaro::httpx
