// Registry settings when the store fails or the caller's input is hostile: failed writes, names
// that reach the settings root, empty texts among several values, a damaged hive, and a store
// that another process holds locked.
#include "TestSupport.h"

#include "platform/Registry.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

using namespace qx::platform;
using qxtest::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoot = "SOFTWARE\\BRELDON\\Settings\\";

RegistryKey user() { return RegistryKey::root(RegHive::CurrentUser); }

// Everything below a key: names, and each key's values with their types and bytes.
std::string dump(const RegistryKey& k, const std::string& indent = "") {
    std::string out;
    std::vector<RegValue> values;
    if (k.readValues(values) != kRegSuccess) return indent + "<unreadable>\n";
    for (const RegValue& v : values) {
        out += indent + "." + v.name + " " + std::to_string(static_cast<int>(v.type)) + " ";
        for (unsigned char c : v.data) out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : "\\" + std::to_string(c);
        out += "\n";
    }
    std::vector<std::string> names;
    EXPECT_EQ(k.enumSubkeys(names), kRegSuccess);
    for (const std::string& n : names) {
        RegistryKey sub;
        EXPECT_EQ(k.openKey(n, sub), kRegSuccess) << n;
        out += indent + n + "\n" + dump(sub, indent + "  ");
    }
    return out;
}

std::string dumpPath(const std::string& path) {
    RegistryKey k;
    if (user().openKey(path, k) != kRegSuccess) return "<missing>";
    return dump(k);
}

class RegSafety : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        user().deleteTree("SOFTWARE");
    }
    void TearDown() override {
        setRegistryFaultHook(nullptr);
        ListFixture::TearDown();
    }
    ComponentHandle prop(ComponentHandle l, const char* name, unsigned type, size_t count = 1) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(l, name, type, count, 3, nullptr, &h), 0) << name;
        return h;
    }
    static void setInt(ComponentHandle h, int64_t v) {
        ValArray a{vtInt, 0, 1, &v};
        ASSERT_EQ(qxPropSetVal(h, &a, 0, 1, nullptr, 0, 1), 0);
    }
    static void setTexts(ComponentHandle h, const std::vector<std::string>& texts) {
        std::vector<const char*> p;
        for (const std::string& t : texts) p.push_back(t.c_str());
        ValArray a{vtString, 0, p.size(), p.data()};
        ASSERT_EQ(qxPropSetVal(h, &a, 0, 1, nullptr, 0, 1), 0);
    }
    static std::string text(ComponentHandle h, int index = 0) {
        size_t size = 0;
        if (qxPropGetValAsStringEx(h, nullptr, nullptr, &size, index) != 0) return "<error>";
        std::string out(size, '\0');
        qxPropGetValAsStringEx(h, nullptr, out.data(), &size, index);
        out.resize(size - 1);
        return out;
    }
    static size_t valCount(ComponentHandle h) {
        TypedValue out{};
        EXPECT_EQ(qxCompGetParam(h, cpValCount, nullptr, 0, &out, 1), 0);
        return static_cast<size_t>(out.value.u);
    }
    ComponentHandle find(ComponentHandle l, const char* name) {
        return qx::listManager().getList(l)->findComponent(name);
    }
    void adopt(ComponentHandle l) { lists_.push_back(l); }
};

// ---- failed writes ---------------------------------------------------------------------------

struct Fault {
    const char* operation; // the store operation that fails
    int after;             // that many succeed first
    RegFault fault;
    std::atomic<int> seen{0};
};

RegFault failNth(void* context, const char* operation, std::string_view) {
    auto* f = static_cast<Fault*>(context);
    if (std::strcmp(operation, f->operation) != 0) return {};
    return f->seen++ == f->after ? f->fault : RegFault{};
}

