// Walks of the tree (updates, exports, copies, restoring defaults) while caller code run by them
// deletes lists: the walked list, its owner, a sub-list, the other list of an update, a derived
// list. Nothing may touch freed memory (the sanitizer builds run these), and every call returns
// a code of the table.
#include "TestSupport.h"

#include "tree/PropListManager.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// The tree of every case:
//   Top { Owner { T { a, S { b, SS { c } }, z } }, D }    Src: T's shape with other values
//   D derived from T, DD derived from D
struct Shape {
    ComponentHandle list = 0, s = 0, ss = 0, a = 0, b = 0, c = 0, z = 0;
};
struct Tree {
    ComponentHandle top = 0, owner = 0, ownerEntry = 0, t = 0, tEntry = 0, s = 0, ss = 0, src = 0,
                    d = 0, dEntry = 0, dd = 0;
    ComponentHandle a = 0, b = 0, c = 0, z = 0;
    Shape source;
};

// What a victim name means in the tree.
ComponentHandle victimHandle(const Tree& tr, const std::string& v) {
    if (v == "T") return tr.t;
    if (v == "Owner") return tr.owner;
    if (v == "S") return tr.s;
    if (v == "SS") return tr.ss;
    if (v == "Src") return tr.src;
    if (v == "D") return tr.d;
    if (v == "DD") return tr.dd;
    return 0xFFFFFFFFu;
}

std::function<void()> g_action;
int g_fired = 0;

void runOnce() {
    if (g_fired++ == 0 && g_action) g_action();
}
void onChange(ComponentHandle, int64_t) { runOnce(); }
int64_t onAccess(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) {
    runOnce();
    return 0;
}

bool inTable(int rc) {
    return rc == 0 || rc == PROPHANDLING_CALLBACK_TABLE_ERROR ||
           (rc <= PROPHANDLING_NOT_A_LIST && rc > PROPHANDLING_LAST_ASSIGNED_ERROR_CODE);
}

int setInt(ComponentHandle h, int v) {
    int64_t slot = v;
    ValArray va{vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &va, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}

class WalkDeletion : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        g_action = nullptr;
        g_fired = 0;
        dir_ = qxtest::makeTempDir("walks");
    }
    void TearDown() override {
        g_action = nullptr;
        for (int64_t cb : callbacks_) qxCompDeleteCallback(cb);
        for (ComponentHandle l : {tree_.top, tree_.owner, tree_.t, tree_.src, tree_.d, tree_.dd})
            if (l && qxIsPropListValid(l)) qxPropListDelete(l);
        ListFixture::TearDown();
    }

    ComponentHandle prop(ComponentHandle list, const char* name) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list, name, vtInt, 1, 3, nullptr, &h), 0);
        return h;
    }
    ComponentHandle sublist(ComponentHandle parent, const char* name) {
        ComponentHandle l = 0, e = 0xFFFF;
        EXPECT_EQ(qxPropListCreate(&l, name, 0, 3), 0);
        EXPECT_EQ(qxPropListRegisterList(parent, l, &e), 0);
        return l;
    }
    Shape shape(const char* name) {
        Shape sh;
        EXPECT_EQ(qxPropListCreate(&sh.list, name, 0, 3), 0);
        qx::listManager().getList(sh.list)->setContentDescriptor("walks");
        sh.a = prop(sh.list, "a");
        sh.s = sublist(sh.list, "S");
        sh.b = prop(sh.s, "b");
        sh.ss = sublist(sh.s, "SS");
        sh.c = prop(sh.ss, "c");
        sh.z = prop(sh.list, "z");
        return sh;
    }
    void build() {
        Tree& tr = tree_;
        EXPECT_EQ(qxPropListCreate(&tr.top, "Top", 0, 3), 0);
        EXPECT_EQ(qxPropListCreate(&tr.owner, "Owner", 0, 3), 0);
        tr.ownerEntry = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(tr.top, tr.owner, &tr.ownerEntry), 0);
        const Shape t = shape("T");
        tr.t = t.list, tr.s = t.s, tr.ss = t.ss, tr.a = t.a, tr.b = t.b, tr.c = t.c, tr.z = t.z;
        tr.tEntry = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(tr.owner, tr.t, &tr.tEntry), 0);
        for (ComponentHandle p : {tr.a, tr.b, tr.c, tr.z}) setInt(p, 1);
        // The source and the stored settings hold other values, so that updates write.
        tr.source = shape("T");
        tr.src = tr.source.list;
        for (ComponentHandle p : {tr.source.a, tr.source.b, tr.source.c, tr.source.z}) setInt(p, 5);
        EXPECT_EQ(qxPropListDerive(&tr.d, tr.t, "T"), 0);
        EXPECT_EQ(qxPropListDerive(&tr.dd, tr.d, "T"), 0);
        tr.dEntry = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(tr.top, tr.d, &tr.dEntry), 0);
        file_ = dir_ + "/t.xml";
        for (ComponentHandle p : {tr.a, tr.b, tr.c, tr.z}) setInt(p, 7);
        EXPECT_EQ(qxPropListExport(tr.t, file_.c_str(), 0, 0), 0);
        EXPECT_EQ(qxPropListExport(tr.t, "walks\\t", sfRegistry, QXPROP_SCOPE_USER), 0);
        for (ComponentHandle p : {tr.a, tr.b, tr.c, tr.z}) setInt(p, 1);
    }
    // Attaches a callback of kind (0 change, 1 read, 2 write) to h whose first run deletes victim.
    void arm(ComponentHandle h, int kind, const std::string& victim) {
        int64_t cb = 0;
        if (kind == ckOnChange)
            ASSERT_EQ(qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &cb), 0);
        else
            ASSERT_EQ(qxCompCreateCallback(kind, &onAccess, nullptr, 0, &cb), 0);
        callbacks_.push_back(cb);
        ASSERT_EQ(qxCompAttachCallback(h, cb), 0);
        // Reads that copy values run the read callback only for values marked out of date.
        if (kind == ckOnRead) {
            ASSERT_EQ(qxCompSetParam(h, cpInvalidate, nullptr, 0, 1), 0);
        }
        const ComponentHandle v = victimHandle(tree_, victim);
        g_action = [v] { qxPropListDelete(v); };
    }

    Tree tree_;
    std::string dir_, file_;
    std::vector<int64_t> callbacks_;
};

