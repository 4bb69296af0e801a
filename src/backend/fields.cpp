/*
 * FieldReader copies members of a parsed JSON object into the caller's fields and keeps the first
 * offending key. After any failure Member returns nullptr, so every later read leaves its field as
 * it was. HostPings runs a nested reader for each list item.
 */
#include "backend/fields.h"

#include <limits>

namespace velkaro::backend {

FieldReader::FieldReader(const Json& object) : object_(&object) {
  // A non-object value fails the reader at once, so every read becomes a no-op.
  if (!object.is_object()) problem_ = "(not an object)";
}

const Json* FieldReader::Member(std::string_view key) {
  if (!Ok()) return nullptr;
  auto it = object_->find(key);
  // A null member counts as missing.
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::Fail(std::string_view key) {
  // Only the first problem is kept.
  if (problem_.empty()) problem_ = std::string(key);
}

void FieldReader::Text(std::string_view key, std::string& out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(key);
  out = v->get<std::string>();
}

void FieldReader::Int(std::string_view key, std::int64_t& out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  // Unsigned integers carry their own flag. 9223372036854775808 fits only uint64 and fails here;
  // 1.5 fails as not an integer.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    Fail(key);
  }
}

void FieldReader::Real(std::string_view key, double& out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_number()) return Fail(key);
  out = v->get<double>();
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Fail(key);
  out = v->get<bool>();
}

void FieldReader::HostPings(std::string_view key, std::vector<status::HostPing>& out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(key);
  std::vector<status::HostPing> list;
  // The reservation uses the parsed array's size, never a length given in the text.
  list.reserve(v->size());
  for (const Json& item : *v) {
    status::HostPing p;
    // A null item becomes a default HostPing.
    if (!item.is_null()) {
      FieldReader r(item);
      r.Text("ip", p.IP);
      r.Int("ms", p.MS);
      r.Bool("vehicle", p.Vehicle);
      // An error inside an item is reported under the list's key. Because the list is built
      // separately, `out` is left untouched on failure.
      if (!r.Ok()) return Fail(key);
    }
    list.push_back(std::move(p));
  }
  out = std::move(list);
}

}  // namespace velkaro::backend
