#include "TestSupport.h"

#include "log/LogMsgWriter.h"
#include "platform/Platform.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qxtest {

namespace {
std::string tempRoot() {
    const char* t = std::getenv("QXPROP_TEST_TMP");
    return t && *t ? t : "/tmp";
}
} // namespace

std::string makeTempDir(const std::string& tag) {
    static int counter = 0;
    std::string dir = tempRoot() + "/" + tag + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter++);
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

LogCapture::LogCapture(uint32_t levelMask) {
    path_ = makeTempDir("log") + "/debug-output.txt";
    qx::platform::configureDebugOutput(("file:" + path_).c_str());
    qx::LogMsgWriter* w = qx::logWriter();
    savedLevels_ = w->levelMask();
    savedOutputs_ = w->outputMask();
    w->setLevelMask(levelMask);
    w->setOutputMask(qx::LogMsgWriter::kOutDebug);
}

LogCapture::~LogCapture() {
    qx::LogMsgWriter* w = qx::logWriter();
    w->setLevelMask(savedLevels_);
    w->setOutputMask(savedOutputs_);
    qx::platform::configureDebugOutput("none");
    ::unlink(path_.c_str());
}

namespace {
// "{%10u, %10u, %10d}: " at text[at]
bool debugPrefixAt(const std::string& text, size_t at) {
    static const char shape[] = "{##########, ##########, ##########}: ";
    const size_t n = sizeof shape - 1;
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[at + i];
        if (shape[i] != '#' ? c != shape[i] : !(c == ' ' || c == '-' || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}
} // namespace

std::string LogCapture::rawText() const { return readFile(path_); }

std::string LogCapture::text() const {
    const std::string raw = rawText();
    constexpr size_t kPrefix = 38;
    std::string out;
    size_t at = 0;
    while (at < raw.size()) {
        if (debugPrefixAt(raw, at)) at += kPrefix;
        // The message runs to the line end that the next prefix follows.
        size_t end = at;
        for (;;) {
            end = raw.find('\n', end);
            if (end == std::string::npos) {
                end = raw.size();
                break;
            }
            ++end;
            if (end == raw.size() || debugPrefixAt(raw, end)) break;
        }
        out.append(raw, at, end - at);
        at = end;
    }
    return out;
}

void LogCapture::clear() { std::ofstream(path_, std::ios::trunc).close(); }

ComponentHandle ListFixture::create(const char* name, size_t size, unsigned flags) {
    ComponentHandle h = 0;
    EXPECT_EQ(qxPropListCreate(&h, name, size, flags), 0);
    lists_.push_back(h);
    return h;
}

void ListFixture::SetUp() {
    // The last Done deletes the tree; the next need recreates it with IDs from 0.
    while (qxPropHandlingLibDone() > 0) {
    }
    qxPropHandlingLibInit();
}

void ListFixture::TearDown() {
    for (ComponentHandle h : lists_)
        if (qxIsPropListValid(h)) qxPropListDelete(h);
    lists_.clear();
}

int spawnHelper(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/" + program;
        argv.push_back(helper.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(helper.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int waitChild(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1000;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1001;
}

} // namespace qxtest
