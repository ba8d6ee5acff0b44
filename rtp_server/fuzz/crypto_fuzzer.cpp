// Any a=crypto value must be read without fault, and one that is taken
// must name a suite we do and write back into a value that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtp_server/sdes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace k2v::rtp_server;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto crypto = ParseCrypto(value);
  if (!crypto) return 0;
  if (crypto->suite == SrtpSuite::kNone) std::abort();
  const auto again = ParseCrypto(MarshalCrypto(*crypto));
  if (!again || again->tag != crypto->tag || again->suite != crypto->suite || !(again->key == crypto->key))
    std::abort();
  return 0;
}
