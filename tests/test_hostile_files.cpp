// Files that are not what their names promise, and files other users could have planted: FIFOs
// and devices in place of setting and log files, a full runtime folder, huge logs, processes
// killed while they take over a log, configuration and links of another user. A call that would
// hang runs in a child process that is killed after a while, so a fault fails the test instead
// of stopping it.
#include "TestSupport.h"

#include "log/ExpatImpl.h"
#include "log/LogMsgWriter.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qxtest::readFile;

constexpr int kCantAccess = PROPHANDLING_LIST_CANT_ACCESS_DATA;
constexpr int kHung = -100000;
constexpr uid_t kOtherUser = 12345;
constexpr const char* kLogs = "/BRELDON/Telquin/Logs";

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool isFifo(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs call in a child process; its result, or kHung when it had not returned after 10 s.
int runBounded(const std::function<int()>& call) {
    int fds[2];
    if (::pipe(fds) != 0) return kHung - 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int rc = call();
        if (::write(fds[1], &rc, sizeof rc) != sizeof rc) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    int rc = kHung;
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &rc, sizeof rc) != sizeof rc) rc = kHung - 2;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return rc;
}

// Exit status of a child, -signal when it died of one, kHung when it had to be killed after
// 30 s.
int waitBounded(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kHung;
}

// A process that loads the library in a folder of its own: documents with the log directory, a
// runtime folder (so that it is the first process), its debug output and its state report.
struct Sandbox {
    std::string root = qxtest::makeTempDir("hostile");
    std::string docs = root + "/docs";
    std::string logs = docs + kLogs;
    std::string objects = root + "/objects";
    std::string flagsFile = logs + "/qxDebugFlags.qxd";
    std::map<std::string, std::string> env{{"QXPROP_COMMON_DOCUMENTS", docs},
                                           {"QXPROP_DEBUG_OUTPUT", "file:" + root + "/debug.txt"},
                                           {"QXPROP_RUNTIME_DIR", objects}};

    Sandbox() { makeDirs(logs); }
    std::string debugOutput() const { return readFile(root + "/debug.txt"); }
    std::string state() const { return readFile(root + "/state.txt"); }
    void flags(const std::string& attributes) const {
        writeFile(flagsFile, "<DebugWriterList>\n  <DebugWriter name=\"qxPropHandling\" " + attributes +
                                 " />\n</DebugWriterList>\n");
        ::chmod(flagsFile.c_str(), 0600);
    }
    // Starts helper_debug; before it starts, the child runs prepare (an exit code from it ends
    // the child with that code instead).
    pid_t start(const std::function<int()>& prepare = {}, std::vector<std::string> args = {}) const {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
        if (prepare)
            if (const int rc = prepare()) ::_exit(rc);
        std::string helper = std::string(QXPROP_TEST_BIN_DIR) + "/helper_debug";
        args.insert(args.begin(), {"run", "out=" + root + "/state.txt"});
        std::vector<char*> argv{helper.data()};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execv(helper.c_str(), argv.data());
        ::_exit(127);
    }
    int run(const std::function<int()>& prepare = {}) const { return waitBounded(start(prepare)); }
};

// ---- setting files that are no regular files ------------------------------------------------------

TEST(HostileSettingFiles, FifosDevicesAndFoldersAreRefusedWithoutWaiting) {
    const std::string dir = qxtest::makeTempDir("hostilesettings");
    ASSERT_EQ(::mkfifo((dir + "/fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.xml").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir + "/null.xml").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/folder.xml").c_str(), 0700), 0);
    struct Call {
        const char* what;
        int (*call)(const char* name);
    };
    const Call calls[] = {
        {"import", [](const char* n) { ComponentHandle h = 0; return qxPropListImport(&h, n, 0, 0); }},
        {"import into a parent",
         [](const char* n) {
             ComponentHandle parent = 0, h = 0xFFFF;
             if (qxPropListCreate(&parent, "parent", 0, 3) != 0) return 1;
             return qxPropListImportEx(parent, &h, n, 0, 0);
         }},
        {"update",
         [](const char* n) {
             ComponentHandle list = 0;
             if (qxPropListCreate(&list, "target", 0, 3) != 0) return 1;
             return qxPropListUpdate(list, n, 0, 0);
         }},
        {"exists", [](const char* n) { return qxDoesSettingExist(n, 0, 0); }},
        {"content descriptor",
         [](const char* n) {
             size_t size = 0;
             return qxSettingGetContentDescriptor(n, 0, 0, nullptr, &size);
         }},
    };
    for (const char* file : {"fifo.xml", "zero.xml", "null.xml", "folder.xml"}) {
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(c.what) + " of " + file);
            const std::string name = dir + "/" + file;
            qxtest::LogCapture log;
            EXPECT_EQ(runBounded([&] { return c.call(name.c_str()); }), kCantAccess);
            // Said why, except by the existence test, which logs nothing by design.
            if (std::string(c.what) != "exists") {
                EXPECT_NE(log.text().find("not a regular file"), std::string::npos) << log.text();
            }
        }
    }
}

