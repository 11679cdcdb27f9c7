// Self-update end to end: a repository published with the publisher script and served
// over loopback HTTP, a stand-in executable in a temporary folder, the signed message,
// the version ordinal, the task roots and the file replacement with its undo.
#include <fmt/format.h>
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "hex.h"
#include "log_capture.h"
#include "metrics/metrics.h"
#include "platform/platform.h"
#include "protocol/bytes.h"
#include "protocol/level2.h"
#include "test_process.h"
#include "update/image_signature.h"
#include "update/selfupdate.h"
#include "update/version_ordinal.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The hex text is turned into bytes and then into a string, so keys and signatures are handled as
// raw bytes.
std::string UnhexText(const std::string& hex) { return ToText(HexBytes(hex)); }

// The retired check: an Ed25519 signature of the bare SHA-512 digest of the image.
bool ValidDigestOnlySignature(const std::string& image, const std::string& sigHex, const std::string& publicHex) {
  // This rebuilds the retired check by hand with libgcrypt. It needs a 32-byte public key and a
  // 64-byte signature; anything else is refused before any key is built.
  EnsureGcrypt();
  const std::string q = UnhexText(publicHex), sig = UnhexText(sigHex);
  if (q.size() != 32 || sig.size() != 64) return false;
  unsigned char digest[64];
  // The 64-byte SHA-512 digest of the image is itself the signed value, given below as data with
  // the eddsa flag and hash-algo sha512.
  gcry_md_hash_buffer(GCRY_MD_SHA512, digest, image.data(), image.size());
  gcry_sexp_t key = nullptr, data = nullptr, sigVal = nullptr;
  gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, q.data());
  gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", 64, digest);
  // The signature is split into r, its first 32 bytes, and s, its last 32 bytes.
  gcry_sexp_build(&sigVal, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
  // gcry_pk_verify returns 0 only for a good signature.
  const bool valid = gcry_pk_verify(sigVal, data, key) == 0;
  gcry_sexp_release(key);
  gcry_sexp_release(data);
  gcry_sexp_release(sigVal);
  return valid;
}


// --- version ordinal -----------------------------------------------------------

TEST(VersionOrdinal, DigitRunsBecomeLengthAndSignificantDigits) {
  struct Case {
    std::string version;
    std::string wantHex;
    bool wantErr;
  };
  const std::string r = Hex("rovovu.");
  // Each run of digits becomes a length byte followed by its digits without leading zeros, while
  // other bytes stay as they are. For example, "10" gives 02 31 30, "04" gives 01 34, and "000"
  // keeps one zero as 01 30. A run of 255 significant digits fits in length FF; 256 is an error,
  // even when leading zeros come first, as in the last case.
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
    // On an error the output is not checked; only the error text is compared.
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
    // OrdinalLess(own, offered) being true is what marks the offered version as newer.
    EXPECT_EQ(OrdinalLess(own, ord), newer);
  }
}

// --- what a signature covers ------------------------------------------------------

TEST(UpdateSignature, MessageIsLabelLengthPrefixedVersionAndImageDigest) {
  std::string message;
  // The message is a 21-byte label that ends in a NUL, a four-byte big-endian length (0x0F = 15
  // for "rovovu.1.0.1.10"), the version text, then the 64-byte SHA-512 digest of the image.
  ASSERT_FALSE(SignedUpdateMessage("rovovu.1.0.1.10", "abc", message));
  const std::string sha512OfAbc =
      "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
      "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F";
  EXPECT_EQ(Hex(message), Hex(std::string("RovOvuConn update v2\0", 21)) + "0000000F" + Hex("rovovu.1.0.1.10") +
                              sha512OfAbc);
}

