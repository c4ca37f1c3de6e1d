#include "inspect/Json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qx::inspect {

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}
JsonValue JsonValue::number(std::string text) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.text_ = std::move(text);
    return v;
}
JsonValue JsonValue::string(std::string text) {
    JsonValue v;
    v.kind_ = Kind::String;
    v.text_ = std::move(text);
    return v;
}
JsonValue JsonValue::array() {
    JsonValue v;
    v.kind_ = Kind::Array;
    return v;
}
JsonValue JsonValue::object() {
    JsonValue v;
    v.kind_ = Kind::Object;
    return v;
}

std::optional<int64_t> JsonValue::asInt() const {
    if (kind_ != Kind::Number) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text_.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(v);
}

double JsonValue::asDouble() const {
    return kind_ == Kind::Number ? std::strtod(text_.c_str(), nullptr) : 0.0;
}

const JsonValue* JsonValue::find(std::string_view name) const {
    for (const auto& [k, v] : members_)
        if (k == name) return &v;
    return nullptr;
}

void JsonValue::set(std::string name, JsonValue value) {
    for (auto& [k, v] : members_)
        if (k == name) {
            v = std::move(value);
            return;
        }
    members_.emplace_back(std::move(name), std::move(value));
}

namespace {

class Parser {
public:
    Parser(std::string_view text, int maxDepth, size_t maxItems)
        : s_(text), maxDepth_(maxDepth), maxItems_(maxItems) {}

    std::optional<JsonValue> run(std::string& why) {
        JsonValue v;
        if (!value(v, 0) || (skipSpace(), pos_ != s_.size())) {
            if (why_.empty()) why_ = "unexpected text";
            why = why_ + " at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        return v;
    }

private:
    bool fail(const char* what) {
        if (why_.empty()) why_ = what;
        return false;
    }
    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return fail("unknown literal");
        pos_ += word.size();
        return true;
    }
    bool value(JsonValue& out, int depth) {
        if (++items_ > maxItems_) return fail("too many values");
        skipSpace();
        if (pos_ >= s_.size()) return fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') return object(out, depth + 1);
        if (c == '[') return array(out, depth + 1);
        if (c == '"') {
            std::string text;
            if (!string(text)) return false;
            out = JsonValue::string(std::move(text));
            return true;
        }
        if (c == 't') return literal("true") && (out = JsonValue::boolean(true), true);
        if (c == 'f') return literal("false") && (out = JsonValue::boolean(false), true);
        if (c == 'n') return literal("null") && (out = JsonValue(), true);
        return number(out);
    }
    bool number(JsonValue& out) {
        const size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > d;
        };
        if (!digits()) return fail("bad number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("bad number");
        }
        out = JsonValue::number(std::string(s_.substr(start, pos_ - start)));
        return true;
    }
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t& v) {
        if (pos_ + 4 > s_.size()) return fail("bad escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
            else return fail("bad escape");
        }
        return true;
    }
    bool string(std::string& out) {
        ++pos_; // the opening quote
        for (;;) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return fail("bad escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!hex4(cp)) return false;
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                    break;
                }
                if (cp >= 0xDC80 && cp <= 0xDCFF) {
                    // A byte that is no UTF-8, as the writer escapes it (a lone low surrogate:
                    // what Python's "surrogateescape" makes of such a byte).
                    out += static_cast<char>(cp - 0xDC00);
                    break;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low;
                    if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
                    pos_ += 2;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                appendUtf8(out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
    }
    bool array(JsonValue& out, int depth) {
        if (depth > maxDepth_) return fail("nested too deeply");
        ++pos_;
        out = JsonValue::array();
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        for (;;) {
            JsonValue item;
            if (!value(item, depth)) return false;
            out.push(std::move(item));
            skipSpace();
            if (pos_ >= s_.size()) return fail("unexpected end");
            if (s_[pos_] == ',') { ++pos_; continue; }
            if (s_[pos_] == ']') return ++pos_, true;
            return fail("expected , or ]");
        }
    }
    bool object(JsonValue& out, int depth) {
        if (depth > maxDepth_) return fail("nested too deeply");
        ++pos_;
        out = JsonValue::object();
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            std::string name;
            if (!string(name)) return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected :");
            ++pos_;
            JsonValue item;
            if (!value(item, depth)) return false;
            out.set(std::move(name), std::move(item));
            skipSpace();
            if (pos_ >= s_.size()) return fail("unexpected end");
            if (s_[pos_] == ',') { ++pos_; continue; }
            if (s_[pos_] == '}') return ++pos_, true;
            return fail("expected , or }");
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    int maxDepth_;
    size_t maxItems_;
    size_t items_ = 0;
    std::string why_;
};

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t utf8Length(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::optional<JsonValue> parseJson(std::string_view text, std::string& why, int maxDepth,
                                   size_t maxItems) {
    return Parser(text, maxDepth, maxItems).run(why);
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    char esc[8];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        const size_t n = utf8Length(text, i);
        if (c < 0x20 || c == 0x7F || n == 0) {
            // Control characters as themselves; a byte that is no UTF-8 as U+DC00 + the byte,
            // which no valid text holds, so that standard clients read "\\u00e9" as é.
            std::snprintf(esc, sizeof esc, "\\u%04x", c < 0x80 ? c : 0xDC00u + c);
            out += esc;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

std::string jsonQuote(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

void appendJson(std::string& out, const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case JsonValue::Kind::Number: out += v.text(); break;
    case JsonValue::Kind::String: appendJsonString(out, v.text()); break;
    case JsonValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue& item : v.items()) {
            if (!first) out += ',';
            first = false;
            appendJson(out, item);
        }
        out += ']';
        break;
    }
    case JsonValue::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v.members()) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, k);
            out += ':';
            appendJson(out, item);
        }
        out += '}';
        break;
    }
    }
}

} // namespace qx::inspect
