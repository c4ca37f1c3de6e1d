// The reader of XML setting files. The parser records the document first; only a document that
// parsed whole is applied, walking the component tree in step with its elements.
#pragma once

#include "log/ExpatImpl.h"
#include "tree/ListRef.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx {

class CPropList;
class CProperty;
class SettingValueWriter;

class CSettingXML : public CExpatImpl<CSettingXML> {
public:
    // Tag types of GetTagType.
    enum TagType {
        ttUnknown = 0,
        ttProperty = 1,
        ttPropList = 2,
        ttValue = 3,
        ttConstantsDictEntry = 4,
        ttTranslationDictEntry = 5,
        ttDocString = 6,
        ttDisplayName = 7
    };

    // targetList null: import (a new list is built); slotBudget: how many value slots and list
    // entries the file may make the import allocate.
    CSettingXML(const std::string& fileName, CPropList* targetList, uint32_t flags,
                CPropList* parentList, uint16_t registerPosition, bool checkName,
                uint64_t slotBudget);
    ~CSettingXML() override;
    void setValueWriter(SettingValueWriter* writer) { writer_ = writer; }

    // The parser's handlers only record the document.
    void OnStartElement(const XML_Char* name, const XML_Char** attrs) override;
    void OnEndElement(const XML_Char* name) override;
    void OnText(const XML_Char* text, int length) override;
    void OnXmlDecl(const XML_Char* version, const XML_Char* encoding, int standalone) override;

    int GetTagType(const char* name);
    // The tag type of a name, without GetTagType's warning for unknown tags.
    static int tagOf(const char* name);

    // Applies the recorded document to the tree. Caller code run on the way may delete any
    // list: a sub-list that went away is skipped with its content; when the list being read
    // into goes, EComponentIDInvalid.
    void apply();

    CPropList* result() const { return result_; }
    // Whether the list read into (or built) still exists.
    bool resultAlive() const { return result_ && lists_.size() > 0 && lists_[0].alive(); }
    bool anyElementSeen() const { return anyElementSeen_; }
    // A failure raised while recording: the parse was stopped and the caller raises it again.
    const std::exception_ptr& failure() const { return failure_; }

private:
    using Attrs = std::vector<std::pair<const char*, const char*>>;
    static const char* attr(const Attrs& attrs, const char* name);

    // tag: tagOf(name), worked out when the document was recorded.
    void startElement(int tag, const char* name, const char** attrs);
    void endElement(int tag);
    void appendText(const char* text, size_t length);
    // After caller code may have run: drops the lists that went away from the walk.
    void checkLists();
    void enterList(CPropList* list);
    void collectAttributes(const char** attrs);
    bool filteredOut(const Attrs& attrs, const std::string& name) const;
    void startProperty(const Attrs& attrs, const std::string& name);
    void startPropList(const Attrs& attrs, const std::string& name);
    void applyText(int tag, const Attrs& attrs);
    CProperty* selectedProperty();
    void startValue(const Attrs& attrs);
    void writeValue(const char* text, int32_t index);
    void dictEntry(int tag, const Attrs& attrs);
    void applyConstants();
    // The new list, or null when it could not be made or caller code deleted it at once.
    CPropList* buildAndRegisterPropList(const Attrs& attrs, const std::string& name);
    void listLost(const char* function, int place);
    bool takeSlots(uint64_t count, const char* what, const std::string& name);

    bool skipValues_ = false;
    bool clearDictPending_ = true;
    bool rootSeen_;
    bool checkName_;
    uint16_t currentIndex_ = 0xFFFF;
    bool anyElementSeen_ = false;
    uint32_t listSkipDepth_ = 0;
    uint32_t ignoreDepth_ = 0;
    std::string fileName_;
    CPropList* currentList_;
    std::unique_ptr<CProperty> newProperty_;
    int32_t pendingValueIndex_ = -1;
    std::string text_;
    uint16_t registerPosition_;
    CPropList* parentList_;
    CPropList* result_;
    uint32_t flags_;
    SettingValueWriter* writer_ = nullptr;

    bool latin1_ = false; // the document's bytes are ISO-8859-1: texts are mapped back
    bool createdResult_ = false;
    uint64_t slotBudget_;
    Attrs attrs_;
    std::vector<std::string> attrStore_;
    // Limits of the current property, applied together once its dictionary entries are read.
    std::vector<std::pair<int32_t, std::string>> pendingConstants_;
    std::exception_ptr failure_;

    // The lists from the one read into down to the current one.
    std::vector<ListRef> lists_;
    uint64_t deletionsSeen_ = 0;

    // The recorded document: element names, attribute texts and value texts as zero-terminated
    // strings in one arena, events referring to them by offset.
    struct Event {
        enum Kind : uint8_t { start, end, text } kind;
        uint8_t tag;         // start, end: the element's TagType
        uint32_t name;       // start: arena offset of an unknown tag's name; text: of the text
        uint32_t attrs;      // first index into attrOffsets_ (text: the length)
        uint32_t attrCount;
    };
    std::string arena_;
    std::vector<uint32_t> attrOffsets_;
    std::vector<Event> events_;
    std::vector<uint8_t> openTags_; // the TagType of each open element
    std::vector<const char*> attrScratch_;
    uint32_t store(const char* text, size_t length);
};

} // namespace qx
