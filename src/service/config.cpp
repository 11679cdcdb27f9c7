// The configuration record: defaults, file reading and JSON decoding.
#include "service/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "update/json_fields.h"

MiniSvrConfig glSysConfig;

MiniSvrConfig DefaultConfig() {
  return MiniSvrConfig{"0.0.0.0", "9000", "http://127.0.0.1:8071/"};
}

Err ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeErr(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return MakeErr(Sprintf("read %s: %s", path, std::strerror(errno)));
  out = buffer.str();
  return std::nullopt;
}

Err DecodeConfig(const std::string& json, MiniSvrConfig& config) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return MakeErr(e.what());
  }
  std::vector<JsonTextField> fields = {
      {"bind_ip", &config.BindIP}, {"bind_port", &config.BindPort}, {"vem_data_svr", &config.VemDataSvr}};
  return DecodeTextFields(doc, fields, "MiniSvrConfig");
}
