// qxprop serve: a property browser for one process's live view, in the web browser. A small
// HTTP server on 127.0.0.1 hands out the page compiled into the tool, forwards the page's
// requests to the process's endpoint and streams its changes as server-sent events. Every
// request must carry the random token of the printed address and name this machine as its host,
// so that neither another local user nor a web page (DNS rebinding included) can drive it.
#include "Live.h"

#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>

using qx::inspect::appendJson;
using qx::inspect::JsonValue;
using qx::inspect::parseJson;
namespace platform = qx::platform;

namespace qxtool {

extern const char* const kLivePage; // LivePage.html, compiled in

const char* const kHelpServe =
    "usage: qxprop serve PID [--port N]\n"
    "\n"
    "Serves a property browser for the live view of process PID (started with QXPROP_INSPECT=1)\n"
    "on 127.0.0.1 and prints its address, which carries a random token: open it in a browser\n"
    "of this machine. The page shows the tree with search and a visibility filter, lets you\n"
    "change values, restore defaults and call methods, and follows changes as they happen.\n"
    "It ends when the process ends or on Ctrl-C; a connection the process closes while it runs\n"
    "is made again, and the page reads everything again.\n"
    "  --port N   listen on port N (default: a free port)\n";

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 16u << 20;
// Events a page has not taken yet: beyond this it misses them and reads everything again later.
constexpr size_t kPageBacklog = 1u << 20;
// Read from the endpoint per round, so that the pages get their turns during a flood.
constexpr size_t kEndpointRound = 4u << 20;

struct HttpClient {
    std::unique_ptr<platform::Connection> conn;
    std::string in;
    std::string out;
    size_t outPos = 0;
    bool events = false;     // an event stream: stays open
    bool closeAfter = false; // close once out is written
    bool waiting = false;    // its answer comes from the endpoint
    bool behind = false;     // an event stream that missed events: it reloads once it drained
    bool closed = false;
};

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

// Equal without telling by its timing how much of the token was right.
bool sameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string queryParam(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::string();
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return std::string();
}

void respond(HttpClient& c, int status, const char* reason, const char* type,
             const std::string& body) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                  "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
                  "Content-Security-Policy: default-src 'self'; script-src 'unsafe-inline'; "
                  "style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"
                  "Connection: close\r\n\r\n",
                  status, reason, type, body.size());
    c.out += head;
    c.out += body;
    c.closeAfter = true;
}

class Server {
public:
    Server(int pid, std::unique_ptr<LiveClient> live, std::unique_ptr<platform::Listener> listener,
           uint16_t port, std::string token)
        : pid_(pid), live_(std::move(live)), listener_(std::move(listener)), port_(port),
          token_(std::move(token)) {}

