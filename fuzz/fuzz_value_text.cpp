// Formats and value texts from outside: a format that passes the check prints any value without
// reading what was not passed, the text it prints reads back in its own form (integers as the very
// value printed; a string format's texts as a value that prints the same), and reading or
// scanning any text never reads out of bounds.
// Input: one byte of value type, a format up to a zero byte, 8 bytes of value, then a text.
#include "property/ValueText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kTypes[] = {1, 2, 3, 5};
    const uint32_t type = kTypes[data[0] % 4];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    const void* zero = std::memchr(rest, 0, restSize);
    const size_t formatSize = zero ? static_cast<const char*>(zero) - rest : restSize;
    const std::string format(rest, formatSize);
    size_t at = formatSize + (zero ? 1 : 0);
    uint64_t slot = 0;
    const size_t slotBytes = std::min<size_t>(8, restSize - at);
    std::memcpy(&slot, rest + at, slotBytes);
    at += slotBytes;
    const std::string text(rest + at, restSize - at);

    std::vector<uint64_t> out;
    qx::parseVals(text.c_str(), type, qx::hexConversion(format.c_str()), out);
    // A string format: the text printed into it reads back as a value that prints the same.
    if (qx::checkFormat(format.c_str(), 4) == qx::FormatArg::String) {
        std::string_view value;
        (void)qx::readOwnString(text.c_str(), format.c_str(), value);
        auto print = [&](const char* s) {
            return qx::valToString(4, reinterpret_cast<uintptr_t>(s), format.c_str(), qx::FormatArg::String);
        };
        const std::string framed = print(text.c_str());
        if (!qx::readOwnString(framed.c_str(), format.c_str(), value)) std::abort();
        if (print(std::string(value).c_str()) != framed) std::abort();
    }
    uint64_t read = 0;
    const qx::FormatArg arg = qx::checkFormat(format.c_str(), type);
    if (arg == qx::FormatArg::Invalid) return 0;
    (void)qx::readOwnForm(text.c_str(), format.c_str(), type, read);

    const std::string printed = qx::valToString(type, slot, format.c_str(), arg);
    if (arg == qx::FormatArg::None) return 0; // a format without a conversion carries no value
    if (!qx::readOwnForm(printed.c_str(), format.c_str(), type, read)) std::abort();
    // Integers print exactly what they read back as; doubles may land on a neighbour of the
    // printed decimal (subnormals, decade boundaries), which must read back in the same form.
    const std::string again = qx::valToString(type, read, format.c_str(), arg);
    if (type != 2 && again != printed) std::abort();
    if (!qx::readOwnForm(again.c_str(), format.c_str(), type, read)) std::abort();
    return 0;
}
