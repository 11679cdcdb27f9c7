// Decoding a JSON object into text fields by member key: exact name first, otherwise
// without regard to letter case; members that match no field are ignored.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

struct JsonTextField {
  const char* key;
  std::string* target;
};

// Members are applied in document order, so a later matching member wins. A document
// that is not an object, or a matching member that is not a string, is an error.
Err DecodeTextFields(const nlohmann::ordered_json& doc, std::vector<JsonTextField>& fields,
                     const std::string& recordName);
