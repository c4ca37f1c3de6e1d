// Byte streams between processes of one machine: the local endpoint of the live view (a Unix
// socket here; a named pipe with the same user check on Windows) and the loopback TCP server of
// the property browser. Every stream is non-blocking; one thread waits on many with waitReady.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

enum class IoResult { Done, WouldBlock, Closed, Failed };

// Something waitReady can wait on. The handle means something only to the OS file.
class Waitable {
public:
    virtual ~Waitable();
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    intptr_t nativeHandle() const { return handle_; }

protected:
    explicit Waitable(intptr_t handle) : handle_(handle) {}
    intptr_t handle_;
};

class Connection : public Waitable {
public:
    explicit Connection(intptr_t handle) : Waitable(handle) {}
    // Non-blocking; done counts the bytes moved (Done with done 0 never happens).
    IoResult read(char* buffer, size_t capacity, size_t& done);
    IoResult write(const char* data, size_t length, size_t& done);
    // Blocking I/O with a time-out per call, for command-line clients (0: wait forever).
    bool setBlocking(int timeoutMs);
    // The peer runs as the same user as this process (the kernel's credentials of the socket).
    bool peerIsSameUser() const;
    int peerPid() const;
};

class Listener : public Waitable {
public:
    // A Unix socket at path with mode 0600. A file left there by a process that died is
    // replaced; anything else that is not a socket is refused (why says what happened).
    static std::unique_ptr<Listener> listenLocal(const std::string& path, std::string& why);
    // TCP on 127.0.0.1 only; port 0 lets the system choose (boundPort tells which).
    static std::unique_ptr<Listener> listenLoopback(uint16_t port, uint16_t& boundPort,
                                                    std::string& why);
    ~Listener() override; // a local listener removes its socket file
    // The next waiting connection (non-blocking), null when none waits.
    std::unique_ptr<Connection> accept();

private:
    Listener(intptr_t handle, std::string path) : Waitable(handle), path_(std::move(path)) {}
    std::string path_;
};

// Connects to the local endpoint at path; null (why set) when nobody serves it.
std::unique_ptr<Connection> connectLocal(const std::string& path, std::string& why,
                                         bool& refused);

// Wakes a thread in waitReady from any thread, without blocking and without allocating.
class Waker : public Waitable {
public:
    static std::unique_ptr<Waker> create();
    void wake() noexcept;
    void drain() noexcept;

private:
    using Waitable::Waitable;
};

struct WaitEntry {
    Waitable* item;
    bool wantRead;
    bool wantWrite;
    bool readable = false; // or a waiting connection, or end of stream
    bool writable = false;
    bool broken = false; // error or hang-up
};
// Waits up to timeoutMs (-1 forever) until one entry is ready; false on a failure of the wait.
bool waitReady(std::vector<WaitEntry>& entries, int timeoutMs);

// The environment asks for the live view: QXPROP_INSPECT=1.
bool liveViewRequested();
// True while a process with this ID exists.
bool processAlive(int pid);
// Bytes from the system's random source; false when it fails.
bool randomBytes(void* buffer, size_t length);
// The names in a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& path);
// Removes a socket file of this user (never follows links, never removes other files).
bool removeStaleSocket(const std::string& path);

} // namespace qx::platform
