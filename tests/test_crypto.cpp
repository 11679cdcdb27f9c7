// Level-2 payloads and the terminal key table: cipher and digest known answers, key-table
// cutting, payload decoding edge cases, the key tool, and that no key bytes reach a log.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "build_settings.h"
#include "hex.h"
#include "protocol/frames.h"
#include "protocol/level2.h"
#include "protocol/tlv.h"
#include "test_process.h"

namespace {

// Takes a by value and appends b to it, so calls can be nested without temporaries, as in
// Concat(Concat(k1, k2), k3).
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// There is no bounds check: from + n must not exceed b.size().
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// Deterministic filler bytes for fixtures.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // Byte i is seed + 37·i + 11·(i >> 8), mod 256. Without the last term, byte i + 256 would equal
  // byte i, because 37·256 ≡ 0, and the 16-byte keys of a 4096-byte table would repeat every 16
  // keys. For example, with seed 3, bytes 0 and 256 are 3 and 14.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 8) * 11);
  return out;
}

// The enciphering direction, which the bridge lacks, to build fixtures: DES-EDE3 ECB.
Bytes EncipherEcb(const Bytes& key24, const Bytes& plain) {
  EXPECT_TRUE(EnsureGcrypt());
  gcry_cipher_hd_t h = nullptr;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0), 0u);
  // Needed for fixtures such as K1K1K1 and the 01…01 key, which the weak-key check would otherwise
  // refuse.
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  gcry_cipher_setkey(h, key24.data(), key24.size());
  Bytes out(plain.size());
  // ECB here needs the input length to be a multiple of 8. Otherwise the encrypt call returns an
  // error, which this EXPECT turns into a failure.
  EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), plain.data(), plain.size()), 0u);
  gcry_cipher_close(h);
  return out;
}

// A level-2 payload enciphered under the message key `messageKey`.
Bytes Level2Payload(std::uint8_t i1, std::uint8_t i2, std::uint8_t i3, const Bytes& messageKey,
                    const Bytes& plainTlv) {
  // The cipher key is the 16-byte MD5 of the message key followed by that digest's first 8 bytes:
  // 24 bytes in K1K2K1 form. plainTlv must be a whole number of 8-byte blocks.
  const Bytes d = Md5(messageKey);
  const Bytes ct = EncipherEcb(Concat(d, Slice(d, 0, 8)), plainTlv);
  // Class 0x01, command 0x01, then the three key indices, then the ciphertext.
  return Concat(Bytes{0x01, 0x01, i1, i2, i3}, ct);
}

std::vector<Bytes> Split16(const Bytes& table) {
  std::vector<Bytes> keys;
  // The table length must be a multiple of 16, because Slice does not clip a short last piece.
  for (std::size_t at = 0; at < table.size(); at += 16) keys.push_back(Slice(table, at, 16));
  return keys;
}

// Captures what the process writes to standard error while the object lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Flushing before the redirect keeps earlier buffered stderr text out of the capture.
    std::fflush(stderr);
    // saved_ keeps the original fd 2 so that Restore can put it back.
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    // Restores first, which stops the capture and flushes pending output into the file before it
    // is read back. Calling Text again rereads the same content from the start.
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    // A negative saved_ means already restored. This makes Restore safe from both Text and the
    // destructor.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

std::vector<TagValue> Elements(const DataElementList& list) {
  std::vector<TagValue> out;
  for (const DataElement& e : list.Elements) {
    // Each element's Length must match its Raw size. Only tag and value are kept for the
    // comparisons that follow.
    EXPECT_EQ(e.Length, static_cast<std::int32_t>(e.Raw.size())) << e.Tag;
    out.push_back({e.Tag, e.Value});
  }
  return out;
}

// The built-in key table, prepared once for this process as start-up does.
const std::vector<Bytes>& BuiltInKeys() {
  // Start-up preparation fills the global table once, and later calls reuse it. If preparation
  // left the table empty, each call tries again.
  if (glTerminalKeys.empty()) PrepareKeys();
  return glTerminalKeys;
}

// --- cipher and digest ----------------------------------------------------------

