// Byte streams on Windows. The live view's endpoint is a named pipe that only this user may use:
// its access list names this user alone, remote clients are rejected, the client's process is
// checked to run as this user, and the client checks that the pipe belongs to this user (a pipe
// another user made under our name is not talked to). A marker file in the runtime folder, deleted by the system when
// its handle closes, lets clients find the endpoints as they find the sockets on POSIX.
//
// Each Waitable's handle points to an object of this file. Streams use overlapped I/O with one
// event per direction, so that one thread waits on many with WaitForMultipleObjects; reads go
// through a buffer of the stream, writes are copied into one and finish in the background.
// The browser's loopback TCP server uses Winsock with an event per socket (WSAEventSelect); its
// readiness is asked with WSAPoll, the event only wakes the wait.
#define _CRT_RAND_S // rand_s: the system's generator
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Socket.h"

#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::platform {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kWriteChunk = 1u << 20;

std::string errorText(const char* what, DWORD error) {
    return std::string(what) + ": error " + std::to_string(error);
}

class Event {
public:
    Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (h_) CloseHandle(h_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

IoResult endOf(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
    case ERROR_OPERATION_ABORTED:
    case ERROR_HANDLE_EOF: return IoResult::Closed;
    default: return IoResult::Failed;
    }
}

// What a Waitable's handle points to.
class WinObject {
public:
    virtual ~WinObject() = default;
    // Starts what readiness needs (a read), sets e's flags when it is ready now, and otherwise
    // adds the events that tell when it may be.
    virtual void poll(WaitEntry& e, std::vector<HANDLE>& events) = 0;
};

WinObject* objectOf(const Waitable& w) { return reinterpret_cast<WinObject*>(w.nativeHandle()); }

// What a Connection's handle points to: a pipe or a TCP socket.
class Stream : public WinObject {
public:
    virtual IoResult read(char* out, size_t capacity, size_t& done) = 0;
    virtual IoResult write(const char* data, size_t length, size_t& done) = 0;
    virtual bool setTimeout(int ms) = 0;
    // The process at the other end; 0 when unknown (TCP).
    virtual DWORD peer() const { return 0; }
};

class PipeStream final : public Stream {
public:
    PipeStream(HANDLE pipe, DWORD peer) : pipe_(pipe), peer_(peer), buffer_(kReadBuffer) {
        rov_.hEvent = readEvent_.get();
        wov_.hEvent = writeEvent_.get();
    }
    ~PipeStream() override {
        // The buffers must outlive the operations that use them.
        if (reading_ || writing_) CancelIoEx(pipe_, nullptr);
        DWORD n = 0;
        if (reading_) GetOverlappedResult(pipe_, &rov_, &n, TRUE);
        if (writing_) GetOverlappedResult(pipe_, &wov_, &n, TRUE);
        CloseHandle(pipe_);
    }
    bool valid() const { return readEvent_.get() && writeEvent_.get(); }
    DWORD peer() const override { return peer_; }
    bool setTimeout(int ms) override {
        blocking_ = true;
        timeout_ = ms <= 0 ? INFINITE : static_cast<DWORD>(ms);
        return true;
    }

    IoResult read(char* out, size_t capacity, size_t& done) override {
        done = 0;
        for (int round = 0; round < 64; ++round) {
            if (pos_ < have_) {
                done = std::min(capacity, have_ - pos_);
                std::memcpy(out, buffer_.data() + pos_, done);
                pos_ += done;
                return IoResult::Done;
            }
            if (readEnd_ != IoResult::Done) return readEnd_;
            if (!reading_) {
                startRead();
                continue;
            }
            DWORD n = 0, error = 0;
            if (!finished(rov_, n, error)) {
                if (blocking_ && WaitForSingleObject(readEvent_.get(), timeout_) == WAIT_OBJECT_0) continue;
                return IoResult::WouldBlock;
            }
            reading_ = false;
            if (error != 0) {
                readEnd_ = endOf(error);
                continue;
            }
            have_ = n; // zero bytes (an empty write of the peer): the next read starts
            pos_ = 0;
        }
        return IoResult::WouldBlock;
    }

