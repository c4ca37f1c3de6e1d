// Exports a large list over and over, so that a test can kill the process in the middle of an
// export. Arguments: setting name, file to create once the list is built.
#include "qxPropHandling.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    ComponentHandle list = 0;
    if (qxPropListCreate(&list, "Big", 0, 3) != 0) return 3;
    // 100 lists of 1000 properties: a list holds at most 65535 entries.
    for (int l = 0; l < 100; ++l) {
        ComponentHandle sub = 0, entry = 0xFFFF;
        if (qxPropListCreate(&sub, ("L" + std::to_string(l)).c_str(), 0, 3) != 0 ||
            qxPropListRegisterList(list, sub, &entry) != 0)
            return 4;
        for (int i = 0; i < 1000; ++i) {
            ComponentHandle h = 0xFFFF;
            const std::string name = "P" + std::to_string(l * 1000 + i);
            if (qxPropListRegisterProp(sub, name.c_str(), vtInt, 1, 3, nullptr, &h) != 0) return 4;
        }
    }
    if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    for (;;)
        if (qxPropListExport(list, argv[1], 0, 0) != 0) return 5;
}
