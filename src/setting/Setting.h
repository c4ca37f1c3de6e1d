// Settings: a stored copy of one list. CSetting keeps it as an XML file; RegistrySetting.h under
// a registry key.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx {

class CPropList;
class CProperty;

// Takes over the value writes of an XML update, in place of the forced writes that clip and
// fall back to defaults: a write that raises ends the update there (the live view's load, which
// must be all or nothing, puts back what was written before).
class SettingValueWriter {
public:
    virtual ~SettingValueWriter() = default;
    // The text of value valueIndex for the property at entry index of list.
    virtual void writeValue(CPropList& list, uint16_t index, const char* text, int32_t valueIndex) = 0;
    // The document stores the entry of a derived list as default.
    virtual void restoreDefault(CPropList& list, uint16_t index) = 0;
};

class CSetting {
public:
    // Writes list into the file named by name (settingFileName) as flags select. The new file
    // replaces the old one only once it is complete.
    static void doFileExport(const std::string& name, CPropList& list, uint32_t flags);
    // Reads the file named by name into targetList (update) or, without one, into a new list
    // registered in parentList at registerPosition when a parent is given (import). Returns the
    // list that was updated or created.
    // writer: takes the value writes of an update (targetList given).
    static CPropList* doFileUpdate(const std::string& name, CPropList* targetList, uint32_t flags,
                                   CPropList* parentList, uint16_t registerPosition,
                                   bool checkName, SettingValueWriter* writer = nullptr);
    // The content descriptor stored in the file named by name.
    static std::string fileContentDescriptor(const std::string& name);
    static bool fileSettingExists(const std::string& name);
};

// The file of a setting name: ".xml" is appended unless the last piece of the path (split at
// '/' and '\\') has a non-empty extension after a non-empty stem.
std::string settingFileName(const std::string& name);

class Eqx;

// Logs that writing a stored value (or limit, or dictionary entry) into p raised e: the setting's
// data do not fit the property, whose update may be incomplete.
void logValueRefused(const char* function, const CProperty& p, const Eqx& e);

// Writes buffer into p from index on, forced; range errors clip to the limit, a name outside the
// dictionary restores the default. True when the values were stored as given.
bool assignPropValChecked(CProperty& p, const ValArray& buffer, int32_t index);
// The same for one stored text: read as the value the library printed into it (a string in its
// format's form, the empty text of a bit combination without flags), else written as it is.
bool assignPropValChecked(CProperty& p, const char* text, int32_t index);
// What a stored text stands for in p, as the setting readers take it: the empty text of a bit
// combination without flags is the number 0; a string in the form of p's string format is the
// string printed into it; any other text is itself.
struct StoredText {
    bool isNumber = false;
    uint64_t number = 0;
    const char* given = "";
    std::string printed;  // the string taken out of the format's form
    bool fromForm = false;
    // When not a number: the text to write.
    const char* text() const { return fromForm ? printed.c_str() : given; }
};
StoredText readStoredText(const CProperty& p, const char* text);

// A stored constants dictionary: limit keys (cpMax, cpMin, ...) with their values as text.
using StoredLimits = std::vector<std::pair<int32_t, std::string>>;

// Writes a stored constants dictionary into p, forced, bounds before the step width and the
// default, so that each is checked against the setting's own limits rather than the ones it
// replaces; bad keys and values are logged and skipped. Both readers apply them this way.
void applyStoredLimits(CProperty& p, StoredLimits& limits, const char* function);

} // namespace qx
