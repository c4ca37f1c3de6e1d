// Rounding a value to a property's step width, relative to its minimum where there is one.
#pragma once

#include <cstdint>
#include <optional>

namespace qx {

template <class T>
struct StepRounding {
    T value;      // the rounded value
    bool offGrid; // false when the value was on the step grid already (nothing to report)
};

// Integers: exact arithmetic in a wider type, so no step, minimum or maximum can overflow; a
// result beyond the type's range is clipped into it.
StepRounding<int32_t> roundToStep(int32_t v, int32_t step, std::optional<int32_t> min,
                                  std::optional<int32_t> max);
StepRounding<int64_t> roundToStep(int64_t v, int64_t step, std::optional<int64_t> min,
                                  std::optional<int64_t> max);
StepRounding<double> roundToStep(double v, double step, std::optional<double> min,
                                 std::optional<double> max);

} // namespace qx
