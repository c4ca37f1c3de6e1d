// A test client of the live view: requests and events as parsed JSON, every wait bounded.
#pragma once

#include "inspect/Inspect.h"
#include "inspect/Json.h"
#include "platform/Platform.h"
#include "platform/Socket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

using qx::inspect::JsonValue;

class InspectClient {
public:
    explicit InspectClient(int pid = static_cast<int>(qx::platform::processId())) {
        std::string why;
        bool refused = false;
        conn_ = qx::platform::connectLocal(qx::inspect::socketPath(pid), why, refused);
    }
    bool connected() const { return conn_ != nullptr; }

    bool send(const std::string& text) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t n = 0;
            const auto r = conn_->write(text.data() + pos, text.size() - pos, n);
            if (r == qx::platform::IoResult::Done) {
                pos += n;
                continue;
            }
            if (r != qx::platform::IoResult::WouldBlock) return false;
            std::vector<qx::platform::WaitEntry> e{{conn_.get(), false, true}};
            if (!qx::platform::waitReady(e, 10000) || !e[0].writable) return false;
        }
        return true;
    }

    // The next line, or nothing at the end of the stream or after timeoutMs.
    std::optional<std::string> line(int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return l;
            }
            char buf[65536];
            size_t n = 0;
            const auto r = conn_->read(buf, sizeof buf, n);
            if (r == qx::platform::IoResult::Done) {
                in_.append(buf, n);
                continue;
            }
            if (r != qx::platform::IoResult::WouldBlock) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::vector<qx::platform::WaitEntry> e{{conn_.get(), true, false}};
            qx::platform::waitReady(e, static_cast<int>(left.count()));
        }
    }

    std::optional<JsonValue> message(int timeoutMs = 10000) {
        const std::optional<std::string> l = line(timeoutMs);
        if (!l) return std::nullopt;
        std::string why;
        return qx::inspect::parseJson(*l, why, 64, 1u << 24);
    }

    // Sends one request line and returns the answer; events in between are kept.
    JsonValue ask(const std::string& request) {
        if (!send(request + "\n")) return JsonValue();
        for (;;) {
            std::optional<JsonValue> m = message();
            if (!m) return JsonValue();
            if (m->find("event")) {
                events.push_back(std::move(*m));
                continue;
            }
            return std::move(*m);
        }
    }

    qx::platform::Connection& connection() { return *conn_; }
    std::vector<JsonValue> events;

private:
    std::unique_ptr<qx::platform::Connection> conn_;
    std::string in_;
};

inline bool answerOk(const JsonValue& a) {
    const JsonValue* ok = a.find("ok");
    return ok && ok->asBool();
}
inline int64_t answerCode(const JsonValue& a) {
    const JsonValue* c = a.find("code");
    return c ? c->asInt().value_or(1) : 0;
}
inline const JsonValue& result(const JsonValue& a) {
    static const JsonValue none;
    const JsonValue* r = a.find("result");
    return r ? *r : none;
}

} // namespace qxtest
