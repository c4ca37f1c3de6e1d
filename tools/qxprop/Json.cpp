#include "Json.h"

#include "inspect/Json.h"

#include <cstdio>

namespace qxtool {

// The live view's quoting: the same rules for every JSON the library and the tool write.
std::string jsonString(std::string_view text) { return qx::inspect::jsonQuote(text); }

std::string plainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char esc[8];
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace qxtool
