// Named objects shared between the processes of one user.
//
// Every object is a small file in the per-user runtime folder. A process that has an object open
// holds a shared flock on its file; the kernel drops it when the process dies, so "is anyone still
// holding this" never depends on a process cleaning up after itself. One guard file serialises
// the open-or-initialise step of every object, so two processes that start together never both
// initialise the same object.
#include "platform/Platform.h"
#include "platform/PosixUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

namespace {

// Opens a file of the runtime folder without waiting: anything but a regular file found under
// one of our names (a FIFO would block the open or the reads) is refused.
int openRegular(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Serialises open/initialise/close decisions on named objects across processes.
class GuardLock {
public:
    explicit GuardLock(const std::string& dir) {
        if (dir.empty()) return;
        fd_ = openRegular(dir + "/.guard", O_RDWR | O_CREAT, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~GuardLock() {
        if (fd_ >= 0) ::close(fd_); // closing drops the flock
    }
    bool ok() const { return fd_ >= 0; }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

private:
    int fd_ = -1;
};

int flockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::string objectPath(const std::string& dir, const std::string& name, const char* suffix) {
    return dir + "/" + objectFileName(name) + suffix;
}

// ---- mutex ---------------------------------------------------------------------------------------

constexpr uint64_t kMutexMagic = 0x71784d7574657831ull; // "qxMutex1"

struct SharedMutexBlock {
    uint64_t magic;
    pthread_mutex_t mutex;
};

class PosixNamedMutex final : public NamedMutex {
public:
    // fd < 0: an unnamed mutex of this process, block owned on the heap.
    PosixNamedMutex(int fd, SharedMutexBlock* block) : fd_(fd), block_(block) {}
    ~PosixNamedMutex() override {
        if (fd_ < 0) {
            if (held_.load() == 0) {
                pthread_mutex_destroy(&block_->mutex);
                delete block_;
            }
            return;
        }
        // While a thread of ours still owns it, the mapping must stay: the kernel marks the
        // mutex abandoned through it when that thread ends (closing a handle does not release a
        // mutex on Windows either).
        if (held_.load() == 0) ::munmap(block_, sizeof(SharedMutexBlock));
        ::close(fd_);
    }

    WaitResult wait(uint32_t timeoutMs) override {
        int rc;
        if (timeoutMs == 0) {
            rc = pthread_mutex_trylock(&block_->mutex);
        } else if (timeoutMs == kInfinite) {
            rc = pthread_mutex_lock(&block_->mutex);
        } else {
            timespec until{};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += timeoutMs / 1000;
            until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            rc = pthread_mutex_clocklock(&block_->mutex, CLOCK_MONOTONIC, &until);
        }
        switch (rc) {
        case 0:
            ++held_;
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // We own it now; mark it usable again, as a Windows waiter owns an abandoned mutex.
            pthread_mutex_consistent(&block_->mutex);
            ++held_;
            return WaitResult::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
        }
    }

    bool release() override {
        if (pthread_mutex_unlock(&block_->mutex) != 0) return false;
        --held_;
        return true;
    }

private:
    int fd_;
    SharedMutexBlock* block_;
    std::atomic<int> held_{0}; // acquisitions by threads of this process not yet released
};

bool initMutexBlock(SharedMutexBlock* block, bool processShared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED
                                                                : PTHREAD_PROCESS_PRIVATE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&block->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) block->magic = kMutexMagic;
    return ok;
}

// ---- holder count --------------------------------------------------------------------------------

unsigned countLiveHolders(const std::string& holdersDir) {
    DIR* d = ::opendir(holdersDir.c_str());
    if (!d) return 0;
    unsigned live = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = holdersDir + "/" + e->d_name;
        int fd = openRegular(path, O_RDONLY);
        if (fd < 0) continue;
        if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: left behind by a process that died.
            ::unlink(path.c_str());
        } else {
            ++live;
        }
        ::close(fd);
    }
    ::closedir(d);
    return live;
}

class PosixHolderCount final : public HolderCount {
public:
    PosixHolderCount(std::string dir, std::string holdersDir, std::string path, int fd)
        : dir_(std::move(dir)), holdersDir_(std::move(holdersDir)), path_(std::move(path)), fd_(fd) {}
    ~PosixHolderCount() override {
        GuardLock guard(dir_);
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    unsigned holders() const override {
        GuardLock guard(dir_);
        return countLiveHolders(holdersDir_);
    }

private:
    std::string dir_, holdersDir_, path_;
    int fd_;
};

bool isPrivateDirectory(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
    if (name.empty()) {
        auto* block = new SharedMutexBlock{};
        if (!initMutexBlock(block, false)) {
            delete block;
            return nullptr;
        }
        return std::make_unique<PosixNamedMutex>(-1, block);
    }
    const std::string dir = runtimeDir();
    if (dir.empty()) return nullptr;
    GuardLock guard(dir);
    if (!guard.ok()) return nullptr;
    const std::string path = objectPath(dir, name, ".mutex");
    int fd = openRegular(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        reportOsError("NamedMutex::open", path.c_str());
        return nullptr;
    }
    const bool fresh = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    // The space must be had for real before the page is mapped: writing a mapped page that a
    // full file system cannot back kills the process with SIGBUS. Reserving is a no-op where
    // the creator reserved it already.
    if (const int e = ::posix_fallocate(fd, 0, sizeof(SharedMutexBlock)); e != 0) {
        errno = e;
        reportOsError("NamedMutex::open(reserve)", path.c_str());
        ::close(fd);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedMutexBlock))) {
        ::close(fd);
        return nullptr;
    }
    void* map = ::mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        reportOsError("NamedMutex::open(mmap)", path.c_str());
        ::close(fd);
        return nullptr;
    }
    auto* block = static_cast<SharedMutexBlock*>(map);
    bool ok;
    if (fresh) {
        std::memset(block, 0, sizeof *block);
        ok = initMutexBlock(block, true);
    } else {
        ok = block->magic == kMutexMagic;
    }
    // Exclusive to shared: other openers wait on the guard, so the conversion cannot be raced.
    if (!ok || flockRetry(fd, LOCK_SH) != 0) {
        ::munmap(map, sizeof(SharedMutexBlock));
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixNamedMutex>(fd, block);
}

