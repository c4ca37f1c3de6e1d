// Small OS services on Windows: the critical section's waits, clock, process ID, environment
// expansion, the module's own file and version, and numbers read in the C locale.
#include "platform/BuiltVersion.h"
#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <synchapi.h>


namespace qx::platform {

// ---- the critical section: WaitOnAddress is the futex of Windows 8 and later -------------------

void CriticalSection::lockContended() {
    for (int spin = 0; spin < 100; ++spin) {
        YieldProcessor();
        uint32_t expected = kFree;
        if (state_.load(std::memory_order_relaxed) == kFree &&
            state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
    }
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    uint32_t waitedFor = kLockedWithWaiters;
    while (state_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree)
        WaitOnAddress(reinterpret_cast<volatile void*>(&state_), &waitedFor, sizeof waitedFor, INFINITE);
}

// Leaving is always an exchange here (plainRelease() stays false).
void CriticalSection::releaseContended() {
    if (state_.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) wakeWaiter();
}

void CriticalSection::wakeWaiter() { WakeByAddressSingle(reinterpret_cast<void*>(&state_)); }

// ---- small services -------------------------------------------------------------------------------

uint32_t tickCount() { return static_cast<uint32_t>(GetTickCount64()); }

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

namespace {

HMODULE ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ownModule), &module);
    return module;
}

} // namespace

std::string moduleFileName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(ownModule(), path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

ModuleVersion moduleVersion() {
    // The DLL's version resource; a program that links the objects itself has none.
    HMODULE module = ownModule();
    if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16))) { // RT_VERSION
        const DWORD size = SizeofResource(module, res);
        HGLOBAL data = LoadResource(module, res);
        const auto* bytes = data ? static_cast<const unsigned char*>(LockResource(data)) : nullptr;
        // VS_FIXEDFILEINFO starts with its signature, 32-bit aligned, after the block header.
        for (DWORD at = 0; bytes && at + 52 <= size; at += 4) {
            uint32_t word[13];
            std::memcpy(word, bytes + at, sizeof word);
            if (word[0] != 0xFEEF04BDu) continue;
            return ModuleVersion{word[2] >> 16, word[2] & 0xFFFFu, word[3] >> 16, word[3] & 0xFFFFu};
        }
    }
    return builtVersion();
}

// msvcrt's strtod reads neither "inf" nor hexadecimal floats: mingw-w64's C99 one does, in the
// thread's locale, which is the C locale for the time.
double strtodC(const char* text, char** end) {
    const CNumericLocale c;
    return __mingw_strtod(text, end);
}

// The thread gets a locale of its own for the time, so that other threads keep theirs.
CNumericLocale::CNumericLocale() : mode_(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
    const char* current = setlocale(LC_NUMERIC, nullptr);
    if (!current || std::strcmp(current, "C") == 0) return; // the usual case: nothing to change
    saved_ = new std::string(current);
    setlocale(LC_NUMERIC, "C");
}

CNumericLocale::~CNumericLocale() {
    auto* saved = static_cast<std::string*>(saved_);
    if (saved) setlocale(LC_NUMERIC, saved->c_str());
    delete saved;
    if (mode_ == _DISABLE_PER_THREAD_LOCALE) _configthreadlocale(_DISABLE_PER_THREAD_LOCALE);
}

// ---- helpers of the Windows files ----------------------------------------------------------------

std::wstring widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring latin1Wide(std::string_view bytes) {
    std::wstring out(bytes.size(), L'\0');
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

std::string latin1Bytes(std::wstring_view wide) {
    std::string out(wide.size(), '\0');
    for (size_t i = 0; i < wide.size(); ++i) out[i] = wide[i] <= 0xFF ? static_cast<char>(wide[i]) : '?';
    return out;
}

void reportWinError(const char* what, const char* path, DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = text ? narrow(text) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    debugOutput("qxPropHandling: " + std::string(what) + "(" + (path ? path : "") + "): " + reason + "\n");
    SetLastError(error);
}

} // namespace qx::platform
