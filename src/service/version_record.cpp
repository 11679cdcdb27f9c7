// The version record of this build and its indented JSON form.
#include "service/version_record.h"

#include <nlohmann/json.hpp>

#include "build_settings.h"

KstAppVersion OwnVersionRecord() {
  return KstAppVersion{std::string(glBuildDate), "windows", std::string(glVersion),
                       std::string(glUpdateBinaryURL)};
}

Err EncodeVersionRecord(const KstAppVersion& v, std::string& out) {
  nlohmann::ordered_json doc;
  doc["build_date"] = v.BuildDate;
  doc["os_type"] = v.OsType;
  doc["version"] = v.Version;
  doc["path"] = v.BinaryPath;
  try {
    // Invalid UTF-8 in a text is an encoding failure rather than a silent change.
    out = doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return MakeErr(e.what());
  }
  return std::nullopt;
}
