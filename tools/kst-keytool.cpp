// kst-keytool: makes terminal key sets, shows their fingerprint and enciphers level-2
// payloads for terminals and tests (enciphering lives in the tools library, never in the bridge).
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "error.h"
#include "key_material.h"
#include "protocol/bytes.h"
#include "protocol/level2.h"

namespace {

using keymat::kKekSize;
using keymat::kKeySize;
using keymat::kTableSize;
using keymat::Secret;

// Each command's argument shape is listed here, and main prints this after every error, whatever
// the command.
const char* const kUsage =
    "usage:\n"
    "  kst-keytool generate <key-file> <plain-table-file>\n"
    "      new random key set: the build's key file (kek + enciphered table) and the plain\n"
    "      table for terminal vendors; both are created owner-only and never overwritten\n"
    "  kst-keytool fingerprint (--key-file <file> | --table <file>)\n"
    "      SHA-256 of the plain table, the same for a key file and its plain table\n"
    "  kst-keytool encipher (--key-file <file> | --table <file>) [--class <hex byte>]\n"
    "                       [--command <hex byte>] <idx1> <idx2> <idx3> <tlv-hex>\n"
    "      level-2 payload (class, command, idx1..3, ciphertext) as hex on stdout;\n"
    "      class and command default to 01\n";

// Upper-case hex of up to `n` bytes of `b` from `from` on.
std::string Hex(const Bytes& b, std::size_t from = 0, std::size_t n = std::string::npos) {
  // n equal to npos means "to the end", and a short tail gives fewer bytes: for 40 bytes with from
  // 32 and n 32, end is 40, so 8 bytes come out.
  const std::size_t end = n == std::string::npos ? b.size() : std::min(b.size(), from + n);
  return UpperHex(b.data() + from, end - from);
}

// Overwrites the string's characters in place so that key text built for a file does not stay in
// memory after use.
void WipeText(std::string& text) { WipeBytes(reinterpret_cast<std::uint8_t*>(text.data()), text.size()); }

// Creates `path` for writing with owner-only permissions; fails if it exists already,
// so a key set is never overwritten and the mode is never wider than 0600.
Err WriteOwnerOnly(const std::string& path, const std::string& content) {
  // O_EXCL makes the open fail if anything already exists at path, and the umask can only narrow
  // the 0600 mode, never widen it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0) return MakeErr("cannot create " + path + " (it must not exist yet)");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes from done until everything is
  // written; a zero or negative return ends it as a failure.
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return MakeErr("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Errors can also show up at close, so a failing close counts as a failed write.
  if (::close(fd) != 0) return MakeErr("cannot write " + path);
  return std::nullopt;
}

std::string KeyFileText(const Bytes& kek, const Bytes& enciphered, const std::string& fingerprint) {
  std::string out =
      "# RovOvuConn terminal key set: key-encryption key and the key table enciphered under it.\n"
      "# Secret. Build with -DROVOVU_KEY_FILE=<this file>.\n"
      "# fingerprint sha256 " +
      fingerprint + "\n";
  out += "kek " + Hex(kek) + "\n";
  // Splits the enciphered table into 32-byte rows, 64 hex characters each; only the last row can
  // be shorter.
  for (std::size_t at = 0; at < enciphered.size(); at += 32) out += "table " + Hex(enciphered, at, 32) + "\n";
  return out;
}

std::string PlainTableText(const Bytes& table, const std::string& fingerprint) {
  std::string out =
      "# RovOvuConn terminal key table, plain: 256 keys of 16 bytes, key 0 first. Secret.\n"
      "# fingerprint sha256 " +
      fingerprint + "\n";
  // One line per key, kKeySize bytes each, in table order with key 0 first.
  for (std::size_t at = 0; at < table.size(); at += kKeySize) out += Hex(table, at, kKeySize) + "\n";
  return out;
}

std::string Fingerprint(const Bytes& table) {
  Bytes digest(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), table.data(), table.size());
  std::string hex = Hex(digest);
  // Hex gives upper case, so the digest is lowered here; both files and the printed output all
  // show this same lower-case form.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// --- commands ------------------------------------------------------------------
Err Generate(const std::string& keyFile, const std::string& tableFile) {
  // kek3 is kek concatenated three times, which is the key form passed to EcbEncrypt; the decipher
  // check below uses kek itself.
  Secret kek{Bytes(kKekSize)}, table{Bytes(kTableSize)}, kek3;
  gcry_randomize(kek.b.data(), kek.b.size(), GCRY_VERY_STRONG_RANDOM);
  gcry_randomize(table.b.data(), table.b.size(), GCRY_VERY_STRONG_RANDOM);
  for (int i = 0; i < 3; ++i) kek3.b.insert(kek3.b.end(), kek.b.begin(), kek.b.end());
  Bytes enciphered;
  if (Err e = keymat::EcbEncrypt(kek3.b, table.b, enciphered)) return e;

  // The bridge must get back exactly this table from the key file.
  Secret check(TripleDesDecrypt(kek.b, enciphered));
  // This round trip runs before any file is created, so a mismatch leaves nothing on disk.
  if (check.b != table.b) return MakeErr("enciphered table does not decipher back");

  const std::string fingerprint = Fingerprint(table.b);
  std::string tableText = PlainTableText(table.b, fingerprint);
  // The plain table is written first, and its text is wiped before the error is even checked, so
  // the secret never outlives the call.
  Err tableErr = WriteOwnerOnly(tableFile, tableText);
  WipeText(tableText);
  if (tableErr) return tableErr;
  std::string keyText = KeyFileText(kek.b, enciphered, fingerprint);
  Err keyErr = WriteOwnerOnly(keyFile, keyText);
  WipeText(keyText);
  // The table file was created by this run, because O_EXCL refused any existing file, so removing
  // it deletes only our own output and no half key set remains.
  if (keyErr) {
    ::unlink(tableFile.c_str());  // no half key set
    return keyErr;
  }
  // The fingerprint is printed only after both files exist.
  std::printf("fingerprint sha256 %s\n", fingerprint.c_str());
  return std::nullopt;
}

Err Encipher(const std::vector<std::string>& args) {
  // args[0] is the option (--key-file or --table) and args[1] is its file; both go to LoadTable
  // together.
  if (args.size() < 2) return MakeErr("missing --key-file or --table");
  Secret table;
  if (Err e = keymat::LoadTable(args[0], args[1], table.b)) return e;
  std::uint8_t cls = 1, cmd = 1;
  std::vector<std::string> rest;
  // Options may come anywhere after the key source; for "--class 02 5 6 7 9F02" cls becomes 0x02
  // and rest holds the four positionals. A trailing option with no value falls into rest.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if ((args[i] == "--class" || args[i] == "--command") && i + 1 < args.size()) {
      if (Err e = keymat::ParseByte(args[i + 1], 16, args[i] == "--class" ? cls : cmd)) return e;
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 4) return MakeErr("expected <idx1> <idx2> <idx3> <tlv-hex>");
  std::array<std::uint8_t, 3> idx{};
  // Indices are parsed in base 10, while class and command are parsed in base 16.
  for (std::size_t i = 0; i < 3; ++i)
    if (Err e = keymat::ParseByte(rest[i], 10, idx[i])) return e;
  Bytes tlv;
  if (Err e = keymat::ParseHex(rest[3], tlv)) return MakeErr("tlv: " + e->text);

  Bytes payload;
  if (Err e = keymat::EncipherLevel2(table.b, cls, cmd, idx, tlv, payload)) return e;
  std::printf("%s\n", Hex(payload).c_str());
  return std::nullopt;
}

// Each command needs an exact argument count; encipher checks its own arguments, so it gets
// everything after the command name.
Err Run(const std::vector<std::string>& args) {
  if (args.empty()) return MakeErr("no command");
  const std::string& cmd = args[0];
  if (cmd == "generate" && args.size() == 3) return Generate(args[1], args[2]);
  if (cmd == "fingerprint" && args.size() == 3) {
    Secret table;
    if (Err e = keymat::LoadTable(args[1], args[2], table.b)) return e;
    std::printf("fingerprint sha256 %s\n", Fingerprint(table.b).c_str());
    return std::nullopt;
  }
  if (cmd == "encipher") return Encipher(std::vector<std::string>(args.begin() + 1, args.end()));
  return MakeErr("unknown command or wrong arguments");
}

}  // namespace

int main(int argc, char** argv) {
  if (!EnsureGcrypt()) {
    std::fputs("kst-keytool: libgcrypt unusable\n", stderr);
    return 1;
  }
  // The program name is dropped, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Err e = Run(args)) {
    std::fprintf(stderr, "kst-keytool: %s\n%s", e->text.c_str(), kUsage);
    // Every failure exits with 2, runtime errors included, and is followed by the usage text.
    return 2;
  }
  return 0;
}
