/*
 * qxPropHandling - a tree of lists, typed properties and methods, addressed by 32-bit handles,
 * with callbacks, derived lists, settings in XML files or a registry store, and a logger that
 * several processes share.
 *
 * Conventions of every function below:
 *  - Functions that work on the tree return a PropHandlingErrorCode: 0 on success, a negative code
 *    on failure. Results are written through pointer arguments, and only on success unless the
 *    comment says otherwise.
 *  - A null pointer where a function needs one gives PROPHANDLING_INVALID_INPUT_PARAMETER (-2029).
 *    A handle whose list ID names no list gives PROPHANDLING_LIST_ID_INVALID (-2020).
 *  - Failures are also logged at error level (see the README for where log output goes).
 *  - Every tree function holds the process-wide component-access lock for its whole body, so the
 *    library may be used from several threads. Caller functions (callbacks, methods) run with that
 *    lock released once, so they may call back into every function.
 *  - An internal failure that the library does not expect (memory exhaustion, a foreign C++
 *    exception thrown by a caller's function) never crosses this interface: the call releases the
 *    lock, logs the failure at error level and returns PROPHANDLING_LAST_VALID_ERROR_CODE (-2099),
 *    a code that no other failure produces.
 *  - Texts are narrow byte strings, used without character-set conversion.
 *  - Buffer protocol (functions taking a size by address): the size variable is set to the needed
 *    size (terminating zero included) before the buffer is tested; a buffer that is too small gives
 *    PROPHANDLING_INPUT_BUFFER_TOO_SMALL (-2031) and is left untouched; a null buffer only reports
 *    the size.
 *  - "force": non-zero ignores cfWriteAccess and cfFixedSize. (Writes may grow a property beyond
 *    its maximum value count either way; cfFixedSize is what keeps a property's size.)
 *  - Handles (see ComponentHandle): a list has its own handle (list ID << 16 | 0xFFFF) and, once
 *    registered in another list, an entry handle there (owner's list ID << 16 | entry index).
 *    Each function says which one it takes:
 *      list handle: either handle of a list; only the list ID counts, so a top-level list's own
 *        handle works;
 *      entry handle: the handle of an entry (a property, a method, or a list registered in another
 *        list). A list's own handle gets PROPHANDLING_COMPONENT_ID_INVALID (-2021): index 0xFFFF
 *        lies beyond every list's entries. A top-level list has no entry handle, so these
 *        functions cannot reach the list itself: register it in another list first (the C++
 *        qxprop::List does this for the lists it makes).
 *
 * The numbers in brackets, [102] and so on, are the fixed ordinals the functions carry where the
 * platform has ordinals; ELF has none, they are kept here for reference.
 */
#ifndef QX_PROP_HANDLING_H
#define QX_PROP_HANDLING_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QXPROP_BUILDING_LIBRARY)
#    define QXPROP_API __declspec(dllexport)
#  else
#    define QXPROP_API __declspec(dllimport)
#  endif
#else
#  define QXPROP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Basic types
 * --------------------------------------------------------------------------------------------- */

/* High 16 bits: list ID; low 16 bits: entry index in that list, 0xFFFF meaning the list itself.
 * A caller's first list gets 0x0002FFFF (IDs 0 and 1 are the built-in lists "globalRoot" and
 * "root"). 0xFFFFFFFF means "no component". */
typedef unsigned int ComponentHandle;

#define QXPROP_INVALID_HANDLE 0xFFFFFFFFu
#define QXPROP_LIST_ITSELF 0xFFFFu
/* Position arguments of the registering functions (low 16 bits of *pHandle on entry). */
#define QXPROP_POS_APPEND 0xFFFFu
#define QXPROP_POS_FIRST_FREE 0xFFFEu
/* Last index of qxPropGetValArrayAsString(Ex): up to the last value. */
#define QXPROP_LAST_VALUE 0x7FFFFFFF

/* The 16-byte record of the parameter, method and callback interfaces. */
typedef struct TypedValue {
    unsigned int type;      /* a ParamType */
    unsigned int reserved_; /* not read, not written */
    union {
        int32_t i;          /* ptInt, and the 32-bit types 5 to 8, 11, 12 (low 4 bytes) */
        uint32_t u;
        int64_t i64;        /* ptInt64, ptOpaque */
        uint64_t u64;
        double d;           /* ptDouble */
        void* p;            /* ptPointer; also the caller's buffer of the text parameters */
        const char* s;      /* ptString */
    } value;
} TypedValue;

/* A value array: count 8-byte slots of one ValueType, allocated by the caller. Slot contents:
 * vtInt the value in the low 4 bytes, vtDouble the IEEE-754 bits, vtPtr an address, vtString the
 * address of a zero-terminated text, vtInt64 the value. Texts that a read returns point into the
 * library's storage and stay valid until that value changes. */