    int run() {
        startWatching();
        std::vector<platform::WaitEntry> entries;
        for (;;) {
            if (!live_ && !reconnect()) {
                std::printf("process ended\n");
                std::fflush(stdout);
                return 0;
            }
            entries.clear();
            entries.push_back({listener_.get(), true, false});
            if (live_) entries.push_back({&live_->connection(), true, !toEndpoint_.empty()});
            for (auto& c : clients_)
                entries.push_back({c.conn.get(), !c.events, c.outPos < c.out.size()});
            int timeoutMs = live_ ? 1000 : 200;
            if (!latest_.empty() || reloadQueued_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    lastFlush_ + kFlushEvery - std::chrono::steady_clock::now());
                timeoutMs = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
            }
            const bool ready = platform::waitReady(entries, timeoutMs);
            flushEvents();
            if (!ready) continue;
            if (entries[0].readable) accept();
            size_t k = 1;
            if (live_) {
                const platform::WaitEntry& e = entries[k++];
                if ((e.readable || e.broken) && !readEndpoint()) disconnect();
                if (e.writable) flushEndpoint();
            }
            for (auto it = clients_.begin(); it != clients_.end();) {
                HttpClient& c = *it;
                const platform::WaitEntry* e =
                    k < entries.size() && entries[k].item == c.conn.get() ? &entries[k] : nullptr;
                if (e) ++k;
                if (e && e->broken) c.closed = true;
                if (!c.closed && e && e->readable) readClient(c);
                if (!c.closed) writeClient(c);
                if (c.closed || (c.closeAfter && c.outPos == c.out.size() && !c.waiting)) {
                    for (auto p = pending_.begin(); p != pending_.end();)
                        p = p->second == &c ? pending_.erase(p) : std::next(p);
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

private:
    // Watch first: every change after this reaches the page.
    void startWatching() {
        JsonValue watch = JsonValue::object();
        watch.set("op", JsonValue::string("watch"));
        sendToEndpoint(watch, nullptr);
    }

    // Tells the pages to read the tree and every value again, with the next events.
    void reloadPages() { reloadQueued_ = true; }
    static constexpr const char* kReload = "data: {\"event\":\"tree\"}\n\n";

    // The endpoint closed the connection (it may have dropped this client): requests that
    // waited for it fail, and a new connection is made while the process runs.
    void disconnect() {
        live_.reset();
        toEndpoint_.clear();
        for (auto& [id, c] : pending_) {
            c->waiting = false;
            respond(*c, 200, "OK", "application/json",
                    "{\"ok\":false,\"message\":\"the connection to the process was lost\"}");
        }
        pending_.clear();
    }

    // False when the process is gone; true with a new connection, or while it still runs.
    bool reconnect() {
        std::string why;
        live_ = LiveClient::connect(pid_, why);
        if (!live_) return platform::processAlive(pid_);
        std::fprintf(stderr, "qxprop serve: connected to process %d again\n", pid_);
        startWatching();
        reloadPages();
        return true;
    }

    void accept() {
        while (auto conn = listener_->accept()) {
            if (clients_.size() >= 64) continue;
            clients_.push_back(HttpClient{});
            clients_.back().conn = std::move(conn);
        }
    }

    void sendToEndpoint(JsonValue req, HttpClient* client) {
        const int64_t id = nextId_++;
        req.set("id", JsonValue::number(std::to_string(id)));
        appendJson(toEndpoint_, req);
        toEndpoint_ += '\n';
        if (client) {
            pending_[id] = client;
            client->waiting = true;
        }
        flushEndpoint();
    }

    void flushEndpoint() {
        while (live_ && !toEndpoint_.empty()) {
            size_t n = 0;
            const platform::IoResult r =
                live_->connection().write(toEndpoint_.data(), toEndpoint_.size(), n);
            if (r != platform::IoResult::Done) return;
            toEndpoint_.erase(0, n);
        }
    }

    bool readEndpoint() {
        std::string& in = live_->buffered();
        bool ended = false;
        for (size_t got = 0; got < kEndpointRound;) {
            char buf[65536];
            size_t n = 0;
            const platform::IoResult r = live_->connection().read(buf, sizeof buf, n);
            if (r == platform::IoResult::WouldBlock) break;
            if (r != platform::IoResult::Done) {
                ended = true; // the lines before the end still count (the last may say why)
                break;
            }
            in.append(buf, n);
            got += n;
        }
        size_t start = 0, nl;
        for (; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string_view line(in.data() + start, nl - start);
            // Change events, the bulk of a flood, go to the pages unparsed.
            if (line.rfind("{\"event\":\"change\",", 0) == 0) {
                forwardEvent(line);
                continue;
            }
            std::string why;
            std::optional<JsonValue> v = parseJson(line, why, 64, 1u << 24);
            if (!v || !v->isObject()) continue;
            const JsonValue* id = v->find("id");
            if (!id) {
                // Events were lost to an overflow: the page reads everything again.
                const JsonValue* event = v->find("event");
                if (event && event->text() == "overflow") reloadPages();
                else forwardEvent(line);
                continue;
            }
            const auto p = pending_.find(id->asInt().value_or(-1));
            if (p == pending_.end()) continue;
            HttpClient& c = *p->second;
            pending_.erase(p);
            c.waiting = false;
            respond(c, 200, "OK", "application/json", std::string(line));
        }
        in.erase(0, start);
        return !ended;
    }

    // A page draws the latest values of each row once a frame: it gets no more than that, a
    // flood of changes would swamp the browser.
    void forwardEvent(std::string_view line) {
        const size_t at = line.find(",\"handle\":");
        if (at == std::string_view::npos) return reloadPages();
        const int64_t handle = std::strtoll(std::string(line.substr(at + 10, 20)).c_str(), nullptr, 10);
        latest_[handle].assign(line);
    }

    // A page that lets events pile up misses the rest and reads everything again once it took
    // what it has.
    void flushEvents() {
        const auto now = std::chrono::steady_clock::now();
        if ((latest_.empty() && !reloadQueued_) || now - lastFlush_ < kFlushEvery) return;
        lastFlush_ = now;
        for (auto& c : clients_) {
            if (!c.events || c.behind) continue;
            if (c.out.size() - c.outPos > kPageBacklog) {
                c.behind = true;
                continue;
            }
            if (reloadQueued_) c.out += kReload;
            for (const auto& [handle, line] : latest_) c.out.append("data: ").append(line).append("\n\n");
        }
        latest_.clear();
        reloadQueued_ = false;
    }

    void readClient(HttpClient& c) {
        for (;;) {
            char buf[65536];
            size_t n = 0;
            const platform::IoResult r = c.conn->read(buf, sizeof buf, n);
            if (r == platform::IoResult::WouldBlock) break;
            if (r != platform::IoResult::Done) {
                c.closed = true;
                return;
            }
            c.in.append(buf, n);
            if (c.in.size() > kMaxHeader + kMaxBody) {
                respond(c, 413, "Payload Too Large", "text/plain", "too large\n");
                c.in.clear();
                return;
            }
        }
        if (c.waiting || c.closeAfter || c.events) return;
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHeader) respond(c, 431, "Header Too Large", "text/plain", "\n");
            return;
        }
        // The request line and headers.
        const std::string head = c.in.substr(0, end);
        const size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        std::map<std::string, std::string> headers;
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            const size_t next = head.find("\r\n", pos + 2);
            const std::string h = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
            const size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string value = h.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                headers[lower(h.substr(0, colon))] = value;
            }
            pos = next;
        }
        size_t length = 0;
        if (auto it = headers.find("content-length"); it != headers.end())
            length = static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
        if (length > kMaxBody) return respond(c, 413, "Payload Too Large", "text/plain", "\n");
        if (c.in.size() < end + 4 + length) return; // the body is still coming
        const std::string body = c.in.substr(end + 4, length);
        handle(c, requestLine, headers, body);
    }

    bool hostAllowed(const std::map<std::string, std::string>& headers) const {
        const auto it = headers.find("host");
        if (it == headers.end()) return false;
        const std::string host = lower(it->second), port = std::to_string(port_);
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    }

    void handle(HttpClient& c, const std::string& requestLine,
                const std::map<std::string, std::string>& headers, const std::string& body) {
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos)
            return respond(c, 400, "Bad Request", "text/plain", "bad request\n");
        const std::string method = requestLine.substr(0, sp1);
        const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        // DNS rebinding: a page of another site reaching this port names its own host.
        if (!hostAllowed(headers)) return respond(c, 403, "Forbidden", "text/plain", "bad host\n");
        if (auto o = headers.find("origin"); o != headers.end()) {
            const std::string origin = lower(o->second), port = std::to_string(port_);
            if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
                return respond(c, 403, "Forbidden", "text/plain", "bad origin\n");
        }
        // Browsers ask for it on their own, without the token: nothing, and no error to show.
        if (method == "GET" && target == "/favicon.ico")
            return respond(c, 204, "No Content", "text/plain", std::string());
        if (!sameToken(queryParam(target, "token"), token_))
            return respond(c, 403, "Forbidden", "text/plain", "bad token\n");
        const std::string path = target.substr(0, target.find('?'));
        if (method == "GET" && path == "/") {
            return respond(c, 200, "OK", "text/html; charset=utf-8", kLivePage);
        }
        if (method == "GET" && path == "/events") {
            c.events = true;
            c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
                     ": live\n\n";
            return;
        }
        if (method == "POST" && path == "/api") {
            std::string why;
            std::optional<JsonValue> req = parseJson(body, why);
            if (!req || !req->isObject())
                return respond(c, 400, "Bad Request", "application/json",
                               "{\"ok\":false,\"message\":" + qx::inspect::jsonQuote(why) + "}");
            // The page may not switch the shared watch off.
            if (const JsonValue* op = req->find("op"); op && op->text() == "watch")
                return respond(c, 400, "Bad Request", "application/json", "{\"ok\":false}");
            c.closeAfter = true;
            if (!live_)
                return respond(c, 503, "Service Unavailable", "application/json",
                               "{\"ok\":false,\"message\":\"not connected to the process\"}");
            sendToEndpoint(std::move(*req), &c);
            return;
        }
        respond(c, 404, "Not Found", "text/plain", "not found\n");
    }

    void writeClient(HttpClient& c) {
        while (c.outPos < c.out.size()) {
            size_t n = 0;
            const platform::IoResult r = c.conn->write(c.out.data() + c.outPos, c.out.size() - c.outPos, n);
            if (r == platform::IoResult::WouldBlock) break;
            if (r != platform::IoResult::Done) {
                c.closed = true;
                return;
            }
            c.outPos += n;
        }
        if (c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
            if (c.behind) {
                c.behind = false;
                c.out += kReload;
            }
        } else if (c.events && c.out.size() > (8u << 20)) {
            c.closed = true; // a page that does not keep up reconnects and reloads
        }
    }

    int pid_;
    std::unique_ptr<LiveClient> live_; // none between a lost connection and the next
    std::unique_ptr<platform::Listener> listener_;
    uint16_t port_;
    std::string token_;
    std::list<HttpClient> clients_;
    std::map<int64_t, HttpClient*> pending_;
    std::string toEndpoint_;
    static constexpr std::chrono::milliseconds kFlushEvery{40};
    std::map<int64_t, std::string> latest_; // change events not yet sent, the last per handle
    bool reloadQueued_ = false;
    std::chrono::steady_clock::time_point lastFlush_;
    int64_t nextId_ = 1;
};

} // namespace

