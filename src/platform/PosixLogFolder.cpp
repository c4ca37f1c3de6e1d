#include "platform/LogFolder.h"

#include "platform/Platform.h"
#include "platform/Registry.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

namespace qx::platform {

namespace {

constexpr const char* kShellFoldersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char* kCommonDocuments = "Common Documents";

bool defaultFolder(std::string& folder) {
    // XDG wants absolute paths; a relative value is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        folder = xdg;
        return true;
    }
    const char* home = std::getenv("HOME");
    std::string base = home && *home ? home : "";
    if (base.empty())
        if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) base = pw->pw_dir;
    if (base.empty()) return false;
    folder = base + "/.local/share";
    return true;
}

} // namespace

bool commonDocumentsFolder(std::string& folder) {
    if (const char* setting = std::getenv("QXPROP_COMMON_DOCUMENTS"); setting && *setting) {
        folder = setting;
        return true;
    }
    // Opening a hive creates its file; a hive that is not there holds no value either.
    struct stat st{};
    if (::stat(registryHivePath(RegHive::LocalMachine).c_str(), &st) != 0) return defaultFolder(folder);
    RegistryKey key;
    if (RegistryKey::root(RegHive::LocalMachine).openKey(kShellFoldersKey, key, RegAccess::Read) !=
        kRegSuccess)
        return defaultFolder(folder);
    std::string text;
    const RegResult rc = key.getString(kCommonDocuments, text);
    if (rc == kRegFileNotFound) return defaultFolder(folder);
    if (rc != kRegSuccess) return false;
    folder = expandEnvironment(text);
    return true;
}

} // namespace qx::platform
