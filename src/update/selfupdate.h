// Self-update: the update check, the download of a signed image, its installation and
// the restart of the service.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "error.h"
#include "update/backend_client.h"
#include "update/update_outcome.h"

// Images larger than this are refused before anything is written to disk.
constexpr size_t kMaxImageBytes = 64u << 20;
// A detached signature is 128 hex digits; anything much longer is not one.
constexpr size_t kMaxSignatureBytes = 4096;

struct UpdateOptions {
  std::string versionURL;    // where the version record is published
  std::string ownVersion;    // the running version
  std::string target;        // the executable file to replace
  std::string publicKeyHex;  // the key images must be signed with; empty refuses every update
  size_t maxImageBytes = kMaxImageBytes;
  const BackendClient* client = &glbBckClient;  // for the version record
};
// The build's values: glUpdateVersionURL, glVersion, the own executable, glUpdatePublicKey.
UpdateOptions ProductionUpdateOptions();

// The address of an image's detached signature: ".sig" appended to the image URL's path;
// the query stays, a fragment is dropped ("http://h/p/a.exe?t=1#f" -> "http://h/p/a.exe.sig?t=1").
std::string SignatureURL(const std::string& imageURL);

// Fetches the version record and, when it names a newer version, downloads the image and
// its signature (SignatureURL), accepts them only when the signature was made for the
// record's version and this image, and puts the image in place of the target. None when
// a newer version has been put in place. `outcome`, when given, receives how the check ended.
Err SelfUpdateOperation(const UpdateOptions& options, UpdateCheckOutcome* outcome = nullptr);

struct RestartOptions {
  std::string executable;  // started with the single argument "restart"
  std::chrono::milliseconds before{2000};
  std::chrono::milliseconds after{2000};
};
// Runs the own executable with "restart" and waits for its end; its outcome is not examined.
void RestartSelf(const RestartOptions& options);

struct UpdateTaskOptions {
  bool production = false;  // outside production run mode the task does nothing at all
  std::chrono::milliseconds firstWait{60000};
  UpdateOptions update;
  RestartOptions restart;
  std::function<void(UpdateCheckOutcome)> report;  // told how the check ended, if set
};
UpdateTaskOptions ProductionUpdateTaskOptions();

// Starts a thread that runs `body`; an exception escaping it is logged at error level
// ("<task> ended by an exception: <what>") and ends the thread quietly, never the process.
std::thread LaunchGuardedTask(const char* task, std::function<void()> body);

// The update task's work on the calling thread: wait, check once, log a failure. After a
// successful replacement it launches the restart task and hands it back (otherwise the
// returned thread is empty).
std::thread UpdateTask(const UpdateTaskOptions& options);

// Launches the update task with the build's options; it works only in production run mode.
// `report`, when set, is told how its check ended.
void StartUpdateTask(std::function<void(UpdateCheckOutcome)> report);
