// PostgreSQL access over libpq: the connection pool with retry on broken connections, and scans.
#include "pg_pool.h"

#include <cstdlib>

#include <charconv>
#include <regex>

#include "log_utils.h"

namespace pg {

namespace {

// Type OIDs of the built-in types whose text form the scans treat specially.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kTimeTzOid = 1266;

// libpq messages end in a newline and may span lines; a log line wants one line.
std::string OneLine(const char* message) {
  // A null message becomes empty and then the fallback text; trailing newlines and spaces are
  // trimmed before inner newlines and tabs turn into spaces.
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  return text.empty() ? "unknown database error" : text;
}

// Prefers the result's own message; a result without one gets its status name, and with no result
// at all the connection's message is used.
Err ResultError(PGconn* conn, const PGresult* res) {
  if (res) {
    const char* message = PQresultErrorMessage(res);
    if (message && *message) return MakeErr(OneLine(message));
    return MakeErr(Sprintf("unexpected result status %s", PQresStatus(PQresultStatus(res))));
  }
  return MakeErr(OneLine(PQerrorMessage(conn)));
}

// Ping's statement: the empty query makes a round trip that yields PGRES_EMPTY_QUERY, the status
// Ping expects; sql and params are ignored.
ResultPtr RunEmpty(PGconn* conn, const std::string&, const std::vector<std::string>&) {
  return ResultPtr(PQexec(conn, ""));
}

// The pointers borrow from `params`, which outlives the call. Null types, lengths and formats send
// every parameter as text with the server inferring its type, and an empty list passes null
// values.
ResultPtr RunWithParams(PGconn* conn, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  return ResultPtr(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                values.empty() ? nullptr : values.data(), nullptr, nullptr,
                                /*resultFormat text*/ 0));
}

// A null result never counts as success.
bool Succeeded(const PGresult* res, ExecStatusType expected) {
  return res && PQresultStatus(res) == expected;
}

// The column name comes from the result, and a null name is written as empty.
Err ScanError(const PGresult* res, int col, const std::string& reason) {
  return MakeErr(Sprintf("Scan error on column index %d, name \"%s\": %s", col,
                         std::string(PQfname(res, col) ? PQfname(res, col) : ""), reason));
}

// "+08" -> "+08:00", "+05:30:00" -> "+05:30", "+00" -> "Z".
std::string Rfc3339Offset(const std::string& offset) {
  // Takes the offset as PostgreSQL prints it, a sign and two-digit hours with optional :MM and
  // :SS; "-05" gives "-05:00" and any seconds are dropped.
  std::string hh = offset.substr(1, 2);
  std::string mm = offset.size() >= 6 ? offset.substr(4, 2) : "00";
  if (hh == "00" && mm == "00") return "Z";
  return offset.substr(0, 1) + hh + ":" + mm;
}

}  // namespace

// Quotes one value for a libpq connection string by putting a backslash before each backslash and
// single quote, so it's becomes 'it\'s'.
std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Only parses the connection text and never opens a connection, so server reachability is not
// checked here; the parse message and the option array are freed on each path.
Err CheckOpen(const std::string& driverName, const std::string& connText) {
  if (driverName != "postgres") return MakeErr(Sprintf("sql: unknown driver \"%s\"", driverName));
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(connText.c_str(), &message);
  if (!options) {
    Err err = MakeErr(message ? OneLine(message) : std::string("malformed connection text"));
    if (message) PQfreemem(message);
    return err;
  }
  PQconninfoFree(options);
  return std::nullopt;
}

// Reuses the most recently released idle connection under the lock, while a new one is opened
// outside it, so a slow connect blocks no one else; `err` is set only when null is returned.
ConnPtr Pool::Acquire(bool allowReuse, bool& reused, Err& err) {
  reused = false;
  if (allowReuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      ConnPtr conn = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return conn;
    }
  }
  ConnPtr conn(PQconnectdb(connText_.c_str()));
  if (!conn) {
    err = MakeErr("out of memory opening a database connection");
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    err = MakeErr(OneLine(PQerrorMessage(conn.get())));
    return nullptr;
  }
  return conn;
}

void Pool::Release(ConnPtr conn) {
  // A connection left inside a transaction or broken is of no use to the next caller.
  if (PQstatus(conn.get()) != CONNECTION_OK || PQtransactionStatus(conn.get()) != PQTRANS_IDLE)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(conn));
}

std::size_t Pool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