TEST(HostileSettingFiles, TheContentDescriptorIsLookedForNearTheStartOnly) {
    const std::string dir = qxtest::makeTempDir("descriptorscan");
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string huge(2u << 20, 'x');
    const struct {
        const char* what;
        std::string content;
        int rc;
        const char* descriptor;
    } cases[] = {
        {"on the root line, a huge line after it",
         declaration + "<PropList contentDescriptor=\"cam\" name=\"a\">\n" + huge + "\n</PropList>", 0,
         "cam"},
        {"behind a first line of 2 MiB", huge + "\n<PropList contentDescriptor=\"far\" name=\"a\">\n",
         PROPHANDLING_INCOMPATIBLE_COMPONENTS, ""},
        {"a 2 MiB file of one line without it", huge, PROPHANDLING_INCOMPATIBLE_COMPONENTS, ""},
        {"cut by the bound in the middle of its value",
         std::string((1u << 20) - 22, 'x') + " contentDescriptor=\"abcdefghijklmnop\"\n",
         PROPHANDLING_INCOMPATIBLE_COMPONENTS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir + "/s.xml";
        writeFile(name, c.content);
        char buffer[64] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(runBounded([&] { return qxSettingGetContentDescriptor(name.c_str(), 0, 0, buffer, &size); }),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(qxSettingGetContentDescriptor(name.c_str(), 0, 0, buffer, &size), 0);
            EXPECT_STREQ(buffer, c.descriptor);
        }
    }
}

TEST(HostileSettingFiles, AnExportDoesNotReplaceAFifoOrADevice) {
    const std::string dir = qxtest::makeTempDir("hostileexport");
    ComponentHandle list = 0;
    ASSERT_EQ(qxPropListCreate(&list, "exported", 0, 3), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo.xml").c_str(), 0600), 0);
    EXPECT_EQ(runBounded([&] { return qxPropListExport(list, (dir + "/fifo.xml").c_str(), 0, 0); }),
              kCantAccess);
    EXPECT_TRUE(isFifo(dir + "/fifo.xml"));
    // A regular file still is replaced.
    writeFile(dir + "/plain.xml", "old");
    EXPECT_EQ(qxPropListExport(list, (dir + "/plain.xml").c_str(), 0, 0), 0);
    EXPECT_NE(readFile(dir + "/plain.xml").find("name=\"exported\""), std::string::npos);
    qxPropListDelete(list);
}

// ---- links planted in folders every user can write ------------------------------------------------

TEST(PlantedLinks, AnExportFollowsALinkInAStickyFolderOnlyWhereTheKernelWould) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    // The link is the file's own name, a folder on the way to it, or a folder on the way that
    // an own link's target takes.
    enum Place { kLast, kFolder, kInTarget };
    struct Case {
        const char* what;
        Place place;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool followed;
    };
    const uid_t self = ::geteuid();
    const Case cases[] = {
        {"another user's link in a sticky folder every user can write", kLast, 01777, self, kOtherUser, false},
        {"own link there", kLast, 01777, self, self, true},
        {"the folder owner's link there", kLast, 01777, kOtherUser, kOtherUser, true},
        {"another user's link in a folder without the sticky bit", kLast, 0777, self, kOtherUser, true},
        {"another user's link in a sticky folder others cannot write", kLast, 01775, self, kOtherUser, true},
        {"another user's link to a folder on the way, in a sticky folder every user can write", kFolder,
         01777, self, kOtherUser, false},
        {"own link to a folder there", kFolder, 01777, self, self, true},
        {"the folder owner's link to a folder there", kFolder, 01777, kOtherUser, kOtherUser, true},
        {"another user's link to a folder in a folder without the sticky bit", kFolder, 0777, self,
         kOtherUser, true},
        {"own link whose target goes through another user's link to a folder there", kInTarget, 01777,
         self, kOtherUser, false},
        {"own link whose target goes through an own link to a folder there", kInTarget, 01777, self,
         self, true},
    };
    ComponentHandle list = 0;
    ASSERT_EQ(qxPropListCreate(&list, "written", 0, 3), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = qxtest::makeTempDir("plantedlinks");
        const std::string shared = dir + "/shared", victims = dir + "/victims";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(victims.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
        // Plants the link that leads to victims/<name>; the path the library is given.
        const auto plant = [&](const std::string& name) {
            const std::string link = shared + (c.place == kLast ? "/" + name : "/dirlink");
            const std::string to = c.place == kLast ? victims + "/" + name : victims;
            ::unlink(link.c_str());
            EXPECT_EQ(::symlink(to.c_str(), link.c_str()), 0);
            EXPECT_EQ(::lchown(link.c_str(), c.linkOwner, 0), 0);
            if (c.place != kInTarget) return std::make_pair(link, c.place == kLast ? link : link + "/" + name);
            const std::string via = shared + "/via-" + name;
            EXPECT_EQ(::symlink(("dirlink/" + name).c_str(), via.c_str()), 0);
            return std::make_pair(link, via);
        };
        const std::string victim = victims + "/s.xml";
        writeFile(victim, "victim's own");
        const auto [link, path] = plant("s.xml");

        qxtest::LogCapture log;
        const int rc = qxPropListExport(list, path.c_str(), 0, 0);
        EXPECT_EQ(rc, c.followed ? 0 : kCantAccess);
        EXPECT_EQ(readFile(victim) == "victim's own", !c.followed);
        struct stat st{};
        EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)); // the link stays
        if (!c.followed) {
            EXPECT_NE(log.text().find("the link " + link + " belongs to another user"), std::string::npos)
                << log.text();
        }

        // Nor is a setting read through it.
        ASSERT_EQ(qxPropListExport(list, victim.c_str(), 0, 0), 0);
        ComponentHandle imported = 0;
        const int imp = qxPropListImport(&imported, path.c_str(), 0, 0);
        EXPECT_EQ(imp, c.followed ? 0 : kCantAccess);
        if (imp == 0) qxPropListDelete(imported);

        // A log file opened through such a link is refused the same way.
        const std::string victimLog = victims + "/l.txt";
        writeFile(victimLog, "victim's own");
        const std::string logPath = plant("l.txt").second;
        {
            qx::LogMsgWriter w;
            w.setOutputMask(0);
            w.setOutputToFile(logPath.c_str(), "none", qx::lffText, true);
            EXPECT_EQ(w.outputMask() == qx::LogMsgWriter::kOutFile, c.followed);
        }
        EXPECT_EQ(readFile(victimLog) == "victim's own", !c.followed);
    }
    qxPropListDelete(list);
}

