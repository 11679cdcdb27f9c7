// The ECR tags the code names: request header, fuel command, sale block and response.
#pragma once
#include <string_view>

namespace tags {

// Request header.
inline constexpr std::string_view kOperation = "DBA7";      // "VEM" for the fuel operations
inline constexpr std::string_view kTerminalId = "DB29";
inline constexpr std::string_view kReaderId = "DBA6";
inline constexpr std::string_view kTermAppName = "D700";
inline constexpr std::string_view kAppVersion = "D701";
inline constexpr std::string_view kTerminalModel = "D602";

// The fuel command ("trade", "SETFLOW") and the sale it names.
inline constexpr std::string_view kCommand = "CC00";
inline constexpr std::string_view kSaleId = "CC10";

// Members of one sale block.
inline constexpr std::string_view kSaleDate = "CC11";
inline constexpr std::string_view kMoney = "CC13";
inline constexpr std::string_view kGradeCode = "CC14";
inline constexpr std::string_view kProductName = "CC15";
inline constexpr std::string_view kVolume = "CC16";
inline constexpr std::string_view kPrice = "CC17";
inline constexpr std::string_view kUploaded = "CC1A";

// Reply.
inline constexpr std::string_view kTradeBlock = "CC1B";
inline constexpr std::string_view kTradeBlockCount = "CC1C";
inline constexpr std::string_view kResponseCode = "DB27";
inline constexpr std::string_view kResponseMessage = "D603";

}  // namespace tags