struct WalkCase {
    const char* walk;   // the call under test
    const char* where;  // the property whose callback deletes
    int kind;           // callback kind
    const char* victim; // the list deleted
    bool walkedGone;    // the list the walk works on is gone: the call must fail
};

// Handles of the properties by name, in T, in Src or in D.
ComponentHandle propNamed(const Tree& tr, const std::string& where) {
    auto in = [](ComponentHandle list, ComponentHandle p) { return (list & 0xFFFF0000u) | (p & 0xFFFF); };
    if (where == "a") return tr.a;
    if (where == "b") return tr.b;
    if (where == "c") return tr.c;
    if (where == "z") return tr.z;
    if (where == "Src.b") return tr.source.b;
    if (where == "D.z") return in(tr.d, tr.z);
    if (where == "D.a") return in(tr.d, tr.a);
    if (where == "D-entry") return tr.dEntry; // hears of every entry registered in T
    return 0xFFFFFFFFu;
}

int runWalk(const Tree& tr, const std::string& walk, const std::string& file) {
    unsigned long long result = 0;
    ComponentHandle h = 0xFFFF;
    if (walk == "xml-update") return qxPropListUpdate(tr.t, file.c_str(), 0, 0);
    if (walk == "reg-update") return qxPropListUpdate(tr.t, "walks\\t", sfRegistry, QXPROP_SCOPE_USER);
    if (walk == "reg-update-entries")
        return qxPropListUpdate(tr.t, "walks\\t", sfRegistry | sfUpdateByListEntries, QXPROP_SCOPE_USER);
    if (walk == "list-update") return qxPropListUpdateWithList(tr.t, tr.src, &result);
    if (walk == "xml-export") return qxPropListExport(tr.t, file.c_str(), 0, 0);
    if (walk == "xml-export-derived") return qxPropListExport(tr.d, file.c_str(), 0, 0);
    if (walk == "reg-export") return qxPropListExport(tr.t, "walks\\t2", sfRegistry, QXPROP_SCOPE_USER);
    if (walk == "reg-export-file") {
        // The setting name is also the file's: a path in the test's folder.
        const std::string name = file.substr(0, file.rfind('/')) + "/t3";
        return qxPropListExport(tr.t, name.c_str(), sfRegistry | sfAlsoToFile, QXPROP_SCOPE_USER);
    }
    if (walk == "restore-default") return qxCompRestoreDefault(tr.dEntry, 1);
    if (walk == "register-prop") return qxPropListRegisterProp(tr.t, "q", vtInt, 1, 3, nullptr, &h);
    if (walk == "register-method")
        return qxPropListRegisterMethod(tr.t, "m@v", reinterpret_cast<void*>(&onChange), nullptr, 0, 3, &h);
    if (walk == "register-list") {
        ComponentHandle l = 0;
        if (qxPropListCreate(&l, "Q", 0, 3) != 0) return -1;
        return qxPropListRegisterList(tr.t, l, &h);
    }
    if (walk == "remove-prop") return qxPropListRemoveComp(tr.a);
    if (walk == "xml-update-create") return qxPropListUpdate(tr.t, file.c_str(), sfCreateMissing, 0);
    if (walk == "reg-update-create")
        return qxPropListUpdate(tr.t, "walks\\t", sfRegistry | sfCreateMissing, QXPROP_SCOPE_USER);
    if (walk == "import-ex") {
        h = 0xFFFF;
        return qxPropListImportEx(tr.owner, &h, file.c_str(), 0, 0);
    }
    return -1;
}

