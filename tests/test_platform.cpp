// The OS layer's named objects, runtime folder, names and small services.
#include "TestSupport.h"

#include "platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  include "platform/WinUtil.h"
#  include <aclapi.h>
#  include <process.h>
#else
#  include <signal.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace {

using namespace qx::platform;
using namespace qxtest;

TEST(ObjectNames, SafeShortNamesAreKeptEverythingElseIsHashed) {
    EXPECT_EQ(objectFileName("qxStdOutWriteLock"), "n_qxStdOutWriteLock");
    const std::string hostile[] = {"../../etc/passwd", "a/b", "C:\\logs\\x.xml", ".hidden",
                                   std::string(200, 'a'), "", "a b", "\xff\xfe"};
    std::set<std::string> seen;
    for (const std::string& name : hostile) {
        const std::string f = objectFileName(name);
        EXPECT_EQ(f.find('/'), std::string::npos) << name;
        EXPECT_EQ(f.rfind("h_", 0), 0u) << name;
        EXPECT_LE(f.size(), 80u) << name;
        seen.insert(f);
    }
    EXPECT_EQ(seen.size(), std::size(hostile));
    // Names that differ only beyond the kept prefix still differ.
    EXPECT_NE(objectFileName(std::string(100, 'a') + "1"), objectFileName(std::string(100, 'a') + "2"));
}

#if defined(_WIN32)
// The folder holds the live view's markers: an access list of this user alone.
bool privateFolder(const std::string& dir, std::string& who) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const bool closed = whoMayWrite(sd, Guarded::PrivateFolder, who) == Writers::OnlyTrusted;
    LocalFree(sd);
    return closed;
}

TEST(RuntimeDir, IsPrivateToTheUser) {
    const std::string dir = runtimeDir();
    ASSERT_FALSE(dir.empty());
    std::string who;
    EXPECT_TRUE(privateFolder(dir, who)) << who;
}

