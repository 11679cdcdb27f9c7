// Backend JSON client on cpp-httplib: URL handling, one deadline per request, decoding.
#include "update/backend_client.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "log_utils.h"

using Clock = std::chrono::steady_clock;

// One process-wide client. Its 45-second timeout bounds each Get as a whole, every redirect hop
// included.
const BackendClient glbBckClient{std::chrono::seconds(45)};

// The record holds pointers into v, so v must outlive the returned JsonRecordRef and every decode
// into it.
JsonRecordRef VersionRecordFields(KstAppVersion& v) {
  return JsonRecordRef{"KstAppVersion",
                       {{"build_date", &v.BuildDate},
                        {"os_type", &v.OsType},
                        {"version", &v.Version},
                        {"path", &v.BinaryPath}}};
}

// --- URLs ------------------------------------------------------------------

namespace {

// The RFC 3986 unreserved set. The caller passes an unsigned char, so bytes of 0x80 and above are
// not alphanumeric in the default C locale and get percent-escaped.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string HexEscape(unsigned char c) { return fmt::format("%{:02X}", c); }

// Form-style escaping: a space becomes '+' and all else outside the unreserved set becomes %XX.
// For example, "a b&c" becomes "a+b%26c".
std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += HexEscape(c);
  }
  return out;
}

// Escapes what may not stand in a request path; everything else (escapes already in
// the URL included) is sent as written.
std::string EscapePath(const std::string& s) {
  // '%' is not in this list, so existing escapes pass through unchanged. For example, "/a b%2F"
  // becomes "/a%20b%2F". Bytes of 0x80 and above are escaped as well.
  static const std::string kUnsafe = "\"<>\\^`{|} ";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || kUnsafe.find(static_cast<char>(c)) != std::string::npos)
      out += HexEscape(c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A bracketed host may be followed only by nothing or by ":port". Otherwise the last colon splits
// off the port, and a colon at index 0 means the host is empty. An empty port after the colon is
// accepted. The port must be at most five digits, which keeps std::stoi in range, and no more than
// 65535.
Err CheckHostPort(const std::string& hostPort) {
  std::string port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) return MakeErr("missing ']' in host");
    const std::string rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return MakeErr("invalid port \"" + rest + "\" after host");
      port = rest.substr(1);
    }
  } else {
    const size_t colon = hostPort.rfind(':');
    if (colon == 0) return MakeErr("missing host");
    if (colon != std::string::npos) port = hostPort.substr(colon + 1);
  }
  if (hostPort.empty()) return MakeErr("missing host");
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                        std::stoi(port) > 65535))
    return MakeErr("invalid port \":" + port + "\" after host");
  return std::nullopt;
}

}  // namespace

// The URL for error texts: control characters escaped so a log entry stays one line.
static std::string QuoteURL(const std::string& url) {
  // Quotes and backslashes are backslash-escaped and control bytes become \xNN. For example, a
  // newline becomes \x0a.
  std::string out = "\"";
  for (unsigned char c : url) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// Control bytes are rejected before anything else, so no error text can carry them. The scheme is
// lowercased before the http/https check. The fragment is dropped, and the authority ends at the
// first '/' or '?'. An empty path becomes "/". The query is kept raw for MergeQuery. out is
// assigned only on success.
Err ParseURL(const std::string& url, ParsedURL& out) {
  auto fail = [&](const std::string& why) { return MakeErr(Sprintf("parse %s: %s", QuoteURL(url), why)); };
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return fail("not an absolute URL");
  ParsedURL u;
  u.scheme = Lower(url.substr(0, sep));
  if (!ValidScheme(u.scheme)) return fail("invalid scheme");
  if (u.scheme != "http" && u.scheme != "https")
    return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t authorityEnd = rest.find_first_of("/?");
  u.hostPort = rest.substr(0, authorityEnd);
  if (u.hostPort.find('@') != std::string::npos) return fail("credentials in the URL are not supported");
  if (Err e = CheckHostPort(u.hostPort)) return fail(e->text);
  rest = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
  const size_t q = rest.find('?');
  u.path = EscapePath(rest.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != std::string::npos) u.rawQuery = rest.substr(q + 1);
  out = std::move(u);
  return std::nullopt;
}

// The order of the checks matters. A "//" reference takes the base's scheme, a leading "/"
// replaces the path, and a leading "?" keeps the base path. Anything else is joined to the base
// path's directory: with base path "/a/b", the reference "c" resolves to "/a/c".
Err ResolveReference(const ParsedURL& base, const std::string& location, ParsedURL& out) {
  if (location.find("://") != std::string::npos) return ParseURL(location, out);
  if (location.rfind("//", 0) == 0) return ParseURL(base.scheme + ":" + location, out);
  if (location.rfind("/", 0) == 0) return ParseURL(base.Origin() + location, out);
  if (location.rfind("?", 0) == 0) return ParseURL(base.Origin() + base.path + location, out);
  const std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  return ParseURL(base.Origin() + dir + location, out);
}

// Values of one key keep their given order. Keys follow the map's byte order.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: ascending byte order of keys
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

// The existing query is decoded, '+' included, and merged with params under the same keys. The
// result is re-encoded in key order. For example, "b=2&a=1" merged with {a:3} gives "a=1&a=3&b=2".
// Empty pairs such as "&&" are dropped.
std::string MergeQuery(const std::string& rawQuery, const QueryParams& params) {
  std::map<std::string, std::vector<std::string>> values;
  std::istringstream in(rawQuery);
  for (std::string pair; std::getline(in, pair, '&');) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    values[httplib::detail::decode_url(key, true)].push_back(httplib::detail::decode_url(value, true));
  }
  for (const auto& [key, value] : params) values[key].push_back(value);
  return EncodeQuery(values);
}

