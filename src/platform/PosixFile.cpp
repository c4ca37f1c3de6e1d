#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/PosixUtil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QXPROP_HAVE_OPENAT2 1
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::platform {

namespace {

// O_NONBLOCK: opening a FIFO without a writer would otherwise wait for ever; on a regular file
// it changes nothing.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool othersCanWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool ownerTrusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Opens a path that resolvePath left free of links. Where the kernel offers it, it refuses a link
// that was put on the way since, so that what was judged is what is opened.
int openResolved(const std::string& path, int flags, mode_t mode) {
#if defined(QXPROP_HAVE_OPENAT2) && defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
#endif
    return ::open(path.c_str(), flags | O_NOFOLLOW, mode);
}

// Opens path, following each symbolic link on it only where the sticky-folder rule allows it.
int openWithoutPlantedLinks(const std::string& path, int flags, mode_t mode) {
    std::string resolved, why;
    if (resolvePath(path, true, resolved, why) != PathWalk::Resolved) return -1;
    return openResolved(resolved, flags, mode);
}

bool stickyRuleAllows(const struct stat& link, const std::string& linkPath, const std::string& folder,
                      std::string& why) {
    struct stat ds{};
    if (::stat(folder.c_str(), &ds) != 0) {
        why = "the folder of " + linkPath + " cannot be checked";
        return false;
    }
    const bool stickyOpen = (ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH);
    if (!stickyOpen || link.st_uid == ::geteuid() || link.st_uid == ds.st_uid) return true;
    why = "the link " + linkPath + " belongs to another user (uid " + std::to_string(link.st_uid) +
          ") in a folder every user can write";
    return false;
}

} // namespace

// ---- reading ---------------------------------------------------------------------------------------

FileReadResult InputFile::open(const std::string& path) {
    close();
    const int fd = openWithoutPlantedLinks(path, kReadFlags, 0);
    if (fd < 0) return FileReadResult::Missing;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return FileReadResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileReadResult::NotAFile;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    return FileReadResult::Ok;
}

void InputFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

long long InputFile::read(void* buffer, size_t size) {
    if (fd_ < 0) return -1;
    char* at = static_cast<char*>(buffer);
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::read(fd_, at + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<long long>(have);
}

bool InputFile::onlyOwnerWrites(std::string& why) const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        why = "cannot be checked";
        return false;
    }
    if (!ownerTrusted(st)) {
        why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if (othersCanWrite(st)) {
        why = "other users can write it";
        return false;
    }
    return true;
}

FileReadResult readTrustedFile(const std::string& path, size_t maxBytes, std::string& content,
                               std::string& why) {
    content.clear();
    InputFile file;
    const FileReadResult opened = file.open(path);
    if (opened != FileReadResult::Ok) return opened;
    // The file as opened, then the folders that decide who could have put it there.
    if (!file.onlyOwnerWrites(why) || !folderTrusted(dirOf(path), why))
        return FileReadResult::Untrusted;
    return readOpenedFile(file, maxBytes, content);
}

// ---- trust -------------------------------------------------------------------------------------------

bool folderTrusted(const std::string& dir, std::string& why) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) {
        why = "its folder " + dir + " cannot be resolved: " + std::strerror(errno);
        return false;
    }
    std::string path = real;
    std::free(real);
    // From the folder itself up to the root: whoever can replace any of them can replace the
    // file below.
    for (;;) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = "its folder " + path + " cannot be checked";
            return false;
        }
        if (!ownerTrusted(st)) {
            why = "its folder " + path + " belongs to another user (uid " +
                  std::to_string(st.st_uid) + ")";
            return false;
        }
        if (othersCanWrite(st) && !(st.st_mode & S_ISVTX)) {
            why = "other users can write its folder " + path;
            return false;
        }
        if (path == "/") return true;
        path = dirOf(path);
    }
}

