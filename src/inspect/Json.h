// The JSON of the live view's protocol: a small value type, a parser with bounds (depth, size)
// for input from outside, and a writer. Texts are bytes: a byte that is not part of valid UTF-8
// is written as \u00XX, and \u0000..\u00FF read back as that one byte, so every byte string
// survives the trip.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::inspect {

class JsonValue {
public:
    enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    static JsonValue boolean(bool b);
    static JsonValue number(std::string text); // the token as written
    static JsonValue string(std::string text);
    static JsonValue array();
    static JsonValue object();

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isString() const { return kind_ == Kind::String; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }
    bool isBool() const { return kind_ == Kind::Bool; }

    bool asBool() const { return bool_; }
    // The text of a string, the token of a number.
    const std::string& text() const { return text_; }
    // A number that is an integer in range; nothing otherwise.
    std::optional<int64_t> asInt() const;
    double asDouble() const;

    const std::vector<JsonValue>& items() const { return items_; }
    std::vector<JsonValue>& items() { return items_; }
    // Object members in the order read.
    const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
    // The member of that name, null when absent or not an object.
    const JsonValue* find(std::string_view name) const;
    void set(std::string name, JsonValue value);
    void push(JsonValue value) { items_.push_back(std::move(value)); }

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string text_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

// Parses one JSON text (surrounding white space allowed). Nothing, with why set, for broken
// input, nesting deeper than maxDepth or more than maxItems values.
std::optional<JsonValue> parseJson(std::string_view text, std::string& why, int maxDepth = 32,
                                   size_t maxItems = 1u << 20);

// Appends text as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonQuote(std::string_view text);
// Appends the value as compact JSON.
void appendJson(std::string& out, const JsonValue& value);

} // namespace qx::inspect
