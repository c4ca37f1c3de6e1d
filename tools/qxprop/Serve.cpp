// qxprop serve: a property browser for one process's live view, in the web browser. A small
// HTTP server on 127.0.0.1 hands out the page compiled into the tool, forwards the page's
// requests to the process's endpoint and streams its changes as server-sent events. Every
// request must carry the random token of the printed address and name this machine as its host,
// so that neither another local user nor a web page (DNS rebinding included) can drive it.
#include "Live.h"

#include "platform/Platform.h"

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
    "It ends when the process ends or on Ctrl-C.\n"
    "  --port N   listen on port N (default: a free port)\n";

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 16u << 20;

struct HttpClient {
    std::unique_ptr<platform::Connection> conn;
    std::string in;
    std::string out;
    size_t outPos = 0;
    bool events = false;     // an event stream: stays open
    bool closeAfter = false; // close once out is written
    bool waiting = false;    // its answer comes from the endpoint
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
    Server(std::unique_ptr<LiveClient> live, std::unique_ptr<platform::Listener> listener,
           uint16_t port, std::string token)
        : live_(std::move(live)), listener_(std::move(listener)), port_(port),
          token_(std::move(token)) {}

    int run() {
        // Watch first: every change after this reaches the page.
        JsonValue watch = JsonValue::object();
        watch.set("op", JsonValue::string("watch"));
        sendToEndpoint(watch, nullptr);
        std::vector<platform::WaitEntry> entries;
        for (;;) {
            entries.clear();
            entries.push_back({listener_.get(), true, false});
            entries.push_back({&live_->connection(), true, !toEndpoint_.empty()});
            for (auto& c : clients_)
                entries.push_back({c.conn.get(), !c.events, c.outPos < c.out.size()});
            if (!platform::waitReady(entries, 1000)) continue;
            if (entries[0].readable) accept();
            if (entries[1].readable || entries[1].broken) {
                if (!readEndpoint()) {
                    std::printf("process ended\n");
                    std::fflush(stdout);
                    return 0;
                }
            }
            if (entries[1].writable) flushEndpoint();
            size_t k = 2;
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
        while (!toEndpoint_.empty()) {
            size_t n = 0;
            const platform::IoResult r =
                live_->connection().write(toEndpoint_.data(), toEndpoint_.size(), n);
            if (r != platform::IoResult::Done) return;
            toEndpoint_.erase(0, n);
        }
    }

    bool readEndpoint() {
        std::string& in = live_->buffered();
        for (;;) {
            char buf[65536];
            size_t n = 0;
            const platform::IoResult r = live_->connection().read(buf, sizeof buf, n);
            if (r == platform::IoResult::WouldBlock) break;
            if (r != platform::IoResult::Done) return false;
            in.append(buf, n);
        }
        size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            const std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            std::string why;
            std::optional<JsonValue> v = parseJson(line, why, 64, 1u << 24);
            if (!v || !v->isObject()) continue;
            const JsonValue* id = v->find("id");
            if (!id) {
                for (auto& c : clients_)
                    if (c.events) c.out += "data: " + line + "\n\n";
                continue;
            }
            const auto p = pending_.find(id->asInt().value_or(-1));
            if (p == pending_.end()) continue;
            HttpClient& c = *p->second;
            pending_.erase(p);
            c.waiting = false;
            respond(c, 200, "OK", "application/json", line);
        }
        return true;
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
        } else if (c.events && c.out.size() > (8u << 20)) {
            c.closed = true; // a page that does not keep up reconnects and reloads
        }
    }

    std::unique_ptr<LiveClient> live_;
    std::unique_ptr<platform::Listener> listener_;
    uint16_t port_;
    std::string token_;
    std::list<HttpClient> clients_;
    std::map<int64_t, HttpClient*> pending_;
    std::string toEndpoint_;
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
    Server server(std::move(live), std::move(listener), bound, token);
    return server.run();
}

} // namespace qxtool
