// Base64 decoding of any text: never reads or writes out of bounds, its size prediction matches,
// and what it decodes encodes and decodes back to the same bytes.
#include "property/Base64.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::vector<uint8_t> bytes = qx::base64Decode(text, size);
    if (qx::base64DecodedSize(text, size) != bytes.size()) std::abort();
    const std::string again = qx::base64Encode(bytes.data(), bytes.size());
    if (qx::base64Decode(again.data(), again.size()) != bytes) std::abort();
    return 0;
}