TEST(RuntimeDir, RefusesFoldersOthersCanWriteAndSymlinks) {
    const std::string base = makeTempDir("private");
    std::string why, who;
    const std::string open = base + "/open";
    ASSERT_TRUE(CreateDirectoryA(open.c_str(), nullptr));
    // Everyone may add to it (Wine shows that as a POSIX mode: open to all).
    EXPLICIT_ACCESSA ea{};
    ea.grfAccessPermissions = FILE_GENERIC_WRITE;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    ea.Trustee.ptstrName = const_cast<char*>("EVERYONE");
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclA(1, &ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(open.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(acl);
    EXPECT_FALSE(ensurePrivateDir(open, false, why));
    EXPECT_EQ(why, "writable by other users");
    EXPECT_TRUE(ensurePrivateDir(open, true, why)) << why; // ours to tighten
    EXPECT_TRUE(privateFolder(open, who)) << who;

    const std::string link = base + "/link";
    // Wine's CreateSymbolicLink reports success and makes nothing: only a link that is there counts.
    const DWORD made = CreateSymbolicLinkA(link.c_str(), open.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)
                           ? GetFileAttributesA(link.c_str())
                           : INVALID_FILE_ATTRIBUTES;
    if (made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT)) {
        EXPECT_FALSE(ensurePrivateDir(link, true, why));
        EXPECT_EQ(why, "not a directory");
    }
    const std::string fresh = base + "/fresh";
    EXPECT_TRUE(ensurePrivateDir(fresh, false, why)) << why;
    EXPECT_TRUE(privateFolder(fresh, who)) << who;
}
#else
TEST(RuntimeDir, IsPrivateToTheUser) {
    const std::string dir = runtimeDir();
    ASSERT_FALSE(dir.empty());
    struct stat st{};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST(RuntimeDir, RefusesFoldersOthersCanWriteAndSymlinks) {
    const std::string base = makeTempDir("private");
    std::string why;
    const std::string open = base + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(ensurePrivateDir(open, false, why));
    EXPECT_EQ(why, "writable by other users");
    EXPECT_TRUE(ensurePrivateDir(open, true, why)) << why; // ours to tighten
    struct stat st{};
    ::lstat(open.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string link = base + "/link";
    ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ensurePrivateDir(link, true, why));
    EXPECT_EQ(why, "not a directory");
    EXPECT_TRUE(ensurePrivateDir(base + "/fresh", false, why)) << why;
}
#endif

TEST(NamedMutexTest, SharesStateBetweenHandlesOfTheSameName) {
    auto a = NamedMutex::open("qxprop-test-shared");
    auto b = NamedMutex::open("qxprop-test-shared");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(namedObjectExists("qxprop-test-shared"));
    EXPECT_EQ(a->wait(0), WaitResult::Acquired);
    EXPECT_EQ(b->wait(0), WaitResult::Acquired); // same thread: re-entrant
    EXPECT_TRUE(b->release());
    EXPECT_TRUE(a->release());
    EXPECT_FALSE(a->release());
}

TEST(CriticalSectionTest, ReentrantAndOnlyItsOwnerLeaves) {
    CriticalSection cs;
    cs.enter();
    cs.enter();
    EXPECT_EQ(cs.depth(), 2u);
    bool otherEntered = true, otherLeft = true;
    std::thread([&] {
        otherEntered = cs.tryEnter();
        otherLeft = cs.leave();
    }).join();
    EXPECT_FALSE(otherEntered);
    EXPECT_FALSE(otherLeft); // a stranger's leave changes nothing
    EXPECT_TRUE(cs.leave());
    EXPECT_TRUE(cs.heldByCurrentThread());
    EXPECT_TRUE(cs.leave());
    EXPECT_FALSE(cs.heldByCurrentThread());
    EXPECT_FALSE(cs.leave());
    std::thread([&] {
        otherEntered = cs.tryEnter();
        if (otherEntered) cs.leave();
    }).join();
    EXPECT_TRUE(otherEntered);
}

// Threads that wait for the lock must be woken and must never be inside together.
TEST(CriticalSectionConcurrency, ExcludesUnderContention) {
    CriticalSection cs;
    constexpr int kThreads = 8, kRounds = 50000;
    long counter = 0;
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                cs.enter();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                if (r % 1000 == t) std::this_thread::yield(); // holders that stay a while: waiters sleep
                inside.fetch_sub(1);
                cs.leave();
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
}

// Busy spells (holders that stay a while, so waiters go to sleep) between quiet ones long enough
// for leaving to return to its uncontended form: every sleeper must still be woken, in whatever
// form the lock was left. A lost wake-up hangs a round; the watchdog turns that into a failure.
TEST(CriticalSectionConcurrency, WakesSleepersAcrossBusyAndQuietSpells) {
    auto* cs = new CriticalSection; // leaked if a round hangs: the stuck threads still use it
    auto* done = new std::atomic<int>{0};
    std::thread([cs, done] {
        constexpr int kThreads = 6, kRounds = 40, kQuiet = 10000;
        long counter = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int r = 0; r < 300; ++r) {
                        cs->enter();
                        ++counter;
                        if (r % 50 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
                        cs->leave();
                    }
                });
            for (std::thread& th : threads) th.join();
            for (int q = 0; q < kQuiet; ++q) {
                cs->enter();
                ++counter;
                cs->leave();
            }
        }
        done->store(counter == long{kRounds} * (kThreads * 300 + kQuiet) ? 1 : 2);
    }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (done->load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(done->load(), 0) << "a waiter was never woken";
    EXPECT_EQ(done->load(), 1) << "lost or doubled increments";
    delete done;
    delete cs;
}

// A holder that stays long enough for the waiters to sleep and then leaves the lock for good:
// the sleepers must get it at once, one after the other, not when a timeout runs out. Each
// round costs about a millisecond when they are woken; a wake-up gone astray costs 50 ms.
TEST(CriticalSectionConcurrency, SleepersGetALockLeftFreePromptly) {
    CriticalSection cs;
    constexpr int kWaiters = 6, kRounds = 60;
    std::atomic<int> round{-1}, arrived{0}, through{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWaiters; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                while (round.load() < r) std::this_thread::yield();
                arrived.fetch_add(1);
                cs.enter();
                cs.leave();
                through.fetch_add(1);
            }
        });
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        cs.enter();
        round.store(r);
        while (arrived.load() < (r + 1) * kWaiters) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // they go to sleep
        cs.leave();
        while (through.load() < (r + 1) * kWaiters) std::this_thread::yield();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    for (std::thread& th : threads) th.join();
    EXPECT_LT(took, std::chrono::seconds(kRounds * 50 / 1000 / 2)) << "sleepers waited for timeouts";
}

