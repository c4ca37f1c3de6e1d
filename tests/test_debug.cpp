// The logger's configuration at load: the log directory, the debug-flags file and the log file
// list. Each case starts a real process, because the configuration is read once, when the library
// loads; the parsers and the directory rule are also checked directly.
#include "TestSupport.h"

#include "log/DebugFileParser.h"
#include "log/LogMsgWriter.h"
#include "platform/Registry.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <filesystem>
#  include <windows.h>
#else
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
extern char** environ;
#endif

namespace {

using qx::CDebugFileParser;
using qx::LogMsgWriter;
using qxtest::readFile;

constexpr const char* kLogs = "/BRELDON/Telquin/Logs";

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Whatever the umask: a debug-flags file that the group could write is not obeyed.
    ::chmod(path.c_str(), 0600);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
#if defined(_WIN32)
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
#else
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
#endif
}

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts helper_debug in cwd with the environment changed and standard out sent to stdoutPath.
#if defined(_WIN32)
std::map<int, HANDLE> g_debugChildren;

int spawnDebugHelper(const std::vector<std::string>& args, const EnvChanges& changes,
                     const std::string& cwd, const std::string& stdoutPath) {
    std::string env;
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* e = block; *e; e += std::strlen(e) + 1) {
            const std::string entry = e;
            bool changed = false;
            for (const auto& c : changes)
                changed = changed || _stricmp(entry.substr(0, entry.find('=')).c_str(), c.first.c_str()) == 0;
            if (!changed) env.append(entry).push_back('\0');
        }
        FreeEnvironmentStringsA(block);
    }
    for (const auto& [key, value] : changes)
        if (value) env.append(key + "=" + *value).push_back('\0');
    env.push_back('\0');
    const std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/helper_debug.exe";
    std::string line = "\"" + helper + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Shared for writing: processes that run side by side write into one file, as on POSIX.
    HANDLE out = CreateFileA(stdoutPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return -1;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(helper.c_str(), line.data(), nullptr, nullptr, TRUE, 0, env.data(), cwd.c_str(),
                                   &si, &pi);
    CloseHandle(out);
    if (!ok) return -1;
    CloseHandle(pi.hThread);
    g_debugChildren[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
    return static_cast<int>(pi.dwProcessId);
}

// Exit status, or -1000 when the child had to be killed after 30 s (it hung at load).
int waitBounded(int pid) {
    const auto it = g_debugChildren.find(pid);
    if (it == g_debugChildren.end()) return -1001;
    HANDLE h = it->second;
    g_debugChildren.erase(it);
    int result = -1000;
    DWORD code = 0;
    if (WaitForSingleObject(h, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code))
        result = static_cast<int>(code);
    else
        TerminateProcess(h, 1);
    CloseHandle(h);
    return result;
}
#else
int spawnDebugHelper(const std::vector<std::string>& args, const EnvChanges& changes,
                     const std::string& cwd, const std::string& stdoutPath) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (value) env.push_back(key + "=" + *value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/helper_debug";
    std::vector<std::string> copy = args;
    std::vector<char*> argv{helper.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(125);
    ::execve(helper.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// Exit status, or -1000 when the child had to be killed after 30 s (it hung at load).
int waitBounded(int pid) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1000;
}
#endif

// The messages without the "{tick, delta, pid}: " prefixes.
std::string unprefixed(const std::string& raw) {
    static const std::regex prefix(R"re(\{[ 0-9]{10}, [ 0-9]{10}, [ 0-9]{10}\}: )re");
    return std::regex_replace(raw, prefix, "");
}

// The helper's own message lines, in order.
std::string helperLines(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        if (line.find("helper: ") != std::string::npos) out += line.substr(line.find("helper: "));
        at = end;
    }
    return out;
}

// The lines the helper writes for the given levels: i info, w warning, e error, ! important.
std::string expected(const std::string& levels) {
    std::string out;
    for (char c : levels) {
        if (c == 'i') out += "helper: info\n";
        if (c == 'w') out += "helper: WARNING!!! warning\n";
        if (c == 'e') out += "helper: ERROR!!! error\n";
        if (c == '!') out += "helper: important\n";
    }
    return out;
}

// One prepared folder: documents with its log directory, a current folder, a runtime folder of
// its own (so that the child is the first process), the child's debug output and standard out.
struct Sandbox {
    std::string root = qxtest::makeTempDir("debugcfg");
    std::string docs = root + "/docs";
    std::string logs = docs + kLogs;
    std::string cwd = root + "/cwd";
    std::string objects = root + "/objects";

    Sandbox() {
        makeDirs(logs);
        makeDirs(cwd);
    }
    std::string debugOutput() const { return readFile(root + "/debug.txt"); }
    std::string stdOut() const { return readFile(root + "/stdout.txt"); }
    std::string state() const { return readFile(root + "/state.txt"); }
    void debugFile(const std::string& content) const { writeFile(logs + "/qxDebugFlags.qxd", content); }
    std::string list() const { return readFile(logs + "/files.qxloglist"); }

    EnvChanges env() const {
        return {{"QXPROP_COMMON_DOCUMENTS", docs},
                {"QXPROP_DEBUG_OUTPUT", "file:" + root + "/debug.txt"},
                {"QXPROP_RUNTIME_DIR", objects}};
    }
    int start(const EnvChanges& extra = {}, std::vector<std::string> args = {}) const {
        EnvChanges all = env();
        for (const auto& [k, v] : extra) all[k] = v;
        args.insert(args.begin(), {"run", "out=" + root + "/state.txt"});
        return spawnDebugHelper(args, all, cwd, root + "/stdout.txt");
    }
    int run(const EnvChanges& extra = {}) const { return waitBounded(start(extra)); }
};

std::string listOf(const std::vector<std::string>& names) {
    std::string out = "<logfiles>\n";
    for (const std::string& n : names) out += "  <logfile name=\"" + n + "\" />\n";
    return out + "</logfiles>";
}

std::string writer(const std::string& attributes) {
    return "<DebugWriterList>\n  <DebugWriter " + attributes + " />\n</DebugWriterList>\n";
}

// ---- processes configured by their debug-flags file ---------------------------------------------

TEST(DebugConfig, WithoutADebugFileOnlyImportantMessagesReachTheDebugOutput) {
    Sandbox box;
    ASSERT_EQ(box.run(), 0);
    EXPECT_EQ(box.state(), "level=80000000 output=2 format=0 file='' dir='" + box.logs + "'\n");
    EXPECT_EQ(unprefixed(box.debugOutput()),
              "LogMsgWriter::logCurrentConfiguration: output set to system debug output (file), "
              "bitmask set to 10000000 00000000 00000000 00000000.\n"
              "helper: important\n");
    EXPECT_EQ(box.stdOut(), "");
    EXPECT_FALSE(exists(box.cwd + "/defaultLog.xml"));
}

TEST(DebugConfig, LevelsAndOutputsFollowTheMatchingWriter) {
    struct Case {
        const char* what;
        std::string file;
        const char* state;     // level and output mask
        const char* debug;     // helper lines on the debug output
        const char* stdOut;    // helper lines on standard out
    };
    const Case cases[] = {
        {"capital letters match", writer("name=\"QXPROPHANDLING\" flags=\"1111\""),
         "level=8000000f output=2", "iwe!", ""},
        {"1000 is errors and important", writer("name=\"qxPropHandling\" flags=\"1000\""),
         "level=80000008 output=2", "e!", ""},
        {"a writer without flags is ignored",
         writer("name=\"qxPropHandling\" outputmask=\"1\""), "level=80000000 output=0", "", ""},
        {"100 without a file writes nothing",
         writer("name=\"qxPropHandling\" flags=\"1111\" outputmask=\"100\""),
         "level=8000000f output=0", "", ""},
        {"the 33rd digit from the end is bit 0 again",
         writer("name=\"qxPropHandling\" flags=\"1" + std::string(32, '0') + "\" outputmask=\"1\""),
         "level=80000001 output=1", "", "!"},
        {"a huge value is read whole",
         writer("name=\"qxPropHandling\" flags=\"" + std::string(1 << 20, '0') + "1000\" outputmask=\"" +
                std::string(1 << 20, '7') + "11\""),
         "level=80000008 output=3", "e!", "e!"},
        {"a later matching writer wins",
         "<DebugWriterList><DebugWriter name=\"qxPropHandling\" flags=\"1111\" outputmask=\"11\"/>"
         "<DebugWriter name=\"qxprophandling\" flags=\"1000\" outputmask=\"1\"/></DebugWriterList>",
         "level=80000008 output=1", "", "e!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.debugFile(c.file);
        ASSERT_EQ(box.run(), 0);
        EXPECT_EQ(box.state().substr(0, std::strlen(c.state)), c.state) << box.state();
        EXPECT_EQ(helperLines(unprefixed(box.debugOutput())), expected(c.debug));
        EXPECT_EQ(helperLines(box.stdOut()), expected(c.stdOut));
    }
}

TEST(DebugConfig, OtherLoggersOnlyWriteNothingYetTheirQxlogFilesAreListed) {
    Sandbox box;
    box.debugFile("<DebugWriterList>\n"
                  "  <DebugWriter name=\"camera\" flags=\"1111\" outputmask=\"111\" "
                  "outputfile=\"STDLOGDIR/camera\" fileFormat=\"qxlog\" />\n"
                  "  <DebugWriter name=\"grabber\" flags=\"1111\" outputfile=\"STDLOGDIR/grabber.qxlog\" "
                  "fileFormat=\"QXLOG\" />\n"
                  "  <DebugWriter name=\"viewer\" flags=\"1111\" outputfile=\"STDLOGDIR/viewer\" "
                  "fileFormat=\"text\" />\n"
                  "</DebugWriterList>\n");
    writeFile(box.logs + "/camera.qxlog", "");
    writeFile(box.logs + "/viewer.txt", "");
    writeFile(box.logs + "/files.qxloglist", listOf({"stale.qxlog"}));
    ASSERT_EQ(box.run(), 0);
    EXPECT_EQ(box.state().substr(0, 26), "level=80000000 output=0 fo");
    EXPECT_EQ(box.debugOutput(), "");
    EXPECT_EQ(box.stdOut(), "");
    // Replaced, not merged: only the listed files that exist.
    EXPECT_EQ(box.list(), listOf({"camera.qxlog"}));
}

TEST(DebugConfig, TheLogFileIsNamedFormattedAndListed) {
    struct Case {
        const char* what;
        std::string attributes;
        std::string file;       // relative to the sandbox root
        const char* recordStart;
        bool listed;
    };
    const Case cases[] = {
        {"STDLOGDIR with qxlog", "outputfile=\"STDLOGDIR/camera\" fileFormat=\"qxlog\"",
         std::string("docs") + kLogs + "/camera.qxlog", "<logmsg ts=\"", true},
        {"an empty name goes to the current folder", "outputfile=\"\" fileFormat=\"text\"",
         "cwd/defaultLog.txt", "ts=\"", false},
        {"the XML format", "outputfile=\"STDLOGDIR/x\" stylesheet=\"none\"",
         std::string("docs") + kLogs + "/x.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" "
         "standalone=\"yes\"?>\n<TelquinLogFile name=\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.debugFile(writer("name=\"qxPropHandling\" flags=\"1000\" outputmask=\"101\" " + c.attributes));
        ASSERT_EQ(box.run(), 0);
        const std::string content = readFile(box.root + "/" + c.file);
        EXPECT_EQ(content.rfind(c.recordStart, 0), 0u) << content;
        EXPECT_NE(content.find("helper: ERROR!!! error\n"), std::string::npos) << content;
        EXPECT_EQ(content.find("helper: info"), std::string::npos);
        EXPECT_EQ(helperLines(box.stdOut()), expected("e!"));
        EXPECT_EQ(box.debugOutput(), "");
        const std::string base = c.file.substr(c.file.rfind('/') + 1);
        EXPECT_EQ(box.list(), c.listed ? listOf({base}) : listOf({}));
    }
    Sandbox box;
    box.debugFile(writer("name=\"qxPropHandling\" flags=\"1000\" outputmask=\"100\" outputfile=\"\" "
                         "fileFormat=\"text\""));
    ASSERT_EQ(box.run(), 0);
    EXPECT_FALSE(exists(box.logs + "/defaultLog.txt"));
    EXPECT_TRUE(exists(box.cwd + "/defaultLog.txt"));
}

TEST(DebugConfig, ClearFileTruncatesUnlessItReadsAsZero) {
    struct Case {
        const char* clear; // null: absent
        bool keepsOld;
    };
    const Case cases[] = {{nullptr, false}, {"0", true}, {" 0x1", true}, {"-2", false},
                          {"4294967296", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear ? c.clear : "(absent)");
        Sandbox box;
        std::string attrs = "name=\"qxPropHandling\" flags=\"1000\" outputmask=\"100\" "
                            "outputfile=\"STDLOGDIR/keep.txt\" fileFormat=\"Text\"";
        if (c.clear) attrs += std::string(" clearFile=\"") + c.clear + "\"";
        box.debugFile(writer(attrs));
        writeFile(box.logs + "/keep.txt", "old record\n");
        ASSERT_EQ(box.run(), 0);
        const std::string content = readFile(box.logs + "/keep.txt");
        EXPECT_EQ(content.rfind("old record\n", 0) == 0, c.keepsOld) << content;
        EXPECT_NE(content.find("helper: ERROR!!! error\n"), std::string::npos) << content;
    }
}

// ---- bad input -----------------------------------------------------------------------------------

TEST(DebugConfig, ABrokenDebugFileIsReportedAndTheLibraryStillLoads) {
    struct Case {
        const char* what;
        std::function<void(const Sandbox&)> prepare;
        const char* state;
        const char* report; // on the debug output, prefix removed
    };
    const std::string path = "/qxDebugFlags.qxd";
    const Case cases[] = {
        {"unknown element, then an XML error after a matching writer",
         [](const Sandbox& b) {
             b.debugFile("<DebugWriterList><Odd a=\"%s%n\"/><DebugWriter name=\"qxPropHandling\" "
                         "flags=\"1000\" outputmask=\"1\"/><broken");
         },
         "level=80000008 output=1", "CDebugFileParser::OnStartElement: Unrecognized XML tag: Odd\n"
                                    "LogMsgWriter::processDebugData: ERROR!!! XML error: "},
        {"binary junk",
         [](const Sandbox& b) { b.debugFile(std::string("\x00\xff\xfe<\x01\x80", 6)); },
         "level=80000000 output=0", "LogMsgWriter::processDebugData: ERROR!!! XML error: "},
        {"an empty file", [](const Sandbox& b) { b.debugFile(""); }, "level=80000000 output=0",
         "LogMsgWriter::processDebugData: ERROR!!! XML error: 3(no element found).\n"},
        {"a file too large to read",
         [](const Sandbox& b) {
             b.debugFile(writer("name=\"qxPropHandling\" flags=\"1111\"") +
                         std::string(qx::kMaxConfigFileSize, ' '));
         },
         "level=80000000 output=2", "LogMsgWriter::processDebugData: ERROR!!! Can't read debug file "},
        {"a folder", [&](const Sandbox& b) { makeDirs(b.logs + path); },
         "level=80000000 output=2", "LogMsgWriter::processDebugData: ERROR!!! Can't read debug file "},
#if !defined(_WIN32) // no FIFOs in the file system there
        {"a FIFO nobody writes", [&](const Sandbox& b) { ::mkfifo((b.logs + path).c_str(), 0600); },
         "level=80000000 output=2", "LogMsgWriter::processDebugData: ERROR!!! Can't read debug file "},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        c.prepare(box);
        ASSERT_EQ(box.run(), 0);
        EXPECT_EQ(box.state().substr(0, std::strlen(c.state)), c.state) << box.state();
        const std::string debug = unprefixed(box.debugOutput());
        EXPECT_EQ(debug.rfind(c.report, 0), 0u) << debug;
    }
}

TEST(DebugConfig, AHostileLogFileListNeitherHangsNorBreaksTheLoad) {
#if defined(_WIN32)
    GTEST_SKIP() << "no FIFOs in the file system";
#else
    Sandbox box;
    box.debugFile("<DebugWriterList><DebugWriter name=\"qxPropHandling\" flags=\"1000\" "
                  "outputmask=\"100\" outputfile=\"STDLOGDIR/own\" fileFormat=\"qxlog\"/>"
                  "<DebugWriter name=\"x\" outputfile=\"STDLOGDIR/pipe.qxlog\" fileFormat=\"qxlog\"/>"
                  "</DebugWriterList>");
    ::mkfifo((box.logs + "/pipe.qxlog").c_str(), 0600);
    ::mkfifo((box.logs + "/files.qxloglist").c_str(), 0600);
    ASSERT_EQ(box.run(), 0);
    EXPECT_NE(readFile(box.logs + "/own.qxlog").find("helper: ERROR!!! error"), std::string::npos);
    // The FIFO list was replaced by a real one; the FIFO log file is not listed.
    EXPECT_EQ(box.list(), listOf({"own.qxlog"}));
#endif
}

// ---- the log directory ---------------------------------------------------------------------------

TEST(DebugConfig, TheLogDirectoryKeepsBelow1024CharactersOrFallsBack) {
    struct Case {
        bool found;
        size_t length;
        std::string expected;
    };
    auto folder = [](size_t n) { return "/" + std::string(n - 1, 'd'); };
    const Case cases[] = {
        {false, 10, "/Logs"},
        {true, 10, folder(10) + kLogs},
        {true, 1007, folder(1007) + kLogs}, // 1023 with the vendor folders
        {true, 1008, folder(1008) + "/Logs"},
        {true, 1024, folder(1024) + "/Logs"},
        {true, 1025, "/Logs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogMsgWriter::logDirectoryFrom(c.found, folder(c.length)), c.expected) << c.length;
}

TEST(DebugConfig, TheFolderComesFromTheSettingTheMachineHiveOrTheUsersDataHome) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows: the folder is the known folder of public documents, not this rule";
#endif
    Sandbox box;
    const std::string registry = box.root + "/registry";
    const std::string empty = box.root + "/noregistry";
    makeDirs(registry);
    makeDirs(empty);
    {
        std::shared_ptr<qx::platform::RegistryHive> hive;
        ASSERT_EQ(qx::platform::RegistryHive::open(registry + "/machine.db", {}, hive), 0);
        qx::platform::RegistryKey key;
        ASSERT_EQ(hive->root().createKey(
                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      false, key),
                  0);
        ASSERT_EQ(key.setExpandString("Common Documents", "%QXTEST_PUBLIC%/pub"), 0);
    }
    struct Case {
        const char* what;
        EnvChanges env;
        std::string dir;
    };
    const Case cases[] = {
        {"the machine hive's value, expanded",
         {{"QXPROP_COMMON_DOCUMENTS", std::nullopt}, {"QXPROP_REGISTRY_DIR", registry},
          {"QXTEST_PUBLIC", box.root}},
         box.root + "/pub" + kLogs},
        {"the setting wins", {{"QXPROP_REGISTRY_DIR", registry}}, box.logs},
        {"no value: the user's data home",
         {{"QXPROP_COMMON_DOCUMENTS", std::nullopt}, {"QXPROP_REGISTRY_DIR", empty},
          {"XDG_DATA_HOME", box.root + "/xdg"}},
         box.root + "/xdg" + kLogs},
        {"no value, no data home: under the home folder",
         {{"QXPROP_COMMON_DOCUMENTS", ""}, {"QXPROP_REGISTRY_DIR", empty},
          {"XDG_DATA_HOME", std::nullopt}, {"HOME", box.root + "/home"}},
         box.root + "/home/.local/share" + kLogs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(box.run(c.env), 0);
        EXPECT_EQ(box.state(), "level=80000000 output=2 format=0 file='' dir='" + c.dir + "'\n");
    }
    // Only read: a missing hive is not created.
    EXPECT_FALSE(exists(empty + "/machine.db"));

    // A value of another type cannot be read: "/Logs" alone.
    {
        std::shared_ptr<qx::platform::RegistryHive> hive;
        ASSERT_EQ(qx::platform::RegistryHive::open(registry + "/machine.db", {}, hive), 0);
        qx::platform::RegistryKey key;
        ASSERT_EQ(hive->root().createKey(
                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      false, key),
                  0);
        ASSERT_EQ(key.setDword("Common Documents", 7), 0);
    }
    ASSERT_EQ(box.run(cases[0].env), 0);
    EXPECT_EQ(box.state(), "level=80000000 output=2 format=0 file='' dir='/Logs'\n");
}

// ---- several processes ---------------------------------------------------------------------------

TEST(DebugConfig, OnlyTheFirstProcessReplacesTheListAndANewLoadTakesTheChangedFile) {
    Sandbox box;
    const std::string others =
        "<DebugWriter name=\"camera\" outputfile=\"STDLOGDIR/camera\" fileFormat=\"qxlog\"/>"
        "<DebugWriter name=\"grabber\" outputfile=\"STDLOGDIR/grabber\" fileFormat=\"qxlog\"/>";
    auto flags = [&](const char* file) {
        return "<DebugWriterList>" + others +
               "<DebugWriter name=\"qxPropHandling\" flags=\"1000\" outputmask=\"100\" outputfile=\"STDLOGDIR/" +
               file + "\" fileFormat=\"qxlog\"/></DebugWriterList>";
    };
    writeFile(box.logs + "/files.qxloglist", listOf({"old.qxlog"}));
    writeFile(box.logs + "/camera.qxlog", "");
    box.debugFile(flags("first"));
    const std::string release = box.root + "/release";
    const int a = box.start({}, {"ready=" + box.root + "/a", "release=" + release});
    ASSERT_TRUE(qxtest::waitForFile(box.root + "/a"));
    EXPECT_EQ(box.list(), listOf({"camera.qxlog", "first.qxlog"}));

    // A second process beside it: the list is extended, not replaced, and grabber stays out.
    writeFile(box.logs + "/grabber.qxlog", "");
    box.debugFile(flags("second"));
    const int b = box.start({}, {"ready=" + box.root + "/b", "release=" + release});
    ASSERT_TRUE(qxtest::waitForFile(box.root + "/b"));
    EXPECT_EQ(box.list(), listOf({"camera.qxlog", "first.qxlog", "second.qxlog"}));
    writeFile(release, "");
    EXPECT_EQ(waitBounded(a), 0);
    EXPECT_EQ(waitBounded(b), 0);

    // The next first process lists what its file names and what exists.
    box.debugFile(flags("first"));
    ASSERT_EQ(box.run(), 0);
    EXPECT_EQ(box.list(), listOf({"camera.qxlog", "first.qxlog", "grabber.qxlog"}));
    EXPECT_NE(readFile(box.logs + "/second.qxlog").find("helper: ERROR!!! error"), std::string::npos);
}

// ---- the parsers themselves ------------------------------------------------------------------------

std::unique_ptr<CDebugFileParser> parse(const std::string& xml, bool* ok = nullptr) {
    auto p = std::make_unique<CDebugFileParser>("qxPropHandling");
    EXPECT_TRUE(p->Create());
    const bool parsed = p->ParseWhole(xml);
    if (ok) *ok = parsed;
    return p;
}

TEST(DebugFileParser, DigitsFormatsAndNumbersFollowTheirRules) {
    EXPECT_EQ(CDebugFileParser::maskFromDigits(""), 0u);
    EXPECT_EQ(CDebugFileParser::maskFromDigits("1111"), 0xFu);
    EXPECT_EQ(CDebugFileParser::maskFromDigits("2101x1"), 0x15u);
    EXPECT_EQ(CDebugFileParser::maskFromDigits(("1" + std::string(31, '0')).c_str()), 0x80000000u);
    EXPECT_EQ(CDebugFileParser::maskFromDigits(("1" + std::string(32, '0')).c_str()), 0x1u);
    EXPECT_EQ(CDebugFileParser::maskFromDigits(("10" + std::string(64, '0')).c_str()), 0x2u);
    for (const char* t : {"text", "TEXT", "tExT"}) EXPECT_EQ(CDebugFileParser::formatFromText(t), 1u);
    for (const char* t : {"qxlog", "QxLog"}) EXPECT_EQ(CDebugFileParser::formatFromText(t), 2u);
    for (const char* t : {"", "xml", "texts", "qxlog "}) EXPECT_EQ(CDebugFileParser::formatFromText(t), 0u);
    const std::pair<const char*, bool> numbers[] = {
        {"0", false}, {"1", true}, {" \t7", true}, {"-1", true}, {"+0", false}, {"abc", false},
        {"", false}, {"00x5", false}, {"4294967296", true}, {"0012", true}};
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(CDebugFileParser::flagFromNumber(text), value) << text;
}

TEST(DebugFileParser, MatchingWritersSetTheResultAndOthersOnlyListTheirQxlogFiles) {
    const auto noneParsed = parse(writer("name=\"camera\" flags=\"1\" outputfile=\"c\" fileFormat=\"qxlog\""));
    const CDebugFileParser& none = *noneParsed;
    EXPECT_EQ(none.fileName, "");
    EXPECT_EQ(none.stylesheet, "TelquinLogFile.xsl");
    EXPECT_EQ(none.fileFormat, 0u);
    EXPECT_EQ(none.levelMask, 0u);
    EXPECT_EQ(none.outputMask, 0u);
    EXPECT_FALSE(none.clearFile);
    EXPECT_EQ(none.qxlogFiles, std::vector<std::string>{"c"});

    // Listed even without name or flags; the later match overwrites; no outputfile clears 0x4.
    const auto parsed = parse(
        "<DebugWriter name=\"qxPropHandling\" flags=\"10\" outputmask=\"111\" outputfile=\"a\" "
        "fileFormat=\"text\" stylesheet=\"s.xsl\" clearFile=\"0\"><DebugWriterList/>"
        "<DebugWriter outputfile=\"nameless\" fileFormat=\"qxlog\"/>"
        "<DebugWriter name=\"qxPropHandling\" outputfile=\"noflags\" fileFormat=\"qxlog\"/>"
        "<DebugWriter name=\"qxPropHandling\" flags=\"1000\" outputmask=\"111\"/></DebugWriter>");
    const CDebugFileParser& p = *parsed;
    EXPECT_EQ(p.levelMask, 0x8u);
    EXPECT_EQ(p.outputMask, 0x3u);
    EXPECT_EQ(p.fileName, "a");
    EXPECT_EQ(p.stylesheet, "s.xsl");
    EXPECT_EQ(p.fileFormat, 0u);
    EXPECT_TRUE(p.clearFile);
    EXPECT_EQ(p.qxlogFiles, (std::vector<std::string>{"nameless", "noflags"}));
    EXPECT_EQ(parse(writer("name=\"qxPropHandling\" flags=\"1\""))->outputMask, 2u);
}

TEST(DebugFileParser, UnknownElementsGoStraightToTheDebugOutputAsPlainText) {
    qxtest::LogCapture log;
    bool ok = false;
    const auto p =
        parse("<DebugWriterList><debugwriter name=\"qxPropHandling\" flags=\"1\"/><x-1.y/></DebugWriterList>", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p->levelMask, 0u);
    qx::CLogFileListParser list;
    ASSERT_TRUE(list.Create());
    EXPECT_TRUE(list.ParseWhole("<logfiles><logfile name=\"a.qxlog\"/><logfile/><Logfile name=\"b\"/>"
                                "<logfile name=\"c\"/></logfiles>"));
    EXPECT_EQ(list.names, (std::vector<std::string>{"a.qxlog", "c"}));
    EXPECT_EQ(log.rawText(), "CDebugFileParser::OnStartElement: Unrecognized XML tag: debugwriter\n"
                             "CDebugFileParser::OnStartElement: Unrecognized XML tag: x-1.y\n"
                             "CLogFileListParser::OnStartElement: Unrecognized XML tag: Logfile\n");
}

} // namespace
