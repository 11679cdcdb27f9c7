// The live configuration glSysConfig and the decoding of the configuration file.
#pragma once
#include <string>

#include "error.h"

struct MiniSvrConfig {
  std::string BindIP;
  std::string BindPort;
  std::string VemDataSvr;
  std::string MetricsListen;  // "host:port" of the operator metrics endpoint; empty: none
};

// The live configuration, settled by start-up before any other task exists.
extern MiniSvrConfig glSysConfig;

MiniSvrConfig DefaultConfig();
// Decodes a JSON object over `config`: keys matched exactly first, then ignoring letter
// case; unknown keys ignored. A non-object document or a non-string value is invalid.
Err DecodeConfig(const std::string& json, MiniSvrConfig& config);
// Reads a whole file; the error names the path and the cause.
Err ReadWholeFile(const std::string& path, std::string& out);