typedef struct ValArray {
    unsigned int type;      /* a ValueType */
    unsigned int reserved_;
    uint64_t count;         /* number of slots */
    void* vals;             /* address of count 8-byte slots */
} ValArray;

#ifdef __cplusplus
static_assert(sizeof(TypedValue) == 16, "TypedValue must be 16 bytes");
static_assert(offsetof(TypedValue, value) == 8, "TypedValue value must sit at offset 8");
static_assert(sizeof(ValArray) == 24, "ValArray must be 24 bytes");
static_assert(offsetof(ValArray, count) == 8 && offsetof(ValArray, vals) == 16,
              "ValArray layout");
#else
typedef char qxprop_check_typed_value_size[(sizeof(TypedValue) == 16) ? 1 : -1];
typedef char qxprop_check_typed_value_offset[(offsetof(TypedValue, value) == 8) ? 1 : -1];
typedef char qxprop_check_val_array_size[(sizeof(ValArray) == 24) ? 1 : -1];
typedef char qxprop_check_val_array_layout[
    (offsetof(ValArray, count) == 8 && offsetof(ValArray, vals) == 16) ? 1 : -1];
#endif

/* A method, and a read or write callback (hList is 0xFFFFFFFF for callbacks): hCall is the handle
 * through which the call is made, pUserData a temporary copy of the records given at registration.
 * A write callback or validation method refuses the new values with a non-zero result. */
typedef int64_t (*qxMethodFunction)(ComponentHandle hCall, ComponentHandle hList,
                                    TypedValue* pUserData, size_t userDataCount,
                                    TypedValue* pParams, size_t paramCount);
typedef qxMethodFunction qxPropertyAccessFunction;
/* A change callback: the changed component's entry handle and the value of user data record 0
 * (0 without user data). */
typedef void (*qxComponentChangedFunction)(ComponentHandle hComp, int64_t userValue);

/* ------------------------------------------------------------------------------------------------
 * Enumerations
 * --------------------------------------------------------------------------------------------- */

typedef enum PropHandlingErrorCode {
    PROPHANDLING_NO_ERROR = 0,
    PROPHANDLING_NOT_A_LIST = -2000,
    PROPHANDLING_NOT_A_PROPERTY = -2001,
    PROPHANDLING_NOT_A_METHOD = -2002,
    PROPHANDLING_NO_READ_RIGHTS = -2003,
    PROPHANDLING_NO_WRITE_RIGHTS = -2004,
    PROPHANDLING_NO_MODIFY_SIZE_RIGHTS = -2005,
    PROPHANDLING_INCOMPATIBLE_COMPONENTS = -2006,
    /* -2007 is not assigned */
    PROPHANDLING_UNSUPPORTED_PARAMETER = -2008,
    PROPHANDLING_SIZE_MISMATCH = -2009,
    PROPHANDLING_IMPLEMENTATION_MISSING = -2010,
    PROPHANDLING_ACCESSTOKEN_CREATION_FAILED = -2011,
    PROPHANDLING_INVALID_PROP_VALUE = -2012,
    PROPHANDLING_PROP_TRANSLATION_TABLE_CORRUPTED = -2013,
    PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS = -2014,
    PROPHANDLING_PROP_TRANSLATION_TABLE_NOT_DEFINED = -2015,
    PROPHANDLING_INVALID_PROP_VALUE_TYPE = -2016,
    PROPHANDLING_PROP_VAL_TOO_LARGE = -2017,
    PROPHANDLING_PROP_VAL_TOO_SMALL = -2018,
    PROPHANDLING_COMPONENT_NOT_FOUND = -2019,
    PROPHANDLING_LIST_ID_INVALID = -2020,
    PROPHANDLING_COMPONENT_ID_INVALID = -2021,
    PROPHANDLING_LIST_ENTRY_OCCUPIED = -2022,
    PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY = -2023,
    PROPHANDLING_COMPONENT_ALREADY_REGISTERED = -2024,
    PROPHANDLING_LIST_CANT_ACCESS_DATA = -2025,
    PROPHANDLING_METHOD_PTR_INVALID = -2026,
    PROPHANDLING_METHOD_INVALID_PARAM_LIST = -2027,
    PROPHANDLING_SWIG_ERROR = -2028,
    PROPHANDLING_INVALID_INPUT_PARAMETER = -2029,
    PROPHANDLING_COMPONENT_NO_CALLBACK_REGISTERED = -2030,
    PROPHANDLING_INPUT_BUFFER_TOO_SMALL = -2031,
    PROPHANDLING_WRONG_PARAM_COUNT = -2032,
    PROPHANDLING_UNSUPPORTED_OPERATION = -2033,
    PROPHANDLING_CANT_SERIALIZE_DATA = -2034,
    PROPHANDLING_INVALID_FILE_CONTENT = -2035,
    PROPHANDLING_CANT_ALLOCATE_LIST = -2036,
    PROPHANDLING_CANT_REGISTER_COMPONENT = -2037,
    PROPHANDLING_PROP_VALIDATION_FAILED = -2038,
    PROPHANDLING_LAST_ASSIGNED_ERROR_CODE = -2039,
    PROPHANDLING_LAST_VALID_ERROR_CODE = -2099
} PropHandlingErrorCode;