class WalkDeletionCases : public WalkDeletion, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkDeletionCases, CallerCodeDeletesAList) {
    const WalkCase& c = GetParam();
    build();
    ASSERT_FALSE(HasFatalFailure());
    if (std::string(c.walk) == "restore-default") {
        // D needs its own copies to give way.
        setInt(propNamed(tree_, "D.a"), 3);
        setInt(propNamed(tree_, "D.z"), 3);
    }
    if (std::string(c.walk).find("-create") != std::string::npos) {
        // The stored setting holds a property that T lacks, so the update registers one.
        ComponentHandle q = prop(tree_.t, "q");
        ASSERT_EQ(qxPropListExport(tree_.t, file_.c_str(), 0, 0), 0);
        ASSERT_EQ(qxPropListExport(tree_.t, "walks\\t", sfRegistry, QXPROP_SCOPE_USER), 0);
        ASSERT_EQ(qxPropListRemoveComp(q), 0);
    }
    if (std::string(c.walk) == "import-ex") {
        // The owner's change callback fires when the imported list is registered in it.
        int64_t cb = 0;
        ASSERT_EQ(qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &cb), 0);
        callbacks_.push_back(cb);
        ASSERT_EQ(qxCompAttachCallback(tree_.ownerEntry, cb), 0);
        const ComponentHandle v = victimHandle(tree_, c.victim);
        g_action = [v] { qxPropListDelete(v); };
    } else {
        arm(propNamed(tree_, c.where), c.kind, c.victim);
    }
    ASSERT_FALSE(HasFatalFailure());
    qxtest::LogCapture log;
    const int rc = runWalk(tree_, c.walk, file_);

    EXPECT_TRUE(inTable(rc)) << rc;
    EXPECT_NE(rc, PROPHANDLING_LAST_VALID_ERROR_CODE);
    EXPECT_EQ(g_fired > 0, true) << "the callback never ran";
    EXPECT_FALSE(qxIsPropListValid(victimHandle(tree_, c.victim)));
    if (c.walkedGone) {
        EXPECT_EQ(rc, PROPHANDLING_COMPONENT_ID_INVALID);
        EXPECT_NE(log.text().find("deleted"), std::string::npos) << log.text();
    }
    // The tree is usable afterwards.
    ComponentHandle probe = 0;
    ASSERT_EQ(qxPropListCreate(&probe, "probe", 0, 3), 0);
    qxPropListDelete(probe);
}

const WalkCase kCases[] = {
    {"xml-update", "b", ckOnWrite, "T", true},
    {"xml-update", "b", ckOnChange, "T", true},
    {"xml-update", "b", ckOnWrite, "S", false},
    {"xml-update", "c", ckOnChange, "S", false},
    {"xml-update", "b", ckOnChange, "Owner", true},
    {"xml-update", "a", ckOnChange, "D", false},
    {"reg-update", "b", ckOnWrite, "T", true},
    {"reg-update", "b", ckOnChange, "T", true},
    {"reg-update", "c", ckOnWrite, "S", false},
    {"reg-update", "b", ckOnChange, "Owner", true},
    {"reg-update-entries", "b", ckOnWrite, "T", true},
    {"reg-update-entries", "c", ckOnChange, "S", false},
    {"list-update", "Src.b", ckOnRead, "Src", true},
    {"list-update", "Src.b", ckOnRead, "T", true},
    {"list-update", "b", ckOnChange, "T", true},
    {"list-update", "c", ckOnChange, "S", false},
    {"list-update", "a", ckOnChange, "D", false},
    {"xml-export", "b", ckOnRead, "T", true},
    {"xml-export", "b", ckOnRead, "S", false},
    {"xml-export", "b", ckOnRead, "SS", false},
    {"xml-export-derived", "b", ckOnRead, "D", true},
    {"xml-export-derived", "b", ckOnRead, "T", true},
    {"reg-export", "b", ckOnRead, "T", true},
    {"reg-export", "b", ckOnRead, "S", false},
    {"reg-export", "b", ckOnRead, "SS", false},
    {"reg-export", "a", ckOnRead, "Owner", true},
    {"reg-export-file", "c", ckOnRead, "S", false},
    {"restore-default", "z", ckOnChange, "D", true},
    {"restore-default", "a", ckOnChange, "T", true},
    {"restore-default", "a", ckOnChange, "DD", false},
    // Registering in a list hands the entry down to its derived lists, whose notification runs
    // caller code before the list's own.
    {"register-prop", "D-entry", ckOnChange, "T", true},
    {"register-prop", "D-entry", ckOnChange, "Owner", true},
    {"register-prop", "D-entry", ckOnChange, "D", false},
    {"register-list", "D-entry", ckOnChange, "T", true},
    {"register-method", "D-entry", ckOnChange, "T", true},
    {"xml-update-create", "D-entry", ckOnChange, "T", true},
    {"reg-update-create", "D-entry", ckOnChange, "T", true},
    // So does removing from it.
    {"remove-prop", "D-entry", ckOnChange, "T", true},
    {"remove-prop", "D-entry", ckOnChange, "Owner", true},
    {"remove-prop", "D-entry", ckOnChange, "D", false},
};

std::string caseName(const ::testing::TestParamInfo<WalkCase>& info) {
    std::string n = std::string(info.param.walk) + "_" + info.param.where + "_" +
                    std::to_string(info.param.kind) + "_" + info.param.victim;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(All, WalkDeletionCases, ::testing::ValuesIn(kCases), caseName);

} // namespace
