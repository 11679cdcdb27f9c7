// Self-update end to end: a repository published with the publisher script and served
// over loopback HTTP, a stand-in executable in a temporary folder, the version ordinal
// and the file replacement with its undo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "image_signature.h"
#include "kst_utils.h"
#include "platform/platform.h"
#include "selfupdate.h"
#include "log_capture.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}


// --- version ordinal -----------------------------------------------------------

TEST(VersionOrdinal, DigitRunsBecomeLengthAndSignificantDigits) {
  struct Case {
    std::string version;
    std::string wantHex;
    bool wantErr;
  };
  const std::string r = Hex("rovovu.");
  const std::vector<Case> cases = {
      {"rovovu.1.0.1.4", r + "01312E01302E01312E0134", false},
      {"rovovu.1.0.1.04", r + "01312E01302E01312E0134", false},
      {"rovovu.1.0.1.10", r + "01312E01302E01312E023130", false},
      {"000", "0130", false},
      {"v", Hex("v"), false},
      {"", "", false},
      {std::string(300, '0') + "7", "0137", false},  // leading zeros do not count
      {"1" + std::string(254, '0'), "FF31" + Hex(std::string(254, '0')), false},
      {"1" + std::string(255, '0'), "", true},
      {"rovovu." + std::string(10, '0') + "1" + std::string(255, '9'), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.substr(0, 40));
    std::string ordinal = "untouched";
    Err err = VersionOrdinal(c.version, ordinal);
    if (c.wantErr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text, "VersionOrdinal: invalid version");
      continue;
    }
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(Hex(ordinal), c.wantHex);
  }
}

TEST(VersionOrdinal, NewerMeansOrdinalSortsAfterTheOwn) {
  const std::vector<std::pair<std::string, bool>> offered = {
      {"rovovu.1.0.1.10", true}, {"rovovu.1.0.1.5", true},   {"rovovu.1.0.2", true},
      {"rovovu.1.0.1.4.1", true}, {"1.0.1.4", false},        {"rovovu.1.0.1.04", false},
      {"rovovu.1.0.1.4", false},  {"rovovu.1.0.1", false},   {"", false},
      {"rovovu\xC3.1", true},  // bytes above 0x7F compare as unsigned
  };
  std::string own;
  ASSERT_FALSE(VersionOrdinal("rovovu.1.0.1.4", own));
  for (const auto& [version, newer] : offered) {
    SCOPED_TRACE(version);
    std::string ord;
    ASSERT_FALSE(VersionOrdinal(version, ord));
    EXPECT_EQ(OrdinalLess(own, ord), newer);
  }
}

// --- the update repository and the station ---------------------------------------

const std::string kOwnVersion = "rovovu.1.0.1.4";

// The station: a folder with a stand-in executable that, when run, records its arguments.
// The repository: a folder published with scripts/publish-update.sh and served over HTTP.
class SelfUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    target = station.File("RovOvuConn");
    oldImage = Script("old");
    station.Write("RovOvuConn", oldImage);
    ::chmod(target.c_str(), 0755);
    // As large as a real executable: a signature must cover images far beyond 64 KiB.
    newImage = Script("new") + "# " + std::string(3 << 20, 'x') + "\n";

    SigningKeyPair pair;
    ASSERT_FALSE(GenerateSigningKey(pair));
    publicKey = pair.publicHex;
    keys.Write("secret.key", pair.secretHex + "\n");

    ASSERT_TRUE(server.set_mount_point("/rovovu", repo.Path()));
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex);
      requested.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server.bind_to_any_port("127.0.0.1");
    serverThread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server.stop();
    serverThread.join();
  }

  std::string Script(const std::string& tag) const {
    return "#!/bin/sh\n# " + tag + "\necho \"$#:$*\" > '" + station.File("ran-" + tag) + "'\n";
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port) + "/rovovu"; }

  // Publishes `image` as `version` the way a publisher does.
  void Publish(const std::string& version, const std::string& image) {
    keys.Write("RovOvuConn", image);
    const RunResult r = RunToEnd("/usr/bin/env", {"KST_SIGN=" KST_SIGN_EXE, "bash", PUBLISH_SCRIPT, repo.Path(),
                                                  Base(), version, keys.File("RovOvuConn"), keys.File("secret.key")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string ImageFile(const std::string& version) const { return repo.Path() + "/" + version + "/RovOvuConn"; }

  UpdateOptions Options() const {
    UpdateOptions o;
    o.versionURL = Base() + "/version.json";
    o.ownVersion = kOwnVersion;
    o.target = target;
    o.publicKeyHex = publicKey;
    o.client = &client;
    return o;
  }
  UpdateTaskOptions TaskOptions() const {
    return UpdateTaskOptions{true, 0ms, Options(), RestartOptions{target, 0ms, 0ms}};
  }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex);
    return requested;
  }
  // Nothing but the stand-in executable (and what it wrote) in the station folder.
  void ExpectNoLeftovers() const {
    EXPECT_FALSE(fs::exists(station.File(".RovOvuConn.new")));
    EXPECT_FALSE(fs::exists(station.File(".RovOvuConn.old")));
  }

  TempDir station, repo, keys;
  std::string target, oldImage, newImage, publicKey;
  BackendClient client{10s};
  httplib::Server server;
  int port = 0;
  std::thread serverThread;
  std::mutex mutex;
  std::vector<std::string> requested;
};