// The walk that judges each link must still land where the kernel's own walk lands.
TEST(PlantedLinks, OwnLinksLeadWhereTheKernelWouldLead) {
    const std::string dir = qxtest::makeTempDir("ownlinks");
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/real/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real/sub", (dir + "/rel").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/real/sub").c_str(), (dir + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../../rel", (dir + "/real/sub/back").c_str()), 0);
    ASSERT_EQ(::symlink("rel/../last.xml", (dir + "/last.xml").c_str()), 0);
    const struct {
        const char* path; // below dir
        const char* lands; // below dir
    } cases[] = {
        {"rel/f.xml", "real/sub/f.xml"},
        {"abs/./f.xml", "real/sub/f.xml"},
        {"rel/../f.xml", "real/f.xml"},         // the parent of the link's target, not dir
        {"abs/../../f.xml", "f.xml"},
        {"rel/back/../f.xml", "real/f.xml"},    // a relative link met inside a link's target
        {"real/../rel//f.xml", "real/sub/f.xml"},
        {"last.xml", "real/last.xml"},          // the file's own name, whose target has a ".."
    };
    // A link to nothing would be replaced itself.
    const std::string linked = dir + "/real/last.xml";
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ComponentHandle list = 0;
    ASSERT_EQ(qxPropListCreate(&list, "landed", 0, 3), 0);
    for (const bool relative : {false, true}) {
        ASSERT_EQ(::chdir(relative ? dir.c_str() : cwd), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (relative ? " from dir" : ""));
            const std::string path = relative ? c.path : dir + "/" + c.path;
            const std::string lands = dir + "/" + c.lands;
            if (lands == linked) writeFile(lands, "old");
            EXPECT_EQ(qxPropListExport(list, path.c_str(), 0, 0), 0);
            EXPECT_NE(readFile(lands).find("name=\"landed\""), std::string::npos);
            ComponentHandle imported = 0;
            EXPECT_EQ(qxPropListImport(&imported, path.c_str(), 0, 0), 0);
            if (imported) qxPropListDelete(imported);
            ::unlink(lands.c_str());
        }
    }
    ASSERT_EQ(::chdir(cwd), 0);
    qxPropListDelete(list);
}