TEST_F(RegSafety, AFailedWriteFailsTheExportAndKeepsTheStoredSetting) {
    // How the next export differs from the stored one: values only (written in place), a
    // property renamed (its old key deleted), or the list stored under a new name's key.
    enum class Change { Values, Rename, Fresh };
    struct Case {
        const char* what;
        Change change;
        const char* operation;
        int after;
        RegFault fault;
    };
    const RegFault full{kRegDiskFull, false}, ioRollsBack{kRegIoFailed, true},
        readOnly{kRegAccessDenied, false};
    const Case cases[] = {
        {"a changed value, disk full", Change::Values, "setValue", 1, full},
        {"a changed value, the transaction rolled back under the export", Change::Values, "setValue", 1, ioRollsBack},
        {"a changed value, read-only store", Change::Values, "setValue", 0, readOnly},
        {"the old key of a renamed property", Change::Rename, "deleteTree", 0, full},
        {"the key of the renamed property", Change::Rename, "createKey", 0, full},
        {"a value of the renamed property, rolled back", Change::Rename, "setValue", 2, ioRollsBack},
        {"the old setting's key", Change::Fresh, "deleteTree", 0, full},
        {"a key of the new setting", Change::Fresh, "createKey", 2, full},
        {"a value of the new setting", Change::Fresh, "setValue", 9, full},
        {"a value of the new setting, rolled back", Change::Fresh, "setValue", 9, ioRollsBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComponentHandle cam = create("Camera");
        for (const char* n : {"A", "B", "C", "D"}) setInt(prop(cam, n, vtInt), 1);
        ComponentHandle other = 0;
        if (c.change == Change::Fresh) {
            // A list of other names, exported where Camera was: the old key goes, a new one comes.
            other = create("Other");
            for (const char* n : {"X", "Y"}) setInt(prop(other, n, vtInt), 5);
        }
        ASSERT_EQ(qxPropListExport(cam, "safe\\cam", sfRegistry, QXPROP_SCOPE_USER), 0);
        const std::string before = dumpPath(std::string(kRoot) + "safe");
        for (const char* n : {"A", "B", "C", "D"}) setInt(find(cam, n), 2);
        if (c.change == Change::Rename) {
            ASSERT_EQ(qxPropListRemoveComp(find(cam, "B")), 0);
            setInt(prop(cam, "Renamed", vtInt), 3);
        }

        Fault fault{c.operation, c.after, c.fault};
        setRegistryFaultHook(&failNth, &fault);
        LogCapture log;
        const ComponentHandle exported = c.change == Change::Fresh ? other : cam;
        EXPECT_EQ(qxPropListExport(exported, "safe\\cam", sfRegistry, QXPROP_SCOPE_USER), -2025);
        setRegistryFaultHook(nullptr);
        EXPECT_GT(fault.seen.load(), c.after) << "the fault was never met";
        EXPECT_NE(log.text().find("ERROR!!!"), std::string::npos) << log.text();
        EXPECT_EQ(dumpPath(std::string(kRoot) + "safe"), before);

        // The store works again: the export goes through and reads back.
        ASSERT_EQ(qxPropListExport(exported, "safe\\cam", sfRegistry, QXPROP_SCOPE_USER), 0);
        ComponentHandle back = 0;
        ASSERT_EQ(qxPropListImport(&back, "safe\\cam", sfRegistry, QXPROP_SCOPE_USER), 0);
        adopt(back);
        EXPECT_EQ(text(find(back, c.change == Change::Fresh ? "X" : "A")),
                  c.change == Change::Fresh ? "5" : "2");
        ASSERT_EQ(qxDeleteSetting("safe", sfRegistry, QXPROP_SCOPE_USER), 0);
    }
}

// A delete that the store refuses is a failure, not "nothing to delete".
TEST_F(RegSafety, AFailedDeleteIsReported) {
    const ComponentHandle cam = create("Camera");
    prop(cam, "A", vtInt);
    ASSERT_EQ(qxPropListExport(cam, "del", sfRegistry, QXPROP_SCOPE_USER), 0);
    Fault fault{"deleteTree", 0, {kRegAccessDenied, false}};
    setRegistryFaultHook(&failNth, &fault);
    EXPECT_EQ(qxDeleteSetting("del", sfRegistry, QXPROP_SCOPE_USER), -2025);
    setRegistryFaultHook(nullptr);
    EXPECT_EQ(qxDoesSettingExist("del", sfRegistry, QXPROP_SCOPE_USER), 0);
    EXPECT_EQ(qxDeleteSetting("del", sfRegistry, QXPROP_SCOPE_USER), 0);
    EXPECT_EQ(qxDoesSettingExist("del", sfRegistry, QXPROP_SCOPE_USER), -2025);
    EXPECT_EQ(qxDeleteSetting("del", sfRegistry, QXPROP_SCOPE_USER), 0); // missing: still no failure
}

// ---- names that reach the settings root or the hive --------------------------------------------

TEST_F(RegSafety, NamesWithoutAKeyNameAreRefusedAndChangeNothing) {
    const ComponentHandle cam = create("Camera");
    qx::listManager().getList(cam)->setContentDescriptor("cd");
    setInt(prop(cam, "A", vtInt), 4);
    ASSERT_EQ(qxPropListExport(cam, "kept", sfRegistry, QXPROP_SCOPE_USER), 0);
    RegistryKey vendor;
    ASSERT_EQ(user().createKey("SOFTWARE\\Vendor", false, vendor), kRegSuccess);
    ASSERT_EQ(vendor.setDword("n", 1), kRegSuccess);
    const std::string before = dump(user());

    using Call = int (*)(ComponentHandle list, const char* name, unsigned flags);
    struct Export {
        const char* what;
        Call call;
        bool raw; // also tried with sfRawRegistryPath
    };
    const Export exports[] = {
        {"export", [](ComponentHandle l, const char* n, unsigned f) { return qxPropListExport(l, n, f, QXPROP_SCOPE_USER); }, false},
        {"import", [](ComponentHandle, const char* n, unsigned f) {
             ComponentHandle h = 0x12345678;
             const int rc = qxPropListImport(&h, n, f, QXPROP_SCOPE_USER);
             EXPECT_EQ(h, 0x12345678u); // no handle handed out
             return rc;
         }, true},
        {"import into a parent", [](ComponentHandle l, const char* n, unsigned f) {
             ComponentHandle h = 0xFFFF;
             return qxPropListImportEx(l, &h, n, f, QXPROP_SCOPE_USER);
         }, true},
        {"update", [](ComponentHandle l, const char* n, unsigned f) { return qxPropListUpdate(l, n, f, QXPROP_SCOPE_USER); }, true},
        {"delete", [](ComponentHandle, const char* n, unsigned f) { return qxDeleteSetting(n, f, QXPROP_SCOPE_USER); }, false},
        {"exists", [](ComponentHandle, const char* n, unsigned f) { return qxDoesSettingExist(n, f, QXPROP_SCOPE_USER); }, false},
        {"content descriptor", [](ComponentHandle, const char* n, unsigned f) {
             size_t size = 0;
             return qxSettingGetContentDescriptor(n, f, QXPROP_SCOPE_USER, nullptr, &size);
         }, true},
    };
    const char* names[] = {"", "\\", "\\\\", "\\\\\\\\"};
    const size_t entries = qx::listManager().getList(cam)->entryCount();
    for (const Export& e : exports) {
        for (const char* name : names) {
            for (const unsigned flags : {unsigned{sfRegistry}, unsigned{sfRegistry | sfRawRegistryPath}}) {
                if ((flags & sfRawRegistryPath) && !e.raw) continue;
                SCOPED_TRACE(std::string(e.what) + " of '" + name + "' with flags " + std::to_string(flags));
                LogCapture log;
                EXPECT_EQ(e.call(cam, name, flags | sfCreateMissing), -2029);
                EXPECT_NE(log.text().find("ERROR!!!"), std::string::npos) << log.text();
                EXPECT_EQ(dump(user()), before);
                EXPECT_EQ(qx::listManager().getList(cam)->entryCount(), entries);
            }
        }
    }
    EXPECT_EQ(text(find(cam, "A")), "4");
    // Names with a key name in them still work, also with separators around it.
    EXPECT_EQ(qxDoesSettingExist("\\kept\\", sfRegistry, QXPROP_SCOPE_USER), 0);
    ComponentHandle raw = 0;
    ASSERT_EQ(qxPropListImport(&raw, "SOFTWARE\\Vendor", sfRegistry | sfRawRegistryPath, QXPROP_SCOPE_USER), 0);
    adopt(raw);
    EXPECT_EQ(text(find(raw, "n")), "1");
}

// ---- empty texts among several values ------------------------------------------------------------

TEST_F(RegSafety, EmptyTextsKeepTheirPlacesThroughARoundTrip) {
    using namespace std::string_literals;
    struct Case {
        std::vector<std::string> texts;
        std::string stored; // the bytes of the REG_MULTI_SZ "data"
    };
    const Case cases[] = {
        {{"x", "", "z"}, "x\0\0z\0\0"s},
        {{"x", ""}, "x\0\0\0"s},
        {{"", "y"}, "\0y\0\0"s},
        {{"", "", ""}, "\0\0\0\0"s},
        {{"a", "b"}, "a\0b\0\0"s}, // without empty texts the layout is the plain one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.size());
        const ComponentHandle cam = create("Camera");
        qx::listManager().getList(cam)->setContentDescriptor("cd");
        const ComponentHandle p = prop(cam, "Texts", vtString, c.texts.size());
        setTexts(p, c.texts);
        ASSERT_EQ(qxPropListExport(cam, "empties", sfRegistry, QXPROP_SCOPE_USER), 0);
        RegistryKey k;
        ASSERT_EQ(user().openKey(std::string(kRoot) + "empties\\Camera\\Texts", k), kRegSuccess);
        RegType type;
        std::string data;
        ASSERT_EQ(k.queryValue("data", type, data), kRegSuccess);
        EXPECT_EQ(type, RegType::MultiSz);
        EXPECT_EQ(data, c.stored);

        ComponentHandle back = 0;
        ASSERT_EQ(qxPropListImport(&back, "empties", sfRegistry, QXPROP_SCOPE_USER), 0);
        adopt(back);
        const ComponentHandle q = find(back, "Texts");
        ASSERT_EQ(valCount(q), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(text(q, static_cast<int>(i)), c.texts[i]) << i;
        // An update writes every value too, over other texts.
        setTexts(p, std::vector<std::string>(c.texts.size(), "other"));
        ASSERT_EQ(qxPropListUpdate(cam, "empties", sfRegistry, QXPROP_SCOPE_USER), 0);
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(text(p, static_cast<int>(i)), c.texts[i]) << i;
        ASSERT_EQ(qxPropListDelete(cam), 0);
        lists_.erase(std::find(lists_.begin(), lists_.end(), cam));
    }
}

// ---- a damaged hive ------------------------------------------------------------------------------

class RegSafetyOwnHive : public RegSafety {
protected:
    void SetUp() override {
        dir_ = qxtest::makeTempDir("damaged");
        configureRegistry(dir_.c_str());
        RegSafety::SetUp();
    }
    void TearDown() override {
        RegSafety::TearDown();
        configureRegistry(nullptr);
    }
    std::string dir_;
};

TEST_F(RegSafetyOwnHive, ACorruptHiveFailsImportAndUpdate) {
    const ComponentHandle cam = create("Camera");
    qx::listManager().getList(cam)->setContentDescriptor("cd");
    for (int l = 0; l < 4; ++l) {
        ComponentHandle sub = 0, entry = 0xFFFF;
        ASSERT_EQ(qxPropListCreate(&sub, ("L" + std::to_string(l)).c_str(), 0, 3), 0);
        ASSERT_EQ(qxPropListRegisterList(cam, sub, &entry), 0);
        for (int i = 0; i < 500; ++i) setInt(prop(sub, ("Value" + std::to_string(i)).c_str(), vtInt), i);
    }
    ASSERT_EQ(qxPropListExport(cam, "damaged", sfRegistry, QXPROP_SCOPE_USER), 0);
#if defined(_WIN32)
    GTEST_SKIP() << "the system registry: no hive file to damage";
#else
    // Closed, so that everything is in the hive file; then pages in its middle overwritten.
    configureRegistry(dir_.c_str());
    const std::string file = dir_ + "/user.db";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 64 * 4096);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(16 * 4096, '\xA5');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (st.st_size / 2) & ~off_t{4095}),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);

    const size_t listsBefore = qx::listManager().listCount();
    ComponentHandle back = 0x12345678;
    {
        LogCapture log;
        EXPECT_EQ(qxPropListImport(&back, "damaged", sfRegistry, QXPROP_SCOPE_USER), -2025);
        EXPECT_NE(log.text().find("ERROR!!!"), std::string::npos) << log.text();
    }
    EXPECT_EQ(back, 0x12345678u);
    EXPECT_EQ(qx::listManager().listCount(), listsBefore); // no list left behind
    ComponentHandle entry = 0xFFFF;
    EXPECT_EQ(qxPropListImportEx(cam, &entry, "damaged", sfRegistry, QXPROP_SCOPE_USER), -2025);
    EXPECT_EQ(qx::listManager().listCount(), listsBefore);
    EXPECT_EQ(qxPropListUpdate(cam, "damaged", sfRegistry, QXPROP_SCOPE_USER), -2025);
    EXPECT_EQ(qxPropListUpdate(cam, "damaged", sfRegistry | sfUpdateByListEntries, QXPROP_SCOPE_USER), -2025);
    EXPECT_EQ(qxPropListImport(&back, (std::string(kRoot) + "damaged").c_str(),
                               sfRegistry | sfRawRegistryPath, QXPROP_SCOPE_USER), -2025);
    EXPECT_EQ(back, 0x12345678u);
    EXPECT_EQ(qx::listManager().listCount(), listsBefore);
