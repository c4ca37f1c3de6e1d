// Files the library opens for its callers, on Windows. The descriptors the classes keep are C
// runtime descriptors over the file's HANDLE (_open_osfhandle), so that the header stays one for
// both systems; every call goes to the HANDLE.
//
// A pipe or a device is refused by its file type after the open, which never waits (opening a
// named pipe without a server fails at once). Who else could have written a file or a folder is
// read from its owner and access list (whoMayWrite): the same refusals as on POSIX, with the
// system's own accounts where root stands there.
#include "platform/File.h"

#include "platform/WinUtil.h"

#include <aclapi.h>

#include <algorithm>
#include <new>

#include <fcntl.h>
#include <io.h>

namespace qx::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int adopt(HANDLE h, int flags) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

bool isFolder(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

FileReadResult InputFile::open(const std::string& path) {
    close();
    const std::wstring wide = widen(path);
    if (isFolder(wide)) return FileReadResult::NotAFile;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileReadResult::Missing;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return FileReadResult::NotAFile;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        return FileReadResult::Failed;
    }
    fd_ = adopt(h, _O_RDONLY);
    if (fd_ < 0) return FileReadResult::Failed;
    size_ = static_cast<uint64_t>(size.QuadPart);
    return FileReadResult::Ok;
}

void InputFile::close() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    size_ = 0;
}

long long InputFile::read(void* buffer, size_t size) {
    if (fd_ < 0) return -1;
    auto* out = static_cast<char*>(buffer);
    size_t have = 0;
    while (have < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - have, 1u << 30));
        if (!ReadFile(handleOf(fd_), out + have, want, &n, nullptr)) return -1;
        if (n == 0) break;
        have += n;
    }
    return static_cast<long long>(have);
}

namespace {

// The owner and access list of an open file or folder.
class Security {
public:
    ~Security() {
        if (sd_) LocalFree(sd_);
    }
    bool read(HANDLE h) {
        return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, nullptr, nullptr, &sd_) == ERROR_SUCCESS;
    }
    PSECURITY_DESCRIPTOR get() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

std::string shownPath(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + narrow(path.substr(8));
    if (path.rfind(L"\\\\?\\", 0) == 0) return narrow(path.substr(4));
    return narrow(path);
}

// Length of the root of a final path: \\?\C:\ or \\?\UNC\server\share\.
size_t rootLength(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        const size_t server = path.find(L'\\', 8);
        const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        return share == std::wstring::npos ? path.size() : share + 1;
    }
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 7 && path[5] == L':') return 7;
    return path.size();
}

} // namespace

bool InputFile::onlyOwnerWrites(std::string& why) const {
    Security sec;
    if (fd_ < 0 || !sec.read(handleOf(fd_))) {
        why = "cannot be checked";
        return false;
    }
    std::string who;
    switch (whoMayWrite(sec.get(), Guarded::File, who)) {
    case Writers::OnlyTrusted: return true;
    case Writers::OtherOwner: why = "it belongs to another user (" + who + ")"; return false;
    case Writers::OthersMayWrite: why = "other users can write it (" + who + ")"; return false;
    }
    return false;
}

FileReadResult readTrustedFile(const std::string& path, size_t maxBytes, std::string& content,
                               std::string& why) {
    content.clear();
    InputFile file;
    const FileReadResult opened = file.open(path);
    if (opened != FileReadResult::Ok) return opened;
    // The file as opened, then the folders that decide who could have put it there.
    const size_t cut = path.find_last_of("/\\");
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    if (!file.onlyOwnerWrites(why) || !folderTrusted(dir, why)) return FileReadResult::Untrusted;
    return readOpenedFile(file, maxBytes, content);
}

bool folderTrusted(const std::string& dir, std::string& why) {
    // The folder as the system resolves it (links and junctions followed), then every folder
    // above it up to the root: whoever can replace any of them can replace the file below.
    std::wstring path;
    {
        HANDLE h = CreateFileW(widen(dir).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            why = "its folder " + dir + " cannot be resolved: error " + std::to_string(GetLastError());
            return false;
        }
        std::wstring buffer(1024, L'\0');
        DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
        if (n >= buffer.size()) {
            buffer.resize(n + 1);
            n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
        }
        CloseHandle(h);
        if (n == 0 || n >= buffer.size()) {
            why = "its folder " + dir + " cannot be resolved";
            return false;
        }
        path.assign(buffer.data(), n);
    }
    const size_t root = rootLength(path);
    for (;;) {
        // Reparse points are opened themselves: what they point to was resolved above.
        HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        Security sec;
        const bool read = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && sec.read(h);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (!read) {
            why = "its folder " + shownPath(path) + " cannot be checked";
            return false;
        }
        std::string who;
        switch (whoMayWrite(sec.get(), Guarded::SharedFolder, who)) {
        case Writers::OnlyTrusted: break;
        case Writers::OtherOwner:
            why = "its folder " + shownPath(path) + " belongs to another user (" + who + ")";
            return false;
        case Writers::OthersMayWrite:
            why = "other users can write its folder " + shownPath(path) + " (" + who + ")";
            return false;
        }
        if (path.size() <= root) return true;
        size_t cut = path.find_last_of(L'\\');
        if (cut == std::wstring::npos || cut + 1 < root) return true;
        path.resize(std::max(cut, root)); // the root keeps its backslash
    }
}

bool linkMayBeFollowed(const std::string&, std::string&) { return true; }

bool AppendFile::open(const std::string& path, bool truncate) {
    close();
    const std::wstring wide = widen(path);
    if (isFolder(wide)) return false;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return false;
    }
    fd_ = adopt(h, _O_RDWR);
    if (fd_ < 0) return false;
    if (truncate && !this->truncate(0)) {
        close();
        return false;
    }
    return true;
}

void AppendFile::close() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
}

bool AppendFile::append(const char* data, size_t size) {
    if (fd_ < 0) return false;
    while (size > 0) {
        // Offset 0xFFFFFFFF'FFFFFFFF writes at the end of the file, whoever appended since.
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFFu;
        at.OffsetHigh = 0xFFFFFFFFu;
        DWORD n = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        if (!WriteFile(handleOf(fd_), data, piece, &n, &at) || n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

uint64_t AppendFile::size() const {
    LARGE_INTEGER size{};
    if (fd_ < 0 || !GetFileSizeEx(handleOf(fd_), &size)) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool AppendFile::readAt(uint64_t offset, size_t size, std::string& out) const {
    out.clear();
    if (fd_ < 0) return false;
    out.resize(size);
    size_t have = 0;
    while (have < size) {
        OVERLAPPED at{};
        const uint64_t where = offset + have;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - have, 1u << 30));
        if (!ReadFile(handleOf(fd_), out.data() + have, want, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            out.clear();
            return false;
        }
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    return true;
}

bool AppendFile::truncate(uint64_t size) {
    if (fd_ < 0) return false;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handleOf(fd_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool replaceFile(const std::string& path, const std::string& content) {
    const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    const std::wstring wideTemp = widen(temp);
    HANDLE h = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    const char* data = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
        DWORD n = 0;
        ok = WriteFile(h, data, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &n, nullptr) && n > 0;
        data += n;
        left -= n;
    }
    ok = CloseHandle(h) && ok;
    if (!ok || !MoveFileExW(wideTemp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(wideTemp.c_str());
        return false;
    }
    return true;
}

} // namespace qx::platform
