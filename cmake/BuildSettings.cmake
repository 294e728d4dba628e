# Built-in keys and defaults. Every value is a cache variable with a development default that is
# committed here; a release build sets the real values with -D. The content-hash key and separator and
# the dsrequest.exe key and IV must equal the values of the cloud and of the practice system: the
# defaults below are placeholders for development and tests only.

# The token key pair of the defaults is a development pair: its private half is
# kestrun/tests/fixtures/development_ed25519_private_key.pem, with which tests and local test clouds sign
# tokens (scripts/sign-token.sh). The default base-URL token is signed with it, carries no time claims
# and names a test cloud on this machine: {"base_url":"http://127.0.0.1:8089/"}.
set(ORVANE_TOKEN_PUBLIC_KEY_PEM "-----BEGIN PUBLIC KEY-----MCowBQYDK2VwAyEAQKShXwISK27fXj20OU987Us8Dpivwj+n4LcF/V+uhIg=-----END PUBLIC KEY-----"
  CACHE STRING "Ed25519 public key that verifies the auth and base-URL tokens (single-line PEM)")
set(ORVANE_DEFAULT_BASE_URL_TOKEN
  "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJiYXNlX3VybCI6Imh0dHA6Ly8xMjcuMC4wLjE6ODA4OS8ifQ.GFBwYJaQDDuBWfY3S7_4hZ180K943Uzd4xW3_RFmP6VqtZ2zP8aktxw0rHm9u9mtmGComl81TETQfrValX6NBA"
  CACHE STRING "Base-URL token used when the command line gives none")
set(ORVANE_CONFIG_KEY_WORDS "0x4f7276616e65436f;0x6e6669674b657931;0x4c756d6172656c00;0x6465762d6f6e6c79"
  CACHE STRING "Four 64-bit HighwayHash key words from which the run-configuration key is derived")
set(ORVANE_CONTENT_HASH_KEY_WORDS "0x0123456789abcdef;0xfedcba9876543210;0x0f1e2d3c4b5a6978;0x8796a5b4c3d2e1f0"
  CACHE STRING "Four 64-bit HighwayHash key words of the table content hash (must equal the cloud's)")
set(ORVANE_CONTENT_HASH_SEPARATOR "0x1e;0x1e;0x1e;0x1e"
  CACHE STRING "The 4-byte row separator of the table content hash (must equal the cloud's)")
set(ORVANE_DSREQUEST_AES_KEY "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
  CACHE STRING "AES-256 key of the dsrequest.exe call, 64 hex digits (must equal the practice system's)")
set(ORVANE_DSREQUEST_AES_IV "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
  CACHE STRING "AES IV of the dsrequest.exe call, 32 hex digits (must equal the practice system's)")

# The self-update: the update server's origin (scheme, host and optional port; the path is the
# program's own) and the common name of the certificate whose signature every update package must
# carry. Unsigned packages and packages signed by anyone else are refused. A release build names the
# maker's server and the maker's code-signing certificate; the defaults name the local test cloud
# and a development signer that no real package has.
set(ORVANE_UPDATE_SERVER_ORIGIN "http://127.0.0.1:8089"
  CACHE STRING "Origin of the update server (scheme://host[:port], no path)")
set(ORVANE_UPDATE_SIGNER "Orvane Development Signer"
  CACHE STRING "Common name of the code-signing certificate that update packages must be signed with")

# Lists written as C initialisers.
string(REPLACE ";" "ull, " ORVANE_CONFIG_KEY_WORDS_C "${ORVANE_CONFIG_KEY_WORDS}")
string(REPLACE ";" "ull, " ORVANE_CONTENT_HASH_KEY_WORDS_C "${ORVANE_CONTENT_HASH_KEY_WORDS}")
string(REPLACE ";" ", " ORVANE_CONTENT_HASH_SEPARATOR_C "${ORVANE_CONTENT_HASH_SEPARATOR}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)

# build_version: date, time, branch and commit of the build, written anew at every build.
add_custom_target(build_version_text ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${PROJECT_BINARY_DIR}/generated/build_version.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/BuildVersion.cmake
  BYPRODUCTS ${PROJECT_BINARY_DIR}/generated/build_version.cpp
  COMMENT "Writing build_version")
add_library(build_version STATIC ${PROJECT_BINARY_DIR}/generated/build_version.cpp)
add_dependencies(build_version build_version_text)
target_include_directories(build_version PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
