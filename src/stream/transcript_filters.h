#pragma once
// Filters of upstream transcripts: echoes of the hotword prompt and results
// made only of filler.
#include <string_view>

namespace zemlo::stream {

// Both come from the corpus header: its opening words and a phrase inside.
inline constexpr std::string_view kLeakMarkerOpening = "本次对话涉及";
inline constexpr std::string_view kLeakMarkerPhrase = "专有名词可能出现";

// True when s echoes the corpus header: it holds either marker, or, with an
// empty confirmed part, s is a non-empty beginning of the opening marker.
bool isCorpusLeak(std::string_view s, std::string_view confirmed);

// True when s, trimmed, is non-empty and made only of filler characters:
// space, comma, full stop, 。，and the hesitation sounds 呃哦唔啊嗯.
bool isFillerOnly(std::string_view s);

}  // namespace zemlo::stream
