// Character classes of setting texts: the word-at-a-time scan must give what a byte-by-byte look
// at the same text gives, wherever the special byte sits.
#include "setting/XmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qx::xmltext;

uint32_t expectedClass(unsigned char c) {
    switch (c) {
    case '\t': return kHasTab;
    case '\n': return kHasLineFeed;
    case '\r': return kHasReturn;
    case '<': case '>': case '&': return kHasMarkup;
    case '"': return kHasQuote;
    default: return c >= 0x80 ? uint32_t{kHasHighByte} : c >= 1 && c < 0x20 ? uint32_t{kHasControl} : 0u;
    }
}

TEST(XmlText, ClassifyFindsEveryByteAtEveryPosition) {
    for (int b = 0; b < 256; ++b) {
        for (size_t len = 1; len <= 19; ++len) {
            for (size_t at = 0; at < len; ++at) {
                std::string text(len, 'a');
                // Neighbours one below and above a special byte must not hide or fake it.
                if (at > 0) text[at - 1] = static_cast<char>(b == 0 ? 0x21 : b - 1 < 0x20 ? 'z' : b - 1);
                text[at] = static_cast<char>(b);
                uint32_t expected = 0;
                for (char c : text) expected |= expectedClass(static_cast<unsigned char>(c));
                ASSERT_EQ(classify(text), expected) << "byte " << b << " at " << at << " of " << len;
            }
        }
    }
    EXPECT_EQ(classify(""), 0u);
    EXPECT_EQ(classify("Property12345678 plain"), 0u);
    EXPECT_EQ(classify("0123456789abcdef<"), uint32_t{kHasMarkup});
}

} // namespace
