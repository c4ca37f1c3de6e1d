// Feeds arbitrary bytes to both parsers of the log directory's files, as the library reads them
// at load: each must report or ignore what it cannot use and never crash.
#include "log/DebugFileParser.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unrecognized tags would otherwise flood syslog.
    qx::platform::configureDebugOutput("none");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    {
        qx::CDebugFileParser parser("qxPropHandling");
        if (parser.Create()) {
            const bool ok = parser.ParseWhole(content);
            if (!ok && parser.GetErrorString() == nullptr) std::abort();
            if (parser.fileFormat > 2) std::abort();
            // A bit of the output mask beyond the three outputs needs a digit that set it.
            if (parser.outputMask > 7 && content.find("outputmask") == std::string::npos)
                std::abort();
        }
    }
    {
        qx::CLogFileListParser parser;
        if (parser.Create()) parser.ParseWhole(content);
    }
    // The digit rule on the raw bytes as one attribute value.
    const std::string digits = content.substr(0, content.find('\0'));
    const uint32_t mask = qx::CDebugFileParser::maskFromDigits(digits.c_str());
    if (digits.find('1') == std::string::npos && mask != 0) std::abort();
    (void)qx::CDebugFileParser::flagFromNumber(digits.c_str());
    (void)qx::CDebugFileParser::formatFromText(digits.c_str());
    return 0;
}