    IoResult write(const char* data, size_t length, size_t& done) override {
        done = 0;
        if (writing_) {
            DWORD n = 0, error = 0;
            while (!finished(wov_, n, error)) {
                if (!blocking_ || WaitForSingleObject(writeEvent_.get(), timeout_) != WAIT_OBJECT_0)
                    return IoResult::WouldBlock;
            }
            writing_ = false;
            if (error != 0) writeEnd_ = endOf(error);
        }
        if (writeEnd_ != IoResult::Done) return writeEnd_;
        if (length == 0) return IoResult::Done;
        const size_t chunk = std::min(length, kWriteChunk);
        pendingWrite_.assign(data, chunk);
        if (!WriteFile(pipe_, pendingWrite_.data(), static_cast<DWORD>(chunk), nullptr, &wov_) &&
            GetLastError() != ERROR_IO_PENDING) {
            writeEnd_ = endOf(GetLastError());
            return writeEnd_;
        }
        writing_ = true;
        done = chunk;
        if (blocking_) {
            DWORD n = 0, error = 0;
            while (!finished(wov_, n, error))
                if (WaitForSingleObject(writeEvent_.get(), timeout_) != WAIT_OBJECT_0) return IoResult::Done;
            writing_ = false;
            if (error != 0) {
                writeEnd_ = endOf(error);
                done = 0;
                return writeEnd_;
            }
        }
        return IoResult::Done;
    }

    void poll(WaitEntry& e, std::vector<HANDLE>& events) override {
        if (e.wantRead) {
            if (pos_ == have_ && readEnd_ == IoResult::Done && !reading_) startRead();
            if (pos_ < have_ || readEnd_ != IoResult::Done || HasOverlappedIoCompleted(&rov_))
                e.readable = true;
            else
                events.push_back(readEvent_.get());
        }
        if (e.wantWrite) {
            if (!writing_ || HasOverlappedIoCompleted(&wov_))
                e.writable = true;
            else
                events.push_back(writeEvent_.get());
        }
        // Each direction only as asked: a reader and a writer thread may share the stream.
        if ((e.wantRead && readEnd_ == IoResult::Failed) || (e.wantWrite && writeEnd_ == IoResult::Failed))
            e.broken = true;
    }

private:
    void startRead() {
        have_ = pos_ = 0;
        if (ReadFile(pipe_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &rov_) ||
            GetLastError() == ERROR_IO_PENDING)
            reading_ = true;
        else
            readEnd_ = endOf(GetLastError());
    }
    // True when the operation has ended, with its byte count or error.
    bool finished(OVERLAPPED& ov, DWORD& n, DWORD& error) {
        if (GetOverlappedResult(pipe_, &ov, &n, FALSE)) {
            error = 0;
            return true;
        }
        error = GetLastError();
        return error != ERROR_IO_INCOMPLETE;
    }

    HANDLE pipe_;
    DWORD peer_;
    Event readEvent_, writeEvent_;
    OVERLAPPED rov_{}, wov_{};
    std::vector<char> buffer_;
    size_t have_ = 0, pos_ = 0;
    bool reading_ = false, writing_ = false;
    IoResult readEnd_ = IoResult::Done, writeEnd_ = IoResult::Done; // Done: still open
    std::string pendingWrite_;
    bool blocking_ = false;
    DWORD timeout_ = INFINITE;
};

Stream& streamOf(const Connection& c) { return *static_cast<Stream*>(objectOf(c)); }

// ---- loopback TCP ----

bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Readiness now, asked without waiting; the event was reset first, so that what happens after
// the question sets it again.
short pollNow(SOCKET s, short events) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    return WSAPoll(&p, 1, 0) > 0 ? p.revents : 0;
}

