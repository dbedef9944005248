#pragma once
// UTF-8 text helpers with Unicode's idea of white space.
#include <string>
#include <string_view>

namespace zemlo::platform {

// White space as Unicode defines it (Go's unicode.IsSpace): ASCII blanks,
// U+0085, U+00A0 and the space separators; not U+FEFF, not U+200B.
bool isUnicodeSpace(char32_t c);

// Trims leading and trailing white space; invalid UTF-8 counts as text.
std::string_view trimSpace(std::string_view s);

}  // namespace zemlo::platform
