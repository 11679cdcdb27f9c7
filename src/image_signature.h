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
// Signs the exact bytes of `image`.
Err SignImage(const std::string& image, const std::string& secretHex, std::string& signatureHex);
// Checks `signatureText` (hex, blanks and line breaks around it allowed) over `image`.
// Fails for a malformed key or signature and for a signature that does not match.
Err VerifyImageSignature(const std::string& image, const std::string& signatureText,
                         const std::string& publicKeyHex);