// ---- the named objects' folder ----------------------------------------------------------------------

TEST(HostileRuntimeFolder, AFifoAmongTheNamedObjectsDoesNotStopTheLoad) {
    const struct {
        const char* what;
        const char* fifo; // below the runtime folder
        const char* folder;
    } cases[] = {
        {"the output lock's file", "n_qxStdOutWriteLock.mutex", nullptr},
        {"a holder of the output lock", "n_qxStdOutWriteLock.holders/1-0", "n_qxStdOutWriteLock.holders"},
        {"the guard", ".guard", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        ASSERT_EQ(::mkdir(box.objects.c_str(), 0700), 0);
        if (c.folder) {
            ASSERT_EQ(::mkdir((box.objects + "/" + c.folder).c_str(), 0700), 0);
        }
        ASSERT_EQ(::mkfifo((box.objects + "/" + c.fifo).c_str(), 0600), 0);
        EXPECT_EQ(box.run(), 0);
        EXPECT_EQ(box.state().rfind("level=80000000 output=2", 0), 0u) << box.state();
    }
}

// Mounts a tiny tmpfs at dir in a mount namespace of this process alone and fills it; 77 when
// this system does not allow it.
int fillPrivateTmpfs(const std::string& dir) {
    const bool root = ::geteuid() == 0;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) return 77;
    if (!root) {
        // The same user inside, so that the folder still belongs to it.
        const std::string uidMap = std::to_string(uid) + " " + std::to_string(uid) + " 1";
        const std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1";
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", uidMap);
        writeFile("/proc/self/gid_map", gidMap);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 77;
    if (::mkdir((dir + "/objects").c_str(), 0700) != 0) return 77;
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return 77;
    char block[4096] = {1};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
    return 0;
}

TEST(HostileRuntimeFolder, AFullFileSystemRefusesTheNamedObjectsAndTheProcessGoesOn) {
    Sandbox box;
    const std::string mountPoint = box.root + "/tmpfs";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    box.env["QXPROP_RUNTIME_DIR"] = mountPoint + "/objects";
    box.flags("flags=\"1110\" outputmask=\"10\"");
    const int rc = box.run([&] { return fillPrivateTmpfs(mountPoint); });
    if (rc == 77) GTEST_SKIP() << "no private tmpfs could be mounted here";
    EXPECT_EQ(rc, 0); // not SIGBUS
    EXPECT_EQ(box.state().rfind("level=8000000e output=2", 0), 0u) << box.state();
    EXPECT_NE(box.debugOutput().find("NamedMutex::open(reserve)"), std::string::npos)
        << box.debugOutput();
    EXPECT_NE(box.debugOutput().find("helper: ERROR!!! error"), std::string::npos);
}

// ---- log files -----------------------------------------------------------------------------------------

TEST(HostileLogFiles, ALogFileThatIsNoRegularFileStopsOnlyTheFileOutput) {
    const struct {
        const char* what;
        const char* file; // in the log directory
        const char* format;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a FIFO, text", "pipe.txt", "text", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a FIFO, XML", "pipe.xml", "xml", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"/dev/zero", "zero.txt", "text", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); }},
        {"a folder", "folder.xml", "xml", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string path = box.logs + "/" + c.file;
        c.make(path);
        box.flags(std::string("flags=\"1000\" outputmask=\"110\" clearFile=\"0\" fileFormat=\"") +
                  c.format + "\" outputfile=\"" + path + "\"");
        ASSERT_EQ(box.run(), 0);
        EXPECT_EQ(box.state().rfind("level=80000008 output=2", 0), 0u) << box.state();
        EXPECT_NE(box.debugOutput().find("ERROR!!! Can't create file '" + path + "'"), std::string::npos)
            << box.debugOutput();
        EXPECT_NE(box.debugOutput().find("helper: ERROR!!! error"), std::string::npos);
    }
}

