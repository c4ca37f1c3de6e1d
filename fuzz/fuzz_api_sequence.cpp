// Random sequences of exported calls with random and stale handles, indexes, buffers and flags.
// Every buffer is really as large as the size passed with it; every text is terminated. The
// library must never crash or trip a sanitizer, and every call must return a code from the table
// (or its documented non-code result). Callbacks and methods call back into the library, and may
// delete the component they run for. Each input starts from and returns to an empty tree.
#include "platform/Platform.h"
#include "qxPropHandling.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kBufSize = 4096;
constexpr size_t kTexts = 16;
constexpr size_t kTextSize = 64;

// Texts and buffers live for the whole run: the library may keep a pointer a record carried.
char g_texts[kTexts][kTextSize];
char g_buf[kBufSize];
uint64_t g_slots[2][64];
uint8_t g_blob[256];
std::string g_dir;
std::vector<ComponentHandle> g_builtinEntries; // what was registered in the built-in lists

std::vector<ComponentHandle> g_handles;    // lists and entries seen, stale ones included
std::vector<ComponentHandle> g_lists;      // every top-level list made, deleted at the end
std::vector<int64_t> g_callbacks;          // callback objects, deleted at the end
bool g_deleteInCallback = false;
int64_t g_callbackResult = 0;
// What callbacks do besides reading and writing: nothing, or delete another list (the owner of
// the component they run for, one made earlier), or start a walk themselves (an export, an
// update from a file, the registry or another list) while the walk that ran them goes on.
uint8_t g_callbackAction = 0;
uint32_t g_callbackTurn = 0;
thread_local int g_depth = 0;

[[noreturn]] void fail(const char* what, int rc) {
    std::fprintf(stderr, "fuzz_api_sequence: %s returned %d\n", what, rc);
    std::abort();
}

// A code from the table. -2099 means an exception the library did not expect, and -2039 is only
// the end marker of the table: both are findings.
void check(const char* what, int rc, bool callbackTable = false) {
    static const bool trace = std::getenv("QXPROP_FUZZ_TRACE") != nullptr; // to read a finding
    if (trace) std::fprintf(stderr, "%s: %d\n", what, rc);
    if (rc == 0) return;
    if (rc <= -2000 && rc >= -2038 && rc != -2007) return;
    if (callbackTable && rc == PROPHANDLING_CALLBACK_TABLE_ERROR) return;
    fail(what, rc);
}

bool isOneOf(int id, std::initializer_list<int> ids) {
    for (const int i : ids)
        if (i == id) return true;
    return false;
}

void remember(ComponentHandle h) {
    if (h == QXPROP_INVALID_HANDLE) return;
    if ((h >> 16) < 2 && (h & 0xFFFF) != 0xFFFF && g_builtinEntries.size() < 4096)
        g_builtinEntries.push_back(h);
    if (g_handles.size() < 64) g_handles.push_back(h);
    else g_handles[h % 64] = h;
}

