// Atomic replace on Windows: the new file is written beside the target as
// "<target>.tmp-<pid>-<n>", marked for deletion while it is written, so that the system removes it
// when a killed writer's handle closes (as an unnamed file goes on Linux). Commit flushes it,
// takes the mark back and renames it over the target through its handle, one rename in the file
// system; where the mark cannot be set, the file is closed and moved with MoveFileEx instead,
// and the next writer removes what a killed one left.
#include "platform/AtomicFile.h"
#include "platform/WinUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qx::platform {

namespace {

std::string errorText(const char* what, DWORD error) {
    return std::string(what) + ": error " + std::to_string(error);
}

int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
    }
}

bool setDeletePending(HANDLE h, bool pending) {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = pending ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

bool renameByHandle(HANDLE h, const std::wstring& target) {
    std::string buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The full path: a rename through a handle takes no relative one.
std::wstring fullPath(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring out(n, L'\0');
    const DWORD m = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
    out.resize(m);
    return out;
}

bool processAlive(unsigned long pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!p) return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    const bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return running;
}

// Removes the new files that writers of target left behind when they were killed before the move.
void removeLeftovers(const std::string& target) {
    const size_t slash = target.find_last_of("\\/");
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(widen(dir + prefix + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = narrow(found.cFileName);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name.c_str() + prefix.size(), &end, 10);
        if (pid == 0 || *end != '-' || pid == GetCurrentProcessId() || processAlive(pid)) continue;
        DeleteFileW(widen(dir + name).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

} // namespace

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (handle_) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
    written_ = writtenBack_ = 0;
    if (!tempPath_.empty()) {
        DeleteFileW(widen(tempPath_).c_str());
        tempPath_.clear();
    }
}

bool AtomicFile::open(const std::string& path, std::string& why) {
    discard();
    target_ = path;
    const DWORD attributes = GetFileAttributesW(widen(target_).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        why = target_ + ": is a folder";
        return false;
    }
    removeLeftovers(target_);
    static std::atomic<unsigned> counter{0};
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tempPath_ = target_ + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(counter.fetch_add(1));
        h = CreateFileW(widen(tempPath_).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(error);
        why = errorText(target_.c_str(), error);
        tempPath_.clear();
        return false;
    }
    handle_ = h;
    anonymous_ = setDeletePending(h, true);
    return true;
}

bool AtomicFile::write(const char* data, size_t size) {
    if (!handle_) {
        errno = EBADF;
        return false;
    }
    while (size > 0) {
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!WriteFile(handle_, data, piece, &n, nullptr)) {
            errno = errnoOf(GetLastError());
            return false;
        }
        if (n == 0) { // no progress and no reason: report it rather than spin
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
        written_ += n;
    }
    return true;
}

bool AtomicFile::rewind() {
    if (!handle_) return false;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) return false;
    written_ = writtenBack_ = 0;
    return true;
}

bool AtomicFile::commit(std::string& why) {
    if (!handle_) {
        why = "no file";
        return false;
    }
    bool ok = true;
    if (!FlushFileBuffers(handle_)) {
        ok = false;
        why = errorText("FlushFileBuffers", GetLastError());
    }
    bool moved = false;
    if (ok && anonymous_) {
        if (!setDeletePending(handle_, false)) {
            ok = false;
            why = errorText("SetFileInformationByHandle", GetLastError());
        } else {
            anonymous_ = false;
            moved = renameByHandle(handle_, fullPath(target_));
        }
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    if (ok && !moved &&
        !MoveFileExW(widen(tempPath_).c_str(), widen(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        why = errorText("MoveFileEx", GetLastError());
    }
    if (!ok) {
        discard();
        return false;
    }
    tempPath_.clear();
    return true;
}

} // namespace qx::platform
