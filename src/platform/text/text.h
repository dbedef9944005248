#pragma once
// Text helpers: ASCII forms for protocol text (header values, URLs, host
// names), and UTF-8 ones with Unicode's idea of white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zemlo::platform {

// ---- ASCII ----

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool isAsciiSpace(char c);
bool isBlank(char c);  // space or tab
std::string_view trimAsciiSpace(std::string_view s);
std::string_view trimLeftAsciiSpace(std::string_view s);
std::string_view trimBlanks(std::string_view s);
std::string_view trimLeftBlanks(std::string_view s);

char toLowerAscii(char c);
std::string toLowerAscii(std::string_view s);

// The value of a hex digit, -1 for any other byte.
int hexValue(char c);

// Decodes %XX escapes. A "%" without two hex digits after it makes the whole
// text invalid: nullopt, and the escape's offset in *badAt when asked.
std::optional<std::string> percentDecode(std::string_view s, std::size_t* badAt = nullptr);

}  // namespace zemlo::platform

namespace zemlo::platform {

// White space as Unicode defines it (Go's unicode.IsSpace): ASCII blanks,
// U+0085, U+00A0 and the space separators; not U+FEFF, not U+200B.
bool isUnicodeSpace(char32_t c);

// Trims leading and trailing white space; invalid UTF-8 counts as text.
std::string_view trimSpace(std::string_view s);

}  // namespace zemlo::platform

namespace zemlo::platform {

// The code point of the UTF-8 sequence that starts at s[i] and its byte
// length; an invalid sequence reads as U+FFFD of length 1 (Go's
// utf8.DecodeRune), so each bad byte counts once.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len);

// True when every byte belongs to a well-formed sequence (decodeRune's rules).
bool isValidUtf8(std::string_view s);

// Appends the UTF-8 form of c; surrogates and values past U+10FFFF as U+FFFD.
void appendRune(std::string& out, char32_t c);

// Lower-cases by simple Unicode case mapping for ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, full-width Latin and the letter-like symbols
// (U+212A KELVIN SIGN is k); other characters stay. Invalid UTF-8 bytes
// become U+FFFD, as Go's strings.ToLower does.
std::string toLowerSimple(std::string_view s);

// Equal but for the case of ASCII letters (header names, JSON keys).
bool equalsAsciiFold(std::string_view a, std::string_view b);

}  // namespace zemlo::platform
