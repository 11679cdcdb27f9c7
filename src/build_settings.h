// Build settings: texts fixed when the program is built (generated source).
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

extern const std::string_view glRunMode;
extern const std::string_view glVersion;
extern const std::string_view glBuildDate;
extern const std::string_view glUpdateVersionURL;  // the version record of the update repository
extern const std::string_view glUpdateBinaryURL;   // where the current executable can be downloaded
// Key material from the build's key file: the key-encryption key and the terminal key
// table enciphered under it (single DES ECB, i.e. triple DES with glKK three times).
extern const std::array<std::uint8_t, 8> glKK;
extern const std::array<std::uint8_t, 4096> glKey;
extern const std::string_view glUpdatePublicKey;   // Ed25519 key update images are signed with (hex)
extern const std::string_view glDbHost;  // forecourt database host, port and name
extern const std::string_view glDbPort;
extern const std::string_view glDbName;
// Bounds on the forecourt server: connections open at once, a request's wait for one, and
// the connect, statement and lock time-outs of every connection.
extern const int glDbMaxConnections;
extern const int glDbWaitMs;
extern const int glDbConnectTimeoutS;
extern const int glDbStatementTimeoutMs;
extern const int glDbLockTimeoutMs;

// Production run mode: the run mode is exactly "PROD".
inline bool IsProdRunMode(std::string_view runMode) { return runMode == "PROD"; }
inline bool IsProduction() { return IsProdRunMode(glRunMode); }