/* A full callback handle table, and an unregistered callback object, give -1 (outside the table;
 * its name is "UNKNOWN ERROR CODE"). */
#define PROPHANDLING_CALLBACK_TABLE_ERROR (-1)

typedef enum ComponentFlag {
    cfUndefined = 0x0,
    cfReadAccess = 0x1,
    cfWriteAccess = 0x2,
    cfFixedSize = 0x4,
    cfInvisible = 0x10,                       /* entry flag */
    cfAllowValueCombinations = 0x20,
    cfShouldBeDisplayedAsList = 0x40,         /* entry flag */
    cfDisallowSerialize = 0x80,
    cfAlwaysForceClone = 0x100,
    cfNotAvailable = 0x200,
    cfNotImplemented = 0x400,                 /* entry flag */
    cfContainsBinaryData = 0x800,
    cfShouldBeDisplayedAsEnumeration = 0x1000, /* entry flag */
    cfAlwaysForceUpdate = 0x2000
} ComponentFlag;
/* The flags that belong to a list entry rather than to the component. */
#define QXPROP_ENTRY_FLAGS_MASK 0x1450u

typedef enum ComponentType {
    ctProp = 0x10000,
    ctPropInt = 0x10001,
    ctPropFloat = 0x10002,
    ctPropPtr = 0x10003,
    ctPropString = 0x10004,
    ctPropInt64 = 0x10005,
    ctList = 0x20000,
    ctMeth = 0x40000
} ComponentType;

typedef enum ValueType {
    vtInt = 1,    /* 32-bit signed integer */
    vtDouble = 2,
    vtPtr = 3,
    vtString = 4,
    vtInt64 = 5
} ValueType;

typedef enum ParamType {
    ptInt = 1,             /* 32-bit signed integer, low 4 bytes */
    ptDouble = 2,
    ptPointer = 3,
    ptString = 4,
    ptUInt = 5,            /* 32-bit unsigned integer */
    ptHandle = 6,          /* ComponentHandle */
    ptComponentType = 7,
    ptComponentFlag = 8,
    ptOpaque = 9,          /* opaque 64-bit value */
    ptInt64 = 10,
    ptVisibility = 11,
    ptRepresentation = 12
} ParamType;

typedef enum ComponentVisibility {
    cvBeginner = 0,
    cvExpert = 1,
    cvGuru = 2,
    cvInvisible = 3
} ComponentVisibility;

typedef enum ComponentRepresentation {
    crUndefined = 0,
    crLinear = 1,
    crLogarithmic = 2,
    crBoolean = 3,
    crPureNumber = 4,
    crHexNumber = 5,
    crIPv4Address = 6,
    crMACAddress = 7,
    crFileName = 8,
    crDirectoryName = 9
} ComponentRepresentation;

/* Negative value indices address these limits of a property. */
typedef enum PropertyLimit {
    plMax = -1,
    plMin = -2,
    plInc = -3,               /* step width */
    plDefault = -4,
    plMaxBinaryBufferSize = -5
} PropertyLimit;

/* Parameter IDs of qxCompGetParam / qxCompSetParam. */
typedef enum ComponentParameter {
    cpListOwnHandle = 1,
    cpFirstDerivedList = 2,
    cpOwnerList = 3,
    cpBaseList = 4,
    cpNextDerivedList = 5,
    cpValCount = 6,
    cpTranslationDictSize = 7,
    cpFindComponent = 8,
    cpIsValid = 9,
    cpIsDerived = 10,
    cpName = 11,
    cpListSize = 12,
    cpNextSibling = 13,
    cpFirstSibling = 14,
    cpChangeCounter = 15,
    cpHasLimit = 17,
    cpIsDefault = 18,
    cpFindListByPath = 19,
    cpFlags = 20,
    cpType = 21,
    cpNameExists = 22,
    cpDefiningEntry = 23,
    cpDocString = 24,
    cpListUserText = 25,
    cpChangeMethodDisabled = 26,
    cpCompareValues = 27,
    cpMethodSignature = 28,
    cpUserData = 29,
    cpFormatString = 30,
    cpContentDescriptor = 31,
    cpTranslationDictEntry = 32,
    cpAttributeChangeCounter = 33,
    cpFirstChild = 34,
    cpValBufferSize = 36,
    cpFirstFreeIndex = 37,
    cpTypeText = 38,
    cpFlagsText = 39,
    cpDefaultValCount = 40,
    cpMaxValCount = 41,
    cpSharedUserData = 42,
    cpLastSibling = 43,
    cpCountEntries = 44,
    cpVisibility = 45,
    cpVisibilityText = 46,
    cpVisibilityToText = 47,
    cpDisplayName = 48,
    cpMaxBinaryBufferSize = 49,
    cpInvalidate = 50,
    cpChangeCallbackDisabled = 51,
    cpRepresentation = 52,
    cpRepresentationText = 53,
    cpRepresentationToText = 54
} ComponentParameter;

