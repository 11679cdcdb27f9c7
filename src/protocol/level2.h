// Level-2 ECR payloads: the terminal key table and the decoding of enciphered payloads.
#pragma once
#include <cstddef>
#include <vector>

#include "error.h"
#include "protocol/bytes.h"
#include "protocol/tlv.h"

// The deciphered terminal keys (glKey of the build settings is the enciphered table):
// 16-byte entries, filled once by PrepareKeys at start-up, then handed by start-up to the
// request handler. Empty when the table could not be prepared.
extern std::vector<Bytes> glTerminalKeys;

// Deciphers the built-in key table (glKey under glKK) into glTerminalKeys.
void PrepareKeys();

// Deciphers an enciphered key table under `kek` and cuts it into 16-byte keys (the last
// one shorter when the length is not a multiple of 16). Empty for a bad `kek` length.
std::vector<Bytes> DecipherKeyTable(const Bytes& kek, const Bytes& enciphered);

// Decodes a level-2 payload (class, command, three key indices, ciphertext) into datas,
// with the message key derived from the terminal keys `keys`.
Err KstEcrParseLvl2(const Bytes& in, DataElementList& datas, const std::vector<Bytes>& keys);

// Triple-DES ECB decryption with an 8 (K1K1K1), 16 (K1K2K1) or 24-byte key; the input is
// zero-padded to whole blocks. Empty result (and a debug line) for any other key length.
Bytes TripleDesDecrypt(const Bytes& ede2Key, const Bytes& src);

// Deciphers a level-2 ciphertext under the message key `key`: the cipher key is MD5(key)
// followed by its first 8 bytes.
Err DLLDecrypt(const Bytes& raw, const Bytes& key, Bytes& plain);

// Byte-wise XOR, as long as the shorter operand.
Bytes PubXor(const Bytes& op1, const Bytes& op2);

// `ciphertext` with zero bytes appended up to the next multiple of `blockSize`.
Bytes ZeroPadding(const Bytes& ciphertext, std::size_t blockSize);

// MD5 digest (16 bytes).
Bytes Md5(const Bytes& data);

// Initialises libgcrypt once per process (thread-safe); false if the library is unusable.
bool EnsureGcrypt();

// Overwrites the bytes with zeros in a way the compiler does not drop.
void WipeBytes(std::uint8_t* data, std::size_t size);
inline void WipeBytes(Bytes& b) { WipeBytes(b.data(), b.size()); }
