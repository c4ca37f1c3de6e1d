#include "core/Frame.h"

#include "core/ErrorCodes.h"
#include "core/Exceptions.h"
#include "core/Library.h"
#include "log/Log.h"

#include <new>
#include <stdexcept>

namespace qx {

// The line "%s(%d): %s(%d(%s))%s\n" (export, line, message, code, code name, component
// information), built in place piece by piece.
int frameComponentFailure(const char* exportName, int line, int code, uint32_t handle,
                          FailureText text, const void* context) noexcept {
    LogRecord record(llError);
    if (!record.active()) return code;
    try {
        record.append(exportName);
        record.append("(", 1);
        record.appendDecimal(line);
        record.append("): ", 3);
        text(context, record);
        record.append("(", 1);
        record.appendDecimal(code);
        record.append("(", 1);
        record.append(errorCodeName(code));
        record.append("))", 2);
        appendComponentInfo(handle, record);
        record.append("\n", 1);
    } catch (...) {
        record.cancel(); // no half line; the code still goes back
    }
    return code;
}

int frameFailure(const Eqx& e, const char* exportName, int line) noexcept {
    if (const auto* c = dynamic_cast<const EComponent*>(&e)) {
        return frameComponentFailure(
            exportName, line, e.code(), c->handle(),
            [](const void* x, LogRecord& l) { l.append(static_cast<const Eqx*>(x)->message()); },
            &e);
    }
    writeError("%s(%d): %s(%d(%s))\n", exportName, line, e.message().c_str(), e.code(),
               errorCodeName(e.code()));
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
