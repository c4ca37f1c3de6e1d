// qxprop live: the running processes that serve a live view, and their trees from the shell.
#include "Live.h"

#include "inspect/Inspect.h"
#include "platform/Platform.h"
#include "qxPropHandling.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using qx::inspect::appendJson;
using qx::inspect::JsonValue;
using qx::inspect::parseJson;
namespace platform = qx::platform;

namespace qxtool {

const char* const kHelpLive =
    "usage: qxprop live [--json]\n"
    "       qxprop live PID tree [TARGET] [--json]\n"
    "       qxprop live PID get TARGET [--json]\n"
    "       qxprop live PID set TARGET VALUE... [--force]\n"
    "       qxprop live PID restore TARGET [--force]\n"
    "       qxprop live PID call TARGET [ARG...] [--json]\n"
    "       qxprop live PID watch [--count N] [--json]\n"
    "       qxprop live PID dump TARGET [FILE]\n"
    "       qxprop live PID load TARGET FILE\n"
    "\n"
    "Talks to a process that loaded the library with QXPROP_INSPECT=1 (same user only).\n"
    "Without PID: the processes that serve a live view. TARGET is a path of names from a\n"
    "top-level list (Camera/Settings/Exposure) or a handle (0x00020000). set writes through the\n"
    "same checks as the C API (limits, step, dictionary, callbacks); a refusal prints the\n"
    "library's code and text. watch prints one JSON line per change as it happens (and how many\n"
    "were lost when they came too fast; exit 1 when the process drops the watch). dump prints\n"
    "the list as an XML setting (to FILE when given); load applies an XML setting as one update.\n"
    "  --json     the endpoint's answer as it is\n";

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;
constexpr int kTimeoutMs = 30000;

int usage(const std::string& why) {
    std::fprintf(stderr, "qxprop live: %s\n(qxprop live --help tells more)\n", why.c_str());
    return kExitUsage;
}

bool parsePid(const std::string& s, int& pid) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
        return false;
    pid = std::atoi(s.c_str());
    return pid > 0;
}

bool writeAll(platform::Connection& c, const std::string& data) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = 0;
        const platform::IoResult r = c.write(data.data() + pos, data.size() - pos, n);
        if (r == platform::IoResult::Done) {
            pos += n;
            continue;
        }
        if (r != platform::IoResult::WouldBlock) return false;
        std::vector<platform::WaitEntry> e{{&c, false, true}};
        if (!platform::waitReady(e, kTimeoutMs) || !e[0].writable) return false;
    }
    return true;
}

void printFailure(const JsonValue& answer) {
    const JsonValue* code = answer.find("code");
    const JsonValue* error = answer.find("error");
    const JsonValue* message = answer.find("message");
    std::fprintf(stderr, "qxprop live: %s (%s): %s\n", error ? error->text().c_str() : "error",
                 code ? code->text().c_str() : "?", message ? message->text().c_str() : "");
}

std::string joined(const JsonValue* values) {
    std::string out;
    if (!values) return out;
    for (const JsonValue& v : values->items()) {
        if (!out.empty()) out += ' ';
        out += v.text();
    }
    return out;
}

void printNode(const JsonValue& n, int depth) {
    const auto member = [&](const char* name) -> std::string {
        const JsonValue* v = n.find(name);
        return v ? v->text() : std::string();
    };
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += member("name");
    const std::string kind = member("kind");
    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08llx",
                  static_cast<unsigned long long>(n.find("handle")->asInt().value_or(0)));
    if (kind == "property") {
        line += " (" + member("type") + ") = " + joined(n.find("values"));
        if (const JsonValue* l = n.find("limits")) {
            std::string lim;
            for (const auto& [k, v] : l->members()) lim += (lim.empty() ? "" : " ") + k + "=" + v.text();
            line += "  [" + lim + "]";
        }
        if (const JsonValue* d = n.find("dict")) {
            std::string names;
            for (const JsonValue& e : d->items())
                names += (names.empty() ? "" : "|") + e.find("name")->text();
            line += "  {" + names + "}";
        }
    } else if (kind == "method") {
        line += " (method " + member("signature") + ")";
    } else {
        line += " (list)";
    }
    line += std::string("  ") + handle;
    if (const JsonValue* f = n.find("flagBits"); f && !(f->asInt().value_or(0) & cfWriteAccess))
        line += " read-only";
    if (const JsonValue* d = n.find("derived"))
        line += d->find("shared")->asBool() ? " shared" : " overridden";
    std::printf("%s\n", line.c_str());
    if (const JsonValue* children = n.find("children"))
        for (const JsonValue& c : children->items()) printNode(c, depth + 1);
}

