#pragma once
// /try: a page that tries dictation, refinement and one-shot transcription
// in the browser, through zemlo's own endpoints on the same origin.
#include <string>
#include <utility>
#include <vector>

#include "platform/net/http_server.h"

namespace zemlo::try_page {

// "/try" (the page), "/try/<file>" for each of its other files, and
// "/try/setup.json" (the error codes' words and the speech threshold).
std::vector<std::pair<std::string, http::Handler>> routes();

}  // namespace zemlo::try_page