bool linkMayBeFollowed(const std::string& link, std::string& why) {
    struct stat ls{};
    if (::lstat(link.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return true;
    return stickyRuleAllows(ls, link, dirOf(link), why);
}

PathWalk resolvePath(const std::string& path, bool followLast, std::string& resolved, std::string& why) {
    resolved.clear();
    if (path.empty()) {
        errno = ENOENT;
        return PathWalk::Failed;
    }
    // What is left to walk, its next name last. A relative path stays relative: the working
    // folder and those above it are real folders, so a leading ".." is kept as it is.
    std::vector<std::string> left;
    const auto push = [&left](const std::string& text) {
        for (size_t end = text.size(); end > 0;) {
            const size_t slash = text.find_last_of('/', end - 1);
            const size_t begin = slash == std::string::npos ? 0 : slash + 1;
            if (end > begin) left.emplace_back(text, begin, end - begin);
            if (slash == std::string::npos) break;
            end = slash;
        }
    };
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    if (trailingSlash) followLast = true; // the kernel follows a link before a final slash
    if (path[0] == '/') resolved = "/";
    push(path);
    int hops = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // resolved holds no link, so its parent is the parent the kernel would reach.
            const size_t slash = resolved.find_last_of('/');
            const std::string lastName = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
            if (resolved == "/") continue;
            if (resolved.empty() || lastName == "..") {
                resolved += resolved.empty() ? ".." : "/..";
            } else {
                resolved.erase(slash == std::string::npos ? 0 : (slash == 0 ? 1 : slash));
            }
            continue;
        }
        const std::string folder = resolved.empty() ? "." : resolved;
        std::string at = resolved.empty() ? name : (resolved == "/" ? "/" + name : resolved + "/" + name);
        const bool last = left.empty();
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) {
            // A missing last name is left to the open (it may create it).
            if (last) {
                resolved = std::move(at);
                break;
            }
            return PathWalk::Failed;
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            if (++hops > 40) {
                errno = ELOOP;
                return PathWalk::Failed;
            }
            if (!stickyRuleAllows(st, at, folder, why)) {
                debugOutput("qxPropHandling: " + why + ", not followed\n");
                errno = EACCES;
                return PathWalk::Refused;
            }
            std::string to(PATH_MAX, '\0');
            const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
            if (n <= 0 || static_cast<size_t>(n) >= to.size()) {
                if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return PathWalk::Failed;
            }
            to.resize(static_cast<size_t>(n));
            if (to[0] == '/') resolved = "/";
            push(to);
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return PathWalk::Failed;
        }
        resolved = std::move(at);
    }
    if (resolved.empty()) resolved = ".";
    if (trailingSlash && resolved.back() != '/') resolved += '/';
    return PathWalk::Resolved;
}

// ---- appending -------------------------------------------------------------------------------------

bool AppendFile::open(const std::string& path, bool truncate) {
    close();
    constexpr int kFlags = O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Read access as well where the file allows it, to look at its end.
    int fd = openWithoutPlantedLinks(path, O_RDWR | kFlags, 0666);
    if (fd < 0 && errno == EACCES) fd = openWithoutPlantedLinks(path, O_WRONLY | kFlags, 0666);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    fd_ = fd;
    return true;
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AppendFile::append(const char* data, size_t size) {
    if (fd_ < 0) return false;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint64_t AppendFile::size() const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool AppendFile::readAt(uint64_t offset, size_t size, std::string& out) const {
    out.clear();
    if (fd_ < 0) return false;
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::pread(fd_, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return true;
}

bool AppendFile::truncate(uint64_t size) {
    return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool replaceFile(const std::string& path, const std::string& content) {
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    // A name of our own: never a link or a FIFO someone left there. Closed to writes by others
    // whatever the umask, or the next reader would not trust it.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), kFlags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), kFlags, 0644);
    if (fd < 0) return false;
    const char* data = content.data();
    size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace qx::platform
