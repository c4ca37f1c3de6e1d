#include "property/Rounding.h"

#include <cmath>
#include <limits>

namespace qx {

namespace {

// 128-bit integers are a compiler extension; -Wpedantic would refuse the plain spelling.
__extension__ typedef __int128 Int128;

// W is wide enough to hold every sum and product of two T values exactly.
template <class T, class W>
StepRounding<T> roundInteger(T v, T s, std::optional<T> m, std::optional<T> M) {
    constexpr W lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    // Relative to the minimum only when v - m stays inside T, as a T computation would.
    bool relative = false;
    if (m) {
        const W d = W(v) - W(*m);
        relative = d >= lo && d <= hi;
    }
    const W x = relative ? W(v) - W(*m) : W(v);
    const W q = x / W(s), r = x % W(s);
    if (r == 0) return {v, false};

    W result;
    bool fixed = false; // result is m or M itself, not a grid point
    if (r < W(s) / 2) {
        if (!m || W(*m) <= W(v) - W(s)) {
            result = q * W(s);
        } else if (W(*m) <= W(v)) {
            result = W(*m);
            fixed = true;
        } else {
            result = (q + 1) * W(s);
        }
    } else if (M && W(*M) < (W(v) / W(s) + 1) * W(s)) {
        if (W(*M) < W(v)) {
            result = q * W(s);
        } else {
            result = W(*M);
            fixed = true;
        }
    } else {
        result = (q + 1) * W(s);
    }
    if (relative && !fixed) result += W(*m);
    if (result < lo) result = lo;
    if (result > hi) result = hi;
    return {static_cast<T>(result), true};
}

} // namespace

StepRounding<int32_t> roundToStep(int32_t v, int32_t step, std::optional<int32_t> min,
                                  std::optional<int32_t> max) {
    if (step == 0) return {v, false};
    return roundInteger<int32_t, int64_t>(v, step, min, max);
}

StepRounding<int64_t> roundToStep(int64_t v, int64_t step, std::optional<int64_t> min,
                                  std::optional<int64_t> max) {
    if (step == 0) return {v, false};
    return roundInteger<int64_t, Int128>(v, step, min, max);
}

StepRounding<double> roundToStep(double v, double s, std::optional<double> m,
                                 std::optional<double> M) {
    constexpr double kMax = 1.7976931348623157e308;
    bool relative = false;
    if (m && *m > -1e11) {
        if (v < 0)
            relative = !(-kMax - v > -*m);
        else if (v > 0)
            relative = !(-*m > kMax - v);
        else
            relative = true;
    }
    const double x = relative ? v - *m : v;
    const double r = std::fmod(x, s);
    if (r == 0.0 || std::isnan(r)) return {v, false};

    double result;
    bool fixed = false;
    if (!(r >= s * 0.5)) {
        if (!m || !(*m > v - s)) {
            result = x - r;
        } else if (!(*m > v)) {
            result = *m;
            fixed = true;
        } else {
            result = x - r + s;
        }
    } else if (M && v + s > *M) {
        if (!(v > *M)) {
            result = *M;
            fixed = true;
        } else {
            result = x - r;
        }
    } else {
        result = x - r + s;
    }
    if (relative && !fixed) result += *m;
    return {result, true};
}

} // namespace qx