class TcpStream final : public Stream {
public:
    TcpStream(SOCKET s, WSAEVENT event) : s_(s), event_(event) {}
    ~TcpStream() override {
        closesocket(s_);
        WSACloseEvent(event_);
    }
    IoResult read(char* out, size_t capacity, size_t& done) override {
        done = 0;
        const int n = recv(s_, out, static_cast<int>(std::min<size_t>(capacity, 1u << 30)), 0);
        if (n > 0) {
            done = static_cast<size_t>(n);
            return IoResult::Done;
        }
        if (n == 0) return IoResult::Closed;
        return failure(WSAGetLastError());
    }
    IoResult write(const char* data, size_t length, size_t& done) override {
        done = 0;
        const int n = send(s_, data, static_cast<int>(std::min<size_t>(length, 1u << 30)), 0);
        if (n >= 0) {
            done = static_cast<size_t>(n);
            return IoResult::Done;
        }
        return failure(WSAGetLastError());
    }
    bool setTimeout(int ms) override {
        u_long blocking = 0;
        const DWORD t = ms <= 0 ? 0 : static_cast<DWORD>(ms);
        // A socket with an event selection cannot be made blocking.
        return WSAEventSelect(s_, nullptr, 0) == 0 && ioctlsocket(s_, FIONBIO, &blocking) == 0 &&
               setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t) == 0 &&
               setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t) == 0;
    }
    void poll(WaitEntry& e, std::vector<HANDLE>& events) override {
        WSAResetEvent(event_);
        const short r = pollNow(s_, static_cast<short>((e.wantRead ? POLLRDNORM : 0) | (e.wantWrite ? POLLWRNORM : 0)));
        e.readable = (r & (POLLRDNORM | POLLHUP)) != 0;
        e.writable = (r & POLLWRNORM) != 0;
        e.broken = (r & (POLLERR | POLLNVAL)) != 0;
        if (!e.readable && !e.writable && !e.broken) events.push_back(event_);
    }

private:
    static IoResult failure(int error) {
        if (error == WSAEWOULDBLOCK) return IoResult::WouldBlock;
        return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ? IoResult::Closed
                                                                                          : IoResult::Failed;
    }
    SOCKET s_;
    WSAEVENT event_;
};

class TcpListener final : public WinObject {
public:
    TcpListener(SOCKET s, WSAEVENT event) : s_(s), event_(event) {}
    ~TcpListener() override {
        closesocket(s_);
        WSACloseEvent(event_);
    }
    TcpStream* take() {
        const SOCKET c = ::accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return nullptr;
        // The accepted socket inherits the listener's event selection: it gets an event of its own.
        WSAEVENT ev = WSACreateEvent();
        const BOOL one = TRUE;
        if (ev == WSA_INVALID_EVENT || WSAEventSelect(c, ev, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
            closesocket(c);
            return nullptr;
        }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        auto* s = new (std::nothrow) TcpStream(c, ev);
        if (!s) {
            WSACloseEvent(ev);
            closesocket(c);
        }
        return s;
    }
    void poll(WaitEntry& e, std::vector<HANDLE>& events) override {
        if (!e.wantRead) return;
        WSAResetEvent(event_);
        const short r = pollNow(s_, POLLRDNORM);
        if (r & POLLRDNORM) e.readable = true;
        else if (r & (POLLERR | POLLNVAL)) e.broken = true;
        else events.push_back(event_);
    }

private:
    SOCKET s_;
    WSAEVENT event_;
};

class PipeListener final : public WinObject {
public:
    ~PipeListener() override {
        closeInstance();
        if (marker_ != INVALID_HANDLE_VALUE) CloseHandle(marker_); // deletes it
    }

