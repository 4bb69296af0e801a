// JSON replies of the program's HTTP servers.
//
// Rule of src/httpx: the only folder that includes the HTTP library; depends on src/base.
// Used by the relay's status site and the desktop control API.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace httplib {
struct Response;
}

namespace velkaro::httpx {

// The body WriteJSON sends: the value's JSON text (<, > and & escaped) and a line feed.
std::string EncodeJSON(const Json& value);

// Status, "Content-Type: application/json", "Cache-Control: no-store" and the encoded value.
void WriteJSON(httplib::Response& res, int status, const Json& value);

// WriteJSON of {"error": message}.
void WriteError(httplib::Response& res, int status, std::string_view message);

}  // namespace velkaro::httpx