int cmdServe(int argc, char** argv) {
    int pid = 0;
    unsigned port = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return std::fputs(kHelpServe, stdout), 0;
        if (a == "--port" && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (pid == 0 && !a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
            pid = std::atoi(a.c_str());
        } else {
            std::fprintf(stderr, "qxprop serve: unexpected argument %s\n", a.c_str());
            return 2;
        }
    }
    if (pid <= 0 || port > 65535) {
        std::fprintf(stderr, "qxprop serve: needs a PID (qxprop serve --help)\n");
        return 2;
    }
    std::string why;
    std::unique_ptr<LiveClient> live = LiveClient::connect(pid, why);
    if (!live) {
        std::fprintf(stderr, "qxprop serve: %s\n", why.c_str());
        return 1;
    }
    unsigned char raw[24];
    if (!platform::randomBytes(raw, sizeof raw)) {
        std::fprintf(stderr, "qxprop serve: no random source for the token\n");
        return 1;
    }
    uint16_t bound = 0;
    auto listener = platform::Listener::listenLoopback(static_cast<uint16_t>(port), bound, why);
    if (!listener) {
        std::fprintf(stderr, "qxprop serve: %s\n", why.c_str());
        return 1;
    }
    const std::string token = hex(raw, sizeof raw);
    std::printf("http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(bound), token.c_str());
    std::fflush(stdout);
    Server server(pid, std::move(live), std::move(listener), bound, token);
    return server.run();
}

} // namespace qxtool
