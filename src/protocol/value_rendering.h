// Rendering of element values for the log: the hex dump of bytes here; the element and
// list renderings (GetTagName, DisplayValue, GetJSON, ShowTags) are declared with the
// element types in protocol/tlv.h.
#pragma once
#include <string>

#include "protocol/bytes.h"

// The canonical hex-and-text dump: 16 bytes per line, offset, hex columns, |text|.
std::string HexDump(const Bytes& b);