/* Flags of the setting functions. */
typedef enum StorageFlag {
    sfRegistry = 0x1,            /* registry store; otherwise an XML file */
    sfRawRegistryPath = 0x2,     /* registry reading: the name is a key path below the hive */
    sfVolatileKeys = 0x4,        /* registry export: keys vanish at the next boot */
    sfTranslationDicts = 0x8,
    sfCreateMissing = 0x10,      /* reading creates components the list lacks */
    sfIncludeReadOnly = 0x20,
    sfSkipValues = 0x40,
    sfDocStrings = 0x80,
    sfConstantsDicts = 0x100,    /* limits are stored and applied */
    sfDeriveFromParent = 0x200,
    sfSkipLayoutData = 0x400,
    sfSkipInvisible = 0x800,
    sfAlsoToFile = 0x1000,
    sfDisplayNames = 0x2000,
    sfUpdateByListEntries = 0x8000,
    sfExtended = 0x10000,
    sfNoDefaultState = 0x20000
} StorageFlag;

/* Scope of registry settings. */
#define QXPROP_SCOPE_MACHINE 0u
#define QXPROP_SCOPE_USER 1u

/* Kinds of callbacks and registered methods. */
typedef enum CallbackKind {
    ckOnChange = 0, /* change callback / change method, any component */
    ckOnRead = 1,   /* read callback, properties */
    ckOnWrite = 2   /* write callback / validation method, properties */
} CallbackKind;

/* Modes of qxPropSetVal. */
#define QXPROP_SETVAL_VALUES 1
#define QXPROP_SETVAL_BINARY 2

/* Results of qxGlobalLock. */
#define QXPROP_GLOBAL_LOCK_ACQUIRED 1
#define QXPROP_GLOBAL_LOCK_ABANDONED 0
#define QXPROP_GLOBAL_LOCK_FAILED 2

/* ------------------------------------------------------------------------------------------------
 * Library-wide functions. These take no lock of their own.
 * --------------------------------------------------------------------------------------------- */

/* [350] Counts one more user of the library and returns the new count. Loading the library
 * counts once; the count going from 0 to 1 creates the global mutex. Not thread-safe with
 * respect to qxPropHandlingLibDone. */
QXPROP_API unsigned int qxPropHandlingLibInit(void);

/* [351] Counts one user less and returns the new count (0 and no change when it is 0 already).
 * Reaching 0 deletes every list and component and closes the global mutex; unloading the library
 * counts once, so callers that pair their own Init/Done calls keep the tree. */
QXPROP_API unsigned int qxPropHandlingLibDone(void);

/* [301] Enters the component-access lock (re-entrant) and returns once it is held; the argument
 * has no effect, the wait is unlimited. Other threads block in their next call until the caller
 * leaves the lock as often as it entered it. */
QXPROP_API void qxLockCompAccess(int timeout_ms);

/* [302] Leaves the component-access lock once. A thread that does not hold it changes nothing. */
QXPROP_API void qxUnlockCompAccess(void);

/* [303] Waits at most timeout_ms milliseconds (0xFFFFFFFF: forever) for the mutex shared by every
 * process that loads the library; the library never takes it itself. Returns 1 when acquired, 0
 * when acquired after its holder ended without releasing it, 2 on time-out or failure (also when
 * no global mutex exists because the count of qxPropHandlingLibInit is 0). Re-entrant for the
 * owning thread. */
QXPROP_API int qxGlobalLock(unsigned int timeout_ms);

/* [304] Releases the global mutex once. Returns 1 on success, 0 when the calling thread does not
 * own it (or no global mutex exists). */
QXPROP_API int qxGlobalUnlock(void);

/* [307] Returns the static name of an error code ("PROPHANDLING_NO_ERROR", ...), or
 * "UNKNOWN ERROR CODE". Never null; the caller must not free it. Usable before initialisation. */
QXPROP_API const char* qxPropHandlingErrorCodeToString(int errorCode);

/* ------------------------------------------------------------------------------------------------
 * Lists
 * --------------------------------------------------------------------------------------------- */

