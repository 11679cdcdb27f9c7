// Backend JSON client: GET a JSON document over HTTP and decode it into a record.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "update/json_fields.h"
#include "update/published_version.h"

namespace httplib {
struct Request;
}

// Query parameters added to a URL: key to value.
using QueryParams = std::map<std::string, std::string>;

// A record the backend client can fill: its fields by JSON key and its name for errors.
struct JsonRecordRef {
  std::string name;
  std::vector<JsonTextField> fields;
};
JsonRecordRef VersionRecordFields(KstAppVersion& v);

// One absolute URL split into what a request needs.
struct ParsedURL {
  std::string scheme;     // "http" or "https"
  std::string hostPort;   // host[:port] as written (IPv6 hosts in brackets)
  std::string path;       // escaped path, "/" when empty
  std::string rawQuery;   // without the "?"
  std::string Origin() const { return scheme + "://" + hostPort; }
  std::string Target() const { return rawQuery.empty() ? path : path + "?" + rawQuery; }
};
Err ParseURL(const std::string& url, ParsedURL& out);
// Resolves a redirect's Location against the URL it came from.
Err ResolveReference(const ParsedURL& base, const std::string& location, ParsedURL& out);

// The standard form encoding of a query: keys in ascending byte order, the values of a
// key in their order, a blank written as "+".
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);
// The query of `rawQuery` with every pair of `params` added after the URL's own values.
std::string MergeQuery(const std::string& rawQuery, const QueryParams& params);

// Sets "Content-Type: application/json" on the request, replacing any earlier value.
void MergeHeader(httplib::Request& req);

// The largest JSON body a backend client reads; a longer one fails the request.
constexpr size_t kMaxBackendBodyBytes = 1u << 20;

// An HTTP client for JSON documents whose time-out covers the whole request: connecting,
// redirects and reading the body. A body longer than kMaxBackendBodyBytes (announced or
// received) fails the request without being read further. It keeps no state between
// requests, so one instance serves concurrent calls.
class BackendClient {
 public:
  explicit BackendClient(std::chrono::milliseconds timeout, int maxRedirects = 10)
      : timeout_(timeout), maxRedirects_(maxRedirects) {}

  // GET `url` (with `getParams` merged into its query when given) and decode the first
  // JSON value of the body into `out`; with `out` absent the body is not read. A body
  // that does not decode is logged by its first kLogTextPrefixBytes only.
  Err Get(const std::string& url, const QueryParams* getParams, JsonRecordRef* out) const;

 private:
  std::chrono::milliseconds timeout_;
  int maxRedirects_;
};

// The shared client of the bridge: 45 seconds per request.
extern const BackendClient glbBckClient;

// GET `url` and decode the version record of the body into `out` (with `out` absent the
// body is not read), through `client`: the shared client unless a caller brings its own.
Err GetBackend(const std::string& url, const QueryParams* getParams, KstAppVersion* out,
               const BackendClient& client = glbBckClient);

// Decodes the first JSON value of `body` into `out`; what follows it is ignored. An
// empty (or blank) body fails with "EOF".
Err DecodeFirstJsonValue(const std::string& body, JsonRecordRef& out);
