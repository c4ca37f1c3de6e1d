// A second process for the registry store's cross-process tests. Every command first points the
// process's hives at DIR and works on the user hive.
//   hammer DIR ID ROUNDS GO     wait for GO, then ROUNDS write transactions (a shared counter, a
//                               key of its own per round, a pair that must always match) mixed with
//                               read transactions and single writes; exit 0 when all succeeded
//   export-loop DIR READY       export generation 1, 2, ... of the setting "Loop" for ever, each in
//                               one transaction; READY once the first is committed
//   hold-midway DIR READY       replace the setting "Kill" inside a transaction, create READY
//                               halfway and wait to be killed
//   hold DIR READY              take the hive's write lock, create READY and wait to be killed
#include "platform/Registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

using namespace qx::platform;

namespace {

constexpr int kLoopValues = 200;

void touch(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(const char* what, RegResult rc) {
    std::fprintf(stderr, "helper_registry: %s failed with %ld\n", what, rc);
    std::exit(10);
}

void check(const char* what, RegResult rc) {
    if (rc != kRegSuccess) fail(what, rc);
}

int hammer(int id, int rounds, const std::string& go) {
    while (!exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RegistryKey root = RegistryKey::root(RegHive::CurrentUser);
    for (int r = 0; r < rounds; ++r) {
        {
            RegistryTransaction tx(root);
            check("begin write", tx.result());
            RegistryKey shared, mine;
            check("create Shared", root.createKey("Shared", false, shared));
            uint32_t counter = 0;
            const RegResult rc = shared.getDword("counter", counter);
            if (rc != kRegSuccess && rc != kRegFileNotFound) fail("read counter", rc);
            check("write counter", shared.setDword("counter", counter + 1));
            const std::string stamp = std::to_string(id) + ":" + std::to_string(r);
            check("write a", shared.setString("a", stamp));
            check("create own key",
                  root.createKey("Shared\\p" + std::to_string(id) + "\\r" + std::to_string(r),
                                 false, mine));
            check("write own value", mine.setDword("round", static_cast<uint32_t>(r)));
            check("write b", shared.setString("b", stamp));
            check("commit", tx.commit());
        }
        {
            RegistryTransaction tx(root, RegistryTransaction::Mode::Read);
            check("begin read", tx.result());
            RegistryKey shared;
            check("open Shared", root.openKey("Shared", shared));
            std::string a, b;
            check("read a", shared.getString("a", a));
            check("read b", shared.getString("b", b));
            if (a != b) {
                std::fprintf(stderr, "helper_registry: torn read %s / %s\n", a.c_str(), b.c_str());
                return 11;
            }
        }
        // A write outside any transaction waits for the lock just the same.
        RegistryKey single;
        check("create single", root.createKey("Single\\p" + std::to_string(id), false, single));
        check("write single", single.setDword("n", static_cast<uint32_t>(r)));
    }
    return 0;
}

int exportLoop(const std::string& ready) {
    RegistryKey root = RegistryKey::root(RegHive::CurrentUser);
    for (uint32_t generation = 1;; ++generation) {
        RegistryTransaction tx(root);
        check("begin", tx.result());
        const RegResult rc = root.deleteTree("Loop");
        if (rc != kRegSuccess && rc != kRegFileNotFound) fail("delete", rc);
        RegistryKey setting;
        check("create", root.createKey("Loop\\list", false, setting));
        for (int i = 0; i < kLoopValues; ++i)
            check("write", setting.setDword("v" + std::to_string(i), generation));
        check("commit", tx.commit());
        if (generation == 1) touch(ready);
    }
}

[[noreturn]] int holdMidway(const std::string& ready) {
    RegistryKey root = RegistryKey::root(RegHive::CurrentUser);
    RegistryTransaction tx(root);
    check("begin", tx.result());
    check("delete", root.deleteTree("Kill"));
    RegistryKey setting;
    check("create", root.createKey("Kill\\list", false, setting));
    for (int i = 0; i < 50; ++i) check("write", setting.setString("v" + std::to_string(i), "new"));
    check("write marker", setting.setString("newOnly", "x"));
    touch(ready);
#if defined(_WIN32)
    for (;;) Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
}

[[noreturn]] void hold(const std::string& ready) {
    RegistryTransaction tx(RegistryKey::root(RegHive::CurrentUser));
    check("begin", tx.result());
    touch(ready);
#if defined(_WIN32)
    for (;;) Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s command DIR arguments...\n", argv[0]);
        return 64;
    }
    const std::string cmd = argv[1];
    configureRegistry(argv[2]);
    if (cmd == "hammer" && argc == 6)
        return hammer(std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (cmd == "export-loop") return exportLoop(argv[3]);
    if (cmd == "hold-midway") holdMidway(argv[3]);
    if (cmd == "hold") hold(argv[3]);
    return 64;
}