TEST(NamedMutexTest, UnnamedMutexIsLocalAndReentrant) {
    auto m = NamedMutex::open("");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wait(kInfinite), WaitResult::Acquired);
    EXPECT_EQ(m->wait(10), WaitResult::Acquired);
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());
}

#if defined(_WIN32)
// The two tests below with a helper process in place of fork.
TEST(NamedMutexTest, ExistsOnlyWhileSomeProcessHasItOpen) {
    const std::string name = "qxprop-test-exists-" + std::to_string(processId());
    EXPECT_FALSE(namedObjectExists(name));
    {
        auto m = NamedMutex::open(name);
        ASSERT_TRUE(m);
        EXPECT_TRUE(namedObjectExists(name));
    }
    EXPECT_FALSE(namedObjectExists(name));
    // A process killed while holding it open leaves nothing behind.
    const std::string ready = makeTempDir("exists") + "/ready";
    const int pid = spawnHelper("helper_platform", {"hold-mutex", name, ready});
    ASSERT_TRUE(waitForFile(ready));
    EXPECT_TRUE(namedObjectExists(name));
    killChild(pid, SIGKILL);
    EXPECT_EQ(waitChild(pid), -SIGKILL);
    EXPECT_FALSE(namedObjectExists(name));
    // Nobody had it open any more: it starts fresh, not abandoned.
    auto fresh = NamedMutex::open(name);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->wait(0), WaitResult::Acquired);
    EXPECT_TRUE(fresh->release());
}

TEST(HolderCountTest, CountsLiveHoldersAndForgetsKilledOnes) {
    const std::string name = "qxprop-test-holders-" + std::to_string(processId());
    EXPECT_EQ(countHolders(name), 0u);
    auto mine = HolderCount::acquire(name);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->holders(), 1u);
    EXPECT_TRUE(namedObjectExists(name));
    const std::string dir = makeTempDir("holders");
    int pids[2];
    for (int i = 0; i < 2; ++i) {
        const std::string ready = dir + "/ready" + std::to_string(i);
        pids[i] = spawnHelper("helper_platform", {"hold-count", name, ready});
        ASSERT_TRUE(waitForFile(ready));
    }
    EXPECT_EQ(mine->holders(), 3u);
    killChild(pids[0], SIGKILL);
    waitChild(pids[0]);
    EXPECT_EQ(mine->holders(), 2u);
    // A slot set free is taken again: no count grows with the processes that came and went.
    const int again = spawnHelper("helper_platform", {"hold-count", name, dir + "/again"});
    ASSERT_TRUE(waitForFile(dir + "/again"));
    EXPECT_EQ(mine->holders(), 3u);
    for (int pid : {pids[1], again}) {
        killChild(pid, SIGKILL);
        waitChild(pid);
    }
    EXPECT_EQ(mine->holders(), 1u);
    mine.reset();
    EXPECT_EQ(countHolders(name), 0u);
    EXPECT_FALSE(namedObjectExists(name));
}
#else
TEST(NamedMutexTest, ExistsOnlyWhileSomeProcessHasItOpen) {
    const std::string name = "qxprop-test-exists-" + std::to_string(::getpid());
    EXPECT_FALSE(namedObjectExists(name));
    {
        auto m = NamedMutex::open(name);
        ASSERT_TRUE(m);
        EXPECT_TRUE(namedObjectExists(name));
    }
    EXPECT_FALSE(namedObjectExists(name));
    // A process killed while holding it open leaves nothing behind.
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto m = NamedMutex::open(name);
        m->wait(kInfinite);
        char c = 1;
        (void)!::write(toChild[1], &c, 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(toChild[0], &c, 1), 1);
    EXPECT_TRUE(namedObjectExists(name));
    ::kill(pid, SIGKILL);
    waitChild(pid);
    EXPECT_FALSE(namedObjectExists(name));
    // Nobody had it open any more: it starts fresh, not abandoned.
    auto fresh = NamedMutex::open(name);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->wait(0), WaitResult::Acquired);
    EXPECT_TRUE(fresh->release());
    ::close(toChild[0]);
    ::close(toChild[1]);
}

