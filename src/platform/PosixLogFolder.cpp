#include "platform/LogFolder.h"

#include "platform/Platform.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

FileReadResult readSmallFile(const std::string& path, size_t maxBytes, std::string& content) {
    content.clear();
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FileReadResult::Missing;
    struct stat st{};
    FileReadResult result = FileReadResult::Ok;
    if (::fstat(fd, &st) != 0) {
        result = FileReadResult::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        result = FileReadResult::NotAFile;
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result = FileReadResult::TooLarge;
    } else {
        try {
            content.resize(static_cast<size_t>(st.st_size));
            size_t have = 0;
            for (;;) {
                // One byte more than allowed tells a file that grew since fstat.
                if (have == content.size()) content.resize(std::min(maxBytes + 1, have + 65536 + 1));
                if (have == content.size()) break;
                const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    result = FileReadResult::Failed;
                    break;
                }
                if (n == 0) break;
                have += static_cast<size_t>(n);
                if (have > maxBytes) {
                    result = FileReadResult::TooLarge;
                    break;
                }
            }
            content.resize(result == FileReadResult::Ok ? have : 0);
        } catch (const std::bad_alloc&) {
            result = FileReadResult::Failed;
        }
    }
    ::close(fd);
    if (result != FileReadResult::Ok) content.clear();
    return result;
}

bool readableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

} // namespace qx::platform
