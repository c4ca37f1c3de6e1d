#include "platform/AtomicFile.h"

#include "platform/File.h"
#include "platform/PosixUtil.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

namespace {

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Written data is sent towards the disk in pieces of this size while the rest is produced, so
// that the flush before the rename waits for the last piece only.
constexpr uint64_t kWritebackPiece = 8u << 20;

// Removes the new files that writers of target left behind when they were killed between naming
// the new file and renaming it ("<target>.tmp-<pid>-..." of a process that no longer exists).
void removeLeftovers(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(dirOf(target).c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name + prefix.size(), &end, 10);
        if (pid <= 0 || pid > INT_MAX || *end != '-' || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

} // namespace

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    written_ = writtenBack_ = 0;
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool AtomicFile::open(const std::string& path, std::string& why) {
    discard();
    target_ = path;
    // Replace the file a link names, not the link; each link on the way is judged as the kernel
    // would judge it.
    std::string named;
    PathWalk walk = resolvePath(path, true, named, why);
    struct stat st{};
    if (walk == PathWalk::Resolved && ::lstat(named.c_str(), &st) == 0) {
        target_ = named;
    } else if (walk != PathWalk::Refused) {
        // A link that names nothing is replaced itself.
        walk = resolvePath(path, false, target_, why);
    }
    if (walk == PathWalk::Refused) return false;
    if (walk == PathWalk::Failed) {
        why = errnoText(path.c_str());
        target_ = path;
        return false;
    }
    if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A FIFO, a device or a folder is not a setting file to be replaced.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        why = errnoText(target_.c_str());
        return false;
    }
    removeLeftovers(target_);
    const std::string dir = dirOf(target_);
    // An unnamed file cannot be left behind by a crash; not every file system offers one.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    anonymous_ = fd >= 0;
    if (fd < 0) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            tempPath_ = target_ + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1));
            fd = ::open(tempPath_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            why = errnoText(target_.c_str());
            tempPath_.clear();
            return false;
        }
    }
    fd_ = fd;
    return true;
}

bool AtomicFile::write(const char* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) { // no progress and no reason: report it rather than spin
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
#ifdef SYNC_FILE_RANGE_WRITE
    if (written_ - writtenBack_ >= kWritebackPiece) {
        // Only starts the writing; a failure here shows again at the flush of commit().
        ::sync_file_range(fd_, static_cast<off_t>(writtenBack_),
                          static_cast<off_t>(written_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
        writtenBack_ = written_;
    }
#endif
    return true;
}

bool AtomicFile::rewind() {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    written_ = writtenBack_ = 0;
    return ::lseek(fd_, 0, SEEK_SET) == 0;
}

bool AtomicFile::commit(std::string& why) {
    if (fd_ < 0) {
        why = "no file";
        return false;
    }
    // Made before the rename: nothing may fail once the new file has replaced the old one.
    const std::string dir = dirOf(target_);
    const int fd = fd_;
    bool ok = true;
    struct stat old{};
    if (ok && ::stat(target_.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
        ok = false;
        why = errnoText("fchmod");
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        why = errnoText("fsync");
    }
    if (ok && anonymous_) {
        // Give the file a name beside the target, then move it over the target.
        static std::atomic<unsigned> counter{0};
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            tempPath_ = target_ + ".tmp-" + std::to_string(::getpid()) + "-l" +
                        std::to_string(counter.fetch_add(1));
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath_.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            const int e = errno;
            tempPath_.clear();
            if (e != EEXIST) {
                errno = e;
                break;
            }
        }
        if (tempPath_.empty()) {
            ok = false;
            why = errnoText("linkat");
        }
    }
    if (ok && ::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        ok = false;
        why = errnoText("rename");
    }
    if (!ok) {
        discard();
        return false;
    }
    tempPath_.clear();
    ::close(fd_);
    fd_ = -1;
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace qx::platform
