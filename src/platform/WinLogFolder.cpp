// The log directory's OS side on Windows: the public documents folder from the known-folder API
// (it reads the same "Common Documents" shell-folder value the other systems read themselves),
// and small configuration files read without trusting what kind of file they are.
#include "platform/LogFolder.h"

#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <knownfolders.h>
#include <shlobj.h>

namespace qx::platform {

bool commonDocumentsFolder(std::string& folder) {
    if (const char* setting = std::getenv("QXPROP_COMMON_DOCUMENTS"); setting && *setting) {
        folder = setting;
        return true;
    }
    wchar_t* path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_PublicDocuments, KF_FLAG_DEFAULT, nullptr, &path);
    const bool ok = SUCCEEDED(hr) && path;
    if (ok) folder = narrow(path);
    CoTaskMemFree(path);
    return ok;
}

FileReadResult readSmallFile(const std::string& path, size_t maxBytes, std::string& content) {
    content.clear();
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileReadResult::Missing;
    FileReadResult result = FileReadResult::Ok;
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        result = FileReadResult::NotAFile; // a pipe or a device would never end
    } else if (!GetFileSizeEx(h, &size)) {
        result = FileReadResult::Failed;
    } else if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
        result = FileReadResult::TooLarge;
    } else {
        try {
            content.resize(static_cast<size_t>(size.QuadPart));
            size_t have = 0;
            for (;;) {
                // One byte more than allowed tells a file that grew since the size was taken.
                if (have == content.size()) content.resize(std::min(maxBytes + 1, have + 65536 + 1));
                if (have == content.size()) break;
                DWORD n = 0;
                const size_t want = std::min<size_t>(content.size() - have, 1u << 30);
                if (!ReadFile(h, content.data() + have, static_cast<DWORD>(want), &n, nullptr)) {
                    result = FileReadResult::Failed;
                    break;
                }
                if (n == 0) break;
                have += n;
                if (have > maxBytes) {
                    result = FileReadResult::TooLarge;
                    break;
                }
            }
            content.resize(result == FileReadResult::Ok ? have : 0);
        } catch (const std::bad_alloc&) {
            result = FileReadResult::Failed;
        }
    }
    CloseHandle(h);
    if (result != FileReadResult::Ok) content.clear();
    return result;
}

bool readableFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk;
}

} // namespace qx::platform
