// Ed25519 signing and verification of update images with libgcrypt.
#include "update/image_signature.h"

#include <gcrypt.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "log_utils.h"
#include "protocol/bytes.h"
#include "protocol/level2.h"

namespace {

// Ed25519 keys, seeds and each half of a signature (r and s) are 32 bytes; a secret key text holds
// the seed d followed by the public point q, so it is twice this size.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Deleter for Sexp, so every libgcrypt S-expression is released on each early return of the
// functions below.
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

std::string GcryText(gcry_error_t e) { return Sprintf("%s: %s", gcry_strsource(e), gcry_strerror(e)); }

// Two lower-case digits per byte, high nibble first: byte 0x3f becomes "3f", so the output is
// always twice the input length.
std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An all-blank text trims to "", which FromHex then rejects by its length check.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Exactly `size` bytes from hexadecimal text, or an error naming `what`.
Err FromHex(const std::string& text, size_t size, const char* what, std::string& out) {
  // Trimming lets a signature file with a trailing line break still parse.
  const std::string hex = Trim(text);
  // Length is checked before any digit: a public key needs exactly 64 digits, so 63 or 65 fail
  // here.
  if (hex.size() != 2 * size) return MakeErr(Sprintf("%s: want %d hex digits, got %d", what, 2 * size, hex.size()));
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // A negative nibble marks a character that is not a hex digit.
    const int hi = HexNibble(hex[i]), lo = HexNibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return MakeErr(Sprintf("%s: not hexadecimal", what));
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return std::nullopt;
}

// The bytes of token `name` in `s`, left-padded with zeros to `size` (libgcrypt may drop
// leading zeros of numbers) and without the 0x40 prefix of a native-format point.
Err TokenBytes(gcry_sexp_t s, const char* name, size_t size, std::string& out) {
  Sexp token(gcry_sexp_find_token(s, name, 0));
  if (!token) return MakeErr(Sprintf("missing %s", name));
  size_t n = 0;
  // Element 1 of the token list is its value, the element after the name.
  const char* data = gcry_sexp_nth_data(token.get(), 1, &n);
  if (data == nullptr) return MakeErr(Sprintf("empty %s", name));
  std::string bytes(data, n);
  // A 33-byte point that starts with 0x40 loses that prefix and keeps its 32 bytes.
  if (bytes.size() == size + 1 && static_cast<unsigned char>(bytes[0]) == 0x40) bytes.erase(0, 1);
  if (bytes.size() > size) return MakeErr(Sprintf("%s of %d bytes", name, bytes.size()));
  // A 31-byte value gets one zero byte in front, so the result is always exactly `size` bytes.
  out = std::string(size - bytes.size(), '\0') + bytes;
  return std::nullopt;
}

// On failure `out` keeps its earlier content; the variadic arguments pass straight to
// gcry_sexp_build, so each %b needs an int length followed by a pointer.
Err BuildSexp(Sexp& out, const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_error_t e = gcry_sexp_build(&s, nullptr, format, args...)) return MakeErr(GcryText(e));
  out.reset(s);
  return std::nullopt;
}

// The message is small (label, version, digest), well within what an S-expression holds;
// the image itself enters only through its digest.
Err MessageData(const std::string& version, const std::string& image, Sexp& out) {
  std::string message;
  if (Err e = SignedUpdateMessage(version, image, message)) return e;
  // The whole message is handed to EdDSA as-is, with SHA-512 as its internal hash.
  return BuildSexp(out, "(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
                   message.data());
}

}  // namespace

Err CheckSignableVersion(const std::string& version) {
  if (version.empty()) return MakeErr("an empty version cannot be signed");
  if (version.size() > kMaxSignedVersionBytes)
    return MakeErr(Sprintf("a version of %d bytes cannot be signed (at most %d)", version.size(),
                           kMaxSignedVersionBytes));
  return std::nullopt;
}

Err SignedUpdateMessage(const std::string& version, const std::string& image, std::string& message) {
  static constexpr char kLabel[] = "RovOvuConn update v2";  // sizeof counts the closing zero byte
  // Checking first keeps the length at most kMaxSignedVersionBytes, so the uint32_t cast cannot
  // truncate.
  if (Err e = CheckSignableVersion(version)) return e;
  EnsureGcrypt();
  const auto n = static_cast<uint32_t>(version.size());
  std::string m(kLabel, sizeof kLabel);
  // Big-endian length: a version "1.2" adds the bytes 00 00 00 03.
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((n >> shift) & 0xFF);
  m += version;
  unsigned char digest[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, digest, image.data(), image.size());
  // For "1.2" the message is 21 + 4 + 3 + 64 = 92 bytes, whatever the image size.
  m.append(reinterpret_cast<const char*>(digest), sizeof digest);
  message = std::move(m);
  return std::nullopt;
}