TEST(HostileLogFiles, ADebugOutputFifoThatNobodyReadsDoesNotStopTheLoad) {
    Sandbox box;
    const std::string fifo = box.root + "/debug.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    box.env["QXPROP_DEBUG_OUTPUT"] = "file:" + fifo;
    EXPECT_EQ(box.run(), 0);
    EXPECT_EQ(box.state().rfind("level=80000000 output=2", 0), 0u) << box.state();
}

// Helpers under AddressSanitizer reserve far more address space than a limit would allow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(HostileLogFiles, AHugeLogIsAppendedToWithoutBeingRead) {
    const std::string header = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n";
    for (const char* format : {"text", "xml"}) {
        SCOPED_TRACE(format);
        Sandbox box;
        const bool xml = std::strcmp(format, "xml") == 0;
        const std::string path = box.logs + (xml ? "/huge.xml" : "/huge.txt");
        // 2 GB without the disk space: the first and the last record around a hole.
        const std::string last = xml ? "<logmsg ts=\"4242\" td=\"0\" procId=\"1\" df=\"3\" msg=\"last\n\" />\n"
                                     : "ts=\"      4242\" td=\"         0\" procId=\"         1\" df=\" 3\":last\n";
        const std::string first = xml ? header + "<TelquinLogFile name=\"" + path + "\">\n" : last;
        writeFile(path, first);
        ASSERT_EQ(::truncate(path.c_str(), off_t{2} << 30), 0);
        std::ofstream(path, std::ios::binary | std::ios::app) << last << (xml ? "</TelquinLogFile>" : "");
        box.flags(std::string("flags=\"1000\" outputmask=\"100\" clearFile=\"0\" fileFormat=\"") + format +
                  "\" outputfile=\"" + path + "\"");
        // Reading the file whole would need more than this (a sanitized helper reserves more
        // address space than that for itself, and goes without the limit).
        ASSERT_EQ(box.run([] {
            const rlimit limit{512u << 20, 512u << 20};
            return kSanitized || ::setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : 78;
        }),
                  0);
        EXPECT_EQ(box.state().rfind("level=80000008 output=4", 0), 0u) << box.state();
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::ifstream in(path, std::ios::binary);
        const size_t tailSize = 4096;
        in.seekg(static_cast<std::streamoff>(st.st_size - tailSize));
        std::string tail(tailSize, '\0');
        in.read(tail.data(), tailSize);
        EXPECT_NE(tail.find(last + (xml ? "<logmsg" : "ts=")), std::string::npos) << tail;
        EXPECT_NE(tail.find("helper: ERROR!!! error"), std::string::npos);
        if (xml) {
            EXPECT_EQ(tail.substr(tail.size() - 17), "</TelquinLogFile>");
        }
        ::unlink(path.c_str());
    }
}