struct DesVector {
  const char* name;
  const char* key;
  const char* ciphertext;
  const char* plaintext;
};

TEST(TripleDesDecrypt, PublishedKnownAnswers) {
  const std::vector<DesVector> vectors = {
      // NIST SP 800-20 variable-plaintext test with the weak key 01..01 (K1 = K2 = K3).
      {"SP 800-20 var. plaintext 1", "0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
      {"SP 800-20 var. plaintext 2", "0101010101010101", "DD7F121CA5015619", "4000000000000000"},
      {"same weak key as 24 bytes", "010101010101010101010101010101010101010101010101", "95F8A5E5DD31D900",
       "8000000000000000"},
      // NIST SP 800-20 variable-key test.
      {"SP 800-20 var. key 1", "8001010101010101", "95A8D72813DAA94D", "0000000000000000"},
      {"SP 800-20 var. key 2", "4001010101010101", "0EEC1487DD8C26D5", "0000000000000000"},
      // FIPS 81 example "Now is t".
      {"FIPS 81", "0123456789ABCDEF", "3FA40E8A984D4815", "4E6F772069732074"},
      // NIST SP 800-67 three-key example, three ECB blocks.
      {"SP 800-67", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
       "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900",
       "5468652071756663 6B2062726F776E20 666F78206A756D70"},
      // Two-key form K1K2 = K1K2K1 (answer from OpenSSL des-ede3 with K1K2K1).
      {"16-byte key is K1K2K1", "0123456789ABCDEF23456789ABCDEF01", "B7835779EE26ACB7", "4E6F772069732074"},
  };
  for (const DesVector& v : vectors) {
    // The 8-byte and 24-byte forms of the same weak key must give the same plaintext. This shows
    // that an 8-byte key acts as K1K1K1.
    EXPECT_EQ(Hex(TripleDesDecrypt(HexBytes(v.key), HexBytes(v.ciphertext))), Hex(HexBytes(v.plaintext))) << v.name;
  }
}

TEST(TripleDesDecrypt, PadsPartialBlockAndRejectsOtherKeyLengths) {
  const Bytes key = HexBytes("0123456789ABCDEF");
  const Bytes ct = HexBytes("3FA40E8A984D4815 0102030405");  // 13 bytes
  // The 13 bytes are zero-padded to 16 before deciphering. Block 2 therefore equals the deciphered
  // 5 tail bytes followed by three zeros.
  const Bytes plain = TripleDesDecrypt(key, ct);
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(Hex(Slice(plain, 0, 8)), "4E6F772069732074");
  EXPECT_EQ(Slice(plain, 8, 8), TripleDesDecrypt(key, HexBytes("0102030405000000")));
  EXPECT_TRUE(TripleDesDecrypt(key, {}).empty());

  // Only 8, 16 and 24-byte keys are valid. Each other length gives an empty result and a log line,
  // and a fresh capture per length checks each message on its own.
  for (std::size_t len : {0u, 7u, 12u, 23u, 25u}) {
    StderrCapture cap;
    EXPECT_TRUE(TripleDesDecrypt(Pattern(len, 1), ct).empty()) << len;
    EXPECT_NE(cap.Text().find("Debug Decrypt Error Load Key Invalid key length"), std::string::npos) << len;
  }
}

TEST(Md5, Rfc1321TestSuite) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The vectors are written in lowercase, hence LowerHex.
  for (const auto& [text, digest] : vectors) EXPECT_EQ(LowerHex(Md5(ToBytes(text))), digest) << text;
}

