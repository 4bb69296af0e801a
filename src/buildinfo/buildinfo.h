// Version and the values fixed when the program is built.
//
// Rule of src/buildinfo: depends on src/base only; every folder may use it.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkaro::buildinfo {

// The program's version, "1.6.0".
extern const std::string_view kVersion;

// Default public relay endpoint, host:port.
extern const std::string_view kDefaultServer;
// Token of the public relay: 24 ASCII characters shared by every copy and the public relay.
extern const std::string_view kPublicToken;
// Base address of the report host.
extern const std::string_view kReportHost;
// Ed25519 public key of release descriptions, Base64 (empty: updates cannot be verified).
extern const std::string_view kReleasePublicKey;
// Labels of the handshake proofs and of the TLS exporter.
extern const std::uint8_t kClientLabel;
extern const std::uint8_t kServerLabel;
extern const std::string_view kExporterLabel;
// Salt of the session hashes in reports.
extern const std::string_view kSessionSalt;
extern const std::string_view kAuthor;
extern const std::string_view kAuthorLink;

// Two to four dot-separated decimal numbers (^\d+(\.\d+){1,3}$).
bool ValidVersion(std::string_view v);

// True when `candidate` is newer than `reference`; missing or non-numeric parts count as 0, so
// 1.6 and 1.6.0 are equal.
bool Newer(std::string_view candidate, std::string_view reference);

}  // namespace velkaro::buildinfo
