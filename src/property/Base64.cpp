#include "property/Base64.h"

namespace qx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBytesPerLine = 57; // 76 characters

// 0..63 for alphabet characters, 64 for '=', 255 for everything else.
struct DecodeTable {
    uint8_t v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        v[static_cast<uint8_t>('=')] = 64;
    }
};
constexpr DecodeTable kDecode;

// Counts the alphabet characters up to the first '='.
size_t significantChars(const char* text, size_t length) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t d = kDecode.v[static_cast<uint8_t>(text[i])];
        if (d == 64) break;
        if (d < 64) ++n;
    }
    return n;
}

size_t bytesFor(size_t chars) {
    const size_t rest = chars % 4;
    return chars / 4 * 3 + (rest >= 2 ? rest - 1 : 0);
}

bool carriesNoBytes(const char* text, size_t length) { return length < 4 || text[0] == '='; }

} // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4 + size / kBytesPerLine * 2);
    size_t i = 0;
    while (i + 3 <= size) {
        const uint32_t g = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(g >> 18) & 63];
        out += kAlphabet[(g >> 12) & 63];
        out += kAlphabet[(g >> 6) & 63];
        out += kAlphabet[g & 63];
        i += 3;
        if (i % kBytesPerLine == 0) out += "\r\n";
    }
    if (i < size) {
        const uint32_t g = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0);
        out += kAlphabet[(g >> 18) & 63];
        out += kAlphabet[(g >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

size_t base64DecodedSize(const char* text, size_t length) {
    if (carriesNoBytes(text, length)) return 0;
    return bytesFor(significantChars(text, length));
}

std::vector<uint8_t> base64Decode(const char* text, size_t length) {
    std::vector<uint8_t> out;
    if (carriesNoBytes(text, length)) return out;
    out.reserve(base64DecodedSize(text, length));
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t d = kDecode.v[static_cast<uint8_t>(text[i])];
        if (d == 64) break;
        if (d > 63) continue;
        group = (group << 6) | d;
        if (++have == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            have = 0;
        }
    }
    if (have == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (have == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

} // namespace qx