TEST(ByteHelpers, ZeroPaddingAndPubXor) {
  const std::vector<std::pair<std::size_t, std::size_t>> padding = {{0, 0}, {1, 8},   {5, 8},
                                                                    {8, 8}, {13, 16}, {16, 16}};
  // ZeroPadding rounds up to a multiple of 8: 0 stays 0, 8 and 16 stay as they are, and 13 becomes
  // 16 with three zero bytes.
  for (const auto& [in, out] : padding) {
    const Bytes padded = ZeroPadding(Pattern(in, 9), 8);
    ASSERT_EQ(padded.size(), out) << in;
    EXPECT_EQ(Slice(padded, 0, in), Pattern(in, 9)) << in;
    EXPECT_EQ(Bytes(padded.begin() + in, padded.end()), Bytes(out - in, 0)) << in;
  }

  const Bytes a = HexBytes("00FF0FF0 12345678 90ABCDEF FFFFFFFF");  // 16 bytes
  const Bytes b = HexBytes("FF00FF0F 00000000");                    // 8 bytes
  // The result is as long as the shorter input, 8 bytes here, and the order of the arguments does
  // not matter. With an empty input the result is empty.
  EXPECT_EQ(Hex(PubXor(a, b)), "FFFFF0FF12345678");
  EXPECT_EQ(Hex(PubXor(b, a)), "FFFFF0FF12345678");
  EXPECT_EQ(PubXor(a, a), Bytes(16, 0));
  EXPECT_TRUE(PubXor(a, {}).empty());
}

// --- key table ------------------------------------------------------------------

TEST(DecipherKeyTable, CutsIntoSixteenByteKeysForEveryKekForm) {
  const Bytes k1 = HexBytes("0123456789ABCDEF"), k2 = HexBytes("FEDCBA9876543210"), k3 = HexBytes("0101010101010101");
  struct KekCase {
    const char* name;
    Bytes kek;
    Bytes key24;  // what the table was enciphered with
  };
  const std::vector<KekCase> cases = {
      {"8 bytes: K1K1K1", k1, Concat(Concat(k1, k1), k1)},
      {"16 bytes: K1K2K1", Concat(k1, k2), Concat(Concat(k1, k2), k1)},
      {"24 bytes as given", Concat(Concat(k1, k2), k3), Concat(Concat(k1, k2), k3)},
  };
  const Bytes plain = Pattern(4096, 3);
  for (const KekCase& c : cases) {
    // Whatever its form, the KEK must decipher the 4096-byte table into 256 keys of 16 bytes.
    // keys[255] is bytes 4080 to 4095.
    const std::vector<Bytes> keys = DecipherKeyTable(c.kek, EncipherEcb(c.key24, plain));
    ASSERT_EQ(keys.size(), 256u) << c.name;
    EXPECT_EQ(keys, Split16(plain)) << c.name;
    EXPECT_EQ(keys[255], Slice(plain, 4080, 16)) << c.name;
  }
}

TEST(DecipherKeyTable, ShortTableAndBadKekLength) {
  const Bytes kek = HexBytes("0123456789ABCDEF");
  const Bytes plain = Pattern(24, 5);
  // The 20 bytes are the first two full blocks plus 4 bytes of the third.
  const Bytes ct20 = Slice(EncipherEcb(Concat(Concat(kek, kek), kek), plain), 0, 20);
  const std::vector<Bytes> keys = DecipherKeyTable(kek, ct20);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], Slice(plain, 0, 16));
  // The 20 bytes are padded to 24 and cut into 16 + 8. The 8-byte remainder comes from a garbled
  // block, so only its length is checked.
  EXPECT_EQ(keys[1].size(), 8u);

  StderrCapture cap;
  // A 12-byte KEK is none of the accepted lengths, so the result is empty and a log line is
  // written.
  EXPECT_TRUE(DecipherKeyTable(Pattern(12, 1), Pattern(4096, 2)).empty());
  EXPECT_NE(cap.Text().find("Decrypt Error Load Key Invalid key length"), std::string::npos);
}

TEST(PrepareKeys, BuiltInTableMatchesTheBuildKeyFile) {
  const std::vector<Bytes>& keys = BuiltInKeys();
  ASSERT_EQ(keys.size(), 256u);
  Bytes table;
  for (const Bytes& k : keys) {
    ASSERT_EQ(k.size(), 16u);
    table = Concat(table, k);
  }
  // The key tool reads the same key file the build compiled in: both must see one table.
  Bytes digest(32);
  // SHA-256 over the 256 keys joined in order, 4096 bytes in all. It must equal what the key tool
  // prints for the key file the build used.
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), table.data(), table.size());
  const RunResult r = RunToEnd(ROVOVU_KEYTOOL, {"fingerprint", "--key-file", ROVOVU_BUILD_KEY_FILE});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fingerprint sha256 " + LowerHex(digest) + "\n");
}

