// The endpoint thread: accepts clients of the same user, reads request lines, answers them in
// the frame, and writes what the change observer queued. The application's threads never wait
// for a client: the observer only appends to a bounded queue and wakes this thread. A watcher
// that falls behind loses the events waiting for it to one overflow line and watches on; one
// that reads nothing at all is dropped.
#include "inspect/Inspect.h"
#include "inspect/Protocol.h"

#include "core/ErrorCodes.h"
#include "core/Library.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/Socket.h"
#include "tree/ComponentHooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::inspect {

namespace {

constexpr size_t kMaxClients = 32;
constexpr size_t kReadChunk = 64 * 1024;

std::atomic<size_t> g_queueLimit{kDefaultClientQueueLimit};

struct Client {
    std::unique_ptr<platform::Connection> conn;
    int pid = -1;
    std::string in;        // the start of a line not yet complete
    bool skipping = false; // inside a line that was too long: dropped up to its end
    Session session;
    std::string out; // being written; this thread only
    size_t outPos = 0;
    bool closed = false;
    // Shared with the observer, under State::queueMutex.
    std::string pending;
    size_t unsent = 0; // out's bytes not yet written, as last seen
    bool watching = false;
    bool overflow = false;   // dropped: it does not read
    bool treeQueued = false; // a tree event waits in pending: one is as good as many
    // Fell behind: events are only counted (lost) until this thread throws away the waiting ones
    // and queues the overflow line.
    bool behind = false;
    uint64_t lost = 0;
    bool noticeUnsent = false;       // the last overflow line has not left yet
    bool wroteSinceOverflow = false; // a byte left since the last overflow (or the start)
    size_t noticeEnd = 0;            // in out, just after the overflow line (this thread only)
    // Dropped: only the rest of the line being written and the closing line are still sent,
    // while the socket takes them without waiting, until the deadline.
    bool closing = false;
    std::chrono::steady_clock::time_point closeBy;
};

struct State {
    int ownerPid = 0;
    std::string path;
    std::unique_ptr<platform::Listener> listener;
    std::unique_ptr<platform::Waker> waker;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Set by the first event after a wake-up: one system call per round, not one per change.
    std::atomic<bool> woken{false};
    std::list<std::unique_ptr<Client>> clients; // this thread only

    std::mutex queueMutex;           // after the component-access lock, never before it
    std::vector<Client*> watchers;   // under queueMutex
    uint64_t seq = 0;                // under the component-access lock
};

// Over the limit: the watcher falls behind, unless it read nothing since the last time.
// Under queueMutex.
void fallBehind(Client& w) {
    if (w.behind) return;
    if (w.noticeUnsent || !w.wroteSinceOverflow) w.overflow = true;
    else w.behind = true;
}

// Created and destroyed by start/stop; the observer reads it under the component-access lock.
State* g_state = nullptr;
std::mutex g_startStop;

void observeChange(CComponent& c, bool valueChanged, bool attributesChanged) noexcept {
    State* s = g_state;
    if (!s) return;
    std::string event = changeEvent(c, valueChanged, attributesChanged, ++s->seq);
    if (event.empty()) return;
    event += '\n';
    const size_t limit = g_queueLimit.load(std::memory_order_relaxed);
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(s->queueMutex);
        for (Client* w : s->watchers) {
            if (w->overflow) continue;
            if (!w->behind && w->pending.size() + w->unsent + event.size() > limit) fallBehind(*w);
            if (w->behind) {
                ++w->lost; // the endpoint thread tells the client, never waited for
            } else if (!w->overflow) {
                try {
                    w->pending += event;
                } catch (...) {
                    w->overflow = true;
                }
            }
            queued = true;
        }
    }
    if (queued && !s->woken.exchange(true, std::memory_order_acq_rel)) s->waker->wake();
}

// A list was made or deleted: watchers reload the tree.
void observeLists() noexcept {
    State* s = g_state;
    if (!s) return;
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(s->queueMutex);
        for (Client* w : s->watchers) {
            if (w->overflow || w->treeQueued) continue;
            if (w->behind) { // the overflow line sends the client to read everything again
                ++w->lost;
                continue;
            }
            try {
                w->pending += "{\"event\":\"tree\",\"seq\":" + std::to_string(++s->seq) + "}\n";
                w->treeQueued = true;
            } catch (...) {
                w->overflow = true;
            }
            queued = true;
        }
    }
    if (queued && !s->woken.exchange(true, std::memory_order_acq_rel)) s->waker->wake();
}

