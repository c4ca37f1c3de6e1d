// Unix sockets, loopback TCP, an eventfd waker and poll behind platform/Socket.h.
#include "platform/Socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qx::platform {

namespace {

int fdOf(const Waitable& w) { return static_cast<int>(w.nativeHandle()); }

bool setNonBlocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The address of a socket file. A socket address holds at most 107 bytes of path; a longer one
// is reached through the folder, held open for the call, as /proc/self/fd/N/NAME.
class SocketAddress {
public:
    ~SocketAddress() {
        if (folder_ >= 0) ::close(folder_);
    }
    bool fill(const std::string& path, std::string& why) {
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sun_family = AF_UNIX;
        std::string use = path;
        if (path.size() >= sizeof addr_.sun_path) {
            const size_t cut = path.rfind('/');
            if (cut != std::string::npos && cut > 0) {
                folder_ = ::open(path.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (folder_ >= 0) use = "/proc/self/fd/" + std::to_string(folder_) + path.substr(cut);
            }
        }
        if (use.empty() || use.size() >= sizeof addr_.sun_path) {
            why = "socket path too long or empty: " + path;
            return false;
        }
        std::memcpy(addr_.sun_path, use.c_str(), use.size() + 1);
        return true;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

private:
    sockaddr_un addr_{};
    int folder_ = -1;
};

std::string osText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

Waitable::~Waitable() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

IoResult Connection::read(char* buffer, size_t capacity, size_t& done) {
    done = 0;
    for (;;) {
        const ssize_t n = ::recv(fdOf(*this), buffer, capacity, 0);
        if (n > 0) {
            done = static_cast<size_t>(n);
            return IoResult::Done;
        }
        if (n == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    }
}

IoResult Connection::write(const char* data, size_t length, size_t& done) {
    done = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE.
        const ssize_t n = ::send(fdOf(*this), data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            done = static_cast<size_t>(n);
            return IoResult::Done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        return errno == EPIPE || errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    }
}

bool Connection::setBlocking(int timeoutMs) {
    const int fd = fdOf(*this);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return false;
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool Connection::peerIsSameUser() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fdOf(*this), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

int Connection::peerPid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fdOf(*this), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
}

std::unique_ptr<Listener> Listener::listenLocal(const std::string& path, std::string& why) {
    SocketAddress addr;
    if (!addr.fill(path, why)) return nullptr;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        // The name carries our PID: whatever is there was left by an earlier process with it.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            why = "not a socket of this user: " + path;
            return nullptr;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = osText("socket");
        return nullptr;
    }
    // The socket file is made with the umask's mode; narrow it before anyone can connect.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, addr.get(), addr.size());
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        why = osText("bind/listen") + " (" + path + ")";
        if (rc == 0) ::unlink(path.c_str());
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(fd, path));
}

std::unique_ptr<Listener> Listener::listenLoopback(uint16_t port, uint16_t& boundPort,
                                                   std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = osText("socket");
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        why = osText("bind/listen 127.0.0.1");
        ::close(fd);
        return nullptr;
    }
    boundPort = ntohs(addr.sin_port);
    return std::unique_ptr<Listener>(new Listener(fd, std::string()));
}

Listener::~Listener() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::unique_ptr<Connection> Listener::accept() {
    for (;;) {
        const int fd = ::accept4(fdOf(*this), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (path_.empty()) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            return std::make_unique<Connection>(fd);
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return nullptr;
    }
}

std::unique_ptr<Connection> connectLocal(const std::string& path, std::string& why,
                                         bool& refused) {
    refused = false;
    SocketAddress addr;
    if (!addr.fill(path, why)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = osText("socket");
        return nullptr;
    }
    if (::connect(fd, addr.get(), addr.size()) != 0) {
        refused = errno == ECONNREFUSED || errno == ENOENT;
        why = osText("connect") + " (" + path + ")";
        ::close(fd);
        return nullptr;
    }
    if (!setNonBlocking(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Connection>(fd);
}

std::unique_ptr<Waker> Waker::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Waker>(new Waker(fd));
}

void Waker::wake() noexcept {
    const uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can go wrong that matters here.
    [[maybe_unused]] ssize_t n = ::write(fdOf(*this), &one, sizeof one);
}

void Waker::drain() noexcept {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fdOf(*this), &value, sizeof value);
}

bool waitReady(std::vector<WaitEntry>& entries, int timeoutMs) {
    std::vector<pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fds[i].fd = fdOf(*entries[i].item);
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) |
                                           (entries[i].wantWrite ? POLLOUT : 0));
    }
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].readable = (fds[i].revents & (POLLIN | POLLHUP)) != 0;
        entries[i].writable = (fds[i].revents & POLLOUT) != 0;
        entries[i].broken = (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
    }
    return true;
}

bool liveViewRequested() {
    const char* v = std::getenv("QXPROP_INSPECT");
    return v && std::strcmp(v, "1") == 0;
}

bool processAlive(int pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool randomBytes(void* buffer, size_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

bool removeStaleSocket(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return ::unlink(path.c_str()) == 0;
}

} // namespace qx::platform