#endif
}

// A hive file that cannot be written (immutable, so that even root cannot): the export and the
// delete fail, and the stored setting still reads back.
TEST_F(RegSafetyOwnHive, AReadOnlyHiveRefusesChangesAndKeepsTheSetting) {
    const ComponentHandle cam = create("Camera");
    setInt(prop(cam, "A", vtInt), 1);
    ASSERT_EQ(qxPropListExport(cam, "ro", sfRegistry, QXPROP_SCOPE_USER), 0);
    configureRegistry(dir_.c_str()); // closed: the hive is one file again
    const std::string file = dir_ + "/user.db";
    if (std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system cannot make the hive file immutable";
    struct Undo {
        std::string file;
        ~Undo() {
            configureRegistry(nullptr);
            [[maybe_unused]] const int rc = std::system(("chattr -i '" + file + "'").c_str());
        }
    } undo{file};
    setInt(find(cam, "A"), 2);
    {
        LogCapture log;
        EXPECT_EQ(qxPropListExport(cam, "ro", sfRegistry, QXPROP_SCOPE_USER), -2025);
        EXPECT_EQ(qxDeleteSetting("ro", sfRegistry, QXPROP_SCOPE_USER), -2025);
        EXPECT_NE(log.text().find("ERROR!!!"), std::string::npos) << log.text();
    }
    ComponentHandle back = 0;
    ASSERT_EQ(qxPropListImport(&back, "ro", sfRegistry, QXPROP_SCOPE_USER), 0);
    adopt(back);
    EXPECT_EQ(text(find(back, "A")), "1");
}

// ---- a store that another process holds ------------------------------------------------------------

// Holds the user hive's write lock from another process until killed.
class StoreHolder {
public:
    StoreHolder() {
        const char* dir = std::getenv("QXPROP_REGISTRY_DIR");
        EXPECT_TRUE(dir && *dir);
        const std::string ready = qxtest::makeTempDir("holder") + "/ready";
        pid_ = qxtest::spawnHelper("helper_registry", {"hold", dir ? dir : "", ready});
        EXPECT_TRUE(qxtest::waitForFile(ready));
    }
    ~StoreHolder() { release(); }
    void release() {
        if (pid_ <= 0) return;
        qxtest::killChild(pid_, SIGKILL);
        qxtest::waitChild(pid_);
        pid_ = 0;
    }

private:
    int pid_ = 0;
};

// Threads and processes meeting at the store (also run under ThreadSanitizer).
class RegStoreConcurrency : public RegSafety {};

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST_F(RegStoreConcurrency, AnExportWaitingForTheStoreLeavesOtherThreadsFree) {
    const ComponentHandle cam = create("Camera");
    setInt(prop(cam, "A", vtInt), 1);
    StoreHolder holder;
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    std::thread exporter([&] {
        rc = qxPropListExport(cam, "waited", sfRegistry, QXPROP_SCOPE_USER);
        done = true;
    });
    // Meanwhile the tree stays usable: no call waits for the store.
    double longest = 0;
    const auto start = Clock::now();
    while (secondsSince(start) < 3.0) {
        const auto t = Clock::now();
        TypedValue out{};
        EXPECT_EQ(qxCompGetParam(find(cam, "A"), cpValCount, nullptr, 0, &out, 1), 0);
        longest = std::max(longest, secondsSince(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(done.load()); // still waiting, past the wait with the lock held
    holder.release();
    exporter.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_LT(longest, 0.5);
    EXPECT_EQ(qxDoesSettingExist("waited", sfRegistry, QXPROP_SCOPE_USER), 0);
}

TEST_F(RegStoreConcurrency, ACallerHoldingTheLockWaitsForTheStoreOnlyBriefly) {
    const ComponentHandle cam = create("Camera");
    setInt(prop(cam, "A", vtInt), 1);
    StoreHolder holder;
    qxLockCompAccess(0);
    const auto t = Clock::now();
    LogCapture log;
    const int rc = qxPropListExport(cam, "held", sfRegistry, QXPROP_SCOPE_USER);
    const double waited = secondsSince(t);
    qxUnlockCompAccess();
    EXPECT_EQ(rc, -2025);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
    EXPECT_NE(log.text().find("ERROR!!!"), std::string::npos) << log.text();
}

// A change callback of an update runs with the component-access lock left while the update holds
// the store; other threads' requests take the lock meanwhile. None may wait for another, and none
// may fail for it.
std::atomic<int> g_phase{0};

void changedDuringUpdate(ComponentHandle, int64_t) {
    if (g_phase == 1) {
        g_phase = 2; // the other thread exports now
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

TEST_F(RegStoreConcurrency, AnExportDuringAnUpdatesCallbackDoesNotDeadlock) {
    const ComponentHandle cam = create("Camera");
    qx::listManager().getList(cam)->setContentDescriptor("cd");
    const ComponentHandle a = prop(cam, "A", vtInt);
    setInt(a, 1);
    ASSERT_EQ(qxPropListExport(cam, "cb", sfRegistry, QXPROP_SCOPE_USER), 0);
    setInt(a, 2);
    int64_t cb = -1;
    ASSERT_EQ(qxCompCreateFeatureChangedCallback(&changedDuringUpdate, nullptr, 0, &cb), 0);
    ASSERT_EQ(qxCompAttachCallback(a, cb), 0);
    g_phase = 1;
    std::atomic<int> exported{1}, updated{1}, existed{1}, described{1};
    std::atomic<int> finished{0};
    std::thread checker([&] {
        while (g_phase != 2) std::this_thread::yield();
        existed = qxDoesSettingExist("cb", sfRegistry, QXPROP_SCOPE_USER);
        size_t size = 0;
        described = qxSettingGetContentDescriptor("cb", sfRegistry, QXPROP_SCOPE_USER, nullptr, &size);
        ++finished;
    });
    std::thread exporter([&] {
        while (g_phase != 2) std::this_thread::yield();
        exported = qxPropListExport(cam, "cb2", sfRegistry, QXPROP_SCOPE_USER);
        ++finished;
    });
    std::thread updater([&] {
        updated = qxPropListUpdate(cam, "cb", sfRegistry, QXPROP_SCOPE_USER);
        ++finished;
    });
    const auto start = Clock::now();
    while (finished < 3 && secondsSince(start) < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished < 3) {
        ADD_FAILURE() << "deadlock between an update's callback and an export";
        std::fflush(nullptr);
        std::abort(); // the threads can never end
    }
    exporter.join();
    updater.join();
    checker.join();
    EXPECT_EQ(updated.load(), 0);
    EXPECT_EQ(exported.load(), 0);
    EXPECT_EQ(existed.load(), 0);
    EXPECT_EQ(described.load(), 0);
    EXPECT_EQ(text(a), "1");
    EXPECT_EQ(qxCompDeleteCallback(cb), 0);
}

} // namespace
