#include "log/DebugFileParser.h"

#include "platform/Platform.h"

#include <cctype>
#include <cstring>

namespace qx {

namespace {

// Letter case ignored for ASCII letters only, as the C locale's comparison does.
bool equalNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

const char* attribute(const XML_Char** attrs, const char* key) {
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2)
        if (std::strcmp(attrs[i], key) == 0) return attrs[i + 1];
    return nullptr;
}

// Straight to the debug output: the logger is still being configured, and the element name is
// outside input, so it never becomes a format.
void reportUnrecognized(const char* parser, const char* name) {
    std::string msg = parser;
    msg += "::OnStartElement: Unrecognized XML tag: ";
    msg += name;
    msg += "\n";
    platform::debugOutput(msg);
}

} // namespace

CDebugFileParser::CDebugFileParser(std::string loggerName) : loggerName_(std::move(loggerName)) {}
CDebugFileParser::~CDebugFileParser() = default;

uint32_t CDebugFileParser::maskFromDigits(const char* digits) {
    uint32_t mask = 0;
    const size_t n = std::strlen(digits);
    for (size_t i = 0; i < n; ++i)
        if (digits[n - 1 - i] == '1') mask |= 1u << (i % 32);
    return mask;
}

uint32_t CDebugFileParser::formatFromText(const char* text) {
    if (equalNoCase(text, "text")) return 1;
    if (equalNoCase(text, "qxlog")) return 2;
    return 0;
}

bool CDebugFileParser::flagFromNumber(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    if (*p == '+' || *p == '-') ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (*p != '0') return true;
    return false;
}

void CDebugFileParser::OnStartElement(const XML_Char* name, const XML_Char** attrs) {
    if (std::strcmp(name, "DebugWriterList") == 0) return;
    if (std::strcmp(name, "DebugWriter") != 0) {
        reportUnrecognized("CDebugFileParser", name);
        return;
    }
    const char* format = attribute(attrs, "fileFormat");
    const uint32_t fmt = format ? formatFromText(format) : 0;
    const char* file = attribute(attrs, "outputfile");
    // Listed whatever logger it belongs to: the list is shared by every logger.
    if (fmt == 2 && file) qxlogFiles.emplace_back(file);
    const char* writer = attribute(attrs, "name");
    if (!writer || !equalNoCase(writer, loggerName_.c_str())) return;
    const char* flags = attribute(attrs, "flags");
    if (!flags) return;
    levelMask = maskFromDigits(flags);
    const char* outputs = attribute(attrs, "outputmask");
    outputMask = outputs ? maskFromDigits(outputs) : 2;
    if (file)
        fileName = file;
    else
        outputMask &= ~0x4u;
    const char* clear = attribute(attrs, "clearFile");
    clearFile = clear ? flagFromNumber(clear) : true;
    fileFormat = fmt;
    if (const char* sheet = attribute(attrs, "stylesheet")) stylesheet = sheet;
}

CLogFileListParser::~CLogFileListParser() = default;

void CLogFileListParser::OnStartElement(const XML_Char* name, const XML_Char** attrs) {
    if (std::strcmp(name, "logfiles") == 0) return;
    if (std::strcmp(name, "logfile") != 0) {
        reportUnrecognized("CLogFileListParser", name);
        return;
    }
    if (const char* file = attribute(attrs, "name")) names.emplace_back(file);
}

} // namespace qx
