// Ed25519 signatures of update images: key pairs, signing and verification (libgcrypt).
#pragma once
#include <string>

#include "error.h"

// Keys and signatures travel as lower-case hexadecimal text.
// Public key: 32 bytes (64 hex digits). Secret key: the 32-byte seed followed by the
// public key (128 hex digits). Signature: 64 bytes (128 hex digits).
struct SigningKeyPair {
  std::string secretHex;
  std::string publicHex;
};

Err GenerateSigningKey(SigningKeyPair& out);
// The public half of a secret key text.
Err PublicKeyOf(const std::string& secretHex, std::string& publicHex);
// A signature covers one version text together with one image, so an image cannot be
// offered under any version other than the one it was signed for. The signed message:
//   the label "RovOvuConn update v2" and one zero byte   (21 bytes)
//   the byte length of the version text, big-endian       (4 bytes)
//   the version text                                      (1 to kMaxSignedVersionBytes bytes)
//   the SHA-512 digest of the image                       (64 bytes)
constexpr size_t kMaxSignedVersionBytes = 1024;
// Fails for an empty version text or one longer than kMaxSignedVersionBytes.
Err CheckSignableVersion(const std::string& version);
Err SignedUpdateMessage(const std::string& version, const std::string& image, std::string& message);

// Signs `version` together with the exact bytes of `image`.
Err SignImage(const std::string& version, const std::string& image, const std::string& secretHex,
              std::string& signatureHex);
// Checks `signatureText` (hex, blanks and line breaks around it allowed) over `version`
// and `image`. Fails for a malformed key or signature and for a signature that was made
// for another version or another image.
Err VerifyImageSignature(const std::string& version, const std::string& image, const std::string& signatureText,
                         const std::string& publicKeyHex);
