// Level-2 payloads: terminal key-table preparation, message-key derivation and triple-DES
// decipherment (decryption only; the bridge never enciphers).
#include "protocol/level2.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <type_traits>

#include "build_settings.h"
#include "log_utils.h"

// Each entry is appended by PrepareKeys and indexed by the three key bytes of a level-2 payload.
std::vector<Bytes> glTerminalKeys;

namespace {

constexpr std::size_t kDesBlock = 8;
constexpr std::size_t kTerminalKeySize = 16;

using Ede3Key = std::array<std::uint8_t, 24>;

// Zeroes a secret buffer on every way out of a scope.
template <typename Buffer>
class WipeOnExit {
 public:
  // Only a reference is held, so the buffer must be declared before the guard and outlive it. The
  // wipe covers the buffer's size at destruction time, which is nothing for an empty vector.
  explicit WipeOnExit(Buffer& b) : b_(b) {}
  ~WipeOnExit() { WipeBytes(b_.data(), b_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& b_;
};

struct CipherCloser {
  // The custom deleter lets CipherHandle close the handle on every return path of Ede3EcbDecrypt.
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }  // also wipes the key schedule
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

Err GcryErr(gcry_error_t e) { return MakeErr(gcry_strerror(e)); }

// DES-EDE3 ECB decryption of whole blocks. Every 24-byte key is accepted: weak keys and
// keys whose thirds repeat are legitimate in the terminal key scheme.
Err Ede3EcbDecrypt(const Ede3Key& key, const Bytes& blocks, Bytes& out) {
  // Cleared first so callers see an empty result on every early failure.
  out.clear();
  if (!EnsureGcrypt()) return MakeErr("libgcrypt unusable");
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&raw, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0)) return GcryErr(e);
  CipherHandle h(raw);
  // Weak keys are allowed before the key is set; setkey may still report GPG_ERR_WEAK_KEY, which
  // is treated as success.
  if (gcry_error_t e = gcry_cipher_ctl(h.get(), GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1)) return GcryErr(e);
  gcry_error_t e = gcry_cipher_setkey(h.get(), key.data(), key.size());
  if (e && gcry_err_code(e) != GPG_ERR_WEAK_KEY) return GcryErr(e);
  out.resize(blocks.size());
  // With no blocks, the decrypt call is skipped and out stays empty.
  if (blocks.empty()) return std::nullopt;
  // ECB takes whole 8-byte blocks, which is why callers pass input through ZeroPadding first.
  if ((e = gcry_cipher_decrypt(h.get(), out.data(), out.size(), blocks.data(), blocks.size()))) {
    out.clear();
    return GcryErr(e);
  }
  return std::nullopt;
}

// The 24-byte key for an 8 (K1K1K1), 16 (K1K2K1) or 24-byte DES key.
bool BuildEde3Key(const Bytes& k, Ede3Key& key) {
  switch (k.size()) {
    case 8:
      // An 8-byte key is copied to offsets 0, 8 and 16; a 16-byte key fills offsets 0-15 and its
      // first 8 bytes are repeated at 16.
      for (std::size_t i = 0; i < 3; ++i) std::copy(k.begin(), k.end(), key.begin() + 8 * i);
      return true;
    case 16:
      std::copy(k.begin(), k.end(), key.begin());
      std::copy(k.begin(), k.begin() + 8, key.begin() + 16);
      return true;
    case 24:
      std::copy(k.begin(), k.end(), key.begin());
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EnsureGcrypt() {
  // A function-local static: initialised exactly once, even with concurrent first calls.
  static const bool ready = [] {
    // The version check must run before any other libgcrypt call, since it also initialises the
    // library.
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // If initialisation was already finished elsewhere in the process, the settings are left as
    // they are.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // no secure-memory pool is ever asked for
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

void WipeBytes(std::uint8_t* data, std::size_t size) {
  // Writing through a volatile pointer keeps the stores from being removed as dead.
  volatile std::uint8_t* p = data;
  while (size--) *p++ = 0;
}

Bytes ZeroPadding(const Bytes& ciphertext, std::size_t blockSize) {
  Bytes out = ciphertext;
  // A block size of 0 returns an unchanged copy instead of dividing by zero. Example: 13 bytes
  // with a block size of 8 leave rest 5, so 3 zeros are added for 16 bytes.
  if (blockSize == 0) return out;
  const std::size_t rest = out.size() % blockSize;
  if (rest != 0) out.resize(out.size() + blockSize - rest, 0);
  return out;
}

Bytes PubXor(const Bytes& op1, const Bytes& op2) {
  // The tail of the longer operand is dropped: 16 and 8 bytes give 8.
  const std::size_t n = std::min(op1.size(), op2.size());
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = op1[i] ^ op2[i];
  return out;
}

Bytes Md5(const Bytes& data) {
  Bytes digest(16);
  // On failure the result is empty, which DLLDecrypt detects by its size not being 16.
  if (!EnsureGcrypt()) return {};
  gcry_md_hash_buffer(GCRY_MD_MD5, digest.data(), data.data(), data.size());
  return digest;
}

Bytes TripleDesDecrypt(const Bytes& ede2Key, const Bytes& src) {
  Ede3Key key{};
  WipeOnExit wipeKey(key);
  // The guard wipes the key on both the failure and the success paths.
  if (!BuildEde3Key(ede2Key, key)) {
    LOGDebug("Decrypt Error Load Key %s", std::string(gcry_strerror(GPG_ERR_INV_KEYLEN)));
    return {};
  }
  Bytes plain;
  // The plaintext keeps the padded length, so any zeros added by padding stay at its end.
  if (Err err = Ede3EcbDecrypt(key, ZeroPadding(src, kDesBlock), plain)) {
    LOGDebug("Decrypt Error Load Key %s", err->text);
    return {};
  }
  return plain;
}

Err DLLDecrypt(const Bytes& raw, const Bytes& key, Bytes& plain) {
  plain.clear();
  Bytes digest = Md5(key);
  WipeOnExit wipeDigest(digest);
  if (digest.size() != 16) return MakeErr("MD5 unavailable");
  Ede3Key cipherKey{};
  WipeOnExit wipeKey(cipherKey);
  // The 16-byte digest fills offsets 0-15 and its first 8 bytes are repeated at 16, giving the
  // K1K2K1 layout.
  std::copy(digest.begin(), digest.end(), cipherKey.begin());
  std::copy(digest.begin(), digest.begin() + 8, cipherKey.begin() + 16);
  return Ede3EcbDecrypt(cipherKey, ZeroPadding(raw, kDesBlock), plain);
}

std::vector<Bytes> DecipherKeyTable(const Bytes& kek, const Bytes& enciphered) {
  Bytes raw = TripleDesDecrypt(kek, enciphered);
  WipeOnExit wipeRaw(raw);
  std::vector<Bytes> keys;
  // Example: 40 deciphered bytes give keys of 16, 16 and 8 bytes. Only raw is wiped here; the
  // copies in keys are not.
  for (std::size_t at = 0; at < raw.size(); at += kTerminalKeySize) {
    const std::size_t n = std::min(kTerminalKeySize, raw.size() - at);
    keys.emplace_back(raw.begin() + at, raw.begin() + at + n);
  }
  return keys;
}

void PrepareKeys() {
  // The key-encryption key is copied into a vector so it can be wiped on exit.
  Bytes kek(glKK.begin(), glKK.end());
  WipeOnExit wipeKek(kek);
  // Keys are appended, so every call adds to what glTerminalKeys already holds.
  for (Bytes& k : DecipherKeyTable(kek, Bytes(glKey.begin(), glKey.end()))) glTerminalKeys.push_back(std::move(k));
}

Err KstEcrParseLvl2(const Bytes& in, DataElementList& datas, const std::vector<Bytes>& keys) {
  // ReadEcrHeader sets class and command from bytes 0 and 1; bytes 2-4 are the key indices.
  if (Err err = ReadEcrHeader(in, datas)) return err;
  if (in.size() < 5) return MakeErr("EOF");  // the three key indices

  // Each index is one byte (0-255) and is checked against the table size before any key is read.
  const std::array<std::size_t, 3> idx{in[2], in[3], in[4]};
  for (std::size_t i : idx) {
    if (i >= keys.size())
      return MakeErr(Sprintf("Key index %d beyond the key table of %d keys", i, keys.size()));
  }

  // The message key is keys[a] ^ keys[b] ^ keys[c], as long as the shortest of the three. A
  // repeated index cancels out: indices 2, 2, 5 give keys[5].
  Bytes partial = PubXor(keys[idx[0]], keys[idx[1]]);
  WipeOnExit wipePartial(partial);
  Bytes dllkey = PubXor(partial, keys[idx[2]]);
  WipeOnExit wipeDllkey(dllkey);

  // The ciphertext is everything after the five header bytes; an empty one decrypts to nothing and
  // adds no elements.
  const Bytes encrypted(in.begin() + 5, in.end());
  Bytes clrEcrPacket;
  if (Err err = DLLDecrypt(encrypted, dllkey, clrEcrPacket)) {
    StdLogf("ECR LVL 2 Decrypt Error %s", err->text);
    return err;
  }
  ByteReader reader(clrEcrPacket);
  // Decoded elements are appended to whatever datas already holds.
  TlvParse(reader, datas);  // a tail that does not parse is not an error here
  return std::nullopt;
}
