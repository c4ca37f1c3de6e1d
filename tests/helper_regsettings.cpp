// A second process for the registry settings tests; it uses the C API only.
//   export-loop NAME READY       exports generation after generation of one list, until killed
//   exchange NAME ROUNDS         exports and imports its own setting ROUNDS times; exit 0 when all
//                                imports read back what was exported
#include "qxPropHandling.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kProps = 200;

ComponentHandle build(const char* name) {
    ComponentHandle list = 0;
    if (qxPropListCreate(&list, name, 0, 3) != 0) std::exit(3);
    for (int i = 0; i < kProps; ++i) {
        ComponentHandle h = 0xFFFF;
        const std::string prop = "P" + std::to_string(i);
        if (qxPropListRegisterProp(list, prop.c_str(), vtInt, 1, 3, nullptr, &h) != 0) std::exit(3);
    }
    return list;
}

void setAll(ComponentHandle list, int64_t value) {
    for (int i = 0; i < kProps; ++i) {
        ValArray a{vtInt, 0, 1, &value};
        if (qxPropSetVal((list & 0xFFFF0000u) | static_cast<unsigned>(i), &a, 0, 1, nullptr, 0, 0) != 0)
            std::exit(4);
    }
}

// The value every property of an imported list has, or -1 when they differ.
int64_t common(ComponentHandle list) {
    int64_t first = -2;
    for (int i = 0; i < kProps; ++i) {
        int64_t v = 0;
        ValArray a{vtInt, 0, 1, &v};
        if (qxPropGetVal((list & 0xFFFF0000u) | static_cast<unsigned>(i), &a, 0) != 0) return -1;
        v = static_cast<int32_t>(v);
        if (first == -2) first = v;
        if (v != first) return -1;
    }
    return first;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    const std::string cmd = argv[1];
    if (cmd == "export-loop") {
        const ComponentHandle list = build("Gen");
        for (int64_t gen = 1;; ++gen) {
            setAll(list, gen);
            if (qxPropListExport(list, argv[2], sfRegistry, QXPROP_SCOPE_USER) != 0) return 5;
            if (gen == 2)
                if (FILE* f = std::fopen(argv[3], "w")) std::fclose(f);
        }
    }
    if (cmd == "exchange") {
        const ComponentHandle list = build("Mine");
        const int rounds = std::atoi(argv[3]);
        for (int r = 1; r <= rounds; ++r) {
            setAll(list, r);
            if (qxPropListExport(list, argv[2], sfRegistry, QXPROP_SCOPE_USER) != 0) return 5;
            ComponentHandle back = 0;
            if (qxPropListImport(&back, argv[2], sfRegistry, QXPROP_SCOPE_USER) != 0) return 6;
            const int64_t got = common(back);
            qxPropListDelete(back);
            if (got != r) return 7;
        }
        return 0;
    }
    return 64;
}