void MergeHeader(httplib::Request& req) {
  req.headers.erase("Content-Type");  // header names compare without regard to case
  req.headers.emplace("Content-Type", "application/json");
}

// --- one request under a deadline --------------------------------------------

namespace {

// Stops a client when the deadline passes, whatever it is doing (connecting, waiting
// for the answer, reading a trickling body).
class DeadlineWatch {
 public:
  // The thread waits until the deadline or until the destructor sets done_. Only when the deadline
  // comes first does it mark fired_ and stop the client. The destructor joins, so the watch's
  // scope must end before the client does.
  DeadlineWatch(httplib::Client& client, Clock::time_point deadline)
      : thread_([this, &client, deadline] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          fired_ = true;
          client.stop();
        }) {}
  ~DeadlineWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // fired_ is atomic because the caller reads it without taking mutex_.
  bool Fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts after the members it uses exist
};

struct Reply {
  int status = 0;
  std::string statusText;  // code and reason phrase as received
  std::string body;
};

// The status code with the reason phrase as the server sent it ("404 Not Found").
std::string StatusText(const httplib::Response& res) {
  return res.reason.empty() ? std::to_string(res.status) : std::to_string(res.status) + " " + res.reason;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whole seconds print as seconds, anything else as milliseconds. For example, 45000 ms prints as
// "45s" and 1500 ms as "1500ms".
std::string DescribeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", static_cast<long long>(d.count() / 1000));
  return Sprintf("%dms", static_cast<long long>(d.count()));
}

std::string DescribeHttpError(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connect time-out";
    case httplib::Error::Read: return "read failed";
    case httplib::Error::Write: return "write failed";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLServerVerification: return "TLS server verification failed";
    default: return httplib::to_string(e);
  }
}