struct Input {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }

    // A text in one of the long-lived slots: bytes from the input, up to a zero or 63 bytes.
    const char* text() {
        const uint8_t sel = u8();
        if (sel == 0xFF) return nullptr;
        char* t = g_texts[sel % kTexts];
        const size_t len = u8() % kTextSize;
        size_t i = 0;
        for (; i < len && n; ++i) t[i] = static_cast<char>(u8());
        t[i] = 0;
        return t;
    }
    // A text that is a safe name for a registry setting or a list: no path separators.
    const char* name() {
        const char* t = text();
        if (!t) return nullptr;
        char* w = const_cast<char*>(t);
        for (; *w; ++w)
            if (*w == '/' || static_cast<unsigned char>(*w) < 0x20) *w = '_';
        return t;
    }
    const char* format() {
        static const char* const kFormats[] = {"%d", "%x", "%.3f", "%s", "%lld", "%n", "%s%s",
                                               "%p", "%999999d", "%*d", "%%", "", "%f %d"};
        const uint8_t sel = u8();
        if (sel < 2 * std::size(kFormats)) return kFormats[sel % std::size(kFormats)];
        return sel < 0xF0 ? text() : nullptr;
    }
    ComponentHandle handle() {
        const uint8_t sel = u8();
        switch (sel % 8) {
        case 0: return u32();
        case 1: return QXPROP_INVALID_HANDLE;
        case 2: return (sel & 0x10) ? 0x0001FFFFu : 0x0000FFFFu;
        case 3: // a known handle with another index
            if (!g_handles.empty()) return (g_handles[u8() % g_handles.size()] & 0xFFFF0000u) | u16();
            return u32();
        default:
            if (!g_handles.empty()) return g_handles[u8() % g_handles.size()];
            return u32();
        }
    }
    ComponentHandle listHandle() { return handle() | 0xFFFFu; }
    int index() {
        const uint8_t sel = u8();
        if (sel < 0xC0) return sel % 8;
        if (sel < 0xE0) return -static_cast<int>(sel % 7); // limits and beyond
        return static_cast<int>(u32());
    }
    size_t size(size_t cap) { return u16() % (cap + 1); }
    int64_t callback() {
        if (!g_callbacks.empty() && (u8() & 3)) return g_callbacks[u8() % g_callbacks.size()];
        return static_cast<int64_t>(u64() & 0x3FFFFull);
    }
    unsigned flags() {
        const uint8_t sel = u8();
        return sel < 0x80 ? (sel & 0x3Fu) : u32();
    }
    // count records; pointer types carry the address of a long-lived text or buffer.
    void records(TypedValue* r, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            r[i].type = u8() % 14;
            r[i].reserved_ = 0;
            switch (r[i].type) {
            case ptString: r[i].value.s = text(); break;
            case ptPointer: r[i].value.p = g_buf; break;
            case ptHandle: r[i].value.u64 = handle(); break;
            case ptDouble: r[i].value.d = static_cast<double>(static_cast<int32_t>(u32())) / 7; break;
            default: r[i].value.u64 = (u8() & 1) ? u64() : u8(); break;
            }
        }
    }
    // A value array of up to 64 slots in slot block b; text slots point to long-lived texts.
    ValArray values(int b) {
        ValArray v{static_cast<unsigned>(u8() % 7), 0, static_cast<uint64_t>(u8() % 65),
                   g_slots[b]};
        for (uint64_t i = 0; i < v.count; ++i) {
            if (v.type == vtString) {
                const char* t = text();
                g_slots[b][i] = reinterpret_cast<uintptr_t>(t ? t : "");
            } else if (v.type == vtDouble) {
                const double d = static_cast<double>(static_cast<int32_t>(u32())) / 3;
                std::memcpy(&g_slots[b][i], &d, sizeof d);
            } else {
                g_slots[b][i] = (u8() & 1) ? u64() : u8();
            }
        }
        if ((u8() & 0x1F) == 0) v.vals = nullptr;
        return v;
    }
};

ComponentHandle someList() {
    return g_lists.empty() ? QXPROP_INVALID_HANDLE : g_lists[g_callbackTurn++ % g_lists.size()];
}

void callerWalk(ComponentHandle h) {
    unsigned long long result = 0;
    const std::string file = g_dir + "/s" + std::to_string(g_callbackTurn % 4);
    switch (g_callbackAction) {
    case 1: check("cb qxPropListDelete(owner)", qxPropListDelete(h)); break;
    case 2: check("cb qxPropListDelete", qxPropListDelete(someList())); break;
    case 3: check("cb qxPropListExport", qxPropListExport(someList(), file.c_str(), 0, 0)); break;
    case 4: check("cb qxPropListUpdate", qxPropListUpdate(someList(), file.c_str(), sfCreateMissing, 0)); break;
    case 5:
        check("cb qxPropListExport(reg)", qxPropListExport(someList(), "fuzz\\cb", sfRegistry, 1));
        break;
    case 6: check("cb qxPropListUpdate(reg)", qxPropListUpdate(someList(), "fuzz\\cb", sfRegistry, 1)); break;
    case 7: {
        const ComponentHandle a = someList(), b = someList();
        check("cb qxPropListUpdateWithList", qxPropListUpdateWithList(a, b, &result));
        break;
    }
    default: break;
    }
    ++g_callbackTurn;
}

// Calls back into the library for the component it runs for, once per nesting level.
void callBack(ComponentHandle h) {
    if (g_depth > 0) return;
    ++g_depth;
    TypedValue out[1]{};
    check("cb qxCompGetParam", qxCompGetParam(h, cpName, nullptr, 0, out, 1));
    size_t size = sizeof g_buf;
    check("cb qxPropGetValAsStringEx", qxPropGetValAsStringEx(h, nullptr, g_buf, &size, 0));
    uint64_t v = 7;
    ValArray one{vtInt, 0, 1, &v};
    check("cb qxPropSetVal", qxPropSetVal(h, &one, 0, 1, nullptr, 0, 1));
    if (g_deleteInCallback) check("cb qxPropListRemoveComp", qxPropListRemoveComp(h));
    callerWalk(h);
    --g_depth;
}