TEST_F(SelfUpdate, NewerSignedVersionIsPutInPlaceAndRestartRun) {
  Publish("rovovu.1.0.1.10", newImage);
  std::thread restart;
  const auto lines = LoggedLines([&] { restart = UpdateTask(TaskOptions()); });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  ASSERT_TRUE(restart.joinable());
  restart.join();

  EXPECT_EQ(ReadFile(target), newImage);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ExpectNoLeftovers();
  // The restart ran the replaced file, by the executable's path, with "restart" alone.
  EXPECT_EQ(ReadFile(station.File("ran-new")), "1:restart\n");
  EXPECT_FALSE(fs::exists(station.File("ran-old")));
  EXPECT_EQ(Requested(), (std::vector<std::string>{"/rovovu/version.json", "/rovovu/rovovu.1.0.1.10/RovOvuConn",
                                                   "/rovovu/rovovu.1.0.1.10/RovOvuConn.sig"}));
}

TEST_F(SelfUpdate, RefusedImagesLeaveTheExecutableUntouched) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdate&, UpdateOptions&)> spoil;
    std::string wantReason;
  };
  const std::string v = "rovovu.1.0.1.10";
  const std::vector<Case> cases = {
      {"image missing", [&](SelfUpdate& f, UpdateOptions&) { fs::remove(f.ImageFile(v)); }, "404 Not Found"},
      {"signature missing", [&](SelfUpdate& f, UpdateOptions&) { fs::remove(f.ImageFile(v) + ".sig"); },
       "signature: GET"},
      {"signature of another image",
       [&](SelfUpdate& f, UpdateOptions&) {
         std::string sig;
         ASSERT_FALSE(SignImage("other", ReadFile(f.keys.File("secret.key")), sig));
         f.keys.Write("other.sig", sig);
         fs::copy_file(f.keys.File("other.sig"), f.ImageFile(v) + ".sig", fs::copy_options::overwrite_existing);
       },
       "signature does not match"},
      {"image altered after signing",
       [&](SelfUpdate& f, UpdateOptions&) {
         f.keys.Write("altered", ReadFile(f.ImageFile(v)) + "rm -rf /\n");
         fs::copy_file(f.keys.File("altered"), f.ImageFile(v), fs::copy_options::overwrite_existing);
       },
       "signature does not match"},
      {"image shortened after signing",
       [&](SelfUpdate& f, UpdateOptions&) { fs::resize_file(f.ImageFile(v), f.newImage.size() / 2); },
       "signature does not match"},
      {"image larger than the bound", [&](SelfUpdate& f, UpdateOptions& o) { o.maxImageBytes = f.newImage.size() - 1; },
       "larger than"},
      {"signed with a key the build does not trust",
       [](SelfUpdate&, UpdateOptions& o) {
         SigningKeyPair other;
         ASSERT_FALSE(GenerateSigningKey(other));
         o.publicKeyHex = other.publicHex;
       },
       "signature does not match"},
      {"build without a trusted key", [](SelfUpdate&, UpdateOptions& o) { o.publicKeyHex.clear(); },
       "this build has no trusted update key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(v, newImage);
    UpdateOptions o = Options();
    c.spoil(*this, o);
    Err err = SelfUpdateOperation(o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.rfind("Update хийхэд алдаа гарлаа ", 0), 0u) << err->text;
    EXPECT_NE(err->text.find(c.wantReason), std::string::npos) << err->text;
    EXPECT_EQ(ReadFile(target), oldImage);
    ExpectNoLeftovers();
  }
}

TEST_F(SelfUpdate, DownloadCutShortIsRefused) {
  // The image URL announces the whole image but the connection ends halfway.
  server.Get("/cut/RovOvuConn", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(newImage.size(), "application/octet-stream",
                             [this](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(newImage.data(), newImage.size() / 2);
                               return false;
                             });
  });
  Publish("rovovu.1.0.1.10", newImage);
  repo.Write("version.json", R"({"version":"rovovu.1.0.1.10","path":"http://127.0.0.1:)" + std::to_string(port) +
                                 "/cut/RovOvuConn\"}");
  UpdateOptions o = Options();
  Err err = SelfUpdateOperation(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("Update хийхэд алдаа гарлаа ", 0), 0u) << err->text;
  EXPECT_NE(err->text.find("incomplete"), std::string::npos) << err->text;
  EXPECT_EQ(ReadFile(target), oldImage);
  ExpectNoLeftovers();
}

