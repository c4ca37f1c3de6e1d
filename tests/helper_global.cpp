// A second process for the cross-process tests. It loads the shared library like any caller.
//   global-hold READY            take the global mutex, create READY, wait to be killed
//   global-abandon READY         take it in a thread that ends without releasing, create READY, wait
//   global-lock TIMEOUT_MS       exit with the result of qxGlobalLock(TIMEOUT_MS), released again
#include "qxPropHandling.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

void touch(const char* path) {
    if (FILE* f = std::fopen(path, "w")) std::fclose(f);
}

[[noreturn]] void waitToBeKilled() {
#if defined(_WIN32)
    for (;;) Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s command argument\n", argv[0]);
        return 64;
    }
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "global-hold") == 0) {
        if (qxGlobalLock(0xFFFFFFFFu) == 2) return 2;
        touch(argv[2]);
        waitToBeKilled();
    }
    if (std::strcmp(cmd, "global-abandon") == 0) {
        int result = -1;
        std::thread t([&] { result = qxGlobalLock(0xFFFFFFFFu); });
        t.join();
        if (result == 2) return 2;
        touch(argv[2]);
        waitToBeKilled();
    }
    if (std::strcmp(cmd, "global-lock") == 0) {
        const int result = qxGlobalLock(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        if (result != 2) qxGlobalUnlock();
        return result;
    }
    return 64;
}
