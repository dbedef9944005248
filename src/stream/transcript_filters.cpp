/*
 * Decides whether an upstream transcript is noise: an echo of the hotword prompt, or nothing but
 * filler characters. The two checks are independent and keep no state.
 */
#include "stream/transcript_filters.h"

#include "hotword/corpus.h"
#include "platform/text/text.h"

namespace zemlo::stream {

// A change to the corpus header must not silently disarm the leak filter.
static_assert(kCorpusHeader.starts_with(kLeakMarkerOpening));
static_assert(kCorpusHeader.find(kLeakMarkerPhrase) != std::string_view::npos);

namespace {

bool isFiller(char32_t c) {
  switch (c) {
    case U' ': case U',': case U'.': case U'\u3002': case U'\uFF0C':
    case U'\u5443': case U'\u54E6': case U'\u5514': case U'\u554A': case U'\u55EF':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isCorpusLeak(std::string_view s, std::string_view confirmed) {
  if (s.find(kLeakMarkerOpening) != std::string_view::npos) return true;
  if (s.find(kLeakMarkerPhrase) != std::string_view::npos) return true;
  // Catches a partial result that stops inside the opening marker: "本次" is a leak when nothing is
  // confirmed yet, but passes after confirmed text. Sizes are in bytes.
  return confirmed.empty() && !s.empty() && s.size() < kLeakMarkerOpening.size() &&
         kLeakMarkerOpening.starts_with(s);
}

bool isFillerOnly(std::string_view s) {
  const std::string_view trimmed = platform::trimSpace(s);
  if (trimmed.empty()) return false;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    if (!isFiller(platform::decodeRune(trimmed, i, len))) return false;
    // Steps by the bytes of the decoded character: 3 for "嗯", 1 for a space.
    i += len;
  }
  return true;
}

}  // namespace zemlo::stream
