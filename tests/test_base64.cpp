// The Base64 form of binary data in string properties.
#include "property/Base64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qx;

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
}

TEST(Base64, LineLayoutAndPadding) {
    EXPECT_EQ(base64Encode(nullptr, 0), "");
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(base64Encode(abc, 3), "YWJj");
    EXPECT_EQ(base64Encode(abc, 1), "YQ==");
    EXPECT_EQ(base64Encode(abc, 2), "YWI=");
    auto b57 = bytes(57);
    const std::string t57 = base64Encode(b57.data(), 57);
    EXPECT_EQ(t57.size(), 78u);
    EXPECT_EQ(t57.substr(76), "\r\n"); // a full last line keeps its line end
    auto b58 = bytes(58);
    const std::string t58 = base64Encode(b58.data(), 58);
    EXPECT_EQ(t58.size(), 82u);
    EXPECT_EQ(t58.substr(80), "==");
}

TEST(Base64, RoundTripsEveryLength) {
    for (size_t n = 0; n < 200; ++n) {
        auto b = bytes(n);
        const std::string t = base64Encode(b.data(), n);
        EXPECT_EQ(base64Decode(t.data(), t.size()), b) << n;
        EXPECT_EQ(base64DecodedSize(t.data(), t.size()), n) << n;
    }
}

TEST(Base64, DecodingToleratesAndStops) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},          {"YWJ", ""},        // shorter than 4: nothing
        {"=YWJj", ""},     {"YW\r\nJj", "abc"}, // line ends and junk are skipped
        {"YW*Jj", "abc"},  {"YWI=YWJj", "ab"},  // stops at the first '='
        {"YWJjY", "abc"},  {"YWJjYQ", "abca"},  // a lone final character gives nothing
    };
    for (const Case& c : cases) {
        const auto out = base64Decode(c.text, std::strlen(c.text));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
        EXPECT_EQ(base64DecodedSize(c.text, std::strlen(c.text)), std::strlen(c.bytes)) << c.text;
    }
}

} // namespace