    bool open(const std::string& path, std::string& why) {
        name_ = localPipeName(path);
        if (!event_.get() || !security_.make()) {
            why = errorText("pipe security", GetLastError());
            return false;
        }
        // First instance: when the name is taken, someone else made it, and we do not serve there.
        if (!newInstance(true, why)) return false;
        const std::wstring file = widen(path);
        marker_ = CreateFileW(file.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
        if (marker_ == INVALID_HANDLE_VALUE) {
            why = errorText("marker file", GetLastError()) + " (" + path + ")";
            return false;
        }
        return true;
    }

    // The connected instance as a stream, and a new instance waiting in its place.
    PipeStream* take() {
        if (pipe_ == INVALID_HANDLE_VALUE) {
            std::string why;
            if (!newInstance(false, why)) return nullptr;
        }
        if (!connected_) {
            DWORD n = 0;
            if (!GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) return nullptr;
                closeInstance(); // the client went before it was taken
                return nullptr;
            }
            connected_ = true;
        }
        HANDLE client = pipe_;
        connecting_ = connected_ = false;
        pipe_ = INVALID_HANDLE_VALUE;
        ULONG pid = 0;
        if (!GetNamedPipeClientProcessId(client, &pid)) pid = 0;
        std::string why;
        newInstance(false, why); // failing here, the next take tries again
        auto* s = new (std::nothrow) PipeStream(client, pid);
        if (!s) {
            CloseHandle(client);
            return nullptr;
        }
        if (!s->valid()) {
            delete s;
            return nullptr;
        }
        return s;
    }

    void poll(WaitEntry& e, std::vector<HANDLE>& events) override {
        if (!e.wantRead) return;
        if (pipe_ == INVALID_HANDLE_VALUE) {
            std::string why;
            if (!newInstance(false, why)) return; // tried again at the next wait
        }
        if (connected_ || (connecting_ && HasOverlappedIoCompleted(&ov_)))
            e.readable = true;
        else
            events.push_back(event_.get());
    }

private:
    bool newInstance(bool first, std::string& why) {
        const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        pipe_ = CreateNamedPipeW(name_.c_str(), mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security_.attributes());
        if (pipe_ == INVALID_HANDLE_VALUE) {
            why = errorText("CreateNamedPipe", GetLastError()) + " (" + narrow(name_) + ")";
            return false;
        }
        // A later instance joins whoever holds the name: when all of ours had closed, another
        // user may have made it meanwhile, and the pipe would be theirs.
        if (!first && !ownedByCurrentUser(pipe_)) {
            CloseHandle(pipe_);
            pipe_ = INVALID_HANDLE_VALUE;
            why = "the pipe " + narrow(name_) + " belongs to another user";
            return false;
        }
        for (int attempt = 0; attempt < 4; ++attempt) {
            ov_ = OVERLAPPED{};
            ov_.hEvent = event_.get();
            if (ConnectNamedPipe(pipe_, &ov_)) {
                connected_ = true;
                return true;
            }
            switch (const DWORD error = GetLastError()) {
            case ERROR_IO_PENDING: connecting_ = true; return true;
            case ERROR_PIPE_CONNECTED: connected_ = true; return true;
            case ERROR_NO_DATA: DisconnectNamedPipe(pipe_); break; // came and went already
            default:
                why = errorText("ConnectNamedPipe", error);
                CloseHandle(pipe_);
                pipe_ = INVALID_HANDLE_VALUE;
                return false;
            }
        }
        closeInstance();
        why = "ConnectNamedPipe: clients keep leaving";
        return false;
    }
    void closeInstance() {
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        if (connecting_) {
            CancelIoEx(pipe_, &ov_);
            DWORD n = 0;
            GetOverlappedResult(pipe_, &ov_, &n, TRUE);
        }
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
        connecting_ = connected_ = false;
    }

    std::wstring name_;
    OwnerOnlySecurity security_;
    Event event_;
    OVERLAPPED ov_{};
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    bool connecting_ = false, connected_ = false;
    HANDLE marker_ = INVALID_HANDLE_VALUE;
};

class WakeEvent final : public WinObject {
public:
    HANDLE get() const { return event_.get(); }
    void poll(WaitEntry& e, std::vector<HANDLE>& events) override {
        if (!e.wantRead) return;
        if (WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0)
            e.readable = true;
        else
            events.push_back(event_.get());
    }

private:
    Event event_;
};

// An address inside this module, to find the module by.
void pipeNameAnchor() {}

} // namespace

