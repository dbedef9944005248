#pragma once
// The try page's files (assets/), built into the binary so the page needs
// nothing installed beside zemlo.
#include <span>
#include <string_view>

namespace zemlo::try_page {

struct EmbeddedFile {
  std::string_view name;  // "try.js"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace zemlo::try_page
