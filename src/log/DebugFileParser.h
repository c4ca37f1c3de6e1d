// Parsers of the two files in the log directory: the debug-flags file, which configures the
// logger, and the log file list, which names the qxlog files for viewers.
#pragma once

#include "log/ExpatImpl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

class CDebugFileParser : public CExpatImpl<CDebugFileParser> {
public:
    explicit CDebugFileParser(std::string loggerName);
    ~CDebugFileParser() override;
    void OnStartElement(const XML_Char* name, const XML_Char** attrs) override;

    // Binary digits, the last one bit 0; '1' sets its bit, anything else leaves it clear; the
    // 33rd digit from the end counts as bit 0 again.
    static uint32_t maskFromDigits(const char* digits);
    // "text" 1, "qxlog" 2, anything else 0, letter case ignored.
    static uint32_t formatFromText(const char* text);
    // Non-zero as atoi reads it (leading blanks, a sign, digits), but without atoi's overflow:
    // any non-zero digit counts.
    static bool flagFromNumber(const char* text);

    // What the matching DebugWriter elements set; these defaults hold when none matches.
    std::string fileName;
    std::string stylesheet = "TelquinLogFile.xsl";
    uint32_t fileFormat = 0;
    uint32_t levelMask = 0;
    uint32_t outputMask = 0;
    bool clearFile = false;
    // outputfile of every qxlog DebugWriter, whichever logger it names.
    std::vector<std::string> qxlogFiles;

private:
    std::string loggerName_;
};

class CLogFileListParser : public CExpatImpl<CLogFileListParser> {
public:
    ~CLogFileListParser() override;
    void OnStartElement(const XML_Char* name, const XML_Char** attrs) override;

    std::vector<std::string> names;
};

} // namespace qx
