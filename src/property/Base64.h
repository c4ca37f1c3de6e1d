// The Base64 form in which string properties carry binary data: standard alphabet with '='
// padding, lines of 76 characters each ended by CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

std::string base64Encode(const uint8_t* data, size_t size);
// Texts shorter than 4 characters or starting with '=' carry no bytes; characters outside the
// alphabet are skipped and decoding stops at the first '='.
std::vector<uint8_t> base64Decode(const char* text, size_t length);
// The byte count base64Decode would return, without decoding.
size_t base64DecodedSize(const char* text, size_t length);

} // namespace qx