/* [102] Creates a top-level list named name with size empty entries and the flags (usually
 * cfReadAccess | cfWriteAccess) and writes its handle (list ID << 16 | 0xFFFF) to *pHandle.
 * Names of top-level lists need not be unique. A size above 65535 (the most entries a list can
 * have) is refused with -2029. -2036 when 65535 lists exist already. */
QXPROP_API int qxPropListCreate(ComponentHandle* pHandle, const char* name, size_t size,
                                unsigned int flags);

/* [104] hList: list handle. Deletes the list named by the high 16 bits of hList, with the lists
 * derived from it and every component it owns; an entry that it has in another list becomes empty.
 * -2020 when no list has that ID. */
QXPROP_API int qxPropListDelete(ComponentHandle hList);

/* [114] h: any handle. Returns 1 when the high 16 bits of h name an existing list, else 0. Logs
 * nothing. */
QXPROP_API int qxIsPropListValid(ComponentHandle h);

/* [109] hParentList, hList: list handles (a top-level list's own handle is the usual hList).
 * Registers the existing list hList in the list hParentList at the position in the low 16
 * bits of *pHandle (0xFFFF appends, 0xFFFE takes the first empty entry) and writes the new entry
 * handle to *pHandle. -2023 when the list has an owner already or would contain itself, -2024
 * when the parent holds that name, -2022 when the position is occupied, -2005 for a fixed-size
 * parent. */
QXPROP_API int qxPropListRegisterList(ComponentHandle hParentList, ComponentHandle hList,
                                      ComponentHandle* pHandle);

/* [110] hList: list handle. Creates a property of valueType (a ValueType) named name with valCount
 * values (0 gives one), the flags and the printf-style formatString (null or empty: the type's
 * default), and registers it in hList at the position in the low 16 bits of *pHandle. Writes the
 * entry handle to *pHandle. On failure nothing is created. */
QXPROP_API int qxPropListRegisterProp(ComponentHandle hList, const char* name,
                                      unsigned int valueType, size_t valCount, int flags,
                                      const char* formatString, ComponentHandle* pHandle);

/* [111] hList: list handle. Creates a method named "Name@signature" (return character, then one
 * character per parameter: i int32, I int64, f double, p pointer, s text; v returns nothing)
 * standing for function (a qxMethodFunction), with a copy of userDataCount records of userData,
 * and registers it like qxPropListRegisterProp. -2026 for a null function, -2027 for a bad
 * signature. */
QXPROP_API int qxPropListRegisterMethod(ComponentHandle hList, const char* name, void* function,
                                        const TypedValue* userData, size_t userDataCount,
                                        unsigned int flags, ComponentHandle* pHandle);

/* [107] hList: entry handle of a list; a list's own handle gets -2021 at every depth, so a
 * top-level list cannot be searched this way (qxCompGetParam with cpFindComponent looks up one
 * name in any list by its list handle). Searches the list and, up to maxDepth levels, its
 * sub-lists for a component named name; typeFilter bits exclude lists (0x2), methods (0x4) and
 * properties (0x8). Writes the entry handle found, or 0xFFFFFFFF (still returning 0). */
QXPROP_API int qxPropListFindComp(ComponentHandle* pResult, ComponentHandle hList,
                                  const char* name, unsigned int typeFilter,
                                  unsigned int maxDepth);

/* [105] hComp: entry handle. Removes and deletes the component at hComp. Index 0xFFFF means the
 * list's last entry, so a list's own handle removes the last entry of that list (and gives -2021
 * when that entry is empty); it never deletes the list (qxPropListDelete does). The entry stays
 * empty; removing the last named component empties the list. */
QXPROP_API int qxPropListRemoveComp(ComponentHandle hComp);

/* [115] hSrcList, hDstList: entry handles of lists (a list's own handle gets -2021). Moves the
 * entries first..last (0xFFFF: last entry) of the list hSrcList to dstPosition (0xFFFF: the end)
 * of hDstList. -2033 when either list is derived or has lists derived from it. mode 0x1 removes
 * the range from the source, 0x2 fills empty destination entries first. */
QXPROP_API int qxPropListMoveEntries(ComponentHandle hSrcList, ComponentHandle hDstList,
                                     unsigned short first, unsigned short last,
                                     unsigned short dstPosition, unsigned int mode);

/* [103] hBaseList: list handle. Derives a new top-level list from hBaseList: it shares the base's
 * properties until they are written through it. name null: the base's name. Writes the new list's
 * handle. */
QXPROP_API int qxPropListDerive(ComponentHandle* pHandle, ComponentHandle hBaseList,
                                const char* name);

/* [100] hList: list handle. Makes an independent deep copy of hList as a new top-level list (name
 * null: the source's name) and writes its handle. */
