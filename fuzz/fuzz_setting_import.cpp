// Feeds arbitrary bytes to the setting reader, once as an import into a new list and once as an
// update (creating what is missing) of a prepared list: each must report what it cannot use, keep
// the tree sound and never crash.
#include "core/Library.h"
#include "platform/Platform.h"
#include "qxPropHandling.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {
std::string g_file;
ComponentHandle g_target = QXPROP_INVALID_HANDLE;

void prepareTarget() {
    qxPropListCreate(&g_target, "T", 0, 3);
    ComponentHandle h = 0xFFFF, sub = 0;
    qxPropListRegisterProp(g_target, "P", vtInt, 2, 3, nullptr, &h);
    uint64_t max = 10;
    ValArray m{vtInt, 0, 1, &max};
    qxPropSetVal(h, &m, plMax, 1, nullptr, 0, 1);
    h = 0xFFFF;
    qxPropListRegisterProp(g_target, "E", vtInt, 1, 3, nullptr, &h);
    qxPropRegisterTranslationEntry(h, "Off", 0, 1);
    qxPropRegisterTranslationEntry(h, "On", 1, 1);
    h = 0xFFFF;
    qxPropListRegisterProp(g_target, "S", vtString, 1, 3 | cfContainsBinaryData, nullptr, &h);
    qxPropListCreate(&sub, "L", 2, 3);
    h = 0xFFFF;
    qxPropListRegisterList(g_target, sub, &h);
    h = 0xFFFF;
    qxPropListRegisterProp(sub, "D", vtDouble, 1, 3 | cfFixedSize, "%.3f", &h);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qx::platform::configureDebugOutput("none");
    const char* tmp = std::getenv("TMPDIR");
    g_file = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxprop-fuzz-setting-" +
             std::to_string(::getpid()) + ".xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_file.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    ComponentHandle h = QXPROP_INVALID_HANDLE;
    const unsigned all = sfTranslationDicts | sfIncludeReadOnly | sfDocStrings | sfConstantsDicts |
                         sfDisplayNames;
    if (qxPropListImport(&h, g_file.c_str(), all, 0) == 0) {
        if (!qxIsPropListValid(h)) std::abort();
        qxPropListDelete(h);
    } else if (h != QXPROP_INVALID_HANDLE) {
        std::abort(); // a failed import hands out no handle
    }

    if (!qxIsPropListValid(g_target)) prepareTarget();
    qxPropListUpdate(g_target, g_file.c_str(), all | sfCreateMissing, 0);
    // The updated list must still be exportable and readable.
    const std::string out = g_file + ".out";
    if (qxPropListExport(g_target, out.c_str(), all | sfExtended, 0) == 0) {
        ComponentHandle back = QXPROP_INVALID_HANDLE;
        if (qxPropListImport(&back, out.c_str(), all, 0) != 0) std::abort();
        qxPropListDelete(back);
    }
    // Start from the prepared list again now and then, so that updates do not pile up.
    static unsigned runs = 0;
    if (++runs % 64 == 0) {
        qxPropListDelete(g_target);
        prepareTarget();
    }
    return 0;
}