// Retries at most once. A failure that leaves a reused connection broken is retried on a freshly
// opened one; the second pass has allowReuse false, so reused stays false and any error then
// returns.
Err Pool::Run(const std::string& sql, const std::vector<std::string>& params, Statement statement,
              ExecStatusType expected, ResultPtr* rows) {
  bool allowReuse = true;
  for (;;) {
    bool reused = false;
    Err err;
    ConnPtr conn = Acquire(allowReuse, reused, err);
    if (!conn) return err;
    ResultPtr res = statement(conn.get(), sql, params);
    if (Succeeded(res.get(), expected)) {
      // When rows is given, the result moves out to the caller; otherwise it is freed here.
      if (rows) *rows = std::move(res);
      Release(std::move(conn));
      return std::nullopt;
    }
    err = ResultError(conn.get(), res.get());
    const bool broken = PQstatus(conn.get()) == CONNECTION_BAD;
    Release(std::move(conn));  // drops it when broken
    // Only a connection that sat in the pool may have gone stale behind our back; a fresh
    // one that fails reports the server's real state.
    if (!broken || !reused) return err;
    allowReuse = false;
  }
}

Err Pool::Ping() { return Run("", {}, RunEmpty, PGRES_EMPTY_QUERY, nullptr); }

Err Pool::Query(const std::string& sql, ResultPtr& rows) {
  return Run(sql, {}, RunWithParams, PGRES_TUPLES_OK, &rows);
}

Err Pool::Exec(const std::string& sql, const std::vector<std::string>& params, long long* rowsAffected) {
  ResultPtr res;
  if (Err err = Run(sql, params, RunWithParams, PGRES_COMMAND_OK, &res)) return err;
  // PQcmdTuples gives an empty string for commands without a row count, which atoll reads as 0.
  if (rowsAffected) *rowsAffected = std::atoll(PQcmdTuples(res.get()));
  return std::nullopt;
}

Err Pool::QueryParams(const std::string& sql, const std::vector<std::string>& params, ResultPtr& rows) {
  return Run(sql, params, RunWithParams, PGRES_TUPLES_OK, &rows);
}

// Rewrites PostgreSQL's text for timestamps and timetz as RFC 3339: "YYYY-MM-DD hh:mm:ss.ff+08"
// becomes "YYYY-MM-DDThh:mm:ss.ff+08:00", and a timestamp without a zone gets "Z". The static
// regexes are built on the first call.
std::string ToRfc3339(Oid type, const std::string& text) {
  static const std::regex kTimestamp(
      R"(^(\d{4,}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d+)?)([+-]\d{2}(?::\d{2}){0,2})?$)");
  static const std::regex kTimeTz(R"(^(\d{2}:\d{2}:\d{2}(?:\.\d+)?)([+-]\d{2}(?::\d{2}){0,2})$)");
  std::smatch m;
  if (type == kTimestampOid || type == kTimestampTzOid) {
    if (!std::regex_match(text, m, kTimestamp)) return text;  // infinity, BC dates
    return m[1].str() + "T" + m[2].str() + (m[3].matched ? Rfc3339Offset(m[3].str()) : "Z");
  }
  if (type == kTimeTzOid) {
    if (!std::regex_match(text, m, kTimeTz)) return text;
    return m[1].str() + Rfc3339Offset(m[2].str());
  }
  // Dates (full-date) and times without zone (partial-time) already are RFC 3339 forms.
  return text;
}

// NULL is an error, not an empty string. A bool's "t" becomes "true" and any other text "false";
// bytea is unescaped from its text form into raw bytes, which may hold NUL; every other type goes
// through ToRfc3339.
Err ScanText(const PGresult* res, int row, int col, std::string& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to string is unsupported");
  const std::string text(PQgetvalue(res, row, col), PQgetlength(res, row, col));
  const Oid type = PQftype(res, col);
  if (type == kBoolOid) {
    out = text == "t" ? "true" : "false";
  } else if (type == kByteaOid) {
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
    if (!raw) return ScanError(res, col, "invalid bytea value");
    out.assign(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
  } else {
    out = ToRfc3339(type, text);
  }
  return std::nullopt;
}

// from_chars must consume the whole non-empty text: "12a" and "" are invalid syntax, while
// "3000000000" is out of range, checked first so that it gets its own message.
Err ScanInt32(const PGresult* res, int row, int col, std::int32_t& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to int32 is unsupported");
  const char* text = PQgetvalue(res, row, col);
  const char* end = text + PQgetlength(res, row, col);
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec == std::errc::result_out_of_range)
    return ScanError(res, col, Sprintf("converting \"%s\" to int32: value out of range", std::string(text)));
  if (ec != std::errc() || ptr != end || text == end)
    return ScanError(res, col, Sprintf("converting \"%s\" to int32: invalid syntax", std::string(text)));
  out = value;
  return std::nullopt;
}

// Unlike ScanInt32, an out-of-range value gets the invalid-syntax message, since only success is
// tested.
Err ScanDouble(const PGresult* res, int row, int col, double& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to float64 is unsupported");
  const char* text = PQgetvalue(res, row, col);
  const char* end = text + PQgetlength(res, row, col);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || text == end)
    return ScanError(res, col, Sprintf("converting \"%s\" to float64: invalid syntax", std::string(text)));
  out = value;
  return std::nullopt;
}

}  // namespace pg
