// kst-sign: the publisher's tool for update images — make a key pair, sign an image for
// the version it is published as, verify a signature.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "update/image_signature.h"

namespace {

// Returns the exit code 2 so that main can return the call directly.
int Usage() {
  std::cerr << "usage:\n"
               "  kst-sign keygen <secret-key-file>          write a new key pair; prints the public key\n"
               "  kst-sign pubkey <secret-key-file>          print the public key of a secret key\n"
               "  kst-sign sign <secret-key-file> <version> <image> [<signature-file>]\n"
               "                                             sign the image as <version>, the exact text of the\n"
               "                                             version record's \"version\" (default <image>.sig)\n"
               "  kst-sign verify <public-key> <version> <image> [<signature-file>]\n"
               "                                             check a signature; <public-key> is hex or a file\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  // The function gives false only when the file cannot be opened or the read goes bad; an empty
  // file yields true with an empty out.
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return !in.bad();
}

bool WriteWhole(const std::string& path, const std::string& content, mode_t mode) {
  // "wb" truncates an existing file, and the mode is applied before any content is written.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  ::chmod(path.c_str(), mode);
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// Prints the message and gives exit code 1, which is kept apart from the usage code 2.
int Fail(const std::string& text) {
  std::cerr << "kst-sign: " << text << "\n";
  return 1;
}

int KeyGen(const std::string& secretFile) {
  struct stat st {};
  // An existing path is refused before any key is generated.
  if (::stat(secretFile.c_str(), &st) == 0) return Fail(secretFile + " exists already; not overwriting a key");
  SigningKeyPair pair;
  if (Err e = GenerateSigningKey(pair)) return Fail(e->text);
  ::umask(077);
  if (!WriteWhole(secretFile, pair.secretHex + "\n", 0600)) return Fail("cannot write " + secretFile);
  // Only the public key goes to stdout; the secret exists only in the file.
  std::cout << pair.publicHex << "\n";
  return 0;
}

int PubKey(const std::string& secretFile) {
  std::string secret, pub;
  if (!ReadWhole(secretFile, secret)) return Fail("cannot read " + secretFile);
  if (Err e = PublicKeyOf(secret, pub)) return Fail(e->text);
  std::cout << pub << "\n";
  return 0;
}

int Sign(const std::string& secretFile, const std::string& version, const std::string& imageFile,
         const std::string& sigFile) {
  std::string secret, image, signature;
  // The version is checked first, so a bad version fails before any file is read.
  if (Err e = CheckSignableVersion(version)) return Fail(e->text);
  if (!ReadWhole(secretFile, secret)) return Fail("cannot read " + secretFile);
  if (!ReadWhole(imageFile, image)) return Fail("cannot read " + imageFile);
  if (Err e = SignImage(version, image, secret, signature)) return Fail(e->text);
  // The signature is written followed by a newline, readable by all (0644).
  if (!WriteWhole(sigFile, signature + "\n", 0644)) return Fail("cannot write " + sigFile);
  return 0;
}

int Verify(const std::string& publicKey, const std::string& version, const std::string& imageFile,
           const std::string& sigFile) {
  std::string key = publicKey, image, signature;
  // An argument made only of hex digits is used as the key itself, and anything else is read as a
  // file, so "pub.key" is read from disk. A file name such as "cafe" would be taken as a key.
  if (key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos && !ReadWhole(publicKey, key))
    return Fail("cannot read " + publicKey);
  if (!ReadWhole(imageFile, image)) return Fail("cannot read " + imageFile);
  if (!ReadWhole(sigFile, signature)) return Fail("cannot read " + sigFile);
  if (Err e = VerifyImageSignature(version, image, signature, key)) return Fail(e->text);
  // "OK" is printed and 0 returned only when VerifyImageSignature reports no error.
  std::cout << "OK\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 3) return KeyGen(argv[2]);
  if (cmd == "pubkey" && argc == 3) return PubKey(argv[2]);
  if (cmd == "sign" && (argc == 5 || argc == 6))
    return Sign(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : std::string(argv[4]) + ".sig");
  if (cmd == "verify" && (argc == 5 || argc == 6))
    return Verify(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : std::string(argv[4]) + ".sig");
  return Usage();
}
