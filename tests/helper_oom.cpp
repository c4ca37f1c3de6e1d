// Runs one operation of the C API again and again, the k-th allocation of run k failing
// (k = 1, 2, ... until a run succeeds), and checks after every failed run: a code from the table,
// the fixture tree as it was (or, for operations that write it, every entry whole: old or new),
// no new list, and, once the caller has undone what the run left, exactly the allocations that
// were live before. Arguments: OPERATION FOLDER (files and setting names of the run go there).
// Exits 0 when every check held, 1 with a line per failed check, 64 for bad arguments.
//
// Global operator new and delete are replaced here; the shared library's allocations reach them
// as well, because the program's definitions come first in the dynamic symbol lookup.
#include "qxPropHandling.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// ---- counting, failing allocator ----------------------------------------------------------------

namespace {

std::atomic<long> g_live{0};
// Allocations of the main thread still to go before the one that fails; 0: disarmed.
long g_countdown = 0;
bool g_failed = false; // the armed allocation was reached
long g_run = 0, g_trapAt = 0;
pthread_t g_mainThread;
bool g_haveMain = false;

bool failHere() {
    if (g_countdown == 0 || !g_haveMain || !pthread_equal(pthread_self(), g_mainThread)) return false;
    if (--g_countdown != 0) return false;
    g_failed = true;
    // Under a debugger, QXPROP_OOM_TRAP=K stops at the failing allocation of run K.
    if (g_trapAt != 0 && g_trapAt == g_run) std::raise(SIGTRAP);
    return true;
}

void* allocate(std::size_t n, std::size_t align) noexcept {
    if (failHere()) return nullptr;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(n ? n : 1);
    } else if (::posix_memalign(&p, align, n ? n : align) != 0) {
        p = nullptr;
    }
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void* allocateOrThrow(std::size_t n, std::size_t align) {
    void* p = allocate(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}

// The helper's own allocations inside an armed run: they neither count down nor fail.
struct Unarmed {
    long saved = g_countdown;
    Unarmed() { g_countdown = 0; }
    ~Unarmed() { g_countdown = saved; }
    Unarmed(const Unarmed&) = delete;
    Unarmed& operator=(const Unarmed&) = delete;
};

void arm(long k) {
    g_run = k;
    g_failed = false;
    g_countdown = k;
}
void disarm() { g_countdown = 0; }

} // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// ---- the fixture --------------------------------------------------------------------------------

namespace {

constexpr ComponentHandle kSentinel = 0x5EE5EE5Eu;

int g_errors = 0;
std::string g_op;
long g_k = 0;
std::string g_folder;

void fail(const std::string& what) {
    Unarmed u;
    std::printf("%s, failing allocation %ld: %s\n", g_op.c_str(), g_k, what.c_str());
    ++g_errors;
}


TypedValue param(ComponentHandle h, int id, const char* input = nullptr, int* rc = nullptr) {
    TypedValue in{}, out{};
    in.type = ptString;
    in.value.s = input;
    const int r = qxCompGetParam(h, id, input ? &in : nullptr, input ? 1 : 0, &out, 1);
    if (rc) *rc = r;
    return out;
}

// The entry handle of the component at path ("Sub/Int") in the list with own handle list.
ComponentHandle find(ComponentHandle list, const std::string& path);
ComponentHandle find(ComponentHandle list, const char* path) {
    Unarmed u;
    return find(list, std::string(path));
}
ComponentHandle find(ComponentHandle list, const std::string& path) {
    ComponentHandle h = QXPROP_INVALID_HANDLE;
    std::string::size_type from = 0;
    for (;;) {
        const auto slash = path.find('/', from);
        int rc = 0;
        h = param(list, cpFindComponent, path.substr(from, slash - from).c_str(), &rc).value.u;
        if (rc != 0 || slash == std::string::npos) return rc != 0 ? QXPROP_INVALID_HANDLE : h;
        list = param(h, cpListOwnHandle).value.u;
        from = slash + 1;
    }
}

int64_t acceptAll(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) { return 0; }
// The writers take initializer lists and fixed slots: an armed run must not allocate here.
int setInts(ComponentHandle h, std::initializer_list<int64_t> v, unsigned type = vtInt) {
    uint64_t slots[8];
    size_t n = 0;
    for (const int64_t x : v) slots[n++] = type == vtInt ? static_cast<uint32_t>(x) : static_cast<uint64_t>(x);
    ValArray a{type, 0, n, slots};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}
int setDoubles(ComponentHandle h, std::initializer_list<double> v) {
    ValArray a{vtDouble, 0, v.size(), const_cast<double*>(v.begin())};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}
int setTexts(ComponentHandle h, std::initializer_list<const char*> v) {
    ValArray a{vtString, 0, v.size(), const_cast<const char**>(v.begin())};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}
int setBinary(ComponentHandle h, const std::string& data) {
    const char* block = data.data();
    ValArray a{vtString, 0, 1, &block};
    TypedValue size{};
    size.type = ptUInt;
    size.value.u = static_cast<uint32_t>(data.size());
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_BINARY, &size, 1, 1);
}

std::string valueText(ComponentHandle h, unsigned flags) {
    Unarmed u;
    if (flags & cfContainsBinaryData) {
        TypedValue in{};
        in.type = ptInt;
        in.value.i = 0;
        TypedValue out{};
        if (qxCompGetParam(h, cpValBufferSize, &in, 1, &out, 1) != 0) return "<no size>";
        std::string data(out.value.u, '\0');
        if (qxPropGetValAsBinaryData(h, data.data(), data.size(), 0) != 0) return "<no data>";
        return "bin:" + data;
    }
    size_t size = 0;
    if (qxPropGetValArrayAsStringEx(h, nullptr, "|", nullptr, &size, 0, QXPROP_LAST_VALUE, 1) != 0)
        return "<no size>";
    std::string text(size, '\0');
    if (qxPropGetValArrayAsStringEx(h, nullptr, "|", text.data(), &size, 0, QXPROP_LAST_VALUE, 1) != 0)
        return "<no text>";
    text.resize(size - 1);
    return text;
}

// Path -> what a caller can read of the entry, for the list at entry handle entry and below
// (the parameters of a list are read through its entry in another list).
using Snapshot = std::map<std::string, std::string>;
void describe(ComponentHandle entry, const std::string& path, Snapshot& out) {
    const ComponentHandle list = param(entry, cpListOwnHandle).value.u;
    const uint32_t size = param(entry, cpListSize).value.u;
    out[path] = "size " + std::to_string(size);
    for (uint32_t i = 0; i < size; ++i) {
        const ComponentHandle h = (list & 0xFFFF0000u) | i;
        int rc = 0;
        const uint32_t type = param(h, cpType, nullptr, &rc).value.u;
        const std::string at = path + "/" + std::to_string(i);
        if (rc != 0) {
            out[at] = "empty";
            continue;
        }
        const std::string name = param(h, cpName).value.s;
        const uint32_t flags = param(h, cpFlags).value.u;
        std::ostringstream s;
        s << name << " type " << std::hex << type << " flags " << flags << std::dec;
        if (type == ctList) {
            out[at] = s.str();
            describe(h, path + "/" + name, out);
            continue;
        }
        if (type & ctProp) {
            s << " format " << param(h, cpFormatString).value.s << " count "
              << param(h, cpValCount).value.u << " values " << valueText(h, flags);
            const uint32_t dict = param(h, cpTranslationDictSize).value.u;
            for (uint32_t d = 0; d < dict; ++d) {
                TypedValue in{}, pair[2]{};
                in.type = ptUInt;
                in.value.u = d;
                if (qxCompGetParam(h, cpTranslationDictEntry, &in, 1, pair, 2) == 0)
                    s << " " << pair[0].value.s << "=" << pair[1].value.i64;
            }
        }
        out[at] = s.str();
    }
}

struct Lists {
    ComponentHandle root = 0, derived = 0, other = 0, backup = 0;
    ComponentHandle holder = 0, rootEntry = 0, derivedEntry = 0; // entries of root and derived
} g;

Snapshot fixture() {
    Snapshot s;
    describe(g.rootEntry, "root", s);
    describe(g.derivedEntry, "derived", s);
    return s;
}

std::set<uint32_t> validLists() {
    std::set<uint32_t> ids;
    for (uint32_t id = 0; id < 256; ++id)
        if (qxIsPropListValid(id << 16 | 0xFFFFu)) ids.insert(id);
    return ids;
}

ComponentHandle reg(ComponentHandle list, const char* name, unsigned type, size_t count,
                    const char* format, int flags = 3) {
    ComponentHandle h = QXPROP_POS_APPEND;
    if (qxPropListRegisterProp(list, name, type, count, flags, format, &h) != 0) {
        std::printf("cannot register %s\n", name);
        std::exit(2);
    }
    return h;
}

void must(int rc, const char* what) {
    if (rc != 0) {
        std::printf("fixture: %s failed: %d\n", what, rc);
        std::exit(2);
    }
}

int64_t g_readCallback = 0, g_writeCallback = 0;

void buildFixture() {
    must(qxPropListCreate(&g.root, "Fixture", 0, 3), "create");
    ComponentHandle sub = 0, entry = QXPROP_POS_APPEND, deep = 0;
    must(qxPropListCreate(&sub, "Sub", 0, 3), "create Sub");
    must(qxPropListRegisterList(g.root, sub, &entry), "register Sub");
    must(qxPropListCreate(&deep, "Deep", 0, 3), "create Deep");
    entry = QXPROP_POS_APPEND;
    must(qxPropListRegisterList(sub, deep, &entry), "register Deep");

    const ComponentHandle i = reg(sub, "Int", vtInt, 3, "%d");
    must(qxPropRegisterTranslationEntry(i, "one", 1, 1), "dict");
    must(qxPropRegisterTranslationEntry(i, "two", 2, 1), "dict");
    must(qxPropRegisterTranslationEntry(i, "three", 3, 1), "dict");
    must(setInts(i, {1, 2, 3}), "Int values");
    must(setDoubles(reg(sub, "Dbl", vtDouble, 2, "%.3f"), {1.25, -2.5}), "Dbl values");
    must(setDoubles(reg(sub, "Dbl2", vtDouble, 1, "%.1f"), {0.5}), "Dbl2 value");
    must(setTexts(reg(sub, "Str", vtString, 3, nullptr),
                  {"alpha", "a text too long for any short-string buffer", ""}),
         "Str values");
    must(setBinary(reg(sub, "Bin", vtString, 1, nullptr, 3 | cfContainsBinaryData),
                   std::string("b\0in\xff", 5)),
         "Bin value");
    must(setInts(reg(deep, "Level", vtInt64, 2, nullptr), {10, 20}, vtInt64), "Level values");
    must(setTexts(reg(g.root, "Top", vtString, 1, nullptr), {"top"}), "Top value");

    ComponentHandle m = QXPROP_POS_APPEND;
    must(qxPropListRegisterMethod(sub, "Check@i", reinterpret_cast<void*>(&acceptAll), nullptr, 0, 3, &m),
         "method");
    must(qxCompRegisterCallback(i, m, ckOnWrite), "validation method");
    TypedValue user{};
    user.type = ptInt64;
    user.value.i64 = 42;
    must(qxCompCreateCallback(ckOnRead, &acceptAll, &user, 1, &g_readCallback), "read callback");
    must(qxCompAttachCallback(find(g.root, "Sub/Dbl"), g_readCallback), "attach read callback");
    must(qxCompCreateCallback(ckOnWrite, &acceptAll, &user, 1, &g_writeCallback), "write callback");
    must(qxCompAttachCallback(find(g.root, "Sub/Str"), g_writeCallback), "attach write callback");

    must(qxPropListDerive(&g.derived, g.root, "Derived"), "derive");
    must(qxPropListCreate(&g.holder, "Holder", 0, 3), "create holder");
    g.rootEntry = g.derivedEntry = QXPROP_POS_APPEND;
    must(qxPropListRegisterList(g.holder, g.root, &g.rootEntry), "register root");
    must(qxPropListRegisterList(g.holder, g.derived, &g.derivedEntry), "register derived");
    must(setInts(find(g.derived, "Sub/Int"), {3, 3, 1}), "derived write");

    // The same tree with other values, and a copy of the original for putting values back.
    must(qxPropListClone(&g.other, g.root, nullptr), "clone other");
    must(setInts(find(g.other, "Sub/Int"), {2, 1}), "other Int");
    must(setDoubles(find(g.other, "Sub/Dbl"), {9.5, 8.25, 7.125}), "other Dbl");
    must(setTexts(find(g.other, "Sub/Str"), {"another long text, longer than any short string", "b"}),
         "other Str");
    must(setInts(find(g.other, "Sub/Deep/Level"), {30}, vtInt64), "other Level");
    must(setTexts(find(g.other, "Top"), {"other top"}), "other Top");
    must(qxPropListClone(&g.backup, g.root, nullptr), "clone backup");
}

void putBack() {
    unsigned long long r = 0;
    must(qxPropListUpdateWithList(g.root, g.backup, &r), "put values back");
}

// Paths of the runs' files and settings, made before any run.
std::map<std::string, std::string> g_paths;
const char* file(const char* name) { return g_paths[name].c_str(); }
const char* setting(const char* name) { return g_paths[std::string("reg-") + name].c_str(); }

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(g_folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

Snapshot importedRegistry(const std::string& name) {
    ComponentHandle h = QXPROP_POS_FIRST_FREE;
    Snapshot s;
    if (qxPropListImportEx(g.holder, &h, name.c_str(), sfRegistry, QXPROP_SCOPE_USER) != 0) {
        s["missing"] = "";
        return s;
    }
    describe(h, "imported", s);
    qxPropListDelete(param(h, cpListOwnHandle).value.u);
    return s;
}

// ---- the operations -----------------------------------------------------------------------------

struct Op {
    const char* name;
    std::function<void()> setup;   // once, disarmed
    std::function<void()> prepare; // before every run, disarmed
    std::function<int()> run;      // armed; cleans up its own steps after a failure
    std::function<void()> undo;    // after a successful run, disarmed
    std::function<void()> check;   // after a failed run, disarmed, before undo
    bool writesFixture;            // a failed run may leave entries written (each one whole)
};

ComponentHandle g_made = 0; // what a run made, for undo
std::string g_expected;     // what prepare left where a failed run must not change it
Snapshot g_expectedSnapshot;
std::string g_readBack;

// One step of a multi-step run: a failure must leave the list's entry count as it was.
int step(ComponentHandle list, int rc, uint32_t sizeBefore, const char* what) {
    if (rc != 0 && param(list, cpListSize).value.u != sizeBefore)
        fail(std::string(what) + " failed and changed the list's size");
    return rc;
}

std::vector<Op> operations() {
    std::vector<Op> ops;
    ops.push_back({"create", nullptr, nullptr,
                   [] {
                       ComponentHandle l = kSentinel;
                       int rc = qxPropListCreate(&l, "New", 0, 3);
                       if (rc != 0) {
                           if (l != kSentinel) fail("create failed and wrote a handle");
                           return rc;
                       }
                       struct PropStep {
                           const char* name;
                           unsigned type;
                           size_t count;
                           const char* format;
                       };
                       const PropStep props[] = {{"Int", vtInt, 3, "%5d"},
                                                 {"Dbl", vtDouble, 2, "%.2f"},
                                                 {"Str", vtString, 2, nullptr},
                                                 {"Big", vtInt64, 4, nullptr}};
                       for (const PropStep& p : props) {
                           const uint32_t before = param(l, cpListSize).value.u;
                           ComponentHandle h = QXPROP_POS_APPEND;
                           rc = qxPropListRegisterProp(l, p.name, p.type, p.count, 3, p.format, &h);
                           if (step(l, rc, before, p.name) != 0) return qxPropListDelete(l), rc;
                       }
                       ComponentHandle m = QXPROP_POS_APPEND;
                       uint32_t before = param(l, cpListSize).value.u;
                       rc = qxPropListRegisterMethod(l, "Check@i", reinterpret_cast<void*>(&acceptAll),
                                                     nullptr, 0, 3, &m);
                       if (step(l, rc, before, "method") != 0) return qxPropListDelete(l), rc;
                       if ((rc = qxPropRegisterTranslationEntry(find(l, "Int"), "seven", 7, 1)) != 0)
                           return qxPropListDelete(l), rc;
                       ComponentHandle child = kSentinel, entry = QXPROP_POS_APPEND;
                       if ((rc = qxPropListCreate(&child, "Child", 0, 3)) != 0) return qxPropListDelete(l), rc;
                       before = param(l, cpListSize).value.u;
                       rc = qxPropListRegisterList(l, child, &entry);
                       if (step(l, rc, before, "sub-list") != 0) {
                           qxPropListDelete(child);
                           return qxPropListDelete(l), rc;
                       }
                       entry = QXPROP_POS_FIRST_FREE;
                       if ((rc = qxPropListRegisterList(g.root, l, &entry)) != 0) return qxPropListDelete(l), rc;
                       g_made = l;
                       return 0;
                   },
                   [] { qxPropListDelete(g_made); }, nullptr, false});

    auto newList = [](const char* name, std::function<int(ComponentHandle*)> make) {
        return Op{name, nullptr, nullptr,
                  [make] {
                      ComponentHandle h = kSentinel;
                      const int rc = make(&h);
                      if (rc != 0 && h != kSentinel) fail("failed and wrote a handle");
                      if (rc == 0) g_made = h;
                      return rc;
                  },
                  [] { qxPropListDelete(g_made); }, nullptr, false};
    };
    ops.push_back(newList("clone", [](ComponentHandle* h) { return qxPropListClone(h, g.root, "Copy"); }));

    ops.push_back({"derive-write", nullptr, nullptr,
                   [] {
                       ComponentHandle d = kSentinel;
                       int rc = qxPropListDerive(&d, g.root, "Derived2");
                       if (rc != 0) {
                           if (d != kSentinel) fail("derive failed and wrote a handle");
                           return rc;
                       }
                       const ComponentHandle i = find(d, "Sub/Int");
                       const ComponentHandle s = find(d, "Sub/Str");
                       if (i == QXPROP_INVALID_HANDLE || s == QXPROP_INVALID_HANDLE) {
                           qxPropListDelete(d);
                           return int{PROPHANDLING_LAST_VALID_ERROR_CODE}; // the look-up itself failed
                       }
                       const std::string intBefore = valueText(i, 0), strBefore = valueText(s, 0);
                       if ((rc = setInts(i, {2, 2})) == 0) rc = setTexts(s, {"derived text, long enough for the heap"});
                       static const std::string intAfter = "2|2|3";
                       if (rc != 0) {
                           disarm();
                           // The base's values still show through whatever write failed.
                           if (valueText(s, 0) != strBefore) fail("a failed write changed the derived list's Str");
                           if (valueText(i, 0) != intBefore && valueText(i, 0) != intAfter)
                               fail("a failed write left the derived list's Int as " + valueText(i, 0));
                           qxPropListDelete(d);
                           return rc;
                       }
                       g_made = d;
                       return 0;
                   },
                   [] { qxPropListDelete(g_made); }, nullptr, false});

    ops.push_back({"update-with-list", nullptr, nullptr,
                   [] {
                       unsigned long long r = 0;
                       return qxPropListUpdateWithList(g.root, g.other, &r);
                   },
                   putBack, nullptr, true});

    ops.push_back({"xml-export", nullptr,
                   [] {
                       must(qxPropListExport(g.other, file("export"), 0, 0), "export other");
                       g_expected = read(std::string(file("export")) + ".xml");
                   },
                   [] { return qxPropListExport(g.root, file("export"), 0, 0); }, [] {},
                   [] {
                       if (read(std::string(file("export")) + ".xml") != g_expected) fail("the file is not the earlier one");
                       if (folderEntries().size() != 1) fail("files left beside the setting");
                   },
                   false});

    ops.push_back(newList("xml-import", [](ComponentHandle* h) {
        return qxPropListImport(h, file("import"), 0, 0);
    }));
    ops.back().setup = [] { must(qxPropListExport(g.root, file("import"), 0, 0), "export"); };

    ops.push_back({"xml-update",
                   [] {
                       must(qxPropListExport(g.other, file("update"), sfTranslationDicts, 0), "export");
                   },
                   nullptr,
                   [] { return qxPropListUpdate(g.root, file("update"), 0, 0); }, putBack, nullptr,
                   true});

    ops.push_back({"registry-export", nullptr,
                   [] {
                       must(qxPropListExport(g.other, setting("export"), sfRegistry, QXPROP_SCOPE_USER),
                            "export other");
                       g_expectedSnapshot = importedRegistry(setting("export"));
                   },
                   [] { return qxPropListExport(g.root, setting("export"), sfRegistry, QXPROP_SCOPE_USER); },
                   [] {},
                   [] {
                       if (importedRegistry(setting("export")) != g_expectedSnapshot)
                           fail("the stored setting is not the earlier one");
                   },
                   false});

    ops.push_back(newList("registry-import", [](ComponentHandle* h) {
        return qxPropListImport(h, setting("import"), sfRegistry, QXPROP_SCOPE_USER);
    }));
    ops.back().setup = [] {
        must(qxPropListExport(g.root, setting("import"), sfRegistry | sfTranslationDicts, QXPROP_SCOPE_USER),
             "export");
    };

    // From the other values back to the defaults; the derived list's Sub shares its base's again.
    auto otherValues = [] {
        unsigned long long r = 0;
        must(qxPropListUpdateWithList(g.root, g.other, &r), "other values");
        must(setInts(find(g.derived, "Sub/Int"), {3, 3, 1}), "derived write");
    };
    ops.push_back({"restore-default", otherValues, nullptr,
                   [] {
                       const int rc = qxCompRestoreDefault(find(g.root, "Sub"), 1);
                       return rc != 0 ? rc : qxCompRestoreDefault(find(g.derived, "Sub"), 1);
                   },
                   otherValues, nullptr, true});

    ops.push_back({"set-values", nullptr, nullptr,
                   [] {
                       int rc = setTexts(find(g.root, "Sub/Str"),
                                         {"x", "a new text, again too long for the short buffer", "z", "w"});
                       if (rc == 0) rc = setTexts(find(g.root, "Sub/Int"), {"three", "one", "two"});
                       if (rc == 0) rc = setTexts(find(g.root, "Sub/Dbl"), {"0.125", "1e3"});
                       static const std::string binary = std::string(40, '\0') + "tail"; // first made disarmed
                       if (rc == 0) rc = setBinary(find(g.root, "Sub/Bin"), binary);
                       return rc;
                   },
                   putBack, nullptr, true});

    ops.push_back({"get-string", nullptr, nullptr,
                   [] {
                       char buf[256];
                       std::string got;
                       {
                           Unarmed u;
                           got.reserve(4096);
                       }
                       size_t size = sizeof buf;
                       int rc = qxPropGetValAsStringEx(find(g.root, "Sub/Int"), nullptr, buf, &size, 1);
                       if (rc != 0) return rc;
                       got += buf;
                       size = sizeof buf;
                       rc = qxPropGetValAsStringEx(find(g.root, "Sub/Dbl"), "%8.2f", buf, &size, 0);
                       if (rc != 0) return rc;
                       got += buf;
                       for (const char* p : {"Sub/Str", "Sub/Int", "Sub/Dbl"}) {
                           size = sizeof buf;
                           rc = qxPropGetValArrayAsStringEx(find(g.root, p), nullptr, ", ", buf, &size, 0,
                                                            QXPROP_LAST_VALUE, 0);
                           if (rc != 0) return rc;
                           got += buf;
                       }
                       Unarmed u;
                       if (g_readBack.empty()) g_readBack = got;
                       if (got != g_readBack) fail("read back " + got + " instead of " + g_readBack);
                       return 0;
                   },
                   [] {}, nullptr, false});

    ops.push_back({"callback", nullptr, nullptr,
                   [] {
                       TypedValue user[2]{};
                       user[0].type = ptInt64;
                       user[0].value.i64 = 1;
                       user[1].type = ptString;
                       user[1].value.s = "user text";
                       int64_t cb = kSentinel, change = kSentinel;
                       int rc = qxCompCreateCallback(ckOnWrite, &acceptAll, user, 2, &cb);
                       if (rc != 0) {
                           if (cb != kSentinel) fail("create failed and wrote a handle");
                           return rc;
                       }
                       rc = qxCompCreateFeatureChangedCallback([](ComponentHandle, int64_t) {}, user, 1, &change);
                       if (rc != 0) {
                           if (change != kSentinel) fail("create failed and wrote a handle");
                           qxCompDeleteCallback(cb);
                           return rc;
                       }
                       if ((rc = qxCompAttachCallback(find(g.root, "Sub/Dbl2"), cb)) != 0 ||
                           (rc = qxCompAttachCallback(find(g.root, "Sub/Int"), change)) != 0) {
                           qxCompDeleteCallback(cb);
                           qxCompDeleteCallback(change);
                           return rc;
                       }
                       g_made = static_cast<ComponentHandle>(cb);
                       Unarmed u;
                       g_expected = std::to_string(change);
                       return 0;
                   },
                   [] {
                       must(qxCompDeleteCallback(g_made), "delete callback");
                       must(qxCompDeleteCallback(std::stoll(g_expected)), "delete callback");
                   },
                   nullptr, false});
    return ops;
}

bool tableCode(int rc) {
    return rc < 0 && std::strcmp(qxPropHandlingErrorCodeToString(rc), "UNKNOWN ERROR CODE") != 0;
}

// Every entry of now as it was before the run or as a successful run leaves it.
void compare(const Snapshot& before, const Snapshot& now, const Snapshot* after) {
    if (now.size() != before.size()) fail("the tree's shape changed");
    for (const auto& [path, state] : now) {
        const auto b = before.find(path);
        if (b != before.end() && b->second == state) continue;
        if (after) {
            const auto a = after->find(path);
            if (a != after->end() && a->second == state) continue;
        }
        fail(path + " reads " + state + (b == before.end() ? " (new)" : ", was " + b->second));
    }
}

} // namespace

int main(int argc, char** argv) {
    g_mainThread = pthread_self();
    g_haveMain = true;
    // LeakSanitizer ends the process without flushing stdout.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (const char* t = std::getenv("QXPROP_OOM_TRAP")) g_trapAt = std::atol(t);
    if (argc < 3) return 64;
    g_op = argv[1];
    g_folder = argv[2];
    std::vector<Op> ops = operations();
    const Op* op = nullptr;
    for (const Op& o : ops)
        if (g_op == o.name) op = &o;
    if (!op) return 64;
    for (const char* n : {"export", "import", "update"}) {
        g_paths[n] = g_folder + "/" + n;
        g_paths[std::string("reg-") + n] = g_folder + "/" + n;
    }

    buildFixture();
    if (op->setup) op->setup();
    // The warm-up run fills what grows once and stays (name indexes, the callback table, the
    // store's open connection, ...).
    if (op->prepare) op->prepare();
    if (const int rc = op->run(); rc != 0) {
        std::printf("%s fails without a failing allocation: %d\n", g_op.c_str(), rc);
        return 1;
    }
    const Snapshot after = fixture();
    op->undo();
    if (op->prepare) op->prepare();
    const Snapshot before = fixture();
    const std::set<uint32_t> lists = validLists();
    const long live = g_live.load();

    long k = 1;
    for (;; ++k) {
        g_k = k;
        if (op->prepare) op->prepare();
        arm(k);
        const int rc = op->run();
        const bool reached = g_failed;
        disarm();
        if (rc == 0) {
            op->undo(); // a success after the failure: the operation absorbed it
        } else {
            if (!reached) fail("failed without the failing allocation: " + std::to_string(rc));
            if (!tableCode(rc)) fail("code " + std::to_string(rc) + " is not in the table");
            compare(before, fixture(), op->writesFixture ? &after : nullptr);
            if (validLists() != lists) fail("the set of lists changed");
            if (op->check) op->check();
            if (op->writesFixture) op->undo();
        }
        if (op->prepare) op->prepare();
        const long now = g_live.load();
        if (now != live)
            fail("leak: " + std::to_string(now - live) + " allocations more than before the run");
        if (!reached) break; // every allocation of the run was tried
        if (g_errors > 20) break;
    }
    std::printf("%s: %ld allocations tried, %d problems\n", g_op.c_str(), k - 1, g_errors);
    for (const ComponentHandle l : {g.root, g.derived, g.other, g.backup, g.holder}) qxPropListDelete(l);
    qxCompDeleteCallback(g_readCallback);
    qxCompDeleteCallback(g_writeCallback);
    return g_errors == 0 ? 0 : 1;
}
