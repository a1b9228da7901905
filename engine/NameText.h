// Names as they are shown and written out. A file system allows any bytes in a name but
// "/" and NUL: spaces, quotes, control characters, newlines, bytes that are not UTF-8.
// Such a name must never reach a terminal raw (it could move the cursor, clear the
// screen or fake a line of a report), and must come out of a JSON report exactly as it
// is, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace sw {

// The text with everything that is not a printable character made visible, for a
// terminal or a log: a tab, a newline and a carriage return as \t, \n and \r, every
// other control character (U+0000 to U+001F, U+007F) and every byte that is not part of
// valid UTF-8 as \xHH, the C1 controls (U+0080 to U+009F, which some terminals take as
// escape sequences) as \u0080 to \u009f, and (but on Windows, where it separates a
// path's parts and names hold no control characters) a backslash as \\, so that no name
// reads like another ("a\nb" with a backslash is not "a" and "b" on two lines). Valid
// UTF-8 otherwise stays as it is. Applied to a text once: applied again, it doubles the
// backslashes it made.
std::string VisibleText(std::string_view text);

// The text as one JSON string, quotes included, for any bytes: valid UTF-8 as it is,
// with JSON's own escapes for the quote, the backslash and the control characters
// (also U+007F and the C1 controls, as \u007f to \u009f), and each byte that is not part
// of valid UTF-8 as \udcXX, XX the byte: the lone low surrogate U+DC00 plus the byte.
// Valid UTF-8 never yields a lone surrogate, so the bytes can always be told back
// (Python: json.loads, then .encode("utf-8", "surrogateescape")).
std::string JsonString(std::string_view text);

}  // namespace sw