void setWatching(State& s, Client& c, bool on) {
    CompLockGuard lock; // the observer runs under it: no change slips between the two
    std::lock_guard<std::mutex> g(s.queueMutex);
    if (on == c.watching) return;
    c.watching = on;
    if (on) {
        s.watchers.push_back(&c);
    } else {
        std::erase(s.watchers, &c);
    }
    setChangeObserver(s.watchers.empty() ? nullptr : &observeChange);
    setListSetObserver(s.watchers.empty() ? nullptr : &observeLists);
}

bool isEvent(std::string_view line) { return line.rfind("{\"event\":", 0) == 0; }

// The client fell behind: the events waiting for it, in pending and in out after the line being
// written, give way to one overflow line; answers stay. False when it was dropped instead.
bool throwAwayEvents(State& s, Client& c) {
    std::string waiting;
    uint64_t lost, seq;
    {
        CompLockGuard lock; // no event numbered before the overflow line may come after it
        std::lock_guard<std::mutex> g(s.queueMutex);
        if (!c.behind) fallBehind(c);
        if (c.overflow) return false;
        waiting.swap(c.pending);
        lost = c.lost;
        seq = ++s.seq;
        c.lost = 0;
        c.behind = false;
        c.treeQueued = false;
        c.noticeUnsent = true;
        c.wroteSinceOverflow = false;
        c.unsent = 0; // set again below: the observer may queue meanwhile
    }
    std::string out;
    std::string_view rest(c.out);
    rest.remove_prefix(std::min(c.outPos, rest.size()));
    if (c.outPos > 0 && c.out[c.outPos - 1] != '\n') { // the line being written goes out whole
        const size_t nl = rest.find('\n');
        const size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
        out.append(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    for (std::string_view part : {rest, std::string_view(waiting)}) {
        while (!part.empty()) {
            const size_t nl = part.find('\n');
            const size_t end = nl == std::string_view::npos ? part.size() : nl + 1;
            if (isEvent(part)) ++lost;
            else out.append(part.substr(0, end));
            part.remove_prefix(end);
        }
    }
    out += "{\"event\":\"overflow\",\"seq\":" + std::to_string(seq) + ",\"lost\":" +
           std::to_string(lost) + "}\n";
    c.out.swap(out);
    c.outPos = 0;
    c.noticeEnd = c.out.size();
    std::lock_guard<std::mutex> g(s.queueMutex);
    c.unsent = c.out.size();
    return true;
}

void queueAnswer(State& s, Client& c, std::string answer) {
    answer += '\n';
    const size_t limit = g_queueLimit.load(std::memory_order_relaxed);
    bool over;
    {
        std::lock_guard<std::mutex> g(s.queueMutex);
        c.pending += answer;
        over = c.pending.size() + c.unsent > limit;
    }
    if (!over) return;
    // A watcher's events give way first; requests sent faster than their answers are read are
    // the same as not reading at all.
    if (c.watching && throwAwayEvents(s, c)) {
        std::lock_guard<std::mutex> g(s.queueMutex);
        over = c.pending.size() + c.unsent > limit;
    }
    if (over) {
        std::lock_guard<std::mutex> g(s.queueMutex);
        c.overflow = true;
    }
}

bool behind(State& s, Client& c) {
    std::lock_guard<std::mutex> g(s.queueMutex);
    return c.behind && !c.overflow;
}

bool overflowed(State& s, Client& c) {
    std::lock_guard<std::mutex> g(s.queueMutex);
    return c.overflow;
}

void handleLine(State& s, Client& c, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    const bool wasWatching = c.session.watching;
    std::string answer = answerRequest(line, c.session);
    if (c.session.watching != wasWatching) setWatching(s, c, c.session.watching);
    queueAnswer(s, c, std::move(answer));
}

void readFrom(State& s, Client& c) {
    char buffer[kReadChunk];
    size_t n = 0;
    const platform::IoResult r = c.conn->read(buffer, sizeof buffer, n);
    if (r == platform::IoResult::WouldBlock) return;
    if (r != platform::IoResult::Done) {
        c.closed = true;
        return;
    }
    std::string_view data(buffer, n);
    while (!data.empty() && !overflowed(s, c)) {
        const size_t nl = data.find('\n');
        if (c.skipping) {
            if (nl == std::string_view::npos) return;
            c.skipping = false;
            data.remove_prefix(nl + 1);
            continue;
        }
        if (nl == std::string_view::npos) {
            if (c.in.size() + data.size() > kMaxRequestLine) {
                queueAnswer(s, c, protocolError("", PROPHANDLING_INVALID_INPUT_PARAMETER,
                                                "request line longer than " +
                                                    std::to_string(kMaxRequestLine) + " bytes"));
                c.in.clear();
                c.in.shrink_to_fit();
                c.skipping = true;
            } else {
                c.in.append(data);
            }
            return;
        }
        if (c.in.empty()) {
            handleLine(s, c, data.substr(0, nl));
        } else if (c.in.size() + nl > kMaxRequestLine) {
            c.in.clear();
            queueAnswer(s, c, protocolError("", PROPHANDLING_INVALID_INPUT_PARAMETER,
                                            "request line longer than " +
                                                std::to_string(kMaxRequestLine) + " bytes"));
        } else {
            c.in.append(data.substr(0, nl));
            const std::string line = std::move(c.in);
            c.in.clear();
            handleLine(s, c, line);
        }
        data.remove_prefix(nl + 1);
    }
}

// Moves what waits into the output and writes as much as the socket takes.
void writeTo(State& s, Client& c) {
    for (;;) {
        if (c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
            std::lock_guard<std::mutex> g(s.queueMutex);
            c.out.swap(c.pending);
            c.unsent = c.out.size();
            c.treeQueued = false;
        }
        if (c.out.empty()) return;
        size_t n = 0;
        const platform::IoResult r =
            c.conn->write(c.out.data() + c.outPos, c.out.size() - c.outPos, n);
        if (r == platform::IoResult::WouldBlock) return;
        if (r != platform::IoResult::Done) {
            c.closed = true;
            return;
        }
        c.outPos += n;
        std::lock_guard<std::mutex> g(s.queueMutex);
        c.unsent = c.out.size() - c.outPos;
        if (n > 0) c.wroteSinceOverflow = true;
        if (c.noticeUnsent && c.outPos >= c.noticeEnd) c.noticeUnsent = false;
    }
}

// A client that let too much pile up: what waits is thrown away, and the stream ends with the
// line being written and one line saying why, if the client takes them soon.
void startClosing(State& s, Client& c) {
    if (c.watching) setWatching(s, c, false);
    {
        std::lock_guard<std::mutex> g(s.queueMutex);
        c.pending.clear();
        c.pending.shrink_to_fit();
    }
    const bool atLineStart = c.outPos == 0 || c.outPos >= c.out.size() || c.out[c.outPos - 1] == '\n';
    if (atLineStart) {
        c.out.clear();
    } else {
        const size_t nl = c.out.find('\n', c.outPos);
        c.out.erase(0, c.outPos);
        if (nl != std::string::npos) c.out.resize(nl + 1 - c.outPos);
    }
    c.outPos = 0;
    c.out += protocolError("", PROPHANDLING_CANT_SERIALIZE_DATA,
                           "dropped: this client did not read what it asked for") +
             '\n';
    c.closing = true;
    c.closeBy = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

// Writes the rest of a closing client's output while the socket takes it; true when done.
bool finishClosing(Client& c) {
    while (c.outPos < c.out.size()) {
        size_t n = 0;
        const platform::IoResult r = c.conn->write(c.out.data() + c.outPos, c.out.size() - c.outPos, n);
        if (r != platform::IoResult::Done) return r != platform::IoResult::WouldBlock ||
                                                  std::chrono::steady_clock::now() >= c.closeBy;
        c.outPos += n;
    }
    return true;
}

void dropClient(State& s, std::list<std::unique_ptr<Client>>::iterator it) {
    Client& c = **it;
    if (c.watching) setWatching(s, c, false);
    s.clients.erase(it);
}

void acceptClients(State& s) {
    while (std::unique_ptr<platform::Connection> conn = s.listener->accept()) {
        const int pid = conn->peerPid();
        if (!conn->peerIsSameUser()) {
            writeWarning("%s: WARNING!!! Refused a connection of another user (process %d).\n",
                         "qx::inspect::acceptClients", pid);
            continue;
        }
        if (s.clients.size() >= kMaxClients) {
            writeWarning("%s: WARNING!!! Refused a connection of process %d: %zu clients "
                         "already.\n",
                         "qx::inspect::acceptClients", pid, kMaxClients);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->conn = std::move(conn);
        c->pid = pid;
        s.clients.push_back(std::move(c));
    }
}

void serve(State* sp) noexcept {
    State& s = *sp;
    std::vector<platform::WaitEntry> entries;
    while (!s.stopping.load(std::memory_order_acquire)) {
        try {
            entries.clear();
            entries.push_back({s.waker.get(), true, false});
            entries.push_back({s.listener.get(), true, false});
            const size_t limit = g_queueLimit.load(std::memory_order_relaxed);
            for (const auto& c : s.clients) {
                bool waiting;
                size_t queued;
                {
                    std::lock_guard<std::mutex> g(s.queueMutex);
                    waiting = !c->pending.empty();
                    queued = c->pending.size() + c->unsent;
                }
                // A client that does not read its answers is not read from either.
                entries.push_back({c->conn.get(), !c->closing && queued < limit / 2,
                                   waiting || c->outPos < c->out.size()});
            }
            if (!platform::waitReady(entries, 1000)) continue;
            if (entries[0].readable) {
                s.waker->drain();
                s.woken.store(false, std::memory_order_release); // before the queues are read
            }
            if (entries[1].readable) acceptClients(s);
            size_t k = 2;
            for (auto it = s.clients.begin(); it != s.clients.end();) {
                Client& c = **it;
                const platform::WaitEntry* e = k < entries.size() && entries[k].item == c.conn.get()
                                                   ? &entries[k]
                                                   : nullptr;
                if (e) ++k;
                if (e && e->broken) c.closed = true;
                if (c.closing) {
                    if (!c.closed) c.closed = finishClosing(c);
                } else {
                    if (!c.closed && e && e->readable) readFrom(s, c);
                    if (!c.closed) writeTo(s, c);
                    if (!c.closed && behind(s, c) && throwAwayEvents(s, c)) writeTo(s, c);
                    if (!c.closed && overflowed(s, c)) {
                        writeWarning("%s: WARNING!!! Dropped the client of process %d: it does "
                                     "not read what it asked for.\n",
                                     "qx::inspect::serve", c.pid);
                        startClosing(s, c);
                        c.closed = finishClosing(c);
                    }
                }
                if (c.closed) {
                    auto next = std::next(it);
                    dropClient(s, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        } catch (...) {
            // Out of memory while serving: the clients go, the application stays.
            while (!s.clients.empty()) dropClient(s, s.clients.begin());
        }
    }
    while (!s.clients.empty()) dropClient(s, s.clients.begin());
}

// Sockets of processes that died without removing theirs.
void removeStaleSockets(const std::string& dir) {
    const std::string prefix = kSocketPrefix, suffix = kSocketSuffix;
    for (const std::string& name : platform::folderEntries(dir)) {
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(digits.c_str());
        if (!platform::processAlive(pid)) platform::removeStaleSocket(dir + "/" + name);
    }
}

} // namespace

std::string socketPath(int pid) {
    const std::string dir = platform::runtimeDir();
    if (dir.empty()) return std::string();
    return dir + "/" + kSocketPrefix + std::to_string(pid) + kSocketSuffix;
}

void setClientQueueLimit(size_t bytes) noexcept { g_queueLimit.store(bytes); }

bool running() noexcept {
    std::lock_guard<std::mutex> g(g_startStop);
    return g_state != nullptr;
}

bool start() noexcept {
    std::lock_guard<std::mutex> g(g_startStop);
    if (g_state) return true;
    try {
        const std::string dir = platform::runtimeDir();
        if (dir.empty()) {
            writeError("%s: ERROR!!! No safe runtime folder: the live view is off.\n",
                       "qx::inspect::start");
            return false;
        }
        removeStaleSockets(dir);
        auto s = std::make_unique<State>();
        s->ownerPid = static_cast<int>(platform::processId());
        s->path = socketPath(s->ownerPid);
        std::string why;
        s->listener = platform::Listener::listenLocal(s->path, why);
        s->waker = platform::Waker::create();
        if (!s->listener || !s->waker) {
            writeError("%s: ERROR!!! The live view is off: %s.\n", "qx::inspect::start",
                       why.empty() ? "no waker" : why.c_str());
            return false;
        }
        {
            CompLockGuard lock;
            g_state = s.get();
        }
        try {
            s->thread = std::thread(serve, s.get());
        } catch (...) {
            CompLockGuard lock;
            g_state = nullptr;
            throw;
        }
        writeInfo("%s: The live view serves on %s.\n", "qx::inspect::start", s->path.c_str());
        s.release(); // g_state owns it now
        return true;
    } catch (...) {
        writeError("%s: ERROR!!! The live view could not start.\n", "qx::inspect::start");
        return false;
    }
}

void stop() noexcept {
    std::lock_guard<std::mutex> g(g_startStop);
    State* s = g_state;
    if (!s) return;
    if (s->ownerPid != static_cast<int>(platform::processId())) {
        // A forked child: the thread and the socket are the parent's. Forget them unclosed.
        g_state = nullptr;
        setChangeObserver(nullptr);
        return;
    }
    s->stopping.store(true, std::memory_order_release);
    s->waker->wake();
    if (s->thread.joinable()) s->thread.join();
    {
        CompLockGuard lock;
        setChangeObserver(nullptr);
        g_state = nullptr;
    }
    delete s; // closes the listener, which removes the socket
}

void startFromEnvironment() noexcept {
    if (platform::liveViewRequested()) start();
}

} // namespace qx::inspect