QXPROP_API int qxPropListClone(ComponentHandle* pHandle, ComponentHandle hList, const char* name);

/* [101] hDstList, hSrcList: list handles. Copies the property values of hSrcList into hDstList
 * entry by entry (recursing into sub-lists; structure is not changed) and writes to *pResult the
 * OR of the user data of the destination properties whose values were equal already. */
QXPROP_API int qxPropListUpdateWithList(ComponentHandle hDstList, ComponentHandle hSrcList,
                                        unsigned long long* pResult);

/* ------------------------------------------------------------------------------------------------
 * Properties. h is the entry handle of a property (a list's own handle gets -2021, the handle of
 * a list or method entry -2001). A negative index addresses a limit (PropertyLimit).
 * --------------------------------------------------------------------------------------------- */

/* [200] Gives the value (its 8 bytes; for a double the bit pattern) the name in the property's
 * translation dictionary, creating the dictionary (and setting every value to this one) on first
 * use. */
QXPROP_API int qxPropRegisterTranslationEntry(ComponentHandle h, const char* name, int64_t value,
                                              int64_t force);

/* [201] Removes the dictionary entry named name; 0 also when there is none. */
QXPROP_API int qxPropRemoveTranslationEntry(ComponentHandle h, const char* name, int64_t force);

/* [202] Removes the whole translation dictionary; 0 also when there is none. */
QXPROP_API int qxPropRemoveTranslationTable(ComponentHandle h, int64_t force);

/* [204] When both counts equal the number of dictionary entries, writes the addresses of the
 * names (owned by the library) to names->vals and the values to values->vals; -2009 otherwise.
 * Without a dictionary returns 0 and writes nothing. */
QXPROP_API int qxPropGetTranslationTable(ComponentHandle h, ValArray* names, ValArray* values);

/* [205] Reads values->count values from index on into values->vals (a negative index: the limit,
 * into the first slot). values->type must be the property's type (int64 into int32 and int32
 * into int64 are allowed). Text slots point into the library's storage. */
QXPROP_API int qxPropGetVal(ComponentHandle h, ValArray* values, int index);

/* [206] As qxPropGetValAsStringEx with the buffer size passed by value. */
QXPROP_API int qxPropGetValAsString(ComponentHandle h, const char* format, char* buffer,
                                    size_t size, int index);

/* [207] Removes the value at index (the last value stays), or a limit for a negative index. */
QXPROP_API int qxPropRemoveVal(ComponentHandle h, int index, int64_t force);

/* [208] mode 1: writes values from index on (a negative index: a limit), rounding to the step
 * width and checking the limits first; texts are parsed into numbers. mode 2: values holds
 * vtString slots with the addresses of byte blocks and sizes[i].value their lengths (sizeCount
 * records), stored as binary data. A failing write stores nothing. */
QXPROP_API int qxPropSetVal(ComponentHandle h, const ValArray* values, int index, int mode,
                            const TypedValue* sizes, size_t sizeCount, int64_t force);

/* [209] As qxPropGetValArrayAsStringEx with the buffer size passed by value. */
QXPROP_API int qxPropGetValArrayAsString(ComponentHandle h, const char* format,
                                         const char* separator, char* buffer, size_t size,
                                         int first, int last, int mode);

/* [210] Copies the binary data of the value at index (a string property) into buffer of
 * bufferSize bytes; -2031 when it is too small. */
QXPROP_API int qxPropGetValAsBinaryData(ComponentHandle h, void* buffer, size_t bufferSize,
                                        int index);

/* [211] Tests values against the property's checks without writing them: 0 when valid, -2012
 * when outside the translation dictionary (not logged), else the failure's code. */
QXPROP_API int qxPropValidateVal(ComponentHandle h, const ValArray* values);

/* [212] Writes the value at index (or a limit) as text, with format (null or empty: the
 * property's formatString; one printf conversion fitting the type), to buffer; *pSize is set to
 * the text length + 1 first (buffer protocol). */
QXPROP_API int qxPropGetValAsStringEx(ComponentHandle h, const char* format, char* buffer,
                                      size_t* pSize, int index);

/* [213] Writes the values first..last (last 0x7FFFFFFF: the last value) as one text joined by
 * separator; mode 0x1 prints numbers instead of dictionary names. Buffer protocol on *pSize. */
QXPROP_API int qxPropGetValArrayAsStringEx(ComponentHandle h, const char* format,
                                           const char* separator, char* buffer, size_t* pSize,
                                           int first, int last, int mode);

/* ------------------------------------------------------------------------------------------------
 * Components: parameters, methods, callbacks, features
 * --------------------------------------------------------------------------------------------- */