TEST(UpdateSignature, VersionTextIsBoundedAndNonEmpty) {
  struct Case {
    std::string version;
    std::string wantErr;  // empty: signable
  };
  const std::vector<Case> cases = {
      {"", "an empty version cannot be signed"},
      {std::string(kMaxSignedVersionBytes, '1'), ""},
      {std::string(kMaxSignedVersionBytes + 1, '1'), "a version of 1025 bytes cannot be signed (at most 1024)"},
  };
  SigningKeyPair pair;
  ASSERT_FALSE(GenerateSigningKey(pair));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.size());
    std::string sig;
    Err err = SignImage(c.version, "image", pair.secretHex, sig);
    EXPECT_EQ(ErrText(err), c.wantErr);
    EXPECT_EQ(ErrText(CheckSignableVersion(c.version)), c.wantErr);
    if (!err) {
      // A version accepted for signing also verifies; VerifyImageSignature returns no error on a
      // match.
      EXPECT_FALSE(VerifyImageSignature(c.version, "image", sig, pair.publicHex));
    }
  }
}

TEST(UpdateSignature, VerifiesOnlyForTheSignedVersionAndImage) {
  SigningKeyPair pair;
  ASSERT_FALSE(GenerateSigningKey(pair));
  std::string sig;
  ASSERT_FALSE(SignImage("rovovu.1.0.1.10", "image", pair.secretHex, sig));
  struct Case {
    std::string version;
    std::string image;
    bool wantValid;
  };
  const std::vector<Case> cases = {
      {"rovovu.1.0.1.10", "image", true},   {"rovovu.1.0.1.1", "image", false},
      {"rovovu.1.0.1.09", "image", false},  {"rovovu.1.0.1.11", "image", false},  // same length
      {"rovovu.1.0.1.100", "image", false}, {"rovovu.1.0.1.010", "image", false},  // same ordinal, other text
      {"rovovu.1.0.1.10", "imagf", false},  {"rovovu.1.0.1.1", "0image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " / " + c.image);
    Err err = VerifyImageSignature(c.version, c.image, sig, pair.publicHex);
    EXPECT_EQ(!err, c.wantValid) << ErrText(err);
    if (err) {
      // Whatever was changed, the error starts with the offered version in quotes.
      EXPECT_EQ(err->text.rfind("signature does not match version \"" + c.version + "\" with this image", 0), 0u)
          << err->text;
    }
  }
}

TEST(UpdateSignature, SignatureAddressKeepsTheQueryAndDropsTheFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/p/RovOvuConn.exe", "http://h/p/RovOvuConn.exe.sig"},
      {"http://h/p/RovOvuConn.exe?token=1", "http://h/p/RovOvuConn.exe.sig?token=1"},
      {"http://h/p/RovOvuConn.exe#top", "http://h/p/RovOvuConn.exe.sig"},
      {"http://h/p/RovOvuConn.exe?token=1#top", "http://h/p/RovOvuConn.exe.sig?token=1"},
      {"http://h/p/RovOvuConn.exe?a=1&b=x?y#z?w", "http://h/p/RovOvuConn.exe.sig?a=1&b=x?y"},
      {"http://h:8071/p/RovOvuConn.exe?", "http://h:8071/p/RovOvuConn.exe.sig?"},
      {"http://h?token=1", "http://h/.sig?token=1"},
      {"http://h", "http://h/.sig"},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(SignatureURL(image), want) << image;
}

TEST(UpdateSignature, SignerToolSignsForAVersionAndVerifiesOnlyThatVersion) {
  TempDir dir;
  const std::string secret = dir.File("secret.key"), image = dir.File("RovOvuConn");
  dir.Write("RovOvuConn", "image bytes");
  // keygen writes the secret to the given file and prints the public key, of which the first 64
  // hex characters are taken.
  const RunResult keygen = RunToEnd(KST_SIGN_EXE, {"keygen", secret});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const std::string pub = keygen.out.substr(0, 64);
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantOutput;  // a part of standard output (status 0) or standard error
  };
  // Status 0 is success, 1 is a failed read, sign or verify, and 2 is a usage error. A key file
  // that does not exist gives "cannot read". The empty wanted output of the sign case is found in
  // any output.
  const std::vector<Case> cases = {
      {{"sign", secret, "rovovu.1.0.1.10", image}, 0, ""},
      {{"verify", pub, "rovovu.1.0.1.10", image}, 0, "OK"},
      {{"verify", secret + "x", "rovovu.1.0.1.10", image}, 1, "cannot read"},
      {{"verify", pub, "rovovu.1.0.1.11", image}, 1, "signature does not match version \"rovovu.1.0.1.11\""},
      {{"verify", pub, "rovovu.1.0.1.10", image, dir.File("missing.sig")}, 1, "cannot read"},
      {{"sign", secret, "", image}, 1, "an empty version cannot be signed"},
      {{"sign", secret, image}, 2, "usage"},  // the version is required
      {{"verify", pub, image}, 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = RunToEnd(KST_SIGN_EXE, c.args);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_NE((c.wantStatus == 0 ? r.out : r.err).find(c.wantOutput), std::string::npos) << r.out << r.err;
  }
  // The library accepts the signature file the tool wrote beside the image.
  EXPECT_FALSE(VerifyImageSignature("rovovu.1.0.1.10", "image bytes", ReadFile(image + ".sig"), pub));
}

// --- task roots ----------------------------------------------------------------------

TEST(GuardedTask, EscapingExceptionIsLoggedAndEndsOnlyTheThread) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::vector<std::string> wantLines;
  };
  // A message's newline is logged as the two characters "\n", keeping the log entry on one line. A
  // thrown value that is no exception class is logged as "unknown exception".
  const std::vector<Case> cases = {
      {"no exception", [] {}, {}},
      {"standard exception", [] { throw std::runtime_error("disk on fire\nsecond line"); },
       {"ERROR Restart task ended by an exception: disk on fire\\nsecond line"}},
      {"out of memory", [] { throw std::bad_alloc(); }, {"ERROR Restart task ended by an exception: std::bad_alloc"}},
      {"not an exception class", [] { throw 42; }, {"ERROR Restart task ended by an exception: unknown exception"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    const auto lines = LoggedLines([&] {
      std::thread t = LaunchGuardedTask("Restart task", [&] {
        ran = true;
        c.body();
      });
      t.join();
    });
    // ran shows the body started. The join returns for every case, so only the task's thread ended
    // and the test process went on.
    EXPECT_TRUE(ran);
    EXPECT_EQ(lines, c.wantLines);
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
    // A fresh key pair per test: the secret goes into the keys folder for the publisher script,
    // and the public half becomes the trusted key in Options.
    ASSERT_FALSE(GenerateSigningKey(pair));
    publicKey = pair.publicHex;
    keys.Write("secret.key", pair.secretHex + "\n");

    // /rovovu serves the repository folder. The pre-routing handler records each request target,
    // query included, under the mutex and returns Unhandled so that the mount still serves the
    // file.
    ASSERT_TRUE(server.set_mount_point("/rovovu", repo.Path()));
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex);
      requested.push_back(req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The server binds a free loopback port first and listens on its own thread; SetUp waits until
    // it runs so that no request is sent before it is up.
    port = server.bind_to_any_port("127.0.0.1");
    serverThread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Stopping the server ends listen_after_bind, which lets the join return.
    server.stop();
    serverThread.join();
  }

  std::string Script(const std::string& tag) const {
    // When run, the script writes its argument count and arguments as "$#:$*" into ran-<tag>; a
    // run with the single argument "restart" writes "1:restart".
    return "#!/bin/sh\n# " + tag + "\necho \"$#:$*\" > '" + station.File("ran-" + tag) + "'\n";
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port) + "/rovovu"; }

  // Publishes `image` as `version` the way a publisher does.
  void Publish(const std::string& version, const std::string& image) {
    keys.Write("RovOvuConn", image);
    // /usr/bin/env puts KST_SIGN in the script's environment, pointing at the signer tool. The
    // script then gets the repository folder, the base URL, the version, the image file and the
    // secret key file.
    const RunResult r = RunToEnd("/usr/bin/env", {"KST_SIGN=" KST_SIGN_EXE, "bash", PUBLISH_SCRIPT, repo.Path(),
                                                  Base(), version, keys.File("RovOvuConn"), keys.File("secret.key")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The published image sits at <version>/RovOvuConn, with its signature beside it under the same
  // name plus ".sig".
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
    return UpdateTaskOptions{true, 0ms, Options(), RestartOptions{target, 0ms, 0ms}, nullptr};
  }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex);
    return requested;
  }
  // Nothing but the stand-in executable (and what it wrote) in the station folder.
  void ExpectNoLeftovers() const {
    // The hidden .new and .old files used during the replacement must both be gone.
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
  // No log line is captured when the update succeeds. The returned thread is the restart, joined
  // next.
  const auto lines = LoggedLines([&] { restart = UpdateTask(TaskOptions()); });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  ASSERT_TRUE(restart.joinable());
  restart.join();

  EXPECT_EQ(ReadFile(target), newImage);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replaced file keeps the 0755 mode of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ExpectNoLeftovers();
  // The restart ran the replaced file, by the executable's path, with "restart" alone.
  EXPECT_EQ(ReadFile(station.File("ran-new")), "1:restart\n");
  EXPECT_FALSE(fs::exists(station.File("ran-old")));
  // The requests are made in this order: the record, then the image, then its signature.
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
  // Every case republishes first, so each one spoils a fresh copy and earlier removals do not
  // carry over.
  const std::vector<Case> cases = {
      {"image missing", [&](SelfUpdate& f, UpdateOptions&) { fs::remove(f.ImageFile(v)); }, "404 Not Found"},
      {"signature missing", [&](SelfUpdate& f, UpdateOptions&) { fs::remove(f.ImageFile(v) + ".sig"); },
       "signature: GET"},
      {"signature of another image",
       [&](SelfUpdate& f, UpdateOptions&) {
         std::string sig;
         // This is a genuine signature made with the publisher's secret, but for the image
         // "other".
         ASSERT_FALSE(SignImage(v, "other", ReadFile(f.keys.File("secret.key")), sig));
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
    // Every refusal starts with the same fixed prefix, followed by the reason.
    EXPECT_EQ(err->text.rfind("Update хийхэд алдаа гарлаа ", 0), 0u) << err->text;
    EXPECT_NE(err->text.find(c.wantReason), std::string::npos) << err->text;
    EXPECT_EQ(ReadFile(target), oldImage);
    ExpectNoLeftovers();
  }
}

TEST_F(SelfUpdate, SignatureForAnotherVersionIsRefusedAsAReplay) {
  struct Case {
    const char* name;
    std::string recordVersion;                 // what the record offers
    std::function<void(SelfUpdate&)> publish;  // puts an image and a signature at imagePath
    std::string imagePath;                     // under /rovovu
    bool digestOnlyKey = false;                // trust the key of the retired-format fixture
  };
  const std::string fixture = std::string(ROVOVU_TEST_FIXTURES) + "/digest-only-update";
  const std::vector<Case> cases = {
      {"older image with its genuine signature, version text of the same length", "rovovu.1.0.1.9",
       [](SelfUpdate& f) { f.Publish("rovovu.1.0.1.3", f.Script("older")); }, "/rovovu.1.0.1.3/RovOvuConn"},
      {"older image with its genuine signature", "rovovu.1.0.1.10",
       [](SelfUpdate& f) { f.Publish("rovovu.1.0.1.3", f.Script("older")); }, "/rovovu.1.0.1.3/RovOvuConn"},
      {"newer image signed for another newer version", "rovovu.1.0.1.10",
       [](SelfUpdate& f) { f.Publish("rovovu.1.0.1.5", f.newImage); }, "/rovovu.1.0.1.5/RovOvuConn"},
      {"signature of the retired digest-only format", "rovovu.1.0.1.10",
       [&](SelfUpdate& f) {
         fs::create_directories(f.repo.Path() + "/legacy");
         for (const char* name : {"RovOvuConn", "RovOvuConn.sig"})
           fs::copy_file(fixture + "/" + name, f.repo.Path() + "/legacy/" + name, fs::copy_options::overwrite_existing);
       },
       "/legacy/RovOvuConn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(*this);
    // This record is written after publishing, so it replaces the one the script wrote and points
    // at the image chosen for the case.
    repo.Write("version.json", R"({"version":")" + c.recordVersion + R"(","path":")" + Base() + c.imagePath + "\"}");
    UpdateOptions o = Options();
    // The first 64 hex characters of the fixture's key file are the public key of the
    // retired-format signature.
    if (c.digestOnlyKey) o.publicKeyHex = ReadFile(fixture + "/public.key").substr(0, 64);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // sent counts the requests made before this case, so only this case's requests are compared.
    const size_t sent = Requested().size();

    Err err = SelfUpdateOperation(o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.rfind("Update хийхэд алдаа гарлаа signature does not match version \"" + c.recordVersion +
                                  "\" with this image: it was made for another version or another image",
                              0),
              0u)
        << err->text;
    // Refused on the signature: image and signature were both fetched.
    const auto requested = Requested();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + sent, requested.end()),
              (std::vector<std::string>{"/rovovu/version.json", "/rovovu" + c.imagePath,
                                        "/rovovu" + c.imagePath + ".sig"}));
    // The executable is the very same file with the very same bytes.
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The same inode shows the file was not replaced at all, not even with equal bytes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(target), oldImage);
    ExpectNoLeftovers();
  }
  // The fixture's signature is genuine in the retired format, so only the format can
  // have refused it.
  EXPECT_TRUE(ValidDigestOnlySignature(ReadFile(fixture + "/RovOvuConn"), ReadFile(fixture + "/RovOvuConn.sig").substr(0, 128),
                                       ReadFile(fixture + "/public.key").substr(0, 64)));
}

