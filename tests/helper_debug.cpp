// A process configured at load by its debug-flags file, exactly as a caller of the library is.
//   run out=PATH [ready=PATH release=PATH]   write one message per level, then the logger's
//       state to out; then create ready and wait for release before exiting
#include "log/Log.h"
#include "log/LogMsgWriter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); // the test compares standard out byte for byte
#endif
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) return 64;
    std::string out, ready, release;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "out=", 4) == 0) out = argv[i] + 4;
        if (std::strncmp(argv[i], "ready=", 6) == 0) ready = argv[i] + 6;
        if (std::strncmp(argv[i], "release=", 8) == 0) release = argv[i] + 8;
    }
    qx::writeInfo("%s: info\n", "helper");
    qx::writeWarning("%s: WARNING!!! warning\n", "helper");
    qx::writeError("%s: ERROR!!! error\n", "helper");
    qx::writeImportant("%s: important\n", "helper");
    const qx::LogMsgWriter* w = qx::logWriter();
    if (!w) return 3;
    if (out.empty()) return 0;
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return 2;
    std::fprintf(f, "level=%08x output=%x format=%u file='%s' dir='%s'\n", w->levelMask(),
                 w->outputMask(), w->fileFormat(), w->fileName().c_str(), w->logDirectory().c_str());
    std::fclose(f);
    if (!ready.empty())
        if (FILE* r = std::fopen(ready.c_str(), "w")) std::fclose(r);
    struct stat st{};
    while (!release.empty() && ::stat(release.c_str(), &st) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}
