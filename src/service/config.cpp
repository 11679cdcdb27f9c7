// The configuration record: defaults, file reading and JSON decoding.
#include "service/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "update/json_fields.h"

MiniSvrConfig glSysConfig;

MiniSvrConfig DefaultConfig() {
  return MiniSvrConfig{"0.0.0.0", "9000", "http://127.0.0.1:8071/", ""};
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Err ReadWholeFile(const std::string& path, std::string& out) {
  // C stdio, so that a path that opens but cannot be read (a directory) reports the
  // system's read error rather than giving an empty text.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return MakeErr(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return MakeErr(Sprintf("read %s: %s", path, std::strerror(errno)));
  out = std::move(text);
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
      {"bind_ip", &config.BindIP}, {"bind_port", &config.BindPort}, {"vem_data_svr", &config.VemDataSvr},
      {"metrics_listen", &config.MetricsListen}};
  return DecodeTextFields(doc, fields, "MiniSvrConfig");
}
