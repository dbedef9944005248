#pragma once
// Media types and dispositions with their parameters, read as Go's
// mime.ParseMediaType reads them, and the boundary of a multipart form.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zemlo::platform::multipart {

// Longest boundary accepted (RFC 2046 allows 70; some clients use more).
inline constexpr std::size_t kMaxBoundary = 256;

// RFC 2045 token characters (parameter and header field names).
bool isTokenChar(char c);

// The "boundary" parameter of a multipart/form-data Content-Type; the
// errors read as Go's ("request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type").
Result<std::string> formBoundary(std::string_view contentType);

// A media type or disposition with its parameters (keys lower-cased,
// RFC 2231 "*" forms decoded), as Go's mime.ParseMediaType reads them. On a
// malformed parameter list the value is still set and params is empty.
struct MediaType {
  std::string value;  // lower-cased, e.g. "form-data"
  std::vector<std::pair<std::string, std::string>> params;
  bool paramsValid = true;

  // The parameter's value, none when absent.
  std::optional<std::string> param(std::string_view key) const;
};
MediaType parseMediaType(std::string_view text);

}  // namespace zemlo::platform::multipart
