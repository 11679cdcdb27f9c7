// Rendering of element values for the log: hex, text, dates, BCD amounts, nested blocks.
#include "protocol/value_rendering.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "protocol/tag_dictionary.h"
#include "protocol/tlv.h"

namespace {

// Nested blocks deeper than this render as plain hex: every level escapes the JSON of
// the level below, so unbounded nesting would grow the text exponentially.
constexpr int kMaxBlockDepth = 6;

std::string RenderValue(const DataElement& e, int depth);

// Fills `out` with JSON key -> rendering of every element; later keys replace earlier.
void FillJSON(const DataElementList& list, std::map<std::string, std::string>& out, int depth) {
  for (const DataElement& e : list.Elements) {
    const TagDef& def = getTagDef(e.Tag);
    out[std::string(def.JSONKey)] = IsMaskedTag(e.Tag) ? std::string("XXXX") : RenderValue(e, depth);
  }
}

std::string RenderBlock(const DataElement& e, int depth) {
  if (depth >= kMaxBlockDepth) return UpperHex(e.Raw);
  DataElementList nested;
  e.GetOneLevelBlock(nested);
  std::map<std::string, std::string> members;
  FillJSON(nested, members, depth + 1);
  try {
    // Invalid UTF-8 in a value becomes U+FFFD so that the JSON stays valid.
    return nlohmann::json(members).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    LOGError("Json dump Problem %s", std::string(ex.what()));
    return "XXX--XXX";
  }
}

// Sign from a leading D nibble, whole part, then the decimals unless they are all zero.
std::string RenderAmount(const Bytes& v, std::size_t decimalBytes) {
  const std::size_t wholeBytes = v.size() - decimalBytes;
  std::string digits = wholeBytes == 0 ? std::string("00") : UpperHex(v.data(), wholeBytes);
  std::string sign;
  if (digits[0] == 'D') {
    sign = "-";
    digits.erase(0, 1);
  }
  bool decimalsZero = true;
  for (std::size_t i = wholeBytes; i < v.size(); ++i) decimalsZero = decimalsZero && v[i] == 0;
  if (!decimalsZero) digits += "." + UpperHex(v.data() + wholeBytes, decimalBytes);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) digits = "0.00";
  else if (digits[0] == '.') digits.insert(digits.begin(), '0');
  return sign + digits;
}

// Characters 1-4, 5-6, 7-8, 9-10, 11-12 and 13-14 of a text date.
std::string RenderTextDateTime(const Bytes& v) {
  if (v.size() < 14) return ToText(v);
  const std::string t = ToText(v);
  return fmt::format("{}-{}-{} {}:{}:{}", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(8, 2),
                     t.substr(10, 2), t.substr(12, 2));
}

// Values shorter than their layout render as plain hex of what is there.
std::string RenderValue(const DataElement& e, int depth) {
  const TagDef& def = getTagDef(e.Tag);
  if (def.Tag.empty()) return HexDump(e.Raw);
  const std::string_view type = def.DataType;
  const Bytes& v = e.Raw;
  if (type == "BCD" || type == "bcd" || type == "HEX" || type == "hex") return UpperHex(v);
  if (type == "str" || type == "ASCII" || type == "ascii" || type == "UNICODE" || type == "unicode")
    return ToText(v);
  if (type == "byte") return "\n" + HexDump(v);
  if (type == "MMDD") return v.size() < 2 ? UpperHex(v) : fmt::format("{:02X}/{:02X}", v[0], v[1]);
  if (type == "HHMMSS")
    return v.size() < 3 ? UpperHex(v) : fmt::format("{:02X}:{:02X}:{:02X}", v[0], v[1], v[2]);
  if (type == "YYYYMMDDhhmmss") return RenderTextDateTime(v);
  if (type == "NBCD" || type == "nbcd") return v.empty() ? std::string() : RenderAmount(v, 1);
  if (type == "NBCD4" || type == "nbcd4") return v.size() < 2 ? UpperHex(v) : RenderAmount(v, 2);
  if (type == "BLOCK" || type == "block") return RenderBlock(e, depth);
  return fmt::format("[{}] !!!!! {}", type, UpperHex(v));
}

}  // namespace

std::string HexDump(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t line = 0; line < b.size(); line += 16) {
    out += fmt::format("{:08x}  ", line);
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < b.size()) {
        const std::uint8_t c = b[line + i];
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
        out += ' ';
        text += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|' + text + "|\n";
  }
  return out;
}

std::string DataElement::GetTagName() const { return GetTagFromTagDef(Tag); }

std::string DataElement::DisplayValue() const { return RenderValue(*this, 0); }

void DataElementList::GetJSON(std::map<std::string, std::string>& out) const { FillJSON(*this, out, 0); }

void DataElementList::ShowTags() const {
  // Nothing of it would be written: skip the rendering too.
  if (!DebugEnabled()) return;
  const int count = static_cast<int>(Elements.size());
  LOGDebug("Show Result [%02X][%02X] [%d] -----------------", static_cast<unsigned>(EcrClass),
           static_cast<unsigned>(EcrCommand), count);
  for (const DataElement& e : Elements) {
    if (IsMaskedTag(e.Tag))
      LOGDebug("%-4s %02d - %s\n\t\tValue: XXXX\n", e.Tag, e.Length, e.GetTagName());
    else
      LOGDebug("%-4s %02d - %s\n\t\tValue: %s\n", e.Tag, e.Length, e.GetTagName(), e.DisplayValue());
  }
  LOGDebug("Show Result [%d] -----------------", count);
}
