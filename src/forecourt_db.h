// Forecourt sales database: the pump-sale record and the pooled PostgreSQL handle.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

// One pump sale as read from the forecourt database.
struct FusionPetrolData {
  std::string SaleID;
  std::string EndDate;
  std::string EndTime;
  std::int32_t PumpID = 0;
  std::int32_t GradeID = 0;
  std::int32_t HouseID = 0;
  std::string ProductName;
  double Volume = 0;
  double Money = 0;
  double PPU = 0;
  std::int32_t Level = 0;
  std::int32_t SaleType = 0;
  double InitVolume = 0;
  double FinalVolume = 0;
  std::string StartDate;
  std::string StartTime;
  double PresetAmount = 0;
  std::string SaleAuth;
  std::string Authorizer;
  std::string PayType;
};

struct PumpReadResult {
  std::vector<FusionPetrolData> dataLst;
  Err err;
};

// The database handle: a thread-safe pool of connections (defined with the database code).
class ForecourtDb;
