// The DLL loaded and freed by a program while its live view runs: FreeLibrary returns. DllMain
// may not wait for the endpoint's thread (the exiting thread needs the loader lock), so the
// module stays loaded until the process ends.
#include "../TestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

TEST(WinModule, FreeLibraryReturnsWhileTheLiveViewRuns) {
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring dll(exe, n);
    dll.resize(dll.find_last_of(L"\\/") + 1);
    dll += L"qxPropHandling.dll";
    ASSERT_TRUE(SetEnvironmentVariableW(L"QXPROP_INSPECT", L"1"));
    HMODULE module = LoadLibraryW(dll.c_str());
    SetEnvironmentVariableW(L"QXPROP_INSPECT", nullptr);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    std::atomic<bool> freed{false};
    std::thread unload([&] {
        FreeLibrary(module);
        freed = true;
    });
    for (int i = 0; i < 1000 && !freed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!freed) {
        ADD_FAILURE() << "FreeLibrary did not return within 10 s";
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3); // the thread stays stuck in the loader
    }
    unload.join();
}