// A process whose endpoint closes may still be on its way out: it is given a moment.
bool stillRunning(int pid) {
    for (int i = 0; i < 20; ++i) {
        if (!platform::processAlive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

} // namespace

std::unique_ptr<LiveClient> LiveClient::connect(int pid, std::string& why) {
    const std::string path = qx::inspect::socketPath(pid);
    if (path.empty()) {
        why = "no runtime folder";
        return nullptr;
    }
    bool refused = false;
    auto conn = platform::connectLocal(path, why, refused);
    if (!conn) {
        if (refused && !platform::processAlive(pid)) platform::removeStaleSocket(path);
        if (refused) why = "process " + std::to_string(pid) + " serves no live view";
        return nullptr;
    }
    auto c = std::unique_ptr<LiveClient>(new LiveClient);
    c->conn_ = std::move(conn);
    return c;
}

bool LiveClient::nextLine(std::string& line, int timeoutMs) {
    if (!events_.empty()) {
        line = std::move(events_.front());
        events_.erase(events_.begin());
        return true;
    }
    for (;;) {
        const size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            return true;
        }
        char buf[65536];
        size_t n = 0;
        const platform::IoResult r = conn_->read(buf, sizeof buf, n);
        if (r == platform::IoResult::Done) {
            in_.append(buf, n);
            continue;
        }
        if (r != platform::IoResult::WouldBlock) return false;
        std::vector<platform::WaitEntry> e{{conn_.get(), true, false}};
        if (!platform::waitReady(e, timeoutMs) || !(e[0].readable || e[0].broken)) return false;
    }
}

bool LiveClient::request(JsonValue req, JsonValue& answer, std::string& why) {
    const int64_t id = nextId_++;
    req.set("id", JsonValue::number(std::to_string(id)));
    std::string line;
    appendJson(line, req);
    line += '\n';
    if (!writeAll(*conn_, line)) {
        why = "the process closed the connection";
        return false;
    }
    for (;;) {
        std::string got;
        // Lines are read directly here: events read meanwhile are kept in order.
        const size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            got = in_.substr(0, nl);
            in_.erase(0, nl + 1);
        } else {
            std::vector<std::string> saved;
            saved.swap(events_);
            const bool ok = nextLine(got, kTimeoutMs);
            saved.swap(events_);
            if (!ok) {
                why = "the process closed the connection";
                return false;
            }
        }
        std::string perr;
        std::optional<JsonValue> v = parseJson(got, perr, 64, 1u << 24);
        if (!v || !v->isObject()) continue;
        const JsonValue* gotId = v->find("id");
        if (!gotId) {
            events_.push_back(std::move(got));
            continue;
        }
        if (gotId->asInt() == id) {
            answer = std::move(*v);
            return true;
        }
    }
}

void setTarget(JsonValue& req, const std::string& target) {
    char* end = nullptr;
    const bool hex = target.rfind("0x", 0) == 0 || target.rfind("0X", 0) == 0;
    const unsigned long long v = std::strtoull(target.c_str(), &end, hex ? 16 : 10);
    if (!target.empty() && end && *end == '\0' && v <= 0xFFFFFFFFull)
        req.set("handle", JsonValue::number(std::to_string(v)));
    else
        req.set("path", JsonValue::string(target));
}

std::vector<int> liveProcesses() {
    std::vector<int> pids;
    const std::string dir = platform::runtimeDir();
    if (dir.empty()) return pids;
    const std::string prefix = qx::inspect::kSocketPrefix, suffix = qx::inspect::kSocketSuffix;
    for (const std::string& name : platform::folderEntries(dir)) {
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        int pid = 0;
        if (!parsePid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), pid))
            continue;
        // The tool links the library too: with QXPROP_INSPECT=1 it serves one itself.
        if (pid == static_cast<int>(platform::processId())) continue;
        if (!platform::processAlive(pid)) {
            platform::removeStaleSocket(dir + "/" + name); // left by a process that died
            continue;
        }
        std::string why;
        if (LiveClient::connect(pid, why)) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

