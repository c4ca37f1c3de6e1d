// Names the OS layers of every system share: object names mapped to safe file and kernel names,
// and %NAME% expanded from the environment.
#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qx::platform {

namespace {

bool isSafeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

} // namespace

uint64_t nameHash(const std::string& s) {
    // FNV-1a, 64 bits.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string objectFileName(const std::string& name) {
    constexpr size_t kMaxKept = 96;
    bool keep = !name.empty() && name.size() <= kMaxKept && name[0] != '.';
    for (char c : name) keep = keep && isSafeChar(c);
    if (keep) return "n_" + name;
    std::string shortName;
    for (size_t i = 0; i < name.size() && shortName.size() < 48; ++i)
        shortName += isSafeChar(name[i]) ? name[i] : '_';
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(nameHash(name)));
    return "h_" + shortName + "_" + hash;
}

// The library's own rule on every system (not ExpandEnvironmentStrings': Wine's does not let the
// closing '%' of an unknown name open the next one). Windows' getenv compares names ignoring case.
std::string expandEnvironment(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        const size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const std::string name = text.substr(i + 1, close - i - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            // Unknown names stay as written; the closing '%' may open the next name.
            out += '%';
            out += name;
            i = close;
        }
    }
    return out;
}

} // namespace qx::platform