int64_t accessFunction(ComponentHandle hCall, ComponentHandle, TypedValue*, size_t, TypedValue*,
                       size_t) {
    callBack(hCall);
    return g_callbackResult;
}

void changedFunction(ComponentHandle hComp, int64_t) { callBack(hComp); }

int64_t methodFunction(ComponentHandle hCall, ComponentHandle hList, TypedValue*, size_t,
                       TypedValue* params, size_t count) {
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += params[i].value.i;
    if (g_depth == 0) {
        ++g_depth;
        ComponentHandle found = 0;
        check("meth qxPropListFindComp", qxPropListFindComp(&found, hList, "P", 0, 2));
        if (g_deleteInCallback) check("meth qxPropListRemoveComp", qxPropListRemoveComp(hCall));
        --g_depth;
    }
    return sum;
}

std::string settingName(Input& in, unsigned flags) {
    if (flags & sfRegistry) {
        const char* n = in.name();
        return n ? n : "";
    }
    return g_dir + "/s" + std::to_string(in.u8() % 4);
}

void step(Input& in) {
    const uint8_t op = in.u8();
    switch (op % 40) {
    case 0: {
        ComponentHandle h = 0xDEADBEEF;
        const char* name = in.name();
        const size_t size = (in.u8() & 0x80) ? in.u32() : in.u8() % 16;
        const int rc = qxPropListCreate(&h, name, size, in.flags());
        check("qxPropListCreate", rc);
        if (rc == 0) {
            g_lists.push_back(h);
            remember(h);
        } else if (h != 0xDEADBEEF) {
            fail("qxPropListCreate wrote a handle on failure", rc);
        }
        break;
    }
    case 1: check("qxPropListDelete", qxPropListDelete(in.handle())); break;
    case 2: {
        const int rc = qxIsPropListValid(in.handle());
        if (rc != 0 && rc != 1) fail("qxIsPropListValid", rc);
        break;
    }
    case 3: {
        ComponentHandle h = (in.u8() & 1) ? QXPROP_POS_APPEND : in.u16();
        const ComponentHandle parent = in.listHandle(), child = in.listHandle();
        const int rc = qxPropListRegisterList(parent, child, &h);
        check("qxPropListRegisterList", rc);
        if (rc == 0) remember(h);
        break;
    }
    case 4:
    case 5: {
        ComponentHandle h = (in.u8() & 1) ? QXPROP_POS_APPEND : in.u16();
        const ComponentHandle list = in.listHandle();
        const char* name = (in.u8() & 3) ? "P" : in.name();
        const unsigned type = in.u8() % 7;
        const size_t count = in.u8() % 9;
        const int flags = static_cast<int>(in.flags());
        const int rc = qxPropListRegisterProp(list, name, type, count, flags, in.format(), &h);
        check("qxPropListRegisterProp", rc);
        if (rc == 0) remember(h);
        break;
    }
    case 6: {
        static const char* const kNames[] = {"M@iii", "M@v", "M@ifs", "M@Ip", "M@", "M@x", "M"};
        ComponentHandle h = QXPROP_POS_APPEND;
        const ComponentHandle list = in.listHandle();
        const char* name = kNames[in.u8() % std::size(kNames)];
        TypedValue ud[4];
        const size_t udCount = in.u8() % 5;
        in.records(ud, udCount);
        void* fn = (in.u8() & 7) ? reinterpret_cast<void*>(&methodFunction) : nullptr;
        const int rc = qxPropListRegisterMethod(list, name, fn, ud, udCount, in.flags(), &h);
        check("qxPropListRegisterMethod", rc);
        if (rc == 0) remember(h);
        break;
    }
    case 7: {
        ComponentHandle found = 0;
        const ComponentHandle list = in.handle();
        const char* name = in.name();
        const unsigned filter = in.u8(), depth = in.u8();
        const int rc = qxPropListFindComp(&found, list, name, filter, depth);
        check("qxPropListFindComp", rc);
        if (rc == 0) remember(found);
        break;
    }
    case 8: check("qxPropListRemoveComp", qxPropListRemoveComp(in.handle())); break;
    case 9: {
        const ComponentHandle src = in.handle(), dst = in.handle();
        const uint16_t first = in.u16(), last = in.u16(), pos = in.u16();
        check("qxPropListMoveEntries", qxPropListMoveEntries(src, dst, first, last, pos, in.u8()));
        break;
    }
    case 10:
    case 11: {
        ComponentHandle h = 0xDEADBEEF;
        const ComponentHandle base = in.handle();
        const char* name = in.name();
        const int rc = (op % 40) == 10 ? qxPropListDerive(&h, base, name)
                                       : qxPropListClone(&h, base, name);
        check("qxPropListDerive/Clone", rc);
        if (rc == 0) {
            g_lists.push_back(h);
            remember(h);
        } else if (h != 0xDEADBEEF) {
            fail("qxPropListDerive/Clone wrote a handle on failure", rc);
        }
        break;
    }
    case 12: {
        unsigned long long result = 0;
        const ComponentHandle dst = in.handle(), src = in.handle();
        check("qxPropListUpdateWithList", qxPropListUpdateWithList(dst, src, &result));
        break;
    }
    case 13: {
        const ComponentHandle h = in.handle();
        const char* name = in.text();
        const int64_t value = static_cast<int64_t>(in.u64());
        check("qxPropRegisterTranslationEntry",
              qxPropRegisterTranslationEntry(h, name, value, in.u8() & 1));
        break;
    }
    case 14: {
        const ComponentHandle h = in.handle();
        const char* name = in.text();
        check("qxPropRemoveTranslationEntry", qxPropRemoveTranslationEntry(h, name, in.u8() & 1));
        break;
    }
    case 15: check("qxPropRemoveTranslationTable", qxPropRemoveTranslationTable(in.handle(), in.u8() & 1)); break;
    case 16: {
        const ComponentHandle h = in.handle();
        ValArray names = in.values(0), values = in.values(1);
        check("qxPropGetTranslationTable", qxPropGetTranslationTable(h, &names, &values));
        break;
    }
    case 17: {
        const ComponentHandle h = in.handle();
        ValArray v = in.values(0);
        check("qxPropGetVal", qxPropGetVal(h, &v, in.index()));
        break;
    }
    case 18: {
        const ComponentHandle h = in.handle();
        const char* format = in.format();
        const size_t size = in.size(kBufSize);
        check("qxPropGetValAsString", qxPropGetValAsString(h, format, (in.u8() & 7) ? g_buf : nullptr,
                                                           size, in.index()));
        break;
    }
    case 19: {
        const ComponentHandle h = in.handle();
        const char* format = in.format();
        size_t size = in.size(kBufSize);
        char* buffer = (in.u8() & 7) ? g_buf : nullptr;
        check("qxPropGetValAsStringEx", qxPropGetValAsStringEx(h, format, buffer, &size, in.index()));
        break;
    }
    case 20: {
        const ComponentHandle h = in.handle();
        const char* format = in.format();
        const char* separator = in.text();
        size_t size = in.size(kBufSize);
        const int first = in.index(), last = (in.u8() & 1) ? QXPROP_LAST_VALUE : in.index();
        const int mode = in.u8() % 4;
        if (in.u8() & 1)
            check("qxPropGetValArrayAsStringEx",
                  qxPropGetValArrayAsStringEx(h, format, separator, g_buf, &size, first, last, mode));
        else
            check("qxPropGetValArrayAsString",
                  qxPropGetValArrayAsString(h, format, separator, g_buf, size, first, last, mode));
        break;
    }
    case 21: check("qxPropRemoveVal", qxPropRemoveVal(in.handle(), in.index(), in.u8() & 1)); break;
    case 22:
    case 23: {
        const ComponentHandle h = in.handle();
        ValArray v = in.values(0);
        const int index = in.index();
        const int mode = in.u8() % 4;
        TypedValue sizes[64];
        const size_t sizeCount = in.u8() % 65;
        for (size_t i = 0; i < sizeCount; ++i) {
            sizes[i].type = (in.u8() & 7) ? ptInt64 : in.u8() % 13;
            sizes[i].reserved_ = 0;
            sizes[i].value.i64 = in.u8();
        }
        // Binary blocks: every text slot points to a block at least as large as its size.
        if (mode == QXPROP_SETVAL_BINARY && v.vals)
            for (uint64_t i = 0; i < v.count; ++i) g_slots[0][i] = reinterpret_cast<uintptr_t>(g_blob);
        check("qxPropSetVal", qxPropSetVal(h, &v, index, mode, sizeCount ? sizes : nullptr,
                                           sizeCount, in.u8() & 1));
        break;
    }
    case 24: {
        const ComponentHandle h = in.handle();
        const size_t size = in.size(sizeof g_blob);
        check("qxPropGetValAsBinaryData",
              qxPropGetValAsBinaryData(h, (in.u8() & 7) ? g_blob : nullptr, size, in.index()));
        break;
    }
    case 25: {
        const ComponentHandle h = in.handle();
        ValArray v = in.values(0);
        check("qxPropValidateVal", qxPropValidateVal(h, &v));
        break;
    }
    case 26:
    case 27: {
        const ComponentHandle h = in.handle();
        const int id = in.u8() % 58;
        TypedValue input[3], output[2];
        const size_t inCount = in.u8() % 4, outCount = in.u8() % 3;
        in.records(input, inCount);
        in.records(output, 2);
        // The caller's side of the contract: text IDs write into the buffer at output[0] of the
        // size in input[0]; the finding IDs read a text from input[0].
        output[0].value.p = g_buf;
        if (inCount && isOneOf(id, {38, 39, 46, 47, 53, 54})) input[0].value.u64 = in.size(kBufSize);
        if (inCount && isOneOf(id, {8, 19, 22})) input[0].value.s = in.text();
        check("qxCompGetParam", qxCompGetParam(h, id, inCount ? input : nullptr, inCount,
                                               outCount ? output : nullptr, outCount));
        if (output[0].type == ptHandle) remember(output[0].value.u);
        break;
    }
    case 28: {
        const ComponentHandle h = in.handle();
        const int id = in.u8() % 58;
        TypedValue input[3];
        const size_t inCount = in.u8() % 4;
        in.records(input, inCount);
        if (inCount && isOneOf(id, {24, 25, 31, 48})) input[0].value.s = in.text();
        check("qxCompSetParam", qxCompSetParam(h, id, inCount ? input : nullptr, inCount, in.u8() & 1));
        break;
    }
    case 29: check("qxCompRestoreDefault", qxCompRestoreDefault(in.handle(), in.u8() & 1)); break;
    case 30: {
        const ComponentHandle h = in.handle();
        TypedValue params[4];
        const size_t count = in.u8() % 5;
        in.records(params, count);
        int64_t result = 0;
        check("qxMethCall", qxMethCall(h, count ? params : nullptr, count, (in.u8() & 1) ? &result : nullptr));
        break;
    }
    case 31: {
        const ComponentHandle h = in.handle();
        const char* text = in.text();
        const char* delimiters = in.text();
        int64_t result = 0;
        check("qxMethCallS", qxMethCallS(h, text, delimiters, &result));
        break;
    }
    case 32: {
        TypedValue ud[3];
        const size_t udCount = in.u8() % 4;
        in.records(ud, udCount);
        int64_t h = -5;
        const int kind = in.u8() % 4;
        const int rc = (kind == 3) ? qxCompCreateFeatureChangedCallback(&changedFunction, ud, udCount, &h)
                                   : qxCompCreateCallback(kind, &accessFunction, ud, udCount, &h);
        check("qxCompCreateCallback", rc, true);
        if (rc == 0 && g_callbacks.size() < 4096) g_callbacks.push_back(h);
        break;
    }
    case 33: check("qxCompDeleteCallback", qxCompDeleteCallback(in.callback()), true); break;
    case 34: {
        const ComponentHandle h = in.handle();
        const int64_t cb = in.callback();
        if (in.u8() & 1) check("qxCompAttachCallback", qxCompAttachCallback(h, cb), true);
        else check("qxCompDetachCallback", qxCompDetachCallback(h, cb), true);
        break;
    }
    case 35: {
        const ComponentHandle h = in.handle(), method = in.handle();
        check("qxCompRegisterCallback", qxCompRegisterCallback(h, method, in.u8() % 4));
        break;
    }
    case 36: {
        const ComponentHandle h = in.handle(), other = in.handle();
        const int64_t force = in.u8() & 1;
        if (in.u8() & 1) check("qxCompAddSelectedFeature", qxCompAddSelectedFeature(h, other, force));
        else check("qxCompAddSelectingFeature", qxCompAddSelectingFeature(h, other, force));
        ComponentHandle features[16];
        size_t count = in.u8() % 17;
        const int index = in.index();
        ComponentHandle* buf = (in.u8() & 3) ? features : nullptr;
        if (in.u8() & 1) check("qxCompGetSelectedFeatures", qxCompGetSelectedFeatures(h, index, buf, &count));
        else check("qxCompGetSelectingFeatures", qxCompGetSelectingFeatures(h, index, buf, &count));
        break;
    }
    case 37: {
        const ComponentHandle h = in.handle();
        const unsigned flags = in.flags();
        const std::string name = settingName(in, flags);
        check("qxPropListExport", qxPropListExport(h, name.c_str(), flags & ~sfAlsoToFile, in.u8() & 1));
        break;
    }
    case 38: {
        const unsigned flags = in.flags() & ~sfAlsoToFile;
        const std::string name = settingName(in, flags);
        const unsigned scope = in.u8() & 1;
        const uint8_t which = in.u8() % 6;
        ComponentHandle h = (which == 1) ? ComponentHandle{QXPROP_POS_APPEND} : 0xDEADBEEF;
        int rc = 0;
        switch (which) {
        case 0: rc = qxPropListImport(&h, name.c_str(), flags, scope); break;
        case 1: rc = qxPropListImportEx(in.listHandle(), &h, name.c_str(), flags, scope); break;
        case 2: rc = qxPropListUpdate(in.handle(), name.c_str(), flags, scope); break;
        case 3: rc = qxDeleteSetting(name.c_str(), flags, scope); break;
        case 4: rc = qxDoesSettingExist(name.c_str(), flags, scope); break;
        default: {
            size_t size = in.size(kBufSize);
            rc = qxSettingGetContentDescriptor(name.c_str(), flags, scope,
                                               (in.u8() & 3) ? g_buf : nullptr, &size);
        }
        }
        check("setting call", rc);
        if (rc == 0 && which == 0) {
            g_lists.push_back(h);
            remember(h);
        } else if (rc == 0 && which == 1) {
            remember(h);
        } else if (rc != 0 && which == 0 && h != 0xDEADBEEF) {
            fail("qxPropListImport wrote a handle on failure", rc);
        }
        break;
    }
    default: {
        // The library-wide calls, each balanced so that the next input finds the same state.
        switch (in.u8() % 4) {
        case 0:
            qxLockCompAccess(0);
            check("qxPropListFindComp under lock", [] {
                ComponentHandle f = 0;
                return qxPropListFindComp(&f, 0x0001FFFFu, "P", 0, 1);
            }());
            qxUnlockCompAccess();
            break;
        case 1: {
            const int rc = qxGlobalLock(0);
            if (rc < 0 || rc > 2) fail("qxGlobalLock", rc);
            if (rc != 2 && qxGlobalUnlock() != 1) fail("qxGlobalUnlock", rc);
            break;
        }
        case 2:
            if (qxPropHandlingErrorCodeToString(static_cast<int>(in.u32())) == nullptr)
                fail("qxPropHandlingErrorCodeToString", 0);
            break;
        default:
            g_deleteInCallback = in.u8() & 1;
            g_callbackResult = in.u8() & 1;
            g_callbackAction = in.u8() % 8;
        }
    }
    }
}

// Back to an empty tree: the lists made, what was left in the built-in lists, the callbacks.
void cleanUp() {
    for (const ComponentHandle h : g_lists) qxPropListDelete(h);
    for (const ComponentHandle h : g_builtinEntries) qxPropListRemoveComp(h);
    g_builtinEntries.clear();
    for (const int64_t cb : g_callbacks) qxCompDeleteCallback(cb);
    g_lists.clear();
    g_handles.clear();
    g_callbacks.clear();
    g_deleteInCallback = false;
    g_callbackResult = 0;
    g_callbackAction = 0;
    g_callbackTurn = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qx::platform::configureDebugOutput("none");
    const char* tmp = std::getenv("TMPDIR");
    g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxprop-fuzz-api-" + std::to_string(::getpid());
    if (::mkdir(g_dir.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    for (size_t i = 0; i < sizeof g_blob; ++i) g_blob[i] = static_cast<uint8_t>(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    for (int steps = 0; !in.empty() && steps < 256; ++steps) step(in);
    cleanUp();
    return 0;
}
