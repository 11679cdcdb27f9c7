// libFuzzer target: arbitrary bytes through the level-2 decoder KstEcrParseLvl2, the decoded
// run checked against the decipherment of the same payload, then the message log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/level2.h"
#include "protocol/tlv.h"

namespace {

// The build's terminal keys, prepared once as start-up prepares them.
const std::vector<Bytes>& BuiltInKeys() {
  static const std::vector<Bytes> keys = [] {
    PrepareKeys();
    return glTerminalKeys;
  }();
  return keys;
}

// Ten keys only: most key indices lie beyond this table.
const std::vector<Bytes>& ShortTable() {
  static const std::vector<Bytes> keys(BuiltInKeys().begin(),
                                       BuiltInKeys().begin() + std::min<std::size_t>(10, BuiltInKeys().size()));
  return keys;
}

// The elements decoded from a payload encode back to the start of its plaintext: the
// decoder may stop early at a malformed tail, but never invents or changes a byte.
void CheckAgainstPlaintext(const Bytes& payload, const std::vector<Bytes>& keys, const DataElementList& list) {
  const Bytes messageKey = PubXor(PubXor(keys[payload[2]], keys[payload[3]]), keys[payload[4]]);
  Bytes plain;
  if (DLLDecrypt(Bytes(payload.begin() + 5, payload.end()), messageKey, plain)) std::abort();
  const Bytes encoded = list.GetTagValues();
  if (encoded.size() > plain.size() || !std::equal(encoded.begin(), encoded.end(), plain.begin())) std::abort();
}

}  // namespace

// The first byte picks the key table (even: the build's 256 keys, odd: ten keys); the rest
// is the level-2 payload, at most what one bridge read holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<Bytes>& keys = (data[0] & 1) ? ShortTable() : BuiltInKeys();
  const Bytes payload(data + 1, data + std::min<std::size_t>(size, 1024));
  DataElementList list;
  if (KstEcrParseLvl2(payload, list, keys)) return 0;
  CheckAgainstPlaintext(payload, keys, list);
  list.ShowTags();
  std::map<std::string, std::string> json;
  list.GetJSON(json);
  (void)list.GetECRRawBytes();
  return 0;
}
