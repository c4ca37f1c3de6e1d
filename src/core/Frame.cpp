#include "core/Frame.h"

#include "core/ErrorCodes.h"
#include "core/Exceptions.h"
#include "core/Library.h"
#include "log/Log.h"

#include <new>
#include <stdexcept>

namespace qx {

int frameFailure(const Eqx& e, const char* exportName, int line) noexcept {
    try {
        if (const auto* c = dynamic_cast<const EComponent*>(&e)) {
            if (logLevelEnabled(kLogErrorBit)) {
                const std::string info = componentInfoText(c->handle());
                writeError("%s(%d): %s(%d(%s))%s\n", exportName, line, e.message().c_str(), e.code(),
                           errorCodeName(e.code()), info.c_str());
            }
        } else {
            writeError("%s(%d): %s(%d(%s))\n", exportName, line, e.message().c_str(), e.code(),
                       errorCodeName(e.code()));
        }
    } catch (...) {
        // The component text could not be built (memory): the code still goes back.
    }
    return e.code();
}

int frameFailure(const char* exportName, int line) noexcept {
    try {
        throw;
    } catch (const Eqx& e) {
        return frameFailure(e, exportName, line);
    } catch (const std::out_of_range&) {
        writeError("%s(%d): Array index out of range.\n", exportName, line);
        return PROPHANDLING_COMPONENT_ID_INVALID;
    } catch (const std::bad_alloc&) {
        writeError("%s(%d): Out of memory.(%d(%s))\n", exportName, line,
                   PROPHANDLING_LAST_VALID_ERROR_CODE,
                   errorCodeName(PROPHANDLING_LAST_VALID_ERROR_CODE));
        return PROPHANDLING_LAST_VALID_ERROR_CODE;
    } catch (const std::exception& e) {
        writeError("%s(%d): Unexpected internal exception: %s(%d(%s))\n", exportName, line,
                   e.what(), PROPHANDLING_LAST_VALID_ERROR_CODE,
                   errorCodeName(PROPHANDLING_LAST_VALID_ERROR_CODE));
        return PROPHANDLING_LAST_VALID_ERROR_CODE;
    } catch (...) {
        writeError("%s(%d): Unexpected internal exception.(%d(%s))\n", exportName, line,
                   PROPHANDLING_LAST_VALID_ERROR_CODE,
                   errorCodeName(PROPHANDLING_LAST_VALID_ERROR_CODE));
        return PROPHANDLING_LAST_VALID_ERROR_CODE;
    }
}

} // namespace qx
