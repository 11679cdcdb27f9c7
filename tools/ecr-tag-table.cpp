// ecr-tag-table: writes the bridge's tag dictionary as the Lua table the Wireshark dissector loads.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/tag_dictionary.h"

namespace {

// A Lua string literal: printable ASCII as it is, quote and backslash escaped, any other
// byte as a decimal escape.
std::string LuaQuoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", ch);
    else if (c >= 32 && c <= 126)
      out += ch;
    else
      out += fmt::format("\\{:03d}", c);
  }
  return out + "\"";
}

std::string LuaTable() {
  std::string out =
      "-- Tag table of the RovOvuConn ECR dissector, written by ecr-tag-table from the bridge's\n"
      "-- tag dictionary at build time. Do not edit: rebuild instead.\n"
      "return {\n";
  for (const TagDef& def : glEmvTagNames) {
    out += fmt::format("  {{ tag = {}, name = {}, json = {}, len = {}, type = {}, masked = {} }},\n",
                       LuaQuoted(def.Tag), LuaQuoted(def.Name), LuaQuoted(def.JSONKey), LuaQuoted(def.Len),
                       LuaQuoted(def.DataType), IsMaskedTag(def.Tag) ? "true" : "false");
  }
  return out + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ecr-tag-table <output.lua>\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  // Written beside the target and moved over it, so that a failed run leaves no half table.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << LuaTable();
    if (!out.flush()) {
      std::fprintf(stderr, "ecr-tag-table: cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "ecr-tag-table: cannot move %s to %s\n", partial.c_str(), path.c_str());
    return 1;
  }
  return 0;
}
