// libFuzzer target: arbitrary bytes through the frame check, the version 1 decoder and the
// message log, plus the decode -> encode round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "protocol/frames.h"
#include "protocol/tlv.h"

namespace {

// What a decoded run encodes back to must be the bytes it came from, up to the point
// where the decoder stopped.
void CheckRoundTrip(const Bytes& payload, const DataElementList& list) {
  if (payload.size() < 2) return;
  const Bytes encoded = list.GetTagValues();
  const std::size_t runSize = payload.size() - 2;
  if (encoded.size() > runSize || !std::equal(encoded.begin(), encoded.end(), payload.begin() + 2)) std::abort();
}

void DecodeAndShow(const Bytes& payload) {
  DataElementList list;
  if (KstEcrParse(payload, list)) return;
  CheckRoundTrip(payload, list);
  list.ShowTags();
  std::map<std::string, std::string> json;
  list.GetJSON(json);
  (void)list.GetECRRawBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bridge reads at most 1024 bytes per request.
  const std::size_t n = size > 1024 ? 1024 : size;
  const EcrFrame frame = ECRCheckFrame(data, n);
  if (frame.ok) DecodeAndShow(frame.payload);
  // The decoder also sees payloads that no frame check has vetted (level-2 plaintexts).
  DecodeAndShow(Bytes(data, data + n));
  return 0;
}