// \\.\pipe\qxPropHandling-<hash of the path>-<file name>: one name per socket path, so that
// QXPROP_RUNTIME_DIR keeps processes apart here as it does on POSIX.
std::wstring localPipeName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(nameHash(path)));
    return L"\\\\.\\pipe\\" + widen("qxPropHandling-" + std::string(hash) + "-" + file.substr(0, 120));
}

Waitable::~Waitable() { delete objectOf(*this); }

IoResult Connection::read(char* buffer, size_t capacity, size_t& done) {
    return streamOf(*this).read(buffer, capacity, done);
}

IoResult Connection::write(const char* data, size_t length, size_t& done) {
    return streamOf(*this).write(data, length, done);
}

bool Connection::setBlocking(int timeoutMs) { return streamOf(*this).setTimeout(timeoutMs); }

bool Connection::peerIsSameUser() const {
    const DWORD pid = streamOf(*this).peer();
    return pid != 0 && processOfCurrentUser(pid);
}
int Connection::peerPid() const {
    const DWORD pid = streamOf(*this).peer();
    return pid == 0 ? -1 : static_cast<int>(pid);
}

std::unique_ptr<Listener> Listener::listenLocal(const std::string& path, std::string& why) {
    // The endpoint's thread serves until the module unloads, and stopping it means waiting for
    // it; DllMain may not wait for a thread (an exiting thread needs the loader lock that
    // FreeLibrary holds). So while a live view runs, the module stays until the process ends.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&pipeNameAnchor), &self)) {
        why = errorText("GetModuleHandleEx", GetLastError());
        return nullptr;
    }
    auto* p = new (std::nothrow) PipeListener;
    if (!p) {
        why = "out of memory";
        return nullptr;
    }
    if (!p->open(path, why)) {
        delete p;
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(reinterpret_cast<intptr_t>(p), path));
}

std::unique_ptr<Listener> Listener::listenLoopback(uint16_t port, uint16_t& boundPort, std::string& why) {
    boundPort = 0;
    if (!winsockStarted()) {
        why = "WSAStartup failed";
        return nullptr;
    }
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        why = errorText("socket", static_cast<DWORD>(WSAGetLastError()));
        return nullptr;
    }
    // Nobody else may bind the port beside us (Windows' SO_REUSEADDR would let them).
    const BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT || bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 16) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        WSAEventSelect(s, ev, FD_ACCEPT) != 0) {
        why = errorText("bind/listen 127.0.0.1", static_cast<DWORD>(WSAGetLastError()));
        if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
        closesocket(s);
        return nullptr;
    }
    auto* l = new (std::nothrow) TcpListener(s, ev);
    if (!l) {
        WSACloseEvent(ev);
        closesocket(s);
        why = "out of memory";
        return nullptr;
    }
    boundPort = ntohs(addr.sin_port);
    return std::unique_ptr<Listener>(new Listener(reinterpret_cast<intptr_t>(l), std::string()));
}

Listener::~Listener() = default; // the marker goes with the pipe

std::unique_ptr<Connection> Listener::accept() {
    WinObject* o = objectOf(*this);
    Stream* s = path_.empty() ? static_cast<Stream*>(static_cast<TcpListener*>(o)->take())
                              : static_cast<Stream*>(static_cast<PipeListener*>(o)->take());
    if (!s) return nullptr;
    return std::make_unique<Connection>(reinterpret_cast<intptr_t>(s));
}