/* [2] h: entry handle for the IDs that read a component (cpName, cpFlags, cpType, the list IDs
 * such as cpFindListByPath and cpFirstDerivedList, ...; a list's own handle gets -2021); list
 * handle for the IDs that read the handle's list: cpOwnerList, cpFindComponent, cpIsValid,
 * cpNextSibling, cpFirstSibling, cpLastSibling, cpNameExists and cpIsDefault (cpOwnerList of a
 * top-level list's own handle gives 0xFFFFFFFF).
 * Reads the ComponentParameter paramId of the component at h into pOutput[0] (and
 * pOutput[1] for cpTranslationDictEntry); some IDs read arguments from pInput. -2008 for IDs the
 * read does not support (16, 35, 50, and any outside 1..54); the handle's list is resolved first
 * (-2020), except for cpVisibilityToText and cpRepresentationToText, which ignore h. -2029 for a
 * null pOutput, an outputCount of 0, or fewer input records than the ID reads; -2032 for a wrong
 * exact count (cpTranslationDictEntry: outputCount 2; the two *ToText IDs: 2 input records).
 * 4-byte results leave the high 4 bytes of the value field as they were. Texts returned as
 * ptString point into the library's storage.
 * The text IDs (cpTypeText, cpFlagsText, cpVisibilityText, cpVisibilityToText,
 * cpRepresentationText, cpRepresentationToText) write into the buffer at pOutput[0].value.p of
 * pInput[0].value.u bytes; a text that does not fit is cut to size - 1 bytes plus a zero and the
 * call returns -2031 (a null buffer or size 0: -2031, nothing written). cpFlagsText takes exactly
 * two records, the second a non-null ptString separator (-2029 otherwise). */
QXPROP_API int qxCompGetParam(ComponentHandle h, int paramId, const TypedValue* pInput,
                              size_t inputCount, TypedValue* pOutput, size_t outputCount);

/* [7] h: entry handle (a list's own handle gets -2021). Changes the ComponentParameter paramId
 * of the component at h from inputCount records
 * (-2032 when the count is wrong for the ID, checked before the component is looked up).
 * -2004 without cfWriteAccess for the IDs that need it unless force is non-zero. cpFlags takes
 * (on, single flag bit): -2012 for no or several bits, -2004 for a flag that cannot change.
 * cpDefaultValCount also sets the maximum value count to the same number; it and cpMaxValCount
 * refuse 0 (-2029), and shrink the values when the count drops below the current one. */
QXPROP_API int qxCompSetParam(ComponentHandle h, int paramId, const TypedValue* pInput,
                              size_t inputCount, int64_t force);

/* [4] h: entry handle. Restores the default state of the component at h: a derived list's entry
 * shares its base's property again; a list restores every entry. An empty entry, a method, or
 * (force zero) a component without cfWriteAccess is left alone and the call returns 0; the list's
 * own handle gives -2021. */
QXPROP_API int qxCompRestoreDefault(ComponentHandle h, int64_t force);

/* [250] h: entry handle of a method (a list's own handle gets -2021). Calls the method at h with
 * paramCount records as they are; writes its result to *pResult
 * when pResult is not null. */
QXPROP_API int qxMethCall(ComponentHandle h, TypedValue* pParams, size_t paramCount,
                          int64_t* pResult);

/* [251] h: entry handle of a method, as for qxMethCall. Calls the method at h with the arguments
 * in paramText, split at any of the delimiters
 * (',', '.' and '_' are not allowed as delimiters) and converted by the method's signature
 * ("_" stands for an empty text). paramText null calls it without arguments. */
QXPROP_API int qxMethCallS(ComponentHandle h, const char* paramText, const char* delimiters,
                           int64_t* pResult);

/* [20] Creates a read (kind 1) or write (kind 2) callback object around function with a copy of
 * the user data and writes its callback handle (kind << 16 | index) to *pHandle. */
QXPROP_API int qxCompCreateCallback(int kind, qxPropertyAccessFunction function,
                                    const TypedValue* pUserData, size_t userDataCount,
                                    int64_t* pHandle);

/* [21] Detaches the callback object from every component and deletes it. */
QXPROP_API int qxCompDeleteCallback(int64_t hCallback);

/* [22] h: entry handle (a list's own handle gets -2021: a list's change callback is attached to
 * its entry in its owner list). Attaches the callback object to the component at h (read and
 * write callbacks: properties only). */
QXPROP_API int qxCompAttachCallback(ComponentHandle h, int64_t hCallback);

/* [23] h: entry handle, as for qxCompAttachCallback. Empties the component's callback slot of the
 * object's kind. */
QXPROP_API int qxCompDetachCallback(ComponentHandle h, int64_t hCallback);

