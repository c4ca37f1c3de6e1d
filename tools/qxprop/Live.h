// qxprop live / qxprop serve: clients of the live view that a process with QXPROP_INSPECT=1
// serves on its socket in the runtime folder.
#pragma once

#include "inspect/Json.h"
#include "platform/Socket.h"

#include <memory>
#include <string>
#include <vector>

namespace qxtool {

extern const char* const kHelpLive;
extern const char* const kHelpServe;

int cmdLive(int argc, char** argv);
int cmdServe(int argc, char** argv);

// The PIDs whose endpoint answers; sockets of processes that died are removed on the way.
std::vector<int> liveProcesses();

// One connection to a process's endpoint, with blocking requests.
class LiveClient {
public:
    // Null, with why set, when the process serves nothing.
    static std::unique_ptr<LiveClient> connect(int pid, std::string& why);
    // Sends req (its "id" is set here) and waits for its answer; events that arrive meanwhile
    // are kept for nextEvent. False, with why, when the connection broke.
    bool request(qx::inspect::JsonValue req, qx::inspect::JsonValue& answer, std::string& why);
    // The next line the endpoint sends (events while watching); false at the end.
    bool nextLine(std::string& line, int timeoutMs);
    qx::platform::Connection& connection() { return *conn_; }
    // What was read beyond the last whole line.
    std::string& buffered() { return in_; }

private:
    std::unique_ptr<qx::platform::Connection> conn_;
    std::string in_;
    std::vector<std::string> events_;
    int64_t nextId_ = 1;
};

// The request's target: a number (0x... or decimal) is a handle, anything else a path.
void setTarget(qx::inspect::JsonValue& req, const std::string& target);

} // namespace qxtool
