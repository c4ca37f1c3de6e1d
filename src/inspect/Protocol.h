// The live view's protocol: one JSON object per line each way. Requests carry an "id" and an
// "op"; each answer repeats the id with "ok" and either "result" or "code", "error" (the code's
// name) and "message" (the library's text). Watch events carry "event" and a sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {
class CComponent;
}

namespace qx::inspect {

constexpr int kProtocolVersion = 1;
// Request lines longer than this are refused unread (the rest of the line is skipped).
constexpr size_t kMaxRequestLine = 16u << 20;
// Values in one answer or event; longer arrays are cut (and say so).
constexpr size_t kMaxValuesShown = 1024;

// What a request changes about its connection.
struct Session {
    bool watching = false;
};

// The answer to one request line (without line end). Every request runs in the frame as an
// export does: the component-access lock is held only while the library works. Never throws.
std::string answerRequest(std::string_view line, Session& session) noexcept;

// The answer for a request that could not be read at all (broken JSON, too long).
std::string protocolError(std::string_view idJson, int code, const std::string& message) noexcept;

// The event line of a change notification, built under the component-access lock from the
// stored values (no caller code runs: a property with a read callback sends no values).
std::string changeEvent(CComponent& c, bool valueChanged, bool attributesChanged,
                        uint64_t seq) noexcept;

} // namespace qx::inspect
