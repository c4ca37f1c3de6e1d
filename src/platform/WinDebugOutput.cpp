// The sinks of the debug output on Windows: OutputDebugString, standard error and files
// (DebugOutput.cpp chooses among them).
#include "platform/DebugOutputSinks.h"
#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <string>

namespace qx::platform {

namespace {

void writeAll(HANDLE h, const char* text, size_t length) {
    while (length > 0) {
        DWORD n = 0;
        const DWORD piece = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (!WriteFile(h, text, piece, &n, nullptr) || n == 0) return;
        text += n;
        length -= n;
    }
}

HANDLE handleOf(intptr_t file) { return reinterpret_cast<HANDLE>(file); }

} // namespace

namespace sinks {

const char* const kSystemName = "debug"; // OutputDebugString

intptr_t openFile(const char* path) {
    // FILE_APPEND_DATA only: every write lands at the end, also beside other processes.
    const HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(h);
    const std::string msg = std::string("qxPropHandling: cannot open debug output file ") + path +
                            ": error " + std::to_string(GetLastError()) + "\n";
    writeAll(GetStdHandle(STD_ERROR_HANDLE), msg.data(), msg.size());
    return kNoFile;
}

void closeFile(intptr_t file) { CloseHandle(handleOf(file)); }

void writeFile(intptr_t file, const char* text, size_t length) { writeAll(handleOf(file), text, length); }

void writeStderr(const char* text, size_t length) { writeAll(GetStdHandle(STD_ERROR_HANDLE), text, length); }

void writeSystem(const char* text, size_t length) {
    // OutputDebugString takes a zero-terminated text.
    const std::string copy(text, length);
    OutputDebugStringA(copy.c_str());
}

} // namespace sinks

} // namespace qx::platform
