// Helpers shared by the test suites.
#pragma once

#include "qxPropHandling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(SIGKILL)
#  define SIGKILL 9 // what killChild reports for TerminateProcess
#endif

namespace qxtest {

// The qxprop tool run to its end. env: "NAME=VALUE" settings that replace the test's own for
// this run. Its output comes back with '\n' line ends on every system.
struct ToolRun {
    int exit;
    std::string out, err;
};
ToolRun qxprop(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

#if defined(_WIN32)
// arg quoted as the C runtime reads a command line back (quotes and the backslashes before them).
std::string commandLineArg(const std::string& arg);
#endif

// A fresh folder below the test run's temporary folder.
std::string makeTempDir(const std::string& tag);
std::string readFile(const std::string& path);

// Points the system debug output at a file and switches the given log levels on for its
// lifetime, so that tests can read what the library logged.
class LogCapture {
public:
    explicit LogCapture(uint32_t levelMask = 0x8000000Eu);
    ~LogCapture();
    // The messages as the library formatted them, each without the "{tick, delta, pid}: " prefix
    // that the logger puts before it on the debug output (text sent there without the prefix
    // stays as it is).
    std::string text() const;
    // What reached the debug output, prefixes included.
    std::string rawText() const;
    void clear();

private:
    std::string path_;
    uint32_t savedLevels_ = 0;
    uint32_t savedOutputs_ = 0;
};

// Starts every test with a fresh tree (only the built-in lists, IDs from 2 on) and deletes, at
// the end, the lists it created through create().
class ListFixture : public ::testing::Test {
protected:
    void SetUp() override;
    ComponentHandle create(const char* name, size_t size = 0, unsigned flags = 3);
    void TearDown() override;

    std::vector<ComponentHandle> lists_;
};

// Runs the helper program (tests/helper_NAME.cpp, given as "helper_NAME") with arguments in the
// background; returns its PID.
int spawnHelper(const std::string& program, const std::vector<std::string>& args);
// The same with one more environment setting ("NAME=value", replacing one of that name).
int spawnHelperWithEnv(const std::string& program, const std::vector<std::string>& args,
                       const std::string& setting);
// Waits until path exists (up to ~10 s).
bool waitForFile(const std::string& path);
// Waits for a child and returns its exit status (-signal when killed).
int waitChild(int pid);
// False where the registry lists values by name instead of in write order (Wine's does).
bool registryKeepsWriteOrder();
// Sets (value non-null) or removes an environment setting of this process.
void setEnv(const char* name, const char* value);
// Ends a child of spawnHelper at once, as the signal would (on Windows: TerminateProcess, and
// waitChild then gives -signal as well).
bool killChild(int pid, int signal);

} // namespace qxtest