std::unique_ptr<Connection> connectLocal(const std::string& path, std::string& why, bool& refused) {
    refused = false;
    const std::wstring name = localPipeName(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    // Busy: every instance is taken for a moment, between an accept and the next instance.
    for (int attempt = 0; attempt < 50 && h == INVALID_HANDLE_VALUE; ++attempt) {
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            refused = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            why = errorText("connect", error) + " (" + path + ")";
            return nullptr;
        }
        WaitNamedPipeW(name.c_str(), 100);
    }
    if (h == INVALID_HANDLE_VALUE) {
        why = "connect: the endpoint stays busy (" + path + ")";
        return nullptr;
    }
    // The pipe's owner, which its maker set and no other user can set to us: a process ID could
    // be another's by the time it is asked, and an elevated server's token is not ours to open.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(h, &server) || !ownedByCurrentUser(h)) {
        CloseHandle(h);
        why = "the endpoint at " + path + " is not served by this user";
        return nullptr;
    }
    auto* s = new (std::nothrow) PipeStream(h, server);
    if (!s) {
        CloseHandle(h);
        why = "out of memory";
        return nullptr;
    }
    if (!s->valid()) {
        delete s;
        why = errorText("CreateEvent", GetLastError());
        return nullptr;
    }
    return std::make_unique<Connection>(reinterpret_cast<intptr_t>(s));
}

std::unique_ptr<Waker> Waker::create() {
    auto* w = new (std::nothrow) WakeEvent;
    if (!w) return nullptr;
    if (!w->get()) {
        delete w;
        return nullptr;
    }
    return std::unique_ptr<Waker>(new Waker(reinterpret_cast<intptr_t>(w)));
}

void Waker::wake() noexcept { SetEvent(static_cast<WakeEvent*>(objectOf(*this))->get()); }
void Waker::drain() noexcept { ResetEvent(static_cast<WakeEvent*>(objectOf(*this))->get()); }

bool waitReady(std::vector<WaitEntry>& entries, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<HANDLE> events;
    for (;;) {
        events.clear();
        bool ready = false;
        for (WaitEntry& e : entries) {
            e.readable = e.writable = e.broken = false;
            objectOf(*e.item)->poll(e, events);
            ready = ready || e.readable || e.writable || e.broken;
        }
        if (ready) return true;
        DWORD wait = INFINITE;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return true;
            wait = static_cast<DWORD>(left);
        }
        if (events.empty()) {
            Sleep(wait == INFINITE ? 100 : std::min<DWORD>(wait, 100));
            continue;
        }
        // More events than one wait takes: the first batch briefly, then every batch again.
        const DWORD n = static_cast<DWORD>(std::min<size_t>(events.size(), MAXIMUM_WAIT_OBJECTS));
        if (events.size() > MAXIMUM_WAIT_OBJECTS) wait = std::min<DWORD>(wait, 10);
        const DWORD rc = WaitForMultipleObjects(n, events.data(), FALSE, wait);
        if (rc == WAIT_FAILED) return false;
    }
}

// QXPROP_INSPECT=1 starts the endpoint at load.
bool liveViewRequested() {
    const char* v = std::getenv("QXPROP_INSPECT");
    return v && std::strcmp(v, "1") == 0;
}

bool processAlive(int pid) {
    if (pid <= 0) return false;
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!p) return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    const bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return running;
}

bool randomBytes(void* buffer, size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; i += sizeof(unsigned int)) {
        unsigned int r = 0;
        if (rand_s(&r) != 0) return false;
        std::memcpy(out + i, &r, std::min(sizeof r, length - i));
    }
    return true;
}

std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(widen(path + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

// The system deletes a marker when its process ends; one that stayed (a crash of the system)
// is removed when it is an empty regular file named as a marker.
bool removeStaleSocket(const std::string& path) {
    if (path.size() < 5 || path.compare(path.size() - 5, 5, ".sock") != 0) return false;
    const std::wstring wide = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        data.nFileSizeLow != 0 || data.nFileSizeHigh != 0)
        return false;
    return DeleteFileW(wide.c_str()) != 0;
}

} // namespace qx::platform
