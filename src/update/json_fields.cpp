// Decoding a JSON object into text fields (exact key, then case-insensitive).
#include "update/json_fields.h"

#include <algorithm>
#include <cctype>

#include "log_utils.h"

namespace {

// Each byte is folded on its own with std::tolower, so multi-byte characters are compared by their
// raw bytes.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An exact match anywhere in `fields` wins over a case-insensitive one: with fields "Version" and
// "version", the key "version" selects the second.
JsonTextField* MatchField(std::vector<JsonTextField>& fields, const std::string& key) {
  for (auto& f : fields)
    if (key == f.key) return &f;
  for (auto& f : fields)
    if (EqualFold(key, f.key)) return &f;
  return nullptr;
}

}  // namespace

Err DecodeTextFields(const nlohmann::ordered_json& doc, std::vector<JsonTextField>& fields,
                     const std::string& recordName) {
  if (!doc.is_object())
    return MakeErr(Sprintf("json: cannot unmarshal %s into value of type %s", doc.type_name(), recordName));
  for (const auto& [key, value] : doc.items()) {
    JsonTextField* field = MatchField(fields, key);
    // Unknown members are skipped before the type check, so a non-string member that matches no
    // field is not an error.
    if (field == nullptr) continue;
    if (!value.is_string())
      return MakeErr(Sprintf("json: cannot unmarshal %s into field %s.%s of type string", value.type_name(),
                             recordName, field->key));
    *field->target = value.get<std::string>();
  }
  return std::nullopt;
}
