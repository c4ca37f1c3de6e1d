// The exported-call frame: every export that works on the tree runs its body through
// runInFrame, which holds the component-access lock, turns exceptions into error codes and logs
// them. The catch list exists once, here.
#pragma once

#include <type_traits>
#include <utility>

namespace qx {

// A non-owning reference to a callable; unlike std::function it never allocates.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept // NOLINT: implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
          }) {}

    R operator()(Args... a) const { return call_(object_, std::forward<Args>(a)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Runs body inside the frame and returns its result or the code of the failure.
int runInFrame(const char* exportName, int line, FunctionRef<int()> body) noexcept;

} // namespace qx

// Inside an export: return QX_FRAME([&] { ...; return 0; });
#define QX_FRAME(...) ::qx::runInFrame(__func__, __LINE__, __VA_ARGS__)
