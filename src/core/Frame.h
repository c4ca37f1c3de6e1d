// The exported-call frame: every export that works on the tree runs its body through
// runInFrame, which holds the component-access lock and turns exceptions into error codes. The
// body is inlined into its export; every failure goes to one shared function, frameFailure, which
// holds the catch list and writes the log line.
#pragma once

#include "core/Exceptions.h"
#include "core/Library.h"

#include <type_traits>

namespace qx {

// Called from inside a handler: rethrows the exception in flight, maps it to its error code and
// logs it. Never throws.
[[gnu::cold]] int frameFailure(const char* exportName, int line) noexcept;
// The same for the library's own exceptions, handed over as they are: no second unwinding for
// the failures callers meet most (a refused value, a stale handle).
[[gnu::cold]] int frameFailure(const Eqx& e, const char* exportName, int line) noexcept;

// Prints a failure's text (what its exception's message says) into the failure's log line.
using FailureText = void (*)(const void* context, LogRecord& line);
// Logs the failure code of the component handle with the text that text(context) prints, and
// returns code. The text is printed only when errors are logged.
[[gnu::cold]] int frameComponentFailure(const char* exportName, int line, int code,
                                        uint32_t handle, FailureText text,
                                        const void* context) noexcept;

// Where a body runs: a body that takes it may report a failure without throwing (the same log
// line and code as a thrown one), for failures common enough that unwinding would dominate.
struct FrameSite {
    const char* exportName;
    int line;
    int fail(const Eqx& e) const noexcept { return frameFailure(e, exportName, line); }
    // The same without building the exception: text(line) prints its message straight into the
    // log line, and only when errors are logged.
    template <class Text>
    int failComponent(int code, uint32_t handle, const Text& text) const noexcept {
        return frameComponentFailure(
            exportName, this->line, code, handle,
            [](const void* c, LogRecord& l) { (*static_cast<const Text*>(c))(l); }, &text);
    }
};

// Runs body under the component-access lock and returns its result or the failure's code.
template <class Body>
inline int runInFrame(const char* exportName, int line, Body&& body) noexcept {
    CompLockGuard lock;
    try {
        if constexpr (std::is_invocable_v<Body&, const FrameSite&>)
            return body(FrameSite{exportName, line});
        else
            return body();
    } catch (const Eqx& e) {
        return frameFailure(e, exportName, line);
    } catch (...) {
        return frameFailure(exportName, line);
    }
}

} // namespace qx

// Inside an export: return QX_FRAME([&] { ...; return 0; });
#define QX_FRAME(...) ::qx::runInFrame(__func__, __LINE__, __VA_ARGS__)
