// Named objects shared between the processes of one session, as kernel objects.
//
// Mutexes are Windows mutexes: re-entrant, and abandoned by the kernel when their owner ends.
// Holder counts are not semaphores: a semaphore's count is not given back when a process is
// killed while it holds a unit. Instead each holder creates one named event of its own, in the
// first free slot "<name>#holder<k>"; a kernel object lives exactly as long as a handle to it is
// open, and the system closes a dead process's handles, so the events that can still be opened
// are the live holders.
#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <aclapi.h>

#include <cstdio>
#include <cstdlib>

namespace qx::platform {

namespace {

// The most processes counted as holders of one name.
constexpr unsigned kHolderSlots = 256;

std::wstring slotName(const std::string& name, unsigned slot) {
    return kernelObjectName(name + "#holder" + std::to_string(slot));
}

class WinNamedMutex final : public NamedMutex {
public:
    explicit WinNamedMutex(HANDLE h) : h_(h) {}
    ~WinNamedMutex() override { CloseHandle(h_); }

    WaitResult wait(uint32_t timeoutMs) override {
        switch (WaitForSingleObject(h_, timeoutMs == kInfinite ? INFINITE : timeoutMs)) {
        case WAIT_OBJECT_0: return WaitResult::Acquired;
        case WAIT_ABANDONED: return WaitResult::Abandoned;
        case WAIT_TIMEOUT: return WaitResult::TimedOut;
        default: return WaitResult::Failed;
        }
    }
    bool release() override { return ReleaseMutex(h_) != 0; }

private:
    HANDLE h_;
};

class WinHolderCount final : public HolderCount {
public:
    WinHolderCount(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}
    ~WinHolderCount() override { CloseHandle(h_); }
    unsigned holders() const override { return countHolders(name_); }

private:
    std::string name_;
    HANDLE h_;
};

} // namespace

// QXPROP_RUNTIME_DIR, where the other systems keep their named objects, sets processes apart
// here too: when it is set, the names get a prefix made from it, so that only processes with the
// same setting share an object. Unset, the names are used as they are.
std::wstring kernelObjectName(const std::string& name) {
    static const std::string prefix = [] {
        const char* dir = std::getenv("QXPROP_RUNTIME_DIR");
        if (!dir || !*dir) return std::string();
        char hash[24];
        std::snprintf(hash, sizeof hash, "qx%016llx.", static_cast<unsigned long long>(nameHash(dir)));
        return std::string(hash);
    }();
    if (name.empty()) return std::wstring();
    if (name.size() <= 200 && name.find('\\') == std::string::npos) return widen(prefix + name);
    return widen(prefix + objectFileName(name));
}

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
    const std::wstring wide = kernelObjectName(name);
    HANDLE h = CreateMutexW(nullptr, FALSE, name.empty() ? nullptr : wide.c_str());
    if (!h) {
        reportWinError("CreateMutex", name.c_str(), GetLastError());
        return nullptr;
    }
    return std::make_unique<WinNamedMutex>(h);
}

bool namedObjectExists(const std::string& name) {
    if (HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, kernelObjectName(name).c_str())) {
        CloseHandle(h);
        return true;
    }
    return countHolders(name) > 0;
}

std::unique_ptr<HolderCount> HolderCount::acquire(const std::string& name) {
    for (unsigned slot = 0; slot < kHolderSlots; ++slot) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, slotName(name, slot).c_str());
        if (!h) break;
        // Creation is atomic: of two processes that try one slot, one finds it taken.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::make_unique<WinHolderCount>(name, h);
        CloseHandle(h);
    }
    reportWinError("CreateEvent", name.c_str(), GetLastError());
    return nullptr;
}

unsigned countHolders(const std::string& name) {
    unsigned n = 0;
    for (unsigned slot = 0; slot < kHolderSlots; ++slot) {
        if (HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, slotName(name, slot).c_str())) {
            ++n;
            CloseHandle(h);
        }
    }
    return n;
}

// Kernel objects need no folder; this one holds the live view's markers.
std::string runtimeDir() {
    std::string dir;
    if (const char* setting = std::getenv("QXPROP_RUNTIME_DIR"); setting && *setting) {
        dir = setting;
    } else {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        if (n == 0 || n > MAX_PATH) return std::string();
        dir = narrow(std::wstring_view(temp, n)) + "qxPropHandling";
    }
    std::string why;
    return ensurePrivateDir(dir, false, why) ? dir : std::string();
}

// The folder holds the live view's markers: made with an access list of this user alone, and
// taken only when it is a real folder (no link or junction) that nobody else may add to or
// change; tighten puts that access list on one of ours that others could write.
bool ensurePrivateDir(const std::string& path, bool tighten, std::string& why) {
    const std::wstring wide = widen(path);
    OwnerOnlySecurity security;
    if (!security.make()) {
        why = "cannot read this user's SID";
        return false;
    }
    if (!CreateDirectoryW(wide.c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
        why = "cannot create " + path + ": error " + std::to_string(GetLastError());
        return false;
    }
    // A link or junction is refused: by the attributes of its name, and of what is opened.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "not a directory";
        return false;
    }
    HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot open " + path + ": error " + std::to_string(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        why = "not a directory";
        return false;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string who;
    Writers writers = Writers::OthersMayWrite;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS) {
        writers = whoMayWrite(sd, Guarded::PrivateFolder, who);
        LocalFree(sd);
    }
    if (writers == Writers::OthersMayWrite && tighten &&
        SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, security.acl(), nullptr) == ERROR_SUCCESS)
        writers = Writers::OnlyTrusted;
    CloseHandle(h);
    switch (writers) {
    case Writers::OnlyTrusted: return true;
    case Writers::OtherOwner: why = "belongs to another user (" + who + ")"; return false;
    case Writers::OthersMayWrite: why = "writable by other users"; return false;
    }
    return false;
}

} // namespace qx::platform
