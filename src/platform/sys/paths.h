#pragma once
// Lexical path handling: nothing here touches the file system.
#include <initializer_list>
#include <string>
#include <string_view>

namespace zemlo::platform {

// Collapses repeated separators, resolves "." and ".." on the text, drops a
// trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything before the last separator, cleaned ("." when there is none).
std::string dirName(std::string_view path);

}  // namespace zemlo::platform