TEST(HostileLogFiles, AProcessKilledWhileItTakesOverAnXmlLogLosesNoOldRecord) {
    Sandbox box;
    const std::string path = box.logs + "/kept.xml";
    constexpr int kOld = 200000;
    {
        std::string content = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n"
                              "<TelquinLogFile name=\"" + path + "\">\n";
        for (int i = 0; i < kOld; ++i)
            content += "<logmsg ts=\"" + std::to_string(1000 + i) +
                       "\" td=\"1\" procId=\"7\" df=\"3\" msg=\"old record " + std::to_string(i) + "\n\" />\n";
        writeFile(path, content + "</TelquinLogFile>");
    }
    box.flags("flags=\"1000\" outputmask=\"100\" clearFile=\"0\" outputfile=\"" + path + "\"");
    // How long one start takes here, so that the kills fall inside it.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(waitBounded(box.start()), 0);
    const int startMicros = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - begin)
                                                 .count());
    const int rounds = 8;
    std::mt19937 random(4711);
    int killedLoading = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = box.start();
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int>(startMicros / 4, startMicros)(random)));
        ::kill(pid, SIGKILL);
        if (waitBounded(pid) == -SIGKILL) ++killedLoading;
        const std::string content = readFile(path);
        ASSERT_EQ(count(content, "msg=\"old record "), static_cast<size_t>(kOld)) << "file size " << content.size();
        EXPECT_NE(content.find("msg=\"old record " + std::to_string(kOld - 1) + "\n"), std::string::npos);
        EXPECT_EQ(count(content, "<TelquinLogFile"), 1u);
    }
    std::printf("%d of %d processes killed before they ended\n", killedLoading, rounds);
}

// Counts the records of a log; false when it is not well-formed.
struct LogRecords : qx::CExpatImpl<LogRecords> {
    void OnStartElement(const XML_Char* name, const XML_Char** attrs) override {
        if (std::strcmp(name, "TelquinLogFile") == 0) ++roots;
        if (std::strcmp(name, "logmsg") != 0) return;
        for (size_t i = 0; attrs[i]; i += 2)
            if (std::strcmp(attrs[i], "msg") == 0) messages.emplace_back(attrs[i + 1]);
    }
    int roots = 0;
    std::vector<std::string> messages;
};

TEST(HostileLogFiles, AnXmlLogIsTakenOverUnderOneHeaderWhateverItHeld) {
    const std::string dir = qxtest::makeTempDir("takeover");
    const std::string path = dir + "/t.xml";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n";
    const std::string root = "<TelquinLogFile name=\"elsewhere.xml\">\n";
    const std::string record = "<logmsg ts=\"5\" td=\"0\" procId=\"1\" df=\"3\" msg=\"old\n\" />\n";
    const struct {
        const char* what;
        std::string content;
        size_t oldRecords;
    } cases[] = {
        {"empty", "", 0},
        {"closed by its last holder", decl + root + record + "</TelquinLogFile>", 1},
        {"closed, then a line end", decl + root + record + record + "</TelquinLogFile>\n", 2},
        {"left open by a killed holder", decl + root + record, 1},
        {"another stylesheet", decl + "<?xml-stylesheet href=\"x.xsl\" type=\"text/xsl\"?>\n" + root + record +
                                   "</TelquinLogFile>", 1},
        {"records without a header", record + record, 2},
        {"a header cut after its first line", decl + record, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.content);
        {
            qx::LogMsgWriter w;
            w.setLevelMask(0x8000000Cu);
            w.setOutputMask(0);
            w.setOutputToFile(path.c_str(), "none", qx::lffXML, false);
            ASSERT_EQ(w.outputMask(), qx::LogMsgWriter::kOutFile);
            w.write(qx::llError, "new\n");
        }
        const std::string content = readFile(path);
        EXPECT_EQ(content.rfind("<?xml version=", 0), 0u) << content;
        EXPECT_EQ(count(content, "<?xml version="), 1u) << content;
        LogRecords log;
        ASSERT_TRUE(log.Create());
        ASSERT_TRUE(log.ParseWhole(content)) << log.GetErrorString() << "\n" << content;
        EXPECT_EQ(log.roots, 1);
        ASSERT_EQ(log.messages.size(), c.oldRecords + 1) << content;
        for (size_t i = 0; i < c.oldRecords; ++i) EXPECT_EQ(log.messages[i], "old ");
        EXPECT_EQ(log.messages.back(), "new ");
    }
}

// ---- configuration another user could have written ---------------------------------------------