TEST_F(SelfUpdate, SignatureIsFetchedBesideAnImageUrlWithQuery) {
  Publish("rovovu.1.0.1.10", newImage);
  repo.Write("version.json", R"({"version":"rovovu.1.0.1.10","path":")" + Base() +
                                 "/rovovu.1.0.1.10/RovOvuConn?token=1#part\"}");
  // The update succeeds. The query stays on both requests while the fragment reaches neither.
  EXPECT_FALSE(SelfUpdateOperation(Options()));
  EXPECT_EQ(ReadFile(target), newImage);
  EXPECT_EQ(Requested(), (std::vector<std::string>{"/rovovu/version.json", "/rovovu/rovovu.1.0.1.10/RovOvuConn?token=1",
                                                   "/rovovu/rovovu.1.0.1.10/RovOvuConn.sig?token=1"}));
}

TEST_F(SelfUpdate, DownloadCutShortIsRefused) {
  // The image URL announces the whole image but the connection ends halfway.
  server.Get("/cut/RovOvuConn", [this](const httplib::Request&, httplib::Response& res) {
    // The response announces the whole image's length, writes half of it and then returns false,
    // which ends the response early.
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
    // Versions under 100 characters are published normally. The long one is too long for a folder
    // name, so only the record is written.
    if (c.published.size() < 100) {
      Publish(c.published, newImage);
    } else {  // too long for a folder name: only the record
      repo.Write("version.json", R"({"version":")" + c.published + R"(","path":")" + Base() + "/x/RovOvuConn\"}");
    }
    const size_t before = Requested().size();
    std::thread restart;
    const auto lines = LoggedLines([&] { restart = UpdateTask(TaskOptions()); });
    // When nothing is applied no restart thread is returned and exactly one INFO line is logged.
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
  // A record that never ends: only a bounded read gets past it.
  std::atomic<size_t> hugeSent{0};
  server.Get("/huge/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Each chunk is an open JSON string padded with 64 KiB of nines, so the record never becomes
      // complete.
      static const std::string chunk = "{\"version\":\"" + std::string(64 << 10, '9');
      // After 256 MiB, 268,435,456 bytes, the handler stops by itself even if the client keeps
      // reading.
      if (hugeSent > (256u << 20)) return false;
      // A failed write means the client has gone, which ends the response.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      hugeSent += chunk.size();
      return true;
    });
  });
  // The three cases are: a record over the 1,048,576-byte limit, a free port with no server behind
  // it, and a repository where nothing is published yet. Each ends with the same INFO line after
  // its own error lines.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(port) + "/huge/version.json",
       {"Backend Send ERR GET http://127.0.0.1:" + std::to_string(port) +
            "/huge/version.json: body larger than 1048576 bytes ",
        "INFO Check update Result Check update fail"}},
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
  // Under 32 MiB sent shows the client stopped reading soon after its limit, far before the
  // handler's own cap.
  EXPECT_LT(hugeSent.load(), 32u << 20);
}

