// The live view: a background thread that serves this process's tree to local clients of the
// same user (see Protocol.h for what they may ask). Off unless QXPROP_INSPECT=1 at load.
#pragma once

#include <cstddef>
#include <string>

namespace qx::inspect {

// Starts the endpoint when the environment asks for it (module load).
void startFromEnvironment() noexcept;
// Starts serving (nothing when it runs already); false, with a log line, when the socket cannot
// be made. Call without holding the component-access lock.
bool start() noexcept;
// Stops and joins the thread, drops every client and removes the socket; the tree must still
// exist. Call without holding the component-access lock. In a forked child it only forgets the
// parent's endpoint.
void stop() noexcept;
bool running() noexcept;

// Where the process pid serves: <runtime folder>/inspect-<pid>.sock.
std::string socketPath(int pid);
constexpr const char* kSocketPrefix = "inspect-";
constexpr const char* kSocketSuffix = ".sock";

// Bytes that may wait for one client (unsent answers and events); a client that lets more pile
// up is dropped. Changeable for tests; takes effect for the next events.
void setClientQueueLimit(size_t bytes) noexcept;
constexpr size_t kDefaultClientQueueLimit = 32u << 20;

} // namespace qx::inspect
