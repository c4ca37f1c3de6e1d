// Error code names and the messages and codes the exception classes build.
#include "core/Exceptions.h"
#include "qxPropHandling.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins the numeric codes, their printed names and the exact message texts, so a change to one of
// them fails here. Two tests call qxPropHandlingErrorCodeToString, one with picked codes and
// boundaries, one by walking a contiguous range. The exception tests build objects from the qx
// namespace and check what code(), message() and handle() return, then which catch clause receives
// them. The tests share no state and can run in any order; a new code or exception class needs its
// own row or case.
struct CodeName {
    int code;
    const char* name;
};

// The rows concentrate on edges, where a lookup is easiest to get wrong: -1999 against -2000,
// -2039 against -2040, and -2099 between the unnamed -2098 and -2100. INT32_MIN and INT32_MAX show
// that extreme input still yields the fallback text.
TEST(ErrorCodeToString, NamesEveryAssignedCodeAndNothingElse) {
    const CodeName cases[] = {
        {0, "PROPHANDLING_NO_ERROR"},
        {-2000, "PROPHANDLING_NOT_A_LIST"},
        {-2006, "PROPHANDLING_INCOMPATIBLE_COMPONENTS"},
        {-2007, "UNKNOWN ERROR CODE"},
        {-2008, "PROPHANDLING_UNSUPPORTED_PARAMETER"},
        {-2020, "PROPHANDLING_LIST_ID_INVALID"},
        {-2021, "PROPHANDLING_COMPONENT_ID_INVALID"},
        {-2029, "PROPHANDLING_INVALID_INPUT_PARAMETER"},
        {-2036, "PROPHANDLING_CANT_ALLOCATE_LIST"},
        {-2037, "PROPHANDLING_CANT_REGISTER_COMPONENT"},
        {-2038, "PROPHANDLING_PROP_VALIDATION_FAILED"},
        {-2039, "PROPHANDLING_LAST_ASSIGNED_ERROR_CODE"},
        {-2040, "UNKNOWN ERROR CODE"},
        {-2098, "UNKNOWN ERROR CODE"},
        {-2099, "PROPHANDLING_LAST_VALID_ERROR_CODE"},
        {-2100, "UNKNOWN ERROR CODE"},
        {-1, "UNKNOWN ERROR CODE"},
        {1, "UNKNOWN ERROR CODE"},
        {-1999, "UNKNOWN ERROR CODE"},
        {INT32_MAX, "UNKNOWN ERROR CODE"},
        {INT32_MIN, "UNKNOWN ERROR CODE"},
    };
    // EXPECT_STREQ compares characters rather than pointers, so the function may return any
    // storage with the right text. Streaming the code identifies the failing row, which matters
    // because many rows expect the same fallback name.
    for (const CodeName& c : cases)
        EXPECT_STREQ(qxPropHandlingErrorCodeToString(c.code), c.name) << c.code;
}

TEST(ErrorCodeToString, EveryCodeOfTheRangeHasItsEnumName) {
    // Each name spells the constant of the header; the range has no holes but -2007.
    int named = 0;
    // Runs upward from the most negative code, both ends included, so it visits 40 values.
    // Extending the contiguous range means moving the lower bound and the expected count together.
    for (int code = -2039; code <= -2000; ++code) {
        const std::string name = qxPropHandlingErrorCodeToString(code);
        // The gap returns the fallback text, which lacks the prefix and would fail the check
        // below.
        if (code == -2007) continue;
        // With a start position of 0, rfind can only match at the very beginning, so this is a
        // prefix test: 0 on a match, npos otherwise.
        EXPECT_EQ(name.rfind("PROPHANDLING_", 0), 0u) << code;
        ++named;
    }
    // 40 visited codes minus the skipped -2007 gives 39. A failed EXPECT_EQ does not leave the
    // loop, so this count guards the bounds and the skip, while the prefix check guards the names.
    EXPECT_EQ(named, 39);
}

// One row of the exception table, pairing a constructed exception with the code and text it must
// report.
struct ExceptionCase {
    const char* label;
    // Held by value as the base class, so a derived object is sliced when the row is built. Code
    // and message must therefore survive in the Eqx part, and anything a derived class adds cannot
    // be checked through this field.
    qx::Eqx exception;
    int code;
    std::string message;
};

