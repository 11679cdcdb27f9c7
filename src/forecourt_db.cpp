// Forecourt database access (filled by the database work).
#include "forecourt_db.h"
#include "kst_service.h"

class ForecourtDb {};

Err KSTService::ConnectPsqlDB() { return std::nullopt; }
PumpReadResult KSTService::ReadPumpData() { return {{}, MakeErr("no database")}; }
Err KSTService::SetPumpSale(const std::string&) { return MakeErr("no database"); }
