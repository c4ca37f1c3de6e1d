// The little JSON the tool writes: quoted strings and nothing more, so that any byte string
// becomes valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace qxtool {

// text as a JSON string literal with its quotes. Valid UTF-8 stays as it is; bytes that are not
// part of a valid UTF-8 sequence are written as \u00XX (their Latin-1 reading), so the output is
// always valid JSON.
std::string jsonString(std::string_view text);

// text with control bytes written as \xNN, for one line of plain output.
std::string plainText(std::string_view text);

} // namespace qxtool
