# Values fixed when the program is built. The defaults live under the reserved .example domain;
# a release build sets the real ones with -D.
set(VELKARO_VERSION "1.6.0" CACHE STRING "Program version")
set(VELKARO_DEFAULT_SERVER "relay.velkaro.example:13500" CACHE STRING "Default public relay, host:port")
set(VELKARO_PUBLIC_TOKEN "velkaro-public-relay-v01" CACHE STRING "Token of the public relay (24 ASCII characters)")
set(VELKARO_REPORT_HOST "https://relay.velkaro.example" CACHE STRING "Where session and error reports go")
set(VELKARO_RELEASE_PUBKEY "" CACHE STRING "Ed25519 public key of release descriptions, Base64")
set(VELKARO_CLIENT_LABEL "0x63" CACHE STRING "One-byte label of the client proof")
set(VELKARO_SERVER_LABEL "0x73" CACHE STRING "One-byte label of the server proof")
set(VELKARO_EXPORTER_LABEL "EXPORTER-velkaro-channel" CACHE STRING "TLS exporter label")
set(VELKARO_SESSION_SALT "velkaro-session-v01" CACHE STRING "Salt of session hashes in reports (19 ASCII characters)")
set(VELKARO_AUTHOR "Velkaro" CACHE STRING "Author credit shown in the interface")
set(VELKARO_AUTHOR_LINK "https://velkaro.example" CACHE STRING "Author link shown in the interface")

string(LENGTH "${VELKARO_PUBLIC_TOKEN}" _token_len)
if(NOT _token_len EQUAL 24)
  message(FATAL_ERROR "VELKARO_PUBLIC_TOKEN must have 24 characters")
endif()