// --- payload decoding -------------------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes payload;
  std::string error;  // empty: success
  std::uint8_t cls;
  std::uint8_t cmd;
};

TEST(KstEcrParseLvl2, HeaderAndIndexChecks) {
  // 160 bytes make 10 keys, so only indices 0 to 9 are valid.
  const std::vector<Bytes> shortTable = Split16(Pattern(160, 7));  // keys 0..9
  const std::vector<HeaderCase> cases = {
      {"empty", {}, "TLV size Zero", 0xAA, 0xBB},
      {"class only", {0x01}, "EOF", 0x01, 0x00},
      {"four bytes", {0x01, 0x02, 0x03, 0x04}, "EOF", 0x01, 0x02},
      {"five bytes, no ciphertext", {0x01, 0x02, 0x03, 0x04, 0x09}, "", 0x01, 0x02},
      {"first index beyond table",
       {0x01, 0x02, 0x0A, 0x00, 0x00},
       "Key index 10 beyond the key table of 10 keys",
       0x01,
       0x02},
      {"last index beyond table", Concat({0x01, 0x02, 0x00, 0x00, 0xFF}, Bytes(8, 0x11)),
       "Key index 255 beyond the key table of 10 keys", 0x01, 0x02},
  };
  for (const HeaderCase& c : cases) {
    DataElementList datas;
    datas.EcrClass = 0xAA;
    datas.EcrCommand = 0xBB;
    const Err err = KstEcrParseLvl2(c.payload, datas, shortTable);
    EXPECT_EQ(ErrText(err), c.error) << c.name;
    EXPECT_EQ(datas.EcrClass, c.cls) << c.name;
    EXPECT_EQ(datas.EcrCommand, c.cmd) << c.name;
    EXPECT_TRUE(datas.Elements.empty()) << c.name;
    EXPECT_EQ(datas.EcrVersion, 0) << c.name;
  }

  // A table that could not be prepared rejects every level-2 payload.
  DataElementList datas;
  // With an empty table, even index 0 is out of range, so every level-2 payload fails.
  EXPECT_TRUE(KstEcrParseLvl2({0x01, 0x01, 0x00, 0x00, 0x00}, datas, {}).has_value());
}

TEST(KstEcrParseLvl2, MessageKeyIsXorOfTheThreeIndexedKeys) {
  const std::vector<Bytes>& keys = BuiltInKeys();
  const Bytes tlv = HexBytes("DBA703 56454D CC0005 7472616465 DB2907 30303030303031");  // 24 bytes
  const std::vector<TagValue> want = {{"DBA7", "VEM"}, {"CC00", "trade"}, {"DB29", "0000001"}};
  struct KeyCase {
    const char* name;
    std::uint8_t i1, i2, i3;
    Bytes messageKey;
  };
  // The message key is the XOR of the three indexed keys, so two equal indices cancel. 7, 7, 9
  // leaves key 9, and 3, 3, 3 leaves key 3, because x⊕x⊕x = x.
  const std::vector<KeyCase> cases = {
      {"7, 7, 9 uses key 9", 7, 7, 9, keys[9]},
      {"3, 3, 3 uses key 3", 3, 3, 3, keys[3]},
      {"0, 128, 255", 0, 128, 255, PubXor(PubXor(keys[0], keys[128]), keys[255])},
  };
  for (const KeyCase& c : cases) {
    DataElementList datas;
    ASSERT_FALSE(KstEcrParseLvl2(Level2Payload(c.i1, c.i2, c.i3, c.messageKey, tlv), datas, keys)) << c.name;
    EXPECT_EQ(Elements(datas), want) << c.name;
  }

  // Enciphered under another key: no error, just other bytes (no integrity check).
  DataElementList datas;
  // A payload enciphered under key 8 but indexed 7, 7, 9 is still accepted; only the decoded
  // elements differ.
  EXPECT_FALSE(KstEcrParseLvl2(Level2Payload(7, 7, 9, keys[8], tlv), datas, keys));
  EXPECT_NE(Elements(datas), want);
}

