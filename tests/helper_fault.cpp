// A further process for the fault tests: builds a list of kLists x kProps integer properties and
// stores it again and again, every value of generation g set to g, so that a kill at any moment
// leaves either an older whole generation or a newer one.
//   loop xml|registry NAME FIRSTGEN READY   export generations FIRSTGEN, FIRSTGEN + 1, ... until
//                                           killed; READY is created before the first export
//   limited xml|registry NAME GEN BYTES     one export under a file-size limit of BYTES (a full
//                                           disk); exits 0 when the export failed with a code
//                                           from the table, 1 when it succeeded, 2 otherwise
#include "qxPropHandling.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int kLists = 10;
constexpr int kProps = 300;

std::vector<ComponentHandle> g_props;

bool build(ComponentHandle* list) {
    if (qxPropListCreate(list, "Fault", 0, 3) != 0) return false;
    for (int l = 0; l < kLists; ++l) {
        ComponentHandle sub = 0, entry = QXPROP_POS_APPEND;
        if (qxPropListCreate(&sub, ("L" + std::to_string(l)).c_str(), 0, 3) != 0 ||
            qxPropListRegisterList(*list, sub, &entry) != 0)
            return false;
        for (int i = 0; i < kProps; ++i) {
            ComponentHandle h = QXPROP_POS_APPEND;
            const std::string name = "Value" + std::to_string(l * kProps + i);
            if (qxPropListRegisterProp(sub, name.c_str(), vtInt, 1, 3, nullptr, &h) != 0) return false;
            g_props.push_back(h);
        }
    }
    return true;
}

bool setGeneration(long gen) {
    int64_t v = gen;
    ValArray a{vtInt, 0, 1, &v};
    for (const ComponentHandle h : g_props)
        if (qxPropSetVal(h, &a, 0, 1, nullptr, 0, 0) != 0) return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 64;
    const std::string cmd = argv[1];
    const unsigned flags = std::strcmp(argv[2], "registry") == 0 ? unsigned{sfRegistry} : 0u;
    const char* name = argv[3];
    long gen = std::atol(argv[4]);
    ComponentHandle list = 0;
    if (!build(&list)) return 3;
    if (cmd == "loop") {
        if (FILE* f = std::fopen(argv[5], "w")) std::fclose(f);
        for (;; ++gen)
            if (!setGeneration(gen) || qxPropListExport(list, name, flags, QXPROP_SCOPE_USER) != 0) return 5;
    }
    if (cmd == "limited") {
        if (!setGeneration(gen)) return 3;
        // A write beyond the limit fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t bytes = std::strtoull(argv[5], nullptr, 10);
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        const int rc = qxPropListExport(list, name, flags, QXPROP_SCOPE_USER);
        std::printf("export under a limit of %s bytes: %d %s\n", argv[5], rc,
                    qxPropHandlingErrorCodeToString(rc));
        if (rc == 0) return 1;
        return rc <= -2000 && rc >= -2038 ? 0 : 2;
    }
    return 64;
}
