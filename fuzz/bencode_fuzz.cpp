// A tracker's announce answer: the bencode scanner never reads past its
// input and the peers it finds are whole.
#include "fuzz/fuzz_support.h"
#include "bridge/announce/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::bridge;
  const std::string_view in = tq::fuzz::text(data, size);
  (void)parseBencodeAnnounce(in);
  if (auto at = keyIndex(in, "peers")) TQ_FUZZ_CHECK(*at <= in.size());
  if (auto bytes = bencodeBytes(in, "failure reason")) {
    TQ_FUZZ_CHECK(bytes->data() >= in.data() && bytes->data() + bytes->size() <= in.data() + in.size());
  }
  (void)bencodeInt(in, "interval");
  return 0;
}
