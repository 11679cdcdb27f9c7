// The tag dictionary of the ECR protocol family: names, JSON keys and data types for the log.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// One dictionary row. Len is "n" for variable values, otherwise a byte count; it is
// reference only.
struct TagDef {
  std::string_view Tag;
  std::string_view Name;
  std::string_view JSONKey;
  std::string_view Len;
  std::string_view DataType;
};

inline constexpr std::size_t kTagDefCount = 241;
extern const std::array<TagDef, kTagDefCount> glEmvTagNames;

// The row of `tag` (exact, case-sensitive), or the all-empty row.
const TagDef& getTagDef(std::string_view tag);
// The row's Name, or "Unknown Tag/<tag>/".
std::string GetTagFromTagDef(std::string_view tag);
// Tags whose values (PINs, passwords, one-time codes, keys) are never rendered.
bool IsMaskedTag(std::string_view tag);