Err GenerateSigningKey(SigningKeyPair& out) {
  EnsureGcrypt();
  Sexp params;
  if (Err e = BuildSexp(params, "(genkey (ecc (curve Ed25519) (flags eddsa)))")) return e;
  gcry_sexp_t key = nullptr;
  if (gcry_error_t e = gcry_pk_genkey(&key, params.get())) return MakeErr(GcryText(e));
  Sexp keyPair(key);
  std::string q, d;
  // Both halves are padded to 32 bytes, so secretHex is always 128 digits and publicHex 64.
  if (Err e = TokenBytes(keyPair.get(), "q", kKeySize, q)) return e;
  if (Err e = TokenBytes(keyPair.get(), "d", kKeySize, d)) return e;
  out.publicHex = ToHex(q);
  // The secret text is d then q, the layout that PublicKeyOf and SignImage split at kKeySize.
  out.secretHex = ToHex(d + q);
  return std::nullopt;
}

Err PublicKeyOf(const std::string& secretHex, std::string& publicHex) {
  std::string secret;
  if (Err e = FromHex(secretHex, 2 * kKeySize, "secret key", secret)) return e;
  // Only the second half is returned; whether it belongs to the seed is checked in SignImage, not
  // here.
  publicHex = ToHex(secret.substr(kKeySize));
  return std::nullopt;
}

Err SignImage(const std::string& version, const std::string& image, const std::string& secretHex,
              std::string& signatureHex) {
  EnsureGcrypt();
  std::string secret;
  if (Err e = FromHex(secretHex, 2 * kKeySize, "secret key", secret)) return e;
  // The seed d comes first and the public point q second, mirroring GenerateSigningKey.
  const std::string d = secret.substr(0, kKeySize), q = secret.substr(kKeySize);
  Sexp key, data;
  if (Err e = BuildSexp(key, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                        static_cast<int>(q.size()), q.data(), static_cast<int>(d.size()), d.data()))
    return e;
  if (Err e = MessageData(version, image, data)) return e;
  gcry_sexp_t sig = nullptr;
  if (gcry_error_t e = gcry_pk_sign(&sig, data.get(), key.get())) return MakeErr(GcryText(e));
  Sexp signature(sig);
  std::string r, s;
  if (Err e = TokenBytes(signature.get(), "r", kKeySize, r)) return e;
  if (Err e = TokenBytes(signature.get(), "s", kKeySize, s)) return e;
  // A secret key whose two halves do not belong together signs nonsense; catch it here.
  if (Err e = VerifyImageSignature(version, image, ToHex(r + s), ToHex(q)))
    return MakeErr("secret key is inconsistent: " + e->text);
  // The signature text is r then s, the order in which VerifyImageSignature splits it.
  signatureHex = ToHex(r + s);
  return std::nullopt;
}

Err VerifyImageSignature(const std::string& version, const std::string& image, const std::string& signatureText,
                         const std::string& publicKeyHex) {
  EnsureGcrypt();
  std::string q, sig;
  if (Err e = FromHex(publicKeyHex, kKeySize, "public key", q)) return e;
  // Both inputs are validated for length and digits before any libgcrypt object is built.
  if (Err e = FromHex(signatureText, kSignatureSize, "signature", sig)) return e;
  const std::string r = sig.substr(0, kKeySize), s = sig.substr(kKeySize);
  Sexp key, data, sigVal;
  if (Err e = BuildSexp(key, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(q.size()), q.data()))
    return e;
  if (Err e = BuildSexp(sigVal, "(sig-val (eddsa (r %b) (s %b)))", static_cast<int>(r.size()), r.data(),
                        static_cast<int>(s.size()), s.data()))
    return e;
  if (Err e = MessageData(version, image, data)) return e;
  // Any verification failure, a wrong key included, is reported as a mismatch of version and
  // image.
  if (gcry_error_t e = gcry_pk_verify(sigVal.get(), data.get(), key.get()))
    return MakeErr(Sprintf("signature does not match version \"%s\" with this image: it was made for "
                           "another version or another image (%s)",
                           TextForLog(version), GcryText(e)));
  return std::nullopt;
}
