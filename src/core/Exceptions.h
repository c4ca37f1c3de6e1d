// Every failure inside the library is one of these exceptions; the exported-call frame turns it
// into its error code and a log line. They are thrown by value and caught by reference.
#pragma once

#include "core/Text.h"
#include "qxPropHandling.h"

#include <cstdint>
#include <string>

namespace qx {

constexpr uint32_t kNoHandle = 0xFFFFFFFFu;

// Selects the constructors that take the whole message text.
struct RawMessage {};
inline constexpr RawMessage rawMessage{};

class Eqx {
public:
    Eqx(std::string message, int code) : message_(std::move(message)), code_(code) {}
    Eqx(const Eqx&) = default;
    Eqx& operator=(const Eqx&) = default;
    virtual ~Eqx() = default;

    const std::string& message() const { return message_; }
    int code() const { return code_; }

private:
    std::string message_;
    int code_;
};

class EComponent : public Eqx {
public:
    EComponent(std::string message, int code, uint32_t handle = kNoHandle)
        : Eqx(std::move(message), code), handle_(handle) {}
    uint32_t handle() const { return handle_; }

private:
    uint32_t handle_;
};

class EPropertyHandling : public Eqx {
public:
    using Eqx::Eqx;
};

class EHandleManager : public Eqx {
public:
    using Eqx::Eqx;
};

// ---- directly under EComponent (no prefix, no handle) ----

class ENotAList : public EComponent {
public:
    explicit ENotAList(const std::string& text)
        : EComponent("Component '" + text + "' is not a list. Unable to perform list operation.",
                     PROPHANDLING_NOT_A_LIST) {}
};

class ENotAProperty : public EComponent {
public:
    explicit ENotAProperty(const std::string& text)
        : EComponent("Component '" + text +
                         "' is not a property. Unable to perform property operation.",
                     PROPHANDLING_NOT_A_PROPERTY) {}
};

class ENotAMethod : public EComponent {
public:
    explicit ENotAMethod(const std::string& text)
        : EComponent("Component '" + text +
                         "' is not a method. Unable to perform function call operation.",
                     PROPHANDLING_NOT_A_METHOD) {}
};

class ENoWriteRights : public EComponent {
public:
    explicit ENoWriteRights(const std::string& name, const std::string& text = std::string())
        : EComponent("No write rights for component '" + name + "'" + text,
                     PROPHANDLING_NO_WRITE_RIGHTS) {}
};

class ENoModifySizeRights : public EComponent {
public:
    explicit ENoModifySizeRights(const std::string& name)
        : EComponent("Component '" + name + "' size is fixed and therefore can't be modified",
                     PROPHANDLING_NO_MODIFY_SIZE_RIGHTS) {}
};

class EIncompatibleComponents : public EComponent {
public:
    explicit EIncompatibleComponents(const std::string& text)
        : EComponent(text, PROPHANDLING_INCOMPATIBLE_COMPONENTS) {}
};

// ---- the three prefixing intermediates ----

class EPropertyList : public EComponent {
public:
    EPropertyList(const std::string& text, int code)
        : EComponent("EPropertyList: " + text, code, kNoHandle) {}
};

class EProperty : public EComponent {
public:
    static constexpr const char* kPrefix = "EProperty: ";
    EProperty(const std::string& text, int code, uint32_t handle)
        : EComponent(kPrefix + text, code, handle) {}
};

class EMethod : public EComponent {
public:
    EMethod(const std::string& text, int code) : EComponent("EMethod: " + text, code, kNoHandle) {}
};

// ---- under EPropertyList ----

class EComponentNotFound : public EPropertyList {
public:
    EComponentNotFound(const std::string& name, const std::string& listName)
        : EPropertyList("Component '" + name + "' is no member of list " + listName,
                        PROPHANDLING_COMPONENT_NOT_FOUND) {}
};

class EInvalidListID : public EPropertyList {
public:
    EInvalidListID() : EPropertyList("Invalid list ID", PROPHANDLING_LIST_ID_INVALID) {}
    explicit EInvalidListID(const std::string& text)
        : EPropertyList("Invalid list ID(" + text + ")", PROPHANDLING_LIST_ID_INVALID) {}
};

class EComponentIDInvalid : public EPropertyList {
public:
    EComponentIDInvalid() : EPropertyList("Invalid component ID", PROPHANDLING_COMPONENT_ID_INVALID) {}
    explicit EComponentIDInvalid(const std::string& text)
        : EPropertyList("Invalid component ID(" + text + ")", PROPHANDLING_COMPONENT_ID_INVALID) {}
};

class EListEntryOccupied : public EPropertyList {
public:
    EListEntryOccupied()
        : EPropertyList("List entry occupied already", PROPHANDLING_LIST_ENTRY_OCCUPIED) {}
};

class EComponentHasOwnerAlready : public EPropertyList {
public:
    EComponentHasOwnerAlready(const std::string& name, const std::string& ownerName)
        : EPropertyList("Component '" + name + "' is already owned by '" + ownerName +
                            "'. Cannot get ownership",
                        PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY) {}
};

class ECantRegisterComponent : public EPropertyList {
public:
    ECantRegisterComponent(const std::string& name, const std::string& listName)
        : EPropertyList("Component '" + name + "' cannot be registered in list '" + listName + "'",
                        PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY) {}
};

class EComponentAlreadyRegistered : public EPropertyList {
public:
    explicit EComponentAlreadyRegistered(const std::string& name)
        : EPropertyList("A component with the name '" + name +
                            "' is already registered in this list",
                        PROPHANDLING_COMPONENT_ALREADY_REGISTERED) {}
};

class ECantAccessData : public EPropertyList {
public:
    explicit ECantAccessData(const std::string& text)
        : EPropertyList("Can't access data '" + text + "'", PROPHANDLING_LIST_CANT_ACCESS_DATA) {}
};

// ---- under EProperty (these carry a handle) ----

class EInvalidValue : public EProperty {
public:
    explicit EInvalidValue(const std::string& name, const std::string& reason = std::string(),
                           uint32_t handle = kNoHandle)
        : EProperty("Invalid value for property '" + name + "'" +
                        (reason.empty() ? std::string() : "(" + reason + ")"),
                    PROPHANDLING_INVALID_PROP_VALUE, handle) {}
    EInvalidValue(RawMessage, const std::string& text, uint32_t handle = kNoHandle)
        : EProperty(text, PROPHANDLING_INVALID_PROP_VALUE, handle) {}
};

class EValIDOutOfBounds : public EProperty {
public:
    // count <= 1 addresses one value.
    EValIDOutOfBounds(const std::string& name, int index, uint64_t count = 1,
                      uint32_t handle = kNoHandle)
        : EProperty(count <= 1 ? strPrintf("Val index %d is out of bounds for '%s'", index,
                                           name.c_str())
                               : strPrintf("Val ID range (%d - %d) out of bounds for '%s'", index,
                                           static_cast<int>(index + static_cast<int64_t>(count) - 1),
                                           name.c_str()),
                    PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS, handle) {}
};

class ETranslationTableNotDefined : public EProperty {
public:
    explicit ETranslationTableNotDefined(const std::string& name, uint32_t handle = kNoHandle)
        : EProperty("Translation table hasn't been defined for property " + name,
                    PROPHANDLING_PROP_TRANSLATION_TABLE_NOT_DEFINED, handle) {}
};

class EInvalidValueType : public EProperty {
public:
    explicit EInvalidValueType(const std::string& name, uint32_t handle = kNoHandle)
        : EProperty("Property '" + name + "' does not support this value type",
                    PROPHANDLING_INVALID_PROP_VALUE_TYPE, handle) {}
};

class EValTooLarge : public EProperty {
public:
    EValTooLarge(const std::string& text, uint32_t handle)
        : EProperty(text, PROPHANDLING_PROP_VAL_TOO_LARGE, handle) {}
};

class EValTooSmall : public EProperty {
public:
    EValTooSmall(const std::string& text, uint32_t handle)
        : EProperty(text, PROPHANDLING_PROP_VAL_TOO_SMALL, handle) {}
};

class EValidationFailed : public EProperty {
public:
    explicit EValidationFailed(const std::string& name, uint32_t handle = kNoHandle)
        : EProperty("The assigned value doesn't pass the validation test for property '" + name +
                        "'",
                    PROPHANDLING_PROP_VALIDATION_FAILED, handle) {}
};

// ---- under EMethod ----

class EMethodPtrInvalid : public EMethod {
public:
    explicit EMethodPtrInvalid(const std::string& name)
        : EMethod("The function pointer for Method '" + name + "' is invalid",
                  PROPHANDLING_METHOD_PTR_INVALID) {}
};

class EInvalidParameterList : public EMethod {
public:
    explicit EInvalidParameterList(const std::string& name)
        : EMethod("The functions parameter list is invalid for '" + name + "'",
                  PROPHANDLING_METHOD_INVALID_PARAM_LIST) {}
    EInvalidParameterList(RawMessage, const std::string& text)
        : EMethod(text, PROPHANDLING_METHOD_INVALID_PARAM_LIST) {}
};

// ---- under EPropertyHandling ----

class EUnsupportedParameter : public EPropertyHandling {
public:
    EUnsupportedParameter()
        : EPropertyHandling("Unsupported parameter", PROPHANDLING_UNSUPPORTED_PARAMETER) {}
    explicit EUnsupportedParameter(const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_UNSUPPORTED_PARAMETER) {}
};

class ESizeMismatch : public EPropertyHandling {
public:
    explicit ESizeMismatch(const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_SIZE_MISMATCH) {}
};

class EImplementationMissing : public EPropertyHandling {
public:
    explicit EImplementationMissing(const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_IMPLEMENTATION_MISSING) {}
};

class EInvalidInputParameter : public EPropertyHandling {
public:
    EInvalidInputParameter()
        : EPropertyHandling("One or more of the input parameters are invalid (NULL-pointers?)",
                            PROPHANDLING_INVALID_INPUT_PARAMETER) {}
    explicit EInvalidInputParameter(const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_INVALID_INPUT_PARAMETER) {}
};

class EInputBufferTooSmall : public EPropertyHandling {
public:
    EInputBufferTooSmall()
        : EPropertyHandling("The user supplied input buffer was too small for the result",
                            PROPHANDLING_INPUT_BUFFER_TOO_SMALL) {}
    explicit EInputBufferTooSmall(const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_INPUT_BUFFER_TOO_SMALL) {}
    static EInputBufferTooSmall forComponent(const std::string& name) {
        return EInputBufferTooSmall(
            "The user supplied input buffer was too small for the result while accessing component " +
            name);
    }
};

class EWrongParamCount : public EPropertyHandling {
public:
    EWrongParamCount(int expected, int got)
        : EPropertyHandling(strPrintf("Wrong parameter count. Expected: %d, got: %d.", expected, got),
                            PROPHANDLING_WRONG_PARAM_COUNT) {}
};

class EUnsupportedOperation : public EPropertyHandling {
public:
    explicit EUnsupportedOperation(const std::string& name)
        : EPropertyHandling("The component '" + name + "' does not support this operation",
                            PROPHANDLING_UNSUPPORTED_OPERATION) {}
};

class ECantSerializeData : public EPropertyHandling {
public:
    explicit ECantSerializeData(const std::string& name)
        : EPropertyHandling("No serialize rights for list '" + name + "'",
                            PROPHANDLING_CANT_SERIALIZE_DATA) {}
    ECantSerializeData(RawMessage, const std::string& text)
        : EPropertyHandling(text, PROPHANDLING_CANT_SERIALIZE_DATA) {}
};

class EInvalidFileContent : public EPropertyHandling {
public:
    explicit EInvalidFileContent(const std::string& fileName)
        : EPropertyHandling("The file '" + fileName +
                                "' doesn't contain valid data for this operation",
                            PROPHANDLING_INVALID_FILE_CONTENT) {}
    // With the reason, e.g. the parser's message and where it stopped.
    EInvalidFileContent(const std::string& fileName, const std::string& reason)
        : EPropertyHandling("The file '" + fileName + "' doesn't contain valid data for this operation (" +
                                reason + ")",
                            PROPHANDLING_INVALID_FILE_CONTENT) {}
};

class ECantAllocateNewList : public EPropertyHandling {
public:
    ECantAllocateNewList()
        : EPropertyHandling("Cannot allocate a new list until an old one has been deleted",
                            PROPHANDLING_CANT_ALLOCATE_LIST) {}
};

// ---- under EHandleManager (code -1, outside the table) ----

class EContainerFull : public EHandleManager {
public:
    EContainerFull() : EHandleManager("Can't store any more data", -1) {}
};

class EInvalidInputData : public EHandleManager {
public:
    EInvalidInputData() : EHandleManager("object is not registered", -1) {}
};

} // namespace qx
