// Texts in setting files: what needs escaping, how, and whether a document can declare UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::xmltext {

// Character classes of a text, gathered in one pass.
enum : uint32_t {
    kHasTab = 0x1,
    kHasLineFeed = 0x2,
    kHasMarkup = 0x4,   // '<', '>' or '&'
    kHasQuote = 0x8,    // '"'
    kHasReturn = 0x10,  // carriage return
    kHasHighByte = 0x20,
    kHasControl = 0x40, // a character XML 1.0 cannot hold at all, not even as a reference
};
uint32_t classify(std::string_view text);

// True when text is UTF-8 that an XML parser accepts as such (no overlong forms, surrogates,
// code points beyond U+10FFFF, U+FFFE or U+FFFF).
bool isXmlUtf8(std::string_view text);

// Appends text as an attribute value between double quotes: '&', '<', '>', '"', tab, line feed
// and carriage return become references, every other byte stays as it is.
void appendAttribute(std::string& out, std::string_view text, uint32_t classes);
// Appends text as element content: markup characters and carriage returns become references.
void appendContent(std::string& out, std::string_view text);
// Appends text as CDATA, split where it holds "]]>" or a carriage return.
void appendCData(std::string& out, std::string_view text);

// Replaces the references appendAttribute writes (and the other predefined entities) by their
// characters; anything else stays as it is.
std::string unescape(std::string_view text);

// Maps UTF-8 back to ISO-8859-1 bytes where a character is below U+0100; other sequences stay.
void utf8ToLatin1(std::string_view text, std::string& out);

} // namespace qx::xmltext