std::unique_ptr<HolderCount> HolderCount::acquire(const std::string& name) {
    const std::string dir = runtimeDir();
    if (dir.empty()) return nullptr;
    GuardLock guard(dir);
    if (!guard.ok()) return nullptr;
    const std::string holdersDir = objectPath(dir, name, ".holders");
    if (::mkdir(holdersDir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    if (!isPrivateDirectory(holdersDir)) return nullptr;
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char leaf[64];
        std::snprintf(leaf, sizeof leaf, "/%u-%u", static_cast<unsigned>(::getpid()),
                      sequence.fetch_add(1));
        std::string path = holdersDir + leaf;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue; // left by an earlier process with our PID
            return nullptr;
        }
        if (flockRetry(fd, LOCK_EX) != 0) {
            ::unlink(path.c_str());
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixHolderCount>(dir, holdersDir, std::move(path), fd);
    }
    return nullptr;
}

unsigned countHolders(const std::string& name) {
    const std::string dir = runtimeDir();
    if (dir.empty()) return 0;
    GuardLock guard(dir);
    return countLiveHolders(objectPath(dir, name, ".holders"));
}

bool namedObjectExists(const std::string& name) {
    const std::string dir = runtimeDir();
    if (dir.empty()) return false;
    GuardLock guard(dir);
    int fd = openRegular(objectPath(dir, name, ".mutex"), O_RDONLY);
    if (fd >= 0) {
        const bool held = flockRetry(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held) return true;
    }
    return countLiveHolders(objectPath(dir, name, ".holders")) > 0;
}

std::string runtimeDir() {
    // Read once: every named object of the process must live in the same folder. Never
    // destroyed, so that objects closed during unload still find it.
    static const std::string* dir = new std::string([] {
        std::string path;
        bool own = true; // a folder we create for ourselves may be tightened to 0700
        if (const char* explicitDir = std::getenv("QXPROP_RUNTIME_DIR"); explicitDir && *explicitDir) {
            path = explicitDir;
            own = false;
        } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
            path = std::string(xdg) + "/qxPropHandling";
        } else {
            path = "/tmp/qxPropHandling-" + std::to_string(::geteuid());
        }
        std::string why;
        if (!ensurePrivateDir(path, own, why)) {
            std::string msg = "qxPropHandling: runtime folder " + path + " refused: " + why + "\n";
            debugOutput(msg);
            return std::string();
        }
        return path;
    }());
    return *dir;
}

bool ensurePrivateDir(const std::string& path, bool tighten, std::string& why) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && tighten) {
        if (::chmod(path.c_str(), 0700) != 0) {
            why = std::strerror(errno);
            return false;
        }
        st.st_mode &= ~static_cast<mode_t>(077);
    }
    if ((st.st_mode & 022) != 0) {
        why = "writable by other users";
        return false;
    }
    return true;
}

} // namespace qx::platform
