// A further process for the logger's cross-process tests. It links the library's objects, so the
// logger is created at load and destroyed at exit exactly as in a caller of the library.
//   write key=value...       configure the file output and write count messages
//       file, format, clear, tag, count (-1: forever), delay (microseconds between messages),
//       stylesheet, logdir, start (wait for this file first), ready (created once the file is
//       open), done (created after the last message), release (wait for it before exiting)
//       outputs (the output mask once the file is open), go (wait for this file before writing)
//   hold-locks key=value...  as write, then take the output lock and the file lock (hold=output
//       or hold=file: that one only), create ready2 and wait to be killed
//   state out=PATH           write the logger's state as the process started with it
#include "log/LogMsgWriter.h"
#include "platform/SyncObj.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <sys/stat.h>
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

std::map<std::string, std::string> g_args;

std::string arg(const char* key, const char* fallback = "") {
    auto it = g_args.find(key);
    return it == g_args.end() ? fallback : it->second;
}

void touch(const std::string& path) {
    if (path.empty()) return;
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

void waitFor(const std::string& path) {
    struct stat st{};
    while (!path.empty() && ::stat(path.c_str(), &st) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void configure() {
    qx::LogMsgWriter* w = qx::logWriter();
    w->setLevelMask(0x8000000Eu);
    w->setOutputMask(0);
    if (!arg("logdir").empty()) w->setLogDirectory(arg("logdir"));
    waitFor(arg("start"));
    const std::string stylesheet = arg("stylesheet", "TelquinLogFile.xsl");
    w->setOutputToFile(arg("file").c_str(), stylesheet.c_str(),
                       static_cast<uint32_t>(std::atoi(arg("format", "0").c_str())),
                       std::atoi(arg("clear", "1").c_str()) != 0);
    if (!arg("outputs").empty()) w->setOutputMask(static_cast<uint32_t>(std::atoi(arg("outputs").c_str())));
    touch(arg("ready"));
    waitFor(arg("go"));
}

void writeMessages() {
    const long count = std::atol(arg("count", "10").c_str());
    const long delay = std::atol(arg("delay", "0").c_str());
    const std::string tag = arg("tag", "X");
    for (long i = 0; count < 0 || i < count; ++i) {
        qx::writeInfo("%s message %ld: \"quoted\" <angle> & more\n", tag.c_str(), i);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    touch(arg("done"));
}

std::string lockNameOf(std::string name) {
    for (char& c : name)
        if (c == '/' || c == '\\') c = '#';
    return name;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq) g_args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const std::string cmd = argv[1];
    if (cmd == "write") {
        configure();
        writeMessages();
        waitFor(arg("release"));
        return 0;
    }
    if (cmd == "hold-locks") {
        configure();
        writeMessages();
        qx::CMutex output("qxStdOutWriteLock");
        qx::CMutex file(lockNameOf(arg("file")).c_str());
        const std::string hold = arg("hold", "both");
        if (hold != "file") output.wait(qx::platform::kInfinite);
        if (hold != "output") file.wait(qx::platform::kInfinite);
        touch(arg("ready2"));
#if defined(_WIN32)
        for (;;) Sleep(INFINITE);
#else
        for (;;) ::pause();
#endif
    }
    if (cmd == "state") {
        const qx::LogMsgWriter* w = qx::logWriter();
        FILE* out = std::fopen(arg("out").c_str(), "wb");
        if (!out) return 2;
        std::fprintf(out, "first=%d level=%08x output=%x format=%u file='%s' buffer=%zu last=%u\n",
                     w->firstProcess() ? 1 : 0, w->levelMask(), w->outputMask(), w->fileFormat(),
                     w->fileName().c_str(), w->bufferSize(), w->lastFileWrite());
        std::fclose(out);
        return 0;
    }
    return 64;
}
