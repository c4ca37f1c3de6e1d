// A small wrapper around an Expat parser: a derived class overrides the handlers it needs and
// parses a whole file's content in one final call. It sits this low so that the logger's own
// files and the setting files above can share it.
#pragma once

#include <expat.h>

#include <climits>
#include <cstring>
#include <string>

namespace qx {

template <class T>
class CExpatImpl {
public:
    CExpatImpl() = default;
    virtual ~CExpatImpl() {
        if (parser_) XML_ParserFree(parser_);
    }
    CExpatImpl(const CExpatImpl&) = delete;
    CExpatImpl& operator=(const CExpatImpl&) = delete;

    virtual void OnStartElement(const XML_Char* /*name*/, const XML_Char** /*attrs*/) {}
    virtual void OnEndElement(const XML_Char* /*name*/) {}
    virtual void OnText(const XML_Char* /*text*/, int /*length*/) {}
    // The document's XML declaration (encoding may be null).
    virtual void OnXmlDecl(const XML_Char* /*version*/, const XML_Char* /*encoding*/,
                           int /*standalone*/) {}

    bool Create() {
        if (parser_) XML_ParserFree(parser_);
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_) return false;
        XML_SetUserData(parser_, static_cast<T*>(this));
        XML_SetElementHandler(parser_, &startThunk, &endThunk);
        XML_SetCharacterDataHandler(parser_, &textThunk);
        XML_SetXmlDeclHandler(parser_, &declThunk);
        return true;
    }

    // The whole content goes into the parser's own buffer and is parsed as the final piece.
    bool ParseWhole(const std::string& content) {
        // Expat counts in int; larger content would wrap to a negative length.
        if (!parser_ || content.size() > static_cast<size_t>(INT_MAX)) return false;
        const int length = static_cast<int>(content.size());
        void* buffer = XML_GetBuffer(parser_, length > 0 ? length : 1);
        if (!buffer) return false;
        if (length > 0) std::memcpy(buffer, content.data(), content.size());
        return XML_ParseBuffer(parser_, length, 1) == XML_STATUS_OK;
    }

    // Piecewise parsing into the parser's own buffer: fill GetBuffer(n), then ParseBuffer.
    void* GetBuffer(int length) { return parser_ ? XML_GetBuffer(parser_, length) : nullptr; }
    bool ParseBuffer(int length, bool isFinal) {
        return parser_ && XML_ParseBuffer(parser_, length, isFinal ? 1 : 0) == XML_STATUS_OK;
    }
    // Ends the parse from inside a handler (the current call then fails).
    void StopParser() {
        if (parser_) XML_StopParser(parser_, XML_FALSE);
    }

    int GetErrorCode() const { return parser_ ? static_cast<int>(XML_GetErrorCode(parser_)) : 0; }
    const char* GetErrorString() const {
        const XML_LChar* text = parser_ ? XML_ErrorString(XML_GetErrorCode(parser_)) : nullptr;
        return text ? text : "";
    }
    // Where the parser stands (at an error: where it found it); lines count from 1, columns from 0.
    unsigned long GetLine() const { return parser_ ? XML_GetCurrentLineNumber(parser_) : 0; }
    unsigned long GetColumn() const { return parser_ ? XML_GetCurrentColumnNumber(parser_) : 0; }

private:
    static void XMLCALL startThunk(void* user, const XML_Char* name, const XML_Char** attrs) {
        static_cast<T*>(user)->OnStartElement(name, attrs);
    }
    static void XMLCALL endThunk(void* user, const XML_Char* name) {
        static_cast<T*>(user)->OnEndElement(name);
    }
    static void XMLCALL textThunk(void* user, const XML_Char* text, int length) {
        static_cast<T*>(user)->OnText(text, length);
    }

    static void XMLCALL declThunk(void* user, const XML_Char* version, const XML_Char* encoding,
                                  int standalone) {
        static_cast<T*>(user)->OnXmlDecl(version, encoding, standalone);
    }

    XML_Parser parser_ = nullptr;
};

} // namespace qx
