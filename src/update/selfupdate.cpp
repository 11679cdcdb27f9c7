// The update task: one check of the update repository, a verified download, the
// replacement of the own executable and the restart of the service.
#include "update/selfupdate.h"

#include <httplib.h>

#include <exception>
#include <functional>

#include "build_settings.h"
#include "log_utils.h"
#include "platform/platform.h"
#include "update/image_signature.h"
#include "update/version_ordinal.h"

namespace {

Err UpdateFailed(const std::string& reason) { return MakeErr(Sprintf("Update хийхэд алдаа гарлаа %s", reason)); }

// Logging itself may fail (out of memory); a task root then still ends quietly.
void LogTaskException(const char* task, const char* what) noexcept {
  try {
    LOGError("%s ended by an exception: %s", task, TextForLog(what));
  } catch (...) {
  }
}

// A GET with the HTTP client's default configuration (redirects followed), keeping at
// most `maxBytes` of body in memory. Only a 200 answer with a complete body counts.
Err Download(const std::string& url, size_t maxBytes, std::string& body) {
  ParsedURL u;
  if (Err e = ParseURL(url, u)) return e;
  httplib::Client client(u.Origin());
  if (!client.is_valid()) return MakeErr(Sprintf("GET %s: unsupported protocol scheme", url));
  client.set_follow_location(true);
  client.set_url_encode(false);  // the path is escaped already

  bool gotHeaders = false, tooLarge = false;
  int status = 0;
  std::string statusText;
  httplib::Request req;
  req.method = "GET";
  req.path = u.Target();
  req.response_handler = [&](const httplib::Response& res) {
    gotHeaders = true;
    status = res.status;
    statusText = res.reason.empty() ? std::to_string(res.status) : std::to_string(res.status) + " " + res.reason;
    if (res.status != 200) return false;
    if (res.has_header("Content-Length") && res.get_header_value<uint64_t>("Content-Length") > maxBytes) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (body.size() + n > maxBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const bool complete = client.send(req, res, err);
  if (complete && !gotHeaders) {  // answers without a body (204) skip the response handler
    gotHeaders = true;
    status = res.status;
    statusText = std::to_string(res.status) + (res.reason.empty() ? "" : " " + res.reason);
  }
  if (!gotHeaders) return MakeErr(Sprintf("GET %s: %s", url, httplib::to_string(err)));
  if (status != 200) return MakeErr(Sprintf("GET %s: %s", url, statusText));
  if (tooLarge) return MakeErr(Sprintf("GET %s: larger than %d bytes", url, maxBytes));
  if (!complete) return MakeErr(Sprintf("GET %s: incomplete body (%s)", url, httplib::to_string(err)));
  return std::nullopt;
}

// Downloads the image and its detached signature and accepts the image only when the
// signature was made for exactly `version` and this image.
Err FetchVerifiedImage(const std::string& version, const std::string& url, const UpdateOptions& o,
                       std::string& image) {
  if (o.publicKeyHex.empty()) return MakeErr("this build has no trusted update key");
  if (Err e = CheckSignableVersion(version)) return MakeErr("signature: " + e->text);
  if (Err e = Download(url, o.maxImageBytes, image)) return e;
  std::string signature;
  if (Err e = Download(SignatureURL(url), kMaxSignatureBytes, signature)) return MakeErr("signature: " + e->text);
  return VerifyImageSignature(version, image, signature, o.publicKeyHex);
}

// Runs a task's whole body; an exception that escapes it is logged and ends the task,
// never the process.
void RunGuarded(const char* task, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    LogTaskException(task, e.what());
  } catch (...) {
    LogTaskException(task, "unknown exception");
  }
}

}  // namespace

std::string SignatureURL(const std::string& imageURL) {
  const std::string url = imageURL.substr(0, imageURL.find('#'));
  const size_t query = url.find('?');
  std::string base = url.substr(0, query);
  const std::string rest = query == std::string::npos ? "" : url.substr(query);
  // An image URL without a path ("http://h") names the root; its signature is "/.sig".
  const size_t authority = base.find("://");
  if (authority != std::string::npos && base.find('/', authority + 3) == std::string::npos) base += '/';
  return base + ".sig" + rest;
}

UpdateOptions ProductionUpdateOptions() {
  UpdateOptions o;
  o.versionURL = std::string(glUpdateVersionURL);
  o.ownVersion = std::string(glVersion);
  o.target = platform::OwnExecutablePath();
  o.publicKeyHex = std::string(glUpdatePublicKey);
  return o;
}

Err SelfUpdateOperation(const UpdateOptions& o, UpdateCheckOutcome* outcome) {
  const auto ended = [outcome](UpdateCheckOutcome how, Err err) {
    if (outcome) *outcome = how;
    return err;
  };
  using Outcome = UpdateCheckOutcome;
  KstAppVersion published;
  if (GetBackend(o.versionURL, nullptr, &published, *o.client))
    return ended(Outcome::CheckFailed, MakeErr("Check update fail"));

  std::string own, offered;
  if (Err e = VersionOrdinal(o.ownVersion, own)) return ended(Outcome::CheckFailed, e);
  if (Err e = VersionOrdinal(published.Version, offered)) return ended(Outcome::CheckFailed, e);
  if (!OrdinalLess(own, offered))
    return ended(Outcome::UpToDate,
                 MakeErr(Sprintf("сүүлийн [%s] хувилбар ажиллаж байна", o.ownVersion)));

  std::string image;
  if (Err e = FetchVerifiedImage(published.Version, published.BinaryPath, o, image))
    return ended(Outcome::UpdateFailed, UpdateFailed(e->text));
  if (Err e = platform::ReplaceExecutable(o.target, image))
    return ended(Outcome::UpdateFailed, UpdateFailed(e->text));
  return ended(Outcome::Updated, std::nullopt);
}

void RestartSelf(const RestartOptions& o) {
  std::this_thread::sleep_for(o.before);
  int status = 0;
  (void)platform::RunAndWait(o.executable, {"restart"}, &status);
  // Stopping the service normally ends this process before we get here.
  std::this_thread::sleep_for(o.after);
}

UpdateTaskOptions ProductionUpdateTaskOptions() {
  UpdateTaskOptions o;
  o.production = IsProduction();
  o.update = ProductionUpdateOptions();
  o.restart = RestartOptions{o.update.target};
  return o;
}

std::thread UpdateTask(const UpdateTaskOptions& o) {
  if (!o.production) return {};
  std::this_thread::sleep_for(o.firstWait);
  UpdateCheckOutcome outcome = UpdateCheckOutcome::CheckFailed;
  const Err checkErr = SelfUpdateOperation(o.update, &outcome);
  if (o.report) o.report(outcome);
  if (checkErr) {
    LOGInfo("Check update Result %s", checkErr->text);
    return {};
  }
  return LaunchGuardedTask("Restart task", [restart = o.restart] { RestartSelf(restart); });
}

std::thread LaunchGuardedTask(const char* task, std::function<void()> body) {
  return std::thread([task, body = std::move(body)] { RunGuarded(task, body); });
}

void StartUpdateTask(std::function<void(UpdateCheckOutcome)> report) {
  if (!IsProduction()) return;
  LaunchGuardedTask("Update task", [report = std::move(report)] {
    UpdateTaskOptions options = ProductionUpdateTaskOptions();
    options.report = report;
    std::thread restart = UpdateTask(options);
    if (restart.joinable()) restart.detach();
  }).detach();
}