// The task tells how its check ended; the metrics show the last outcome and its time.
TEST_F(SelfUpdate, TaskReportsHowTheCheckEnded) {
  const std::string v = "rovovu.1.0.1.10";
  struct Case {
    const char* name;
    std::function<void(SelfUpdate&)> publish;
    UpdateCheckOutcome want;
    const char* label;
  };
  // The cases run in order on the same repository: first an empty one, then each publish replaces
  // the record of the case before it.
  const std::vector<Case> cases = {
      {"nothing published", [](SelfUpdate&) {}, UpdateCheckOutcome::CheckFailed, "check_failed"},
      {"own version published", [](SelfUpdate& f) { f.Publish(kOwnVersion, f.newImage); },
       UpdateCheckOutcome::UpToDate, "up_to_date"},
      {"newer version without its image", [&](SelfUpdate& f) {
         f.Publish(v, f.newImage);
         fs::remove(f.ImageFile(v));
       },
       UpdateCheckOutcome::UpdateFailed, "update_failed"},
      {"newer signed version", [&](SelfUpdate& f) { f.Publish(v, f.newImage); }, UpdateCheckOutcome::Updated,
       "updated"},
  };
  // A fresh Metrics object starts with result "not_run" at 1 before any check is reported.
  Metrics metrics(BuildInfo{kOwnVersion, "2019-03-13T20:01:51", "PROD"}, std::chrono::system_clock::now());
  EXPECT_NE(metrics.Exposition().find("rovovu_update_check_last_result{result=\"not_run\"} 1\n"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(*this);
    std::vector<UpdateCheckOutcome> reported;
    UpdateTaskOptions t = TaskOptions();
    t.report = [&](UpdateCheckOutcome how) {
      reported.push_back(how);
      metrics.RecordUpdateCheck(how, std::chrono::system_clock::now());
    };
    const auto before = std::chrono::system_clock::now();
    std::thread restart;
    (void)LoggedLines([&] { restart = UpdateTask(t); });
    // Only the "updated" case returns a restart thread to join.
    if (restart.joinable()) restart.join();
    EXPECT_EQ(reported, std::vector<UpdateCheckOutcome>{c.want});

    const std::string text = metrics.Exposition();
    // Exactly one result label has the value 1 and the other four have 0, each written as a whole
    // line ending in a newline.
    for (const char* label : {"updated", "up_to_date", "check_failed", "update_failed", "not_run"})
      EXPECT_NE(text.find(fmt::format("rovovu_update_check_last_result{{result=\"{}\"}} {}\n", label,
                                      std::string(label) == c.label ? 1 : 0)),
                std::string::npos)
          << label << "\n" << text;
    // The leading newline ties the match to the start of a line.
    const std::string stampLine = "\nrovovu_update_check_last_timestamp_seconds ";
    const auto at = text.find(stampLine);
    ASSERT_NE(at, std::string::npos);
    // The timestamp is in whole seconds, between the time before the task started and now.
    const long long stamp = std::stoll(text.substr(at + stampLine.size()));
    EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(stamp, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count());
  }
}

TEST_F(SelfUpdate, OutsideProductionNothingIsSentOrLogged) {
  Publish("rovovu.1.0.1.10", newImage);
  UpdateTaskOptions t = TaskOptions();
  // With production false, no request is sent, no line is logged, and no restart is returned.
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
  // The embedded NUL makes the image 9 bytes long; it must be written in full.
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
  // The move callback receives the .new file and the target path. Its error ends the replacement,
  // which must put the old file back.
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
  // An absent target returns an error and leaves the folder empty: no .new file is written.
  ASSERT_TRUE(platform::ReplaceExecutable(dir.File("RovOvuConn"), "new image"));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