/* [28] Creates a change callback object (kind 0) around function and writes its handle. While
 * function runs for a component, that component's slot is empty: changes made meanwhile (by
 * function itself or by other threads) do not call it again, so it may hear fewer changes than
 * were made. */
QXPROP_API int qxCompCreateFeatureChangedCallback(qxComponentChangedFunction function,
                                                  const TypedValue* pUserData,
                                                  size_t userDataCount, int64_t* pHandle);

/* [3] h, hMethod: entry handles (a list's own handle gets -2021). Registers the method hMethod on
 * the component at h as its change method (kind 0) or, for a
 * property, its validation method (kind 2). */
QXPROP_API int qxCompRegisterCallback(ComponentHandle h, ComponentHandle hMethod, int kind);

/* [24] h, hFeature: entry handles (a list's own handle gets -2021). Records that the component at
 * h selects the component at hFeature (same owner list). Needs force. */
QXPROP_API int qxCompAddSelectedFeature(ComponentHandle h, ComponentHandle hFeature,
                                        int64_t force);

/* [25] h, hSelector: entry handles, as for qxCompAddSelectedFeature. Records that the component
 * at hSelector selects the component at h. Needs force. */
QXPROP_API int qxCompAddSelectingFeature(ComponentHandle h, ComponentHandle hSelector,
                                         int64_t force);

/* [26] h: entry handle (a list's own handle gets -2021). *pFeatureCount in: capacity of pFeatures;
 * out: the number of features the component at h selects. pFeatures (may be null) receives their
 * handles. */
QXPROP_API int qxCompGetSelectedFeatures(ComponentHandle h, int index, ComponentHandle* pFeatures,
                                         size_t* pFeatureCount);

/* [27] h: entry handle. As qxCompGetSelectedFeatures for the components that select the one at
 * h. */
QXPROP_API int qxCompGetSelectingFeatures(ComponentHandle h, int index,
                                          ComponentHandle* pFeatures, size_t* pFeatureCount);

/* ------------------------------------------------------------------------------------------------
 * Settings. name is a file path (".xml" is added when missing) or, with sfRegistry, a registry
 * setting name; scope 0 is the machine hive, any other value the user hive.
 * Registry settings: a name (or sfRawRegistryPath path) with no key name in it ("", "\\", ...)
 * gives -2029 and touches nothing. A store that cannot be read or written gives -2025; an export
 * is one transaction, so a failed one leaves the stored setting as it was. While another process
 * holds the store, these calls wait for it up to a minute without blocking the library's other
 * threads; a caller holding qxLockCompAccess waits at most 2 s, then gets -2025.
 * --------------------------------------------------------------------------------------------- */

/* [106] hList: list handle (a top-level list's own handle works). Stores the list hList as a
 * setting. -2034 for a list with cfDisallowSerialize. */
QXPROP_API int qxPropListExport(ComponentHandle hList, const char* name, unsigned int flags,
                                unsigned int scope);

/* [108] Loads a setting as a new top-level list and writes its own handle to *pHandle (it has
 * no entry handle: qxPropListImportEx loads into a parent list and gives one). */
QXPROP_API int qxPropListImport(ComponentHandle* pHandle, const char* name, unsigned int flags,
                                unsigned int scope);

/* [116] hParentList: list handle. Loads a setting as a new list inside hParentList at the position
 * in the low 16 bits of *pHandle and writes the new entry's handle to *pHandle. */
QXPROP_API int qxPropListImportEx(ComponentHandle hParentList, ComponentHandle* pHandle,
                                  const char* name, unsigned int flags, unsigned int scope);

/* [113] hList: list handle. Updates the existing list hList from a stored setting. From the
 * registry (sfRegistry) the stored list must carry the same content descriptor as hList
 * (cpContentDescriptor, set it before the export): a list without one cannot be updated from the
 * registry (-2006, "No content descriptor detected for list ..."). A file's descriptor, when it
 * has one, must equal hList's; without one the file's list name must equal hList's. */
QXPROP_API int qxPropListUpdate(ComponentHandle hList, const char* name, unsigned int flags,
                                unsigned int scope);

/* [300] Deletes a registry setting (files are never deleted: -2010 without sfRegistry). Returns 0
 * also when the setting does not exist. */
QXPROP_API int qxDeleteSetting(const char* name, unsigned int flags, unsigned int scope);

/* [308] Returns 0 when the setting exists, -2025 when it does not (not logged). */
QXPROP_API int qxDoesSettingExist(const char* name, unsigned int flags, unsigned int scope);

/* [309] Copies the setting's content descriptor to buffer (may be null) by the buffer protocol on
 * *pSize. -2006 when the setting has none. */
QXPROP_API int qxSettingGetContentDescriptor(const char* name, unsigned int flags,
                                             unsigned int scope, char* buffer, size_t* pSize);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QX_PROP_HANDLING_H */