TEST_F(SelfUpdate, CheckEndsWithOneInfoLineWhenNothingIsApplied) {
  struct Case {
    std::string published;
    std::string wantResult;
  };
  const std::string upToDate = "сүүлийн [rovovu.1.0.1.4] хувилбар ажиллаж байна";
  const std::vector<Case> cases = {
      {"rovovu.1.0.1.4", upToDate},
      {"1.0.1.4", upToDate},
      {"rovovu.1.0.1.04", upToDate},
      {"rovovu.1." + std::string(256, '7'), "VersionOrdinal: invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    if (c.published.size() < 100) {
      Publish(c.published, newImage);
    } else {  // too long for a folder name: only the record
      repo.Write("version.json", R"({"version":")" + c.published + R"(","path":")" + Base() + "/x/RovOvuConn\"}");
    }
    const size_t before = Requested().size();
    std::thread restart;
    const auto lines = LoggedLines([&] { restart = UpdateTask(TaskOptions()); });
    EXPECT_FALSE(restart.joinable());
    EXPECT_EQ(lines, std::vector<std::string>{"INFO Check update Result " + c.wantResult});
    const auto requested = Requested();
    // Only the version record was fetched; nothing was downloaded.
    EXPECT_EQ(std::vector<std::string>(requested.begin() + before, requested.end()),
              std::vector<std::string>{"/rovovu/version.json"});
    EXPECT_EQ(ReadFile(target), oldImage);
  }
}

TEST_F(SelfUpdate, UnreachableRepositoryAndMissingRecord) {
  struct Case {
    std::string versionURL;
    std::vector<std::string> wantPrefixes;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/rovovu/version.json",
       {"Backend Send ERR ", "INFO Check update Result Check update fail"}},
      {Base() + "/version.json",  // nothing published yet: 404
       {"ERROR Backend Result ERR Http 404 Not Found ", "ERROR Fail Backend Result ", "ERROR Fail Decode Problem  ",
        "INFO Check update Result Check update fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versionURL);
    UpdateTaskOptions t = TaskOptions();
    t.update.versionURL = c.versionURL;
    std::thread restart;
    const auto lines = LoggedLines([&] { restart = UpdateTask(t); });
    EXPECT_FALSE(restart.joinable());
    ASSERT_EQ(lines.size(), c.wantPrefixes.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.wantPrefixes[i], 0), 0u) << lines[i];
    EXPECT_EQ(ReadFile(target), oldImage);
  }
}

TEST_F(SelfUpdate, OutsideProductionNothingIsSentOrLogged) {
  Publish("rovovu.1.0.1.10", newImage);
  UpdateTaskOptions t = TaskOptions();
  t.production = false;
  std::thread restart;
  const auto lines = LoggedLines([&] { restart = UpdateTask(t); });
  EXPECT_FALSE(restart.joinable());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(Requested().empty());
  EXPECT_EQ(ReadFile(target), oldImage);
}

// --- the file replacement on its own ----------------------------------------------

TEST(ReplaceExecutable, SwapsFilesAndRemovesAStaleOldOne) {
  TempDir dir;
  const std::string target = dir.File("RovOvuConn");
  dir.Write("RovOvuConn", "old image");
  ::chmod(target.c_str(), 0750);
  dir.Write(".RovOvuConn.old", "left from an earlier update");
  ASSERT_FALSE(platform::ReplaceExecutable(target, std::string("new\0image", 9)));
  EXPECT_EQ(ReadFile(target), std::string("new\0image", 9));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(dir.File(".RovOvuConn.old")));
  EXPECT_FALSE(fs::exists(dir.File(".RovOvuConn.new")));
}

TEST(ReplaceExecutable, FailedFinalMovePutsTheOldFileBack) {
  TempDir dir;
  const std::string target = dir.File("RovOvuConn");
  dir.Write("RovOvuConn", "old image");
  std::vector<std::string> sawDuringMove;
  Err err = platform::ReplaceExecutable(target, "new image", [&](const std::string& from, const std::string& to) {
    // At this point the running file has been moved aside and the new one is complete.
    sawDuringMove = {from, to, ReadFile(from), fs::exists(to) ? "target present" : "target moved away"};
    return MakeErr("disk said no");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "disk said no");
  EXPECT_EQ(sawDuringMove, (std::vector<std::string>{dir.File(".RovOvuConn.new"), target, "new image",
                                                      "target moved away"}));
  EXPECT_EQ(ReadFile(target), "old image");
  EXPECT_FALSE(fs::exists(dir.File(".RovOvuConn.old")));
  EXPECT_FALSE(fs::exists(dir.File(".RovOvuConn.new")));
}

TEST(ReplaceExecutable, MissingTargetFailsWithoutWritingAnything) {
  TempDir dir;
  ASSERT_TRUE(platform::ReplaceExecutable(dir.File("RovOvuConn"), "new image"));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