TEST(Exceptions, CarryTheirCodeAndMessage) {
    using namespace qx;
    // Labels tell apart rows whose codes coincide, such as the two with -2023 or the two with -1,
    // and the overloads of one class. In the range row, the arguments 0 and 2 print as "0 - 1":
    // the last index shown is one below the second number. Messages are compared whole, so
    // punctuation and the trailing ", " inside a quoted name count too.
    const ExceptionCase cases[] = {
        {"ENotAList", ENotAList("Gain(0x00020005), "), -2000,
         "Component 'Gain(0x00020005), ' is not a list. Unable to perform list operation."},
        {"ENotAProperty", ENotAProperty("Setting(0x00020003), "), -2001,
         "Component 'Setting(0x00020003), ' is not a property. Unable to perform property operation."},
        {"ENotAMethod", ENotAMethod("Gain"), -2002,
         "Component 'Gain' is not a method. Unable to perform function call operation."},
        {"ENoWriteRights", ENoWriteRights("Gain"), -2004, "No write rights for component 'Gain'"},
        {"ENoWriteRights+text", ENoWriteRights("Gain", "(Derived features cannot modify this parameter)"),
         -2004, "No write rights for component 'Gain'(Derived features cannot modify this parameter)"},
        {"ENoModifySizeRights", ENoModifySizeRights("L"), -2005,
         "Component 'L' size is fixed and therefore can't be modified"},
        {"EIncompatibleComponents", EIncompatibleComponents("as given"), -2006, "as given"},
        {"EComponentNotFound", EComponentNotFound("Gain", "Setting"), -2019,
         "EPropertyList: Component 'Gain' is no member of list Setting"},
        {"EInvalidListID", EInvalidListID("0x0005ffff"), -2020,
         "EPropertyList: Invalid list ID(0x0005ffff)"},
        {"EInvalidListID()", EInvalidListID(), -2020, "EPropertyList: Invalid list ID"},
        {"EComponentIDInvalid", EComponentIDInvalid("list Setting, 0x00020005"), -2021,
         "EPropertyList: Invalid component ID(list Setting, 0x00020005)"},
        {"EComponentIDInvalid()", EComponentIDInvalid(), -2021, "EPropertyList: Invalid component ID"},
        {"EListEntryOccupied", EListEntryOccupied(), -2022, "EPropertyList: List entry occupied already"},
        {"EComponentHasOwnerAlready", EComponentHasOwnerAlready("L", "P"), -2023,
         "EPropertyList: Component 'L' is already owned by 'P'. Cannot get ownership"},
        {"ECantRegisterComponent", ECantRegisterComponent("C", "L"), -2023,
         "EPropertyList: Component 'C' cannot be registered in list 'L'"},
        {"EComponentAlreadyRegistered", EComponentAlreadyRegistered("C"), -2024,
         "EPropertyList: A component with the name 'C' is already registered in this list"},
        {"ECantAccessData", ECantAccessData("x"), -2025, "EPropertyList: Can't access data 'x'"},
        {"EInvalidValue", EInvalidValue("P"), -2012, "EProperty: Invalid value for property 'P'"},
        {"EInvalidValue+reason", EInvalidValue("P", "on"), -2012,
         "EProperty: Invalid value for property 'P'(on)"},
        {"EValIDOutOfBounds one", EValIDOutOfBounds("P", 3), -2014,
         "EProperty: Val index 3 is out of bounds for 'P'"},
        {"EValIDOutOfBounds range", EValIDOutOfBounds("P", 0, 2), -2014,
         "EProperty: Val ID range (0 - 1) out of bounds for 'P'"},
        {"ETranslationTableNotDefined", ETranslationTableNotDefined("P"), -2015,
         "EProperty: Translation table hasn't been defined for property P"},
        {"EInvalidValueType", EInvalidValueType("P"), -2016,
         "EProperty: Property 'P' does not support this value type"},
        {"EValTooLarge", EValTooLarge("t", 0x20001), -2017, "EProperty: t"},
        {"EValTooSmall", EValTooSmall("t", 0x20001), -2018, "EProperty: t"},
        {"EValidationFailed", EValidationFailed("P"), -2038,
         "EProperty: The assigned value doesn't pass the validation test for property 'P'"},
        {"EMethodPtrInvalid", EMethodPtrInvalid("M"), -2026,
         "EMethod: The function pointer for Method 'M' is invalid"},
        {"EInvalidParameterList", EInvalidParameterList("M"), -2027,
         "EMethod: The functions parameter list is invalid for 'M'"},
        {"EUnsupportedParameter", EUnsupportedParameter(), -2008, "Unsupported parameter"},
        {"ESizeMismatch", ESizeMismatch("m"), -2009, "m"},
        {"EImplementationMissing", EImplementationMissing("m"), -2010, "m"},
        {"EInvalidInputParameter", EInvalidInputParameter(), -2029,
         "One or more of the input parameters are invalid (NULL-pointers?)"},
        {"EInputBufferTooSmall", EInputBufferTooSmall(), -2031,
         "The user supplied input buffer was too small for the result"},
        {"EInputBufferTooSmall component", EInputBufferTooSmall::forComponent("P"), -2031,
         "The user supplied input buffer was too small for the result while accessing component P"},
        {"EWrongParamCount", EWrongParamCount(2, 1), -2032,
         "Wrong parameter count. Expected: 2, got: 1."},
        {"EUnsupportedOperation", EUnsupportedOperation("P"), -2033,
         "The component 'P' does not support this operation"},
        {"ECantSerializeData", ECantSerializeData("L"), -2034, "No serialize rights for list 'L'"},
        {"EInvalidFileContent", EInvalidFileContent("f.xml"), -2035,
         "The file 'f.xml' doesn't contain valid data for this operation"},
        {"ECantAllocateNewList", ECantAllocateNewList(), -2036,
         "Cannot allocate a new list until an old one has been deleted"},
        {"EContainerFull", EContainerFull(), -1, "Can't store any more data"},
        {"EInvalidInputData", EInvalidInputData(), -1, "object is not registered"},
    };
    // Iterating by reference avoids copying each exception and its string. Both checks are
    // non-fatal, so one run reports all mismatching rows.
    for (const ExceptionCase& c : cases) {
        EXPECT_EQ(c.exception.code(), c.code) << c.label;
        EXPECT_EQ(c.exception.message(), c.message) << c.label;
    }
}

