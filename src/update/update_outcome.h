// The outcome of one update check, as the update task reports it to whoever watches it.
#pragma once

enum class UpdateCheckOutcome {
  Updated,       // a newer version was put in place; the restart follows
  UpToDate,      // the published version is not newer than the running one
  CheckFailed,   // the version record could not be fetched, decoded or compared
  UpdateFailed,  // the image could not be downloaded, verified or put in place
};