int cmdLive(int argc, char** argv) {
    std::vector<std::string> pos;
    bool json = false, force = false;
    long count = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return std::fputs(kHelpLive, stdout), kExitOk;
        if (a == "--json") json = true;
        else if (a == "--force") force = true;
        else if (a == "--count" && i + 1 < argc) count = std::atol(argv[++i]);
        else if (a.rfind("--", 0) == 0) return usage("unknown option " + a);
        else pos.push_back(a);
    }
    if (pos.empty()) {
        const std::vector<int> pids = liveProcesses();
        if (json) {
            std::string out = "[";
            for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
            std::printf("%s]\n", out.c_str());
        } else {
            for (int pid : pids) std::printf("%d\n", pid);
        }
        return kExitOk;
    }
    int pid = 0;
    if (!parsePid(pos[0], pid)) return usage("not a process ID: " + pos[0]);
    if (pos.size() < 2) return usage("a command after the PID: tree, get, set, restore, call, watch, dump or load");
    const std::string& cmd = pos[1];
    const auto needs = [&](size_t n) { return pos.size() >= n; };
    JsonValue req = JsonValue::object();
    req.set("op", JsonValue::string(cmd == "watch" ? "watch" : cmd));
    if (cmd == "tree") {
        if (pos.size() > 3) return usage("tree takes at most one TARGET");
        if (pos.size() == 3) setTarget(req, pos[2]);
    } else if (cmd == "get" || cmd == "restore" || cmd == "dump") {
        if (!needs(3) || pos.size() > (cmd == "dump" ? 4u : 3u)) return usage(cmd + " takes one TARGET");
        setTarget(req, pos[2]);
    } else if (cmd == "set") {
        if (!needs(4)) return usage("set needs TARGET and VALUE");
        setTarget(req, pos[2]);
        JsonValue values = JsonValue::array();
        for (size_t i = 3; i < pos.size(); ++i) values.push(JsonValue::string(pos[i]));
        req.set("values", std::move(values));
    } else if (cmd == "call") {
        if (!needs(3)) return usage("call needs TARGET");
        setTarget(req, pos[2]);
        JsonValue args = JsonValue::array();
        for (size_t i = 3; i < pos.size(); ++i) args.push(JsonValue::string(pos[i]));
        req.set("args", std::move(args));
    } else if (cmd == "load") {
        if (pos.size() != 4) return usage("load needs TARGET and FILE");
        setTarget(req, pos[2]);
        std::string xml;
        if (!readFile(pos[3], xml)) {
            std::fprintf(stderr, "qxprop live: cannot read %s\n", pos[3].c_str());
            return kExitFailed;
        }
        req.set("xml", JsonValue::string(std::move(xml)));
    } else if (cmd != "watch") {
        return usage("unknown command '" + cmd + "'");
    }
    if (force) req.set("force", JsonValue::boolean(true));

    std::string why;
    std::unique_ptr<LiveClient> client = LiveClient::connect(pid, why);
    if (!client) {
        std::fprintf(stderr, "qxprop live: %s\n", why.c_str());
        return kExitFailed;
    }
    JsonValue answer;
    if (!client->request(req, answer, why)) {
        std::fprintf(stderr, "qxprop live: %s\n", why.c_str());
        return kExitFailed;
    }
    const JsonValue* ok = answer.find("ok");
    if (!ok || !ok->asBool()) {
        if (json) {
            std::string out;
            appendJson(out, answer);
            std::printf("%s\n", out.c_str());
        }
        printFailure(answer);
        return kExitFailed;
    }
    const JsonValue* result = answer.find("result");
    if (cmd == "watch") {
        if (json) {
            // The answer first: from then on no change is missed.
            std::string out;
            appendJson(out, *result);
            std::printf("%s\n", out.c_str());
            std::fflush(stdout);
        }
        std::string line;
        for (long n = 0; count < 0 || n < count; ++n) {
            if (!client->nextLine(line, -1)) {
                if (!stillRunning(pid)) return kExitOk; // the process ended
                std::fprintf(stderr, "qxprop live: process %d closed the connection while it runs (a watch "
                                     "that does not keep reading is dropped)\n", pid);
                return kExitFailed;
            }
            std::string perr;
            const std::optional<JsonValue> v = parseJson(line, perr, 64, 1u << 24);
            const JsonValue* event = v ? v->find("event") : nullptr;
            if (v && !event && v->find("ok") && !v->find("ok")->asBool()) {
                // The endpoint gave up on this client: its last line says why.
                if (json) std::printf("%s\n", line.c_str());
                std::fflush(stdout);
                std::fprintf(stderr, "qxprop live: process %d dropped this watch: ", pid);
                printFailure(*v);
                return kExitFailed;
            }
            if (!json && event && event->text() == "overflow") {
                const JsonValue* lost = v->find("lost");
                std::printf("overflow: %s changes lost (too fast to follow); values may differ "
                            "from the last ones shown\n",
                            lost ? lost->text().c_str() : "?");
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
        }
        return kExitOk;
    }
    if (json) {
        std::string out;
        appendJson(out, *result);
        std::printf("%s\n", out.c_str());
        return kExitOk;
    }
    if (cmd == "tree") {
        for (const JsonValue& n : result->find("lists")->items()) printNode(n, 0);
    } else if (cmd == "get") {
        std::printf("%s\n", joined(result->find("values")).c_str());
    } else if (cmd == "call") {
        std::printf("%s\n", result->find("result")->text().c_str());
    } else if (cmd == "dump") {
        const std::string& xml = result->find("xml")->text();
        if (pos.size() == 4) {
            std::ofstream out(pos[3], std::ios::binary | std::ios::trunc);
            if (!(out << xml)) {
                std::fprintf(stderr, "qxprop live: cannot write %s\n", pos[3].c_str());
                return kExitFailed;
            }
        } else {
            std::fputs(xml.c_str(), stdout);
        }
    }
    return kExitOk;
}

} // namespace qxtool
