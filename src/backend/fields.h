// Reading members of JSON objects that came from outside (report bodies, journal lines).
//
// The readers follow one rule: a missing member or a null leaves the field as it is, a member
// of the wrong type is an error. Integers must be JSON integers that fit 64 bits; reals take
// any number. Nothing is allocated from a length the text claims: sizes are those of the
// already parsed value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "status/status.h"

namespace velkaro::backend {

class FieldReader {
 public:
  // `object` must outlive the reader. A value that is not an object makes the reader fail.
  explicit FieldReader(const Json& object);

  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, std::int64_t& out);
  void Real(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  // A list of {"ip", "ms", "vehicle"} objects.
  void HostPings(std::string_view key, std::vector<status::HostPing>& out);
  // The member when it is present and not null (for nested objects), else nullptr.
  const Json* Member(std::string_view key);

  // False once a member had the wrong type; the first such key is in Problem().
  bool Ok() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  // Notes a problem found by the caller in a nested value.
  void Fail(std::string_view key);

 private:
  const Json* object_;
  std::string problem_;
};

}  // namespace velkaro::backend
