// Byte streams on Windows: not there yet. The live view's endpoint (a named pipe with the
// caller's user check) and the browser's loopback server need overlapped I/O that this file does
// not have so far, so they refuse to start with a reason; the process helpers work.
#define _CRT_RAND_S // rand_s: the system's generator
#include "platform/Socket.h"

#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qx::platform {

namespace {
constexpr const char* kNotYet = "the live view is not available on Windows yet";
} // namespace

Waitable::~Waitable() = default;

IoResult Connection::read(char*, size_t, size_t& done) {
    done = 0;
    return IoResult::Failed;
}

IoResult Connection::write(const char*, size_t, size_t& done) {
    done = 0;
    return IoResult::Failed;
}

bool Connection::setBlocking(int) { return false; }
bool Connection::peerIsSameUser() const { return false; }
int Connection::peerPid() const { return -1; }

std::unique_ptr<Listener> Listener::listenLocal(const std::string&, std::string& why) {
    why = kNotYet;
    return nullptr;
}

std::unique_ptr<Listener> Listener::listenLoopback(uint16_t, uint16_t& boundPort, std::string& why) {
    boundPort = 0;
    why = kNotYet;
    return nullptr;
}

Listener::~Listener() = default;

std::unique_ptr<Connection> Listener::accept() { return nullptr; }

std::unique_ptr<Connection> connectLocal(const std::string&, std::string& why, bool& refused) {
    why = kNotYet;
    refused = false;
    return nullptr;
}

std::unique_ptr<Waker> Waker::create() { return nullptr; }
void Waker::wake() noexcept {}
void Waker::drain() noexcept {}

bool waitReady(std::vector<WaitEntry>&, int timeoutMs) {
    if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
    return false;
}

// QXPROP_INSPECT keeps its meaning, but the endpoint cannot start: the reason goes to the
// system debug output once.
bool liveViewRequested() {
    const char* v = std::getenv("QXPROP_INSPECT");
    if (v && std::strcmp(v, "1") == 0) {
        static const bool said = [] {
            debugOutput(std::string("qxPropHandling: QXPROP_INSPECT: ") + kNotYet + ".\n");
            return true;
        }();
        (void)said;
    }
    return false;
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

bool removeStaleSocket(const std::string&) { return false; }

} // namespace qx::platform
