#include "setting/XmlText.h"

#include <array>
#include <cstring>

namespace qx::xmltext {

namespace {

constexpr std::array<uint8_t, 256> makeClassTable() {
    std::array<uint8_t, 256> t{};
    for (int c = 1; c < 0x20; ++c) t[c] = kHasControl;
    t['\t'] = kHasTab;
    t['\n'] = kHasLineFeed;
    t['\r'] = kHasReturn;
    t['<'] = t['>'] = t['&'] = kHasMarkup;
    t['"'] = kHasQuote;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kHasHighByte;
    return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClassTable();

} // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

constexpr uint64_t hasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// Nonzero when one of the 8 bytes has a class: below 0x20, from 0x80, or one of " & < >.
constexpr uint64_t specialBytes(uint64_t w) {
    return (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
           hasZeroByte((w ^ (kOnes * 0x22)) & (kOnes * 0xFB)) | // '"' 0x22, '&' 0x26
           hasZeroByte((w ^ (kOnes * 0x3C)) & (kOnes * 0xFD));  // '<' 0x3C, '>' 0x3E
}

} // namespace

uint32_t classify(std::string_view text) {
    // Most texts have no class at all: eight bytes at a time until one might.
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (specialBytes(w)) break;
    }
    uint32_t classes = 0;
    for (; p < end; ++p) classes |= kClass[static_cast<uint8_t>(*p)];
    return classes;
}

bool isXmlUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        p += more + 1;
    }
    return true;
}

void appendAttribute(std::string& out, std::string_view text, uint32_t classes) {
    if (!(classes & (kHasTab | kHasLineFeed | kHasMarkup | kHasQuote | kHasReturn))) {
        out.append(text);
        return;
    }
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

void appendContent(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

void appendCData(std::string& out, std::string_view text) {
    out += "<![CDATA[";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // A parser turns a carriage return inside CDATA into a line feed.
            out += "]]>&#13;<![CDATA[";
        } else if (c == ']' && text.substr(i, 3) == "]]>") {
            out += "]]]]><![CDATA[>";
            i += 2;
        } else {
            out += c;
        }
    }
    out += "]]>";
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const size_t semi = text.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12) {
            out += text[i];
            continue;
        }
        const std::string_view ref = text.substr(i + 1, semi - i - 1);
        int value = -1;
        if (ref == "amp") value = '&';
        else if (ref == "lt") value = '<';
        else if (ref == "gt") value = '>';
        else if (ref == "quot") value = '"';
        else if (ref == "apos") value = '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            int v = 0;
            bool digits = ref.size() > (hex ? 2u : 1u);
            for (size_t k = hex ? 2 : 1; k < ref.size() && digits; ++k) {
                const char d = ref[k];
                int n = d >= '0' && d <= '9' ? d - '0'
                        : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                        : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                      : -1;
                if (n < 0) digits = false;
                else v = v * (hex ? 16 : 10) + n;
            }
            // Single bytes only: the writer references nothing else.
            if (digits && v > 0 && v < 0x100) value = v;
        }
        if (value < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(value);
        i = semi;
    }
    return out;
}

void utf8ToLatin1(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            out += text[i];
        }
    }
}

} // namespace qx::xmltext
