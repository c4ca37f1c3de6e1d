// A second process for the tests of the OS layer's named objects. It drives the internal
// interface directly.
//   hold-mutex NAME READY   open and take the named mutex, create READY, wait to be killed
//   hold-count NAME READY   become a holder of NAME, create READY, wait to be killed
#include "platform/Platform.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

[[noreturn]] void waitToBeKilled() {
#if defined(_WIN32)
    for (;;) Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
}

bool touch(const char* path) {
    FILE* f = std::fopen(path, "w");
    return f && std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qx::platform;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s hold-mutex|hold-count NAME READY\n", argv[0]);
        return 64;
    }
    if (std::strcmp(argv[1], "hold-mutex") == 0) {
        auto m = NamedMutex::open(argv[2]);
        if (!m || m->wait(kInfinite) != WaitResult::Acquired || !touch(argv[3])) return 1;
        waitToBeKilled();
    }
    if (std::strcmp(argv[1], "hold-count") == 0) {
        auto h = HolderCount::acquire(argv[2]);
        if (!h || !touch(argv[3])) return 1;
        waitToBeKilled();
    }
    return 64;
}
