// The process's two hives: where their files are, opened on first use and again after a fork.
#include "platform/PosixRegistryImpl.h"

#include "platform/Platform.h"

#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

using namespace hivedb;

namespace {

struct ProcessHives {
    std::mutex mutex;
    bool configured = false;
    std::string dir; // QXPROP_REGISTRY_DIR; empty for the platform's places
    std::shared_ptr<RegistryHive> hives[2];
    std::string reported[2]; // last failure sent to the debug output, to say it once
};

ProcessHives& processHives() {
    // Never destroyed: keys may still be used while other globals are torn down.
    static ProcessHives* p = new ProcessHives;
    return *p;
}

void configureLocked(ProcessHives& p, const char* dir) {
    if (!dir) dir = std::getenv("QXPROP_REGISTRY_DIR");
    p.dir = dir ? dir : "";
    p.configured = true;
    p.hives[0].reset();
    p.hives[1].reset();
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::string();
}

std::string hiveFolder(const ProcessHives& p, RegHive hive) {
    if (!p.dir.empty()) return p.dir;
    if (hive == RegHive::LocalMachine) return "/var/lib/qxPropHandling";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/qxPropHandling";
    return homeDir() + "/.config/qxPropHandling";
}

std::string hiveFile(RegHive hive) { return hive == RegHive::LocalMachine ? "machine.db" : "user.db"; }

// Creates the folder and its missing parents; failures show when the hive is opened.
void makeFolders(const std::string& dir, mode_t mode) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), mode);
}

} // namespace

std::string registryHivePath(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.configured) configureLocked(p, nullptr);
    return hiveFolder(p, hive) + "/" + hiveFile(hive);
}

void configureRegistry(const char* dir) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    configureLocked(p, dir);
}

RegistryKey RegistryKey::root(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.configured) configureLocked(p, nullptr);
    const int i = hive == RegHive::LocalMachine ? 0 : 1;
    if (p.hives[i] && !p.hives[i]->impl().forked()) return p.hives[i]->root();
    p.hives[i].reset();

    const std::string folder = hiveFolder(p, hive);
    const bool machine = hive == RegHive::LocalMachine;
    makeFolders(folder, machine && p.dir.empty() ? 0755 : 0700);
    const std::string path = folder + "/" + hiveFile(hive);
    RegistryHiveOptions options;
    options.keepLogFiles = machine; // readers of the machine hive may lack write access
    std::shared_ptr<RegistryHive> opened;
    const RegResult rc = RegistryHive::open(path, options, opened);
    if (rc != kRegSuccess) {
        const std::string why = path + " " + std::to_string(rc);
        if (p.reported[i] != why) {
            p.reported[i] = why;
            debugOutput("qx::platform::RegistryKey::root: ERROR!!! Can't open registry hive " +
                        path + " (error " + std::to_string(rc) + ").\n");
        }
        RegistryKey failed;
        failed.error_ = rc;
        return failed;
    }
    p.reported[i].clear();
    p.hives[i] = opened;
    return opened->root();
}

} // namespace qx::platform
