#include "TestSupport.h"

#include "log/LogMsgWriter.h"
#include "platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#  include <filesystem>
#  include <map>
#  include <mutex>
#  include <windows.h>
#else
#  include <signal.h>
#  include <fcntl.h>
#  include <spawn.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
extern char** environ;
#endif

namespace qxtest {

namespace {
std::string tempRoot() {
    const char* t = std::getenv("QXPROP_TEST_TMP");
    return t && *t ? t : "/tmp";
}
} // namespace

std::string makeTempDir(const std::string& tag) {
    // Always a new folder: process IDs repeat (quickly under Wine), and a folder left by an
    // earlier run would hand a test the files of another.
    static int counter = 0;
    for (;;) {
        std::string dir = tempRoot() + "/" + tag + "-" + std::to_string(qx::platform::processId()) +
                          "-" + std::to_string(counter++);
#if defined(_WIN32)
        std::error_code ec;
        std::filesystem::create_directories(tempRoot(), ec);
        if (std::filesystem::create_directory(dir, ec)) return dir;
        if (ec) return dir; // cannot be made: the test fails on its own files
#else
        if (::mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return dir;
#endif
    }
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
    std::remove(path_.c_str());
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

#if defined(_WIN32)
namespace {
// Children by process ID, so that waitChild can read the exit code of one that has ended.
std::mutex g_childrenMutex;
std::map<int, HANDLE> g_children;


int spawn(const std::string& program, const std::vector<std::string>& args, const std::string* setting) {
    std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/" + program;
    if (helper.size() < 4 || helper.compare(helper.size() - 4, 4, ".exe") != 0) helper += ".exe";
    std::string line = commandLineArg(helper);
    for (const std::string& a : args) line += " " + commandLineArg(a);
    // The environment block: "NAME=value" strings, each with its zero, and one zero more.
    std::string env;
    if (setting) {
        const std::string key = setting->substr(0, setting->find('=') + 1);
        if (char* block = GetEnvironmentStringsA()) {
            for (const char* e = block; *e; e += std::strlen(e) + 1)
                if (_strnicmp(e, key.c_str(), key.size()) != 0) env.append(e).push_back('\0');
            FreeEnvironmentStringsA(block);
        }
        env.append(*setting).push_back('\0');
        env.push_back('\0');
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(helper.c_str(), line.data(), nullptr, nullptr, FALSE, 0, setting ? env.data() : nullptr,
                        nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    g_children[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
    return static_cast<int>(pi.dwProcessId);
}
} // namespace

std::string commandLineArg(const std::string& arg) {
    // The rules CommandLineToArgvW and the C runtime read arguments by.
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

int spawnHelper(const std::string& program, const std::vector<std::string>& args) {
    return spawn(program, args, nullptr);
}

int spawnHelperWithEnv(const std::string& program, const std::vector<std::string>& args,
                       const std::string& setting) {
    return spawn(program, args, &setting);
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int waitChild(int pid) {
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        auto it = g_children.find(pid);
        if (it == g_children.end()) return -1000;
        h = it->second;
        g_children.erase(it);
    }
    DWORD code = 0;
    const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
    CloseHandle(h);
    if (!ok) return -1001;
    // killChild ends a process with the exit code 0x100 + signal number.
    if (code >= 0x100 && code < 0x140) return -static_cast<int>(code - 0x100);
    return static_cast<int>(code);
}

void setEnv(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

bool registryKeepsWriteOrder() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

bool killChild(int pid, int signal) {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    auto it = g_children.find(pid);
    return it != g_children.end() && TerminateProcess(it->second, 0x100u + static_cast<unsigned>(signal));
}
#else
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

int spawnHelperWithEnv(const std::string& program, const std::vector<std::string>& args,
                       const std::string& setting) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/" + program;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{helper.data()};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string extra = setting;
        std::vector<char*> env;
        const std::string key = setting.substr(0, setting.find('=') + 1);
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.push_back(*e);
        env.push_back(extra.data());
        env.push_back(nullptr);
        ::execve(helper.c_str(), argv.data(), env.data());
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

void setEnv(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

bool killChild(int pid, int signal) { return ::kill(pid, signal) == 0; }

bool registryKeepsWriteOrder() { return true; }
#endif

#if defined(_WIN32)
ToolRun qxprop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    static int n = 0;
    const std::string dir = qxtest::makeTempDir("tool");
    const std::string out = dir + "/out" + std::to_string(n), err = dir + "/err" + std::to_string(n++);
    std::string block;
    for (const std::string& e : env) block.append(e).push_back('\0');
    if (char* current = GetEnvironmentStringsA()) {
        for (const char* e = current; *e; e += std::strlen(e) + 1) {
            const std::string entry = e;
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
                return _strnicmp(entry.c_str(), x.c_str(), x.find('=') + 1) == 0;
            });
            if (!replaced) block.append(entry).push_back('\0');
        }
        FreeEnvironmentStringsA(current);
    }
    block.push_back('\0');
    std::string line = commandLineArg(QXPROP_TOOL_PATH);
    for (const std::string& a : args) line += " " + commandLineArg(a);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE o = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE e = CreateFileA(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = o;
    si.hStdError = e;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(QXPROP_TOOL_PATH, line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr,
                                   &si, &pi);
    CloseHandle(o);
    CloseHandle(e);
    if (!ok) return {-1, "", "spawn failed"};
    DWORD code = 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The tool's text mode writes CRLF line ends; the checks compare lines.
    auto lines = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
        return t;
    };
    return {static_cast<int>(code), lines(qxtest::readFile(out)), lines(qxtest::readFile(err))};
}
#else
ToolRun qxprop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    static int n = 0;
    const std::string dir = qxtest::makeTempDir("tool");
    const std::string out = dir + "/out" + std::to_string(n), err = dir + "/err" + std::to_string(n++);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::string tool = QXPROP_TOOL_PATH;
    std::vector<char*> argv{tool.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        });
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {-1, "", "spawn failed"};
    return {qxtest::waitChild(pid), qxtest::readFile(out), qxtest::readFile(err)};
}
#endif

} // namespace qxtest
