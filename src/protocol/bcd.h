// BCD amounts: amount texts converted to hundredths, hundredths packed as BCD bytes.
#pragma once
#include <cstdint>
#include <string_view>

#include "error.h"
#include "protocol/bytes.h"

// Appends the packed BCD bytes of an amount in hundredths (the Raw of AddBcdElement);
// false, appending nothing, for INT64_MIN.
bool AppendBcd(std::int64_t number, Bytes& out);

// Appends the element AddBcdElement makes, with the bytes GetTlvHex gives for it; fails
// for a bad tag and for INT64_MIN, which has no BCD form, appending nothing.
Err AppendBcdTlv(std::string_view tag, std::int64_t number, Bytes& out);

// Hundredths of a decimal amount text, exactly as AddBcdFromString converts it (and with
// the error it logs).
Err HundredthsFromText(std::string_view text, std::int64_t& hundredths);