TEST(Exceptions, OnlyPropertyExceptionsCarryAHandle) {
    using namespace qx;
    // The handle passed as second argument must come back unchanged; the exceptions below are
    // built from text alone and report kNoHandle.
    EXPECT_EQ(EValTooLarge("t", 0x00020001).handle(), 0x00020001u);
    EXPECT_EQ(EComponentNotFound("a", "b").handle(), kNoHandle);
    EXPECT_EQ(EMethodPtrInvalid("m").handle(), kNoHandle);
    EXPECT_EQ(ENotAList("x").handle(), kNoHandle);
}

// Handlers are tried from top to bottom, and a component exception also matches Eqx. With the two
// clauses swapped, the first two expectations would get 2 instead of 1.
TEST(Exceptions, CatchOrderSeesTheHierarchy) {
    // The frame tells classes apart by catching EComponent before Eqx.
    auto classify = [](auto&& thrower) {
        try {
            thrower();
        } catch (const qx::EComponent&) {
            // Catching by const reference keeps the thrown object intact, without a sliced copy.
            return 1;
        } catch (const qx::Eqx&) {
            return 2;
        }
        // Reached only when the callable throws nothing, so a missing throw differs from both
        // expected results. An exception outside the Eqx family would leave the lambda and fail
        // the test.
        return 0;
    };
    EXPECT_EQ(classify([] { throw qx::EInvalidListID(); }), 1);
    // An exception that carries a property handle still lands in the EComponent clause.
    EXPECT_EQ(classify([] { throw qx::EValTooSmall("t", 1); }), 1);
    // These two must bypass the first clause, which fails if their base is changed to EComponent.
    EXPECT_EQ(classify([] { throw qx::EInvalidInputParameter(); }), 2);
    EXPECT_EQ(classify([] { throw qx::EContainerFull(); }), 2);
}

} // namespace