// Sends `req` to `url`, following redirects, until the deadline. With `readBody` false
// the exchange ends as soon as the final response's headers are in. A body beyond
// kMaxBackendBodyBytes ends the exchange with an error as soon as it is announced or
// received.
Err Exchange(ParsedURL url, const httplib::Request& req, bool readBody, Clock::time_point deadline,
             std::chrono::milliseconds timeout, int maxRedirects, Reply& reply) {
  const auto timeoutErr = [&] {
    return MakeErr(Sprintf("GET %s: time-out, no complete answer within %s", url.Origin() + url.Target(),
                           DescribeDuration(timeout)));
  };
  const auto tooLargeErr = [&] {
    return MakeErr(Sprintf("GET %s: body larger than %d bytes", url.Origin() + url.Target(), kMaxBackendBodyBytes));
  };
  for (int redirects = 0;; ++redirects) {
    // The remaining time is measured afresh on every hop, so all redirects share the one deadline.
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return timeoutErr();

    // A new client per hop, since a redirect may change the origin.
    httplib::Client client(url.Origin());
    if (!client.is_valid()) return MakeErr(Sprintf("GET %s: unsupported protocol scheme", url.Origin()));
    client.set_url_encode(false);  // path and query are escaped already
    // Redirects are followed by this loop, not by httplib, so each hop is checked against the
    // deadline and the redirect limit.
    client.set_follow_location(false);
    client.set_keep_alive(false);
    // The watch below ends the request at the deadline; these per-operation limits only
    // back it up, a little later, so a time-out always reads as one.
    const auto backstop = remaining + std::chrono::seconds(1);
    client.set_connection_timeout(backstop);
    client.set_read_timeout(backstop);
    client.set_write_timeout(backstop);

    bool gotHeaders = false, tooLarge = false;
    std::string location;
    httplib::Request r = req;
    r.path = url.Target();
    // Returning false stops httplib before it reads any body. That happens on a redirect carrying
    // a Location, on an announced length over the limit, and whenever the caller wants no body.
    r.response_handler = [&](const httplib::Response& res) {
      gotHeaders = true;
      reply.status = res.status;
      reply.statusText = StatusText(res);
      if (IsRedirect(res.status) && res.has_header("Location")) {
        location = res.get_header_value("Location");
        return false;
      }
      if (readBody && res.has_header("Content-Length") &&
          res.get_header_value<uint64_t>("Content-Length") > kMaxBackendBodyBytes) {
        tooLarge = true;
        return false;
      }
      return readBody;
    };
    // reply.body never grows past kMaxBackendBodyBytes, so the subtraction cannot wrap. Returning
    // false after the deadline cuts the body short.
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (n > kMaxBackendBodyBytes - reply.body.size()) {
        tooLarge = true;
        return false;
      }
      reply.body.append(data, n);
      return Clock::now() < deadline;
    };

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool expired = false, sent = false;
    {
      DeadlineWatch watch(client, deadline);
      sent = client.send(r, res, err);
      expired = watch.Fired() || Clock::now() >= deadline;
    }
    if (sent && !gotHeaders) {  // answers without a body (204) skip the response handler
      gotHeaders = true;
      reply.status = res.status;
      reply.statusText = StatusText(res);
      if (IsRedirect(res.status) && res.has_header("Location")) location = res.get_header_value("Location");
    }
    // Without any headers, a passed deadline reads as a time-out and anything else reads as
    // httplib's error.
    if (!gotHeaders) {
      if (expired) return timeoutErr();
      return MakeErr(Sprintf("GET %s: %s", url.Origin() + url.Target(), DescribeHttpError(err)));
    }
    // Checked before the redirect, though the response handler never sets both on one response.
    if (tooLarge) return tooLargeErr();
    if (location.empty()) return std::nullopt;  // a body cut short is used as far as it came

    // With maxRedirects N, N redirects are followed and the next redirect response fails. With 0,
    // the first one fails.
    if (redirects == maxRedirects) return MakeErr(Sprintf("GET %s: stopped after %d redirects",
                                                          url.Origin() + url.Target(), maxRedirects));
    ParsedURL next;
    if (Err e = ResolveReference(url, location, next)) return e;
    url = std::move(next);
    // Cleared so the next hop's status and body never mix with this hop's.
    reply = Reply{};
  }
}

}  // namespace

Err DecodeFirstJsonValue(const std::string& body, JsonRecordRef& out) {
  // An empty or all-whitespace body fails as "EOF". Anything after the first JSON value is
  // ignored.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return MakeErr("EOF");
  nlohmann::ordered_json doc;
  std::istringstream in(body);
  try {
    in >> doc;  // reads one value and leaves the rest of the stream alone
  } catch (const nlohmann::json::exception& e) {
    return MakeErr(e.what());
  }
  return DecodeTextFields(doc, out.fields, out.name);
}

// An unparsable URL is logged as a configuration error. The body is read only when out is given. A
// status other than "200 OK" is only logged, and the body is still decoded; without out, any
// status counts as success.
Err BackendClient::Get(const std::string& url, const QueryParams* getParams, JsonRecordRef* out) const {
  ParsedURL target;
  if (Err e = ParseURL(url, target)) {
    LOGError("Config ERR %s", e->text);
    return e;
  }
  if (getParams != nullptr) target.rawQuery = MergeQuery(target.rawQuery, *getParams);

  httplib::Request req;
  req.method = "GET";
  MergeHeader(req);

  Reply reply;
  // Both the deadline and the timeout itself are passed, so time-out texts can name the configured
  // duration.
  if (Err e = Exchange(target, req, out != nullptr, Clock::now() + timeout_, timeout_, maxRedirects_, reply)) {
    StdLogf("Backend Send ERR %s %s", e->text, url);
    return e;
  }
  if (out == nullptr) return std::nullopt;

  if (reply.statusText != "200 OK") LOGError("Backend Result ERR Http %s %s", reply.statusText, url);
  if (Err e = DecodeFirstJsonValue(reply.body, *out)) {
    LOGError("Fail Backend Result %s %s", url, TextForLog(reply.body));
    LOGError("Fail Decode Problem  %s", e->text);
    return e;
  }
  return std::nullopt;
}

Err GetBackend(const std::string& url, const QueryParams* getParams, KstAppVersion* out,
               const BackendClient& client) {
  // Without a record, the request is made only for its effect, and the body is never read.
  if (out == nullptr) return client.Get(url, getParams, nullptr);
  JsonRecordRef record = VersionRecordFields(*out);
  return client.Get(url, getParams, &record);
}