TEST(KstEcrParseLvl2, PaddingZerosAndAppending) {
  const std::vector<Bytes>& keys = BuiltInKeys();
  struct PadCase {
    const char* name;
    Bytes plain;
    std::vector<TagValue> want;
  };
  // Trailing zeros parse as elements of at least three bytes each: every three zeros give an empty
  // element tagged 0000, and a remainder under three bytes is dropped. So 3 zeros give one
  // element, 2 give none, and 7 give two with one byte left over.
  const std::vector<PadCase> cases = {
      {"element + 3 zeros", HexBytes("D60302 4F4B 000000"), {{"D603", "OK"}, {"0000", ""}}},
      {"element + 2 zeros", HexBytes("DB2703 303030 0000"), {{"DB27", "000"}}},
      {"element + 7 zeros",
       HexBytes("DB2706 303030303030 00000000000000"),
       {{"DB27", "000000"}, {"0000", ""}, {"0000", ""}}},
  };
  for (const PadCase& c : cases) {
    DataElementList datas;
    // The element added first must stay in front, which shows that parsing appends to the list
    // rather than replacing it.
    datas.AddRawElement("DF01", "kept");
    ASSERT_FALSE(
        KstEcrParseLvl2(Level2Payload(1, 2, 3, PubXor(PubXor(keys[1], keys[2]), keys[3]), c.plain), datas, keys))
        << c.name;
    std::vector<TagValue> want = {{"DF01", "kept"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Elements(datas), want) << c.name;
    EXPECT_EQ(datas.EcrVersion, 0) << c.name;
  }
}

TEST(DLLDecrypt, KnownAnswerAndPartialLastBlock) {
  // Cipher key MD5(00..0F) || first half; answer computed with OpenSSL des-ede3.
  const Bytes messageKey = HexBytes("000102030405060708090A0B0C0D0E0F");
  Bytes plain;
  ASSERT_FALSE(DLLDecrypt(HexBytes("3B9660014D913B4663A46B6819FD66B8"), messageKey, plain));
  EXPECT_EQ(Hex(plain), "DB2703303030D603024F4B0000000000");

  // 13 bytes: the last block is the last 5 bytes and 3 zeros.
  const Bytes ct13 = HexBytes("3B9660014D913B46 63A46B6819");
  // The first block deciphers alone. The 5-byte tail is padded with three zeros, which the next
  // decryption of that padded block confirms.
  ASSERT_FALSE(DLLDecrypt(ct13, messageKey, plain));
  ASSERT_EQ(plain.size(), 16u);
  Bytes lastBlock;
  ASSERT_FALSE(DLLDecrypt(HexBytes("63A46B6819000000"), messageKey, lastBlock));
  EXPECT_EQ(Hex(Slice(plain, 0, 8)), "DB2703303030D603");
  EXPECT_EQ(Slice(plain, 8, 8), lastBlock);

  // Empty ciphertext gives no error and an empty plaintext, which also clears what plain held
  // before.
  ASSERT_FALSE(DLLDecrypt({}, messageKey, plain));
  EXPECT_TRUE(plain.empty());
}

// --- key tool and end to end ------------------------------------------------------

Bytes KeyToolPayload(const std::vector<std::string>& args) {
  // Prepends the encipher subcommand and parses the tool's stdout as hex. A failing run is
  // recorded, and whatever was parsed is returned anyway.
  std::vector<std::string> all = {"encipher"};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult r = RunToEnd(ROVOVU_KEYTOOL, all);
  EXPECT_EQ(r.status, 0) << r.err;
  return HexBytes(r.out);
}

TEST(KeyTool, EncipheredRequestDecodesLikeItsVersionOneTwin) {
  const std::vector<Bytes>& keys = BuiltInKeys();
  struct TwinCase {
    const char* name;
    std::string tlv;
    std::vector<std::string> indices;
  };
  const std::vector<TwinCase> cases = {
      {"whole blocks", "DBA70356454DCC00057472616465DB2907 30303030303031", {"3", "200", "255"}},
      {"padded tail", "DBA70356454DCC0007534554464C4F57DB290830303030303031", {"7", "7", "9"}},
      {"empty TLV", "", {"0", "0", "0"}},
  };
  for (const TwinCase& c : cases) {
    std::vector<std::string> args = {"--key-file", ROVOVU_BUILD_KEY_FILE, "--class", "01", "--command", "2A"};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    args.push_back(c.tlv);
    const Bytes payload = KeyToolPayload(args);
    ASSERT_GE(payload.size(), 5u) << c.name;
    // The payload is 5 header bytes plus whole 8-byte blocks, so its size mod 8 is always 5. For
    // the empty TLV it is exactly 5 bytes.
    EXPECT_EQ(payload.size() % 8, 5u) << c.name;

    DataElementList lvl2;
    ASSERT_FALSE(KstEcrParseLvl2(payload, lvl2, keys)) << c.name;
    DataElementList twin;
    // The twin is the same class, command and TLV, zero-padded to 8 bytes and parsed as version 1.
    // Elements and raw bytes must match those of the level-2 decode.
    ASSERT_FALSE(KstEcrParse(Concat({0x01, 0x2A}, ZeroPadding(HexBytes(c.tlv), 8)), twin)) << c.name;
    EXPECT_EQ(lvl2.EcrClass, twin.EcrClass) << c.name;
    EXPECT_EQ(lvl2.EcrCommand, twin.EcrCommand) << c.name;
    EXPECT_EQ(lvl2.EcrVersion, twin.EcrVersion) << c.name;
    EXPECT_EQ(Elements(lvl2), Elements(twin)) << c.name;
    ASSERT_EQ(lvl2.Elements.size(), twin.Elements.size()) << c.name;
    for (std::size_t i = 0; i < twin.Elements.size(); ++i)
      EXPECT_EQ(lvl2.Elements[i].Raw, twin.Elements[i].Raw) << c.name;
  }
}

TEST(KeyTool, GenerateWritesOwnerOnlyKeySetWithOneFingerprint) {
  TempDir dir;
  const std::string keyFile = dir.File("site.keys"), tableFile = dir.File("site.table");
  const RunResult gen = RunToEnd(ROVOVU_KEYTOOL, {"generate", keyFile, tableFile});
  ASSERT_EQ(gen.status, 0) << gen.err;
  for (const std::string& f : {keyFile, tableFile}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // Both files, the secret keys and the plain table, must be readable and writable by the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Never overwrites a key set.
  const std::string before = ReadFile(tableFile);
  // Generating onto an existing table file must fail and leave that file unchanged.
  EXPECT_NE(RunToEnd(ROVOVU_KEYTOOL, {"generate", dir.File("other.keys"), tableFile}).status, 0);
  EXPECT_EQ(ReadFile(tableFile), before);

  const RunResult fromKeys = RunToEnd(ROVOVU_KEYTOOL, {"fingerprint", "--key-file", keyFile});
  const RunResult fromTable = RunToEnd(ROVOVU_KEYTOOL, {"fingerprint", "--table", tableFile});
  ASSERT_EQ(fromKeys.status, 0) << fromKeys.err;
  // The fingerprint taken from either file must equal the one generate printed.
  EXPECT_EQ(fromKeys.out, gen.out);
  EXPECT_EQ(fromTable.out, gen.out);

  // Fresh keys, not the built-in ones; the plain table is what a terminal vendor loads.
  std::vector<Bytes> vendorKeys;
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') vendorKeys.push_back(HexBytes(line));
  ASSERT_EQ(vendorKeys.size(), 256u);
  EXPECT_NE(vendorKeys, BuiltInKeys());

  const std::string tlv = "D60302 4F4B DB2703 303030";
  for (const std::string& source : {std::string("--table"), std::string("--key-file")}) {
    const Bytes payload =
        KeyToolPayload({source, source == "--table" ? tableFile : keyFile, "17", "42", "42", tlv});
    DataElementList datas;
    ASSERT_FALSE(KstEcrParseLvl2(payload, datas, vendorKeys)) << source;
    EXPECT_EQ(datas.EcrClass, 1) << source;
    EXPECT_EQ(Elements(datas), (std::vector<TagValue>{{"D603", "OK"}, {"DB27", "000"}, {"0000", ""}}))
        << source;
  }

  // Bad input is refused with a usage text and no payload.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"encipher", "--table", tableFile, "1", "2", "256", "DB2700"},
           {"encipher", "--table", tableFile, "1", "2", "3", "DB27Z"},
           {"encipher", "--key-file", tableFile, "1", "2", "3", "DB2700"},
           {"fingerprint", "--table", dir.File("missing")},
       }) {
    const RunResult r = RunToEnd(ROVOVU_KEYTOOL, bad);
    // Refusals exit with status 2, write nothing to stdout, and print the usage text on stderr.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

// --- secrets ------------------------------------------------------------------------

// Sends one frame and waits until the bridge closes the connection.
void Exchange(int port, const Bytes& frame) { (void)ExchangeWithBridge(port, frame); }

TEST(Level2Secrets, NoKeyBytesInTheBridgeOutput) {
  const std::vector<Bytes>& keys = BuiltInKeys();
  const std::string tlv = "DBA70356454DCC00057472616465DB2907 30303030303031";
  struct Request {
    std::string i1, i2, i3;
  };
  const std::vector<Request> requests = {{"7", "7", "9"}, {"1", "2", "3"}, {"255", "0", "128"}};

  // Every secret: all terminal keys, the kek, and per request the message and cipher keys.
  std::vector<Bytes> secrets(keys.begin(), keys.end());
  secrets.push_back(Bytes(glKK.begin(), glKK.end()));
  std::vector<Bytes> frames;
  for (const Request& r : requests) {
    frames.push_back(EncodeEcrFrame(2, KeyToolPayload({"--key-file", ROVOVU_BUILD_KEY_FILE, r.i1, r.i2, r.i3, tlv})));
    const Bytes messageKey =
        PubXor(PubXor(keys[std::stoi(r.i1)], keys[std::stoi(r.i2)]), keys[std::stoi(r.i3)]);
    const Bytes d = Md5(messageKey);
    secrets.push_back(messageKey);
    secrets.push_back(Concat(d, Slice(d, 0, 8)));
  }
  // A garbled ciphertext and a version-1 request too.
  Bytes garbled = frames[0];
  // Corrupts frames[0] at byte 10 and at its last byte, so the bridge handles a frame that does
  // not decipher cleanly.
  garbled[10] ^= 0xFF;
  garbled.back() ^= 0xFF;
  frames.push_back(garbled);
  // A version-1 twin of the same TLV, so the plain request path is searched for key bytes as well.
  frames.push_back(EncodeEcrFrame(1, Concat({0x01, 0x01}, HexBytes(tlv))));

  const int port = FreeTcpPort();
  ChildProcess bridge(ROVOVU_EXE, {"-bind", "127.0.0.1", "-port", std::to_string(port)});
  ASSERT_TRUE(bridge.WaitForStderr("Listening")) << bridge.Stderr();
  for (const Bytes& f : frames) Exchange(port, f);
  // The debug lines of the requests prove that debug logging was on.
  ASSERT_TRUE(bridge.WaitForStderr("ECR Version 2 Processing")) << bridge.Stderr();
  // Interrupting the bridge and waiting for it to end means both output files are complete before
  // they are searched.
  bridge.Signal(SIGINT);
  bridge.Wait();
  const std::string out = bridge.Stdout() + bridge.Stderr();

  // Each secret is searched in uppercase hex, in lowercase hex and as raw bytes.
  for (const Bytes& s : secrets) {
    EXPECT_EQ(out.find(Hex(s)), std::string::npos) << "hex key in output";
    EXPECT_EQ(out.find(LowerHex(s)), std::string::npos) << "hex key in output";
    EXPECT_EQ(out.find(ToText(s)), std::string::npos) << "raw key in output";
  }
}

}  // namespace