TEST(HolderCountTest, CountsLiveHoldersAndForgetsKilledOnes) {
    const std::string name = "qxprop-test-holders-" + std::to_string(::getpid());
    EXPECT_EQ(countHolders(name), 0u);
    auto mine = HolderCount::acquire(name);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->holders(), 1u);
    EXPECT_TRUE(namedObjectExists(name));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
        pid = ::fork();
        if (pid == 0) {
            auto h = HolderCount::acquire(name);
            char c = h ? 1 : 0;
            (void)!::write(ready[1], &c, 1);
            for (;;) ::pause();
        }
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 1);
    }
    EXPECT_EQ(mine->holders(), 3u);
    ::kill(pids[0], SIGKILL);
    waitChild(pids[0]);
    EXPECT_EQ(mine->holders(), 2u);
    ::kill(pids[1], SIGKILL);
    waitChild(pids[1]);
    EXPECT_EQ(mine->holders(), 1u);
    mine.reset();
    EXPECT_EQ(countHolders(name), 0u);
    EXPECT_FALSE(namedObjectExists(name));
    ::close(ready[0]);
    ::close(ready[1]);
}
#endif

TEST(DebugOutput, FileSinkAppendsMessagesExactly) {
    const std::string path = makeTempDir("sink") + "/out.txt";
    configureDebugOutput(("file:" + path).c_str());
    debugOutput("first\n");
    debugOutput(std::string("no line end, \0 and % kept", 26));
    configureDebugOutput("none");
    debugOutput("dropped\n");
    EXPECT_EQ(readFile(path), std::string("first\nno line end, \0 and % kept", 32));
}

TEST(DebugOutput, EachSettingChoosesItsSink) {
#if defined(_WIN32)
    const std::string system = "debug";
#else
    const std::string system = "syslog";
#endif
    const std::string file = makeTempDir("choice") + "/out.txt";
    struct Case {
        std::string setting;
        std::string sink;
    } cases[] = {
        {"stderr", "stderr"},
        {"none", "none"},
        {"file:" + file, "file"},
        {"file:" + file + ".missing/out.txt", "stderr"}, // cannot be opened
        {"syslog", system},
        {"debug", system},
        {"", system},
        {"file:", system}, // no path
        {"Stderr", system}, // words are exact
    };
    for (const Case& c : cases) {
        configureDebugOutput(c.setting.c_str());
        EXPECT_EQ(debugOutputName(), c.sink) << c.setting;
    }
    // Without a setting given, the environment's.
    const char* saved = std::getenv("QXPROP_DEBUG_OUTPUT");
    const std::string before = saved ? saved : "";
    setEnv("QXPROP_DEBUG_OUTPUT", "stderr");
    configureDebugOutput(nullptr);
    EXPECT_EQ(debugOutputName(), "stderr");
    setEnv("QXPROP_DEBUG_OUTPUT", saved ? before.c_str() : nullptr);
    configureDebugOutput("none");
}

TEST(SmallServices, EnvironmentExpansionLikeWindows) {
    setEnv("QXPROP_T_A", "alpha");
    setEnv("QXPROP_T_MISSING", nullptr);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%QXPROP_T_A%\\x", "alpha\\x"},
        {"a%QXPROP_T_MISSING%b", "a%QXPROP_T_MISSING%b"},
        {"%QXPROP_T_MISSING%QXPROP_T_A%", "%QXPROP_T_MISSINGalpha"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(expandEnvironment(c.in), c.out) << c.in;
}

TEST(SmallServices, ModuleAndClock) {
#if defined(_WIN32)
    EXPECT_EQ(processId(), static_cast<uint32_t>(::_getpid()));
#else
    EXPECT_EQ(processId(), static_cast<uint32_t>(::getpid()));
#endif
    const uint32_t t0 = tickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(static_cast<uint32_t>(tickCount() - t0), 15u);
    EXPECT_FALSE(moduleFileName().empty());
    const ModuleVersion v = moduleVersion();
    EXPECT_EQ(v.major, static_cast<unsigned>(QXPROP_VERSION_MAJOR));
}

} // namespace