TEST(UntrustedLogFolder, ADebugFileOthersCouldHaveWrittenIsNotObeyed) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const Sandbox&)> prepare;
        const char* why; // empty: obeyed
    };
    const Case cases[] = {
        {"own file", false, [](const Sandbox&) {}, ""},
        {"others may write the file", false, [](const Sandbox& b) { ::chmod(b.flagsFile.c_str(), 0666); },
         "other users can write it"},
        {"the group may write the file", false, [](const Sandbox& b) { ::chmod(b.flagsFile.c_str(), 0620); },
         "other users can write it"},
        {"another user's file", true,
         [](const Sandbox& b) { ::chown(b.flagsFile.c_str(), kOtherUser, kOtherUser); },
         "it belongs to another user (uid 12345)"},
        {"others may write the log folder", false, [](const Sandbox& b) { ::chmod(b.logs.c_str(), 0777); },
         "other users can write its folder "},
        {"others may write a folder above it", false,
         [](const Sandbox& b) { ::chmod((b.docs + "/BRELDON").c_str(), 0757); },
         "other users can write its folder "},
        {"another user's folder above it", true,
         [](const Sandbox& b) { ::chown((b.docs + "/BRELDON").c_str(), kOtherUser, kOtherUser); },
         "belongs to another user (uid 12345)"},
        {"own file in a sticky folder every user can write", false,
         [](const Sandbox& b) { ::chmod(b.logs.c_str(), 01777); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        Sandbox box;
        // The file that a planted configuration would truncate and fill.
        const std::string victim = box.root + "/victim.txt";
        writeFile(victim, "precious\n");
        box.flags("flags=\"1110\" outputmask=\"110\" fileFormat=\"text\" outputfile=\"" + victim + "\"");
        c.prepare(box);
        ASSERT_EQ(box.run(), 0);
        const std::string debug = box.debugOutput();
        if (*c.why) {
            EXPECT_EQ(box.state().rfind("level=80000000 output=2", 0), 0u) << box.state();
            EXPECT_EQ(readFile(victim), "precious\n");
            const std::string line = "LogMsgWriter::processDebugData: ERROR!!! Debug file " + box.flagsFile + " ignored: ";
            ASSERT_NE(debug.find(line), std::string::npos) << debug;
            EXPECT_NE(debug.find(c.why, debug.find(line)), std::string::npos) << debug;
        } else {
            EXPECT_EQ(box.state().rfind("level=8000000e output=6", 0), 0u) << box.state();
            EXPECT_NE(readFile(victim).find("helper: ERROR!!! error"), std::string::npos);
            EXPECT_EQ(debug.find(" ignored: "), std::string::npos) << debug;
        }
    }
}

TEST(UntrustedLogFolder, ALogFileListOthersCouldHaveWrittenIsNotCarriedOn) {
    Sandbox box;
    const std::string list = box.logs + "/files.qxloglist";
    // The first process keeps running, so that the second one reads the list instead of
    // replacing it at its start.
    box.flags("flags=\"1000\" outputmask=\"110\" fileFormat=\"qxlog\" outputfile=\"STDLOGDIR/first\"");
    const pid_t first = box.start({}, {"ready=" + box.root + "/ready", "release=" + box.root + "/release"});
    ASSERT_TRUE(qxtest::waitForFile(box.root + "/ready"));
    writeFile(list, "<logfiles>\n  <logfile name=\"planted.qxlog\" />\n</logfiles>");
    ::chmod(list.c_str(), 0666);
    box.flags("flags=\"1000\" outputmask=\"110\" fileFormat=\"qxlog\" outputfile=\"STDLOGDIR/second\"");
    EXPECT_EQ(box.run(), 0);
    writeFile(box.root + "/release", "");
    EXPECT_EQ(waitBounded(first), 0);
    EXPECT_EQ(readFile(list), "<logfiles>\n  <logfile name=\"second.qxlog\" />\n</logfiles>");
    EXPECT_NE(box.debugOutput().find("LogMsgWriter::setOutputToFile: ERROR!!! log file list(" + list +
                                     ") ignored: other users can write it.\n"),
              std::string::npos)
        << box.debugOutput();
}

} // namespace
