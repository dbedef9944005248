#include "try_page/endpoint.h"

#include <nlohmann/json.hpp>

#include "contract.h"
#include "front/replies.h"
#include "stream/code_words.h"
#include "stream/speech_gate.h"
#include "try_page/embedded.h"

namespace zemlo::try_page {
namespace {
using boost::asio::awaitable;
namespace bhttp = boost::beast::http;

constexpr std::string_view kPageFile = "try.html";

std::string_view contentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Everything the page loads comes from zemlo itself; no other site may
// frame the page that opens the microphone.
void setPageHeaders(http::Fields& h, std::string_view contentType) {
  h.set(bhttp::field::content_type, contentType);
  h.set("Content-Security-Policy", "default-src 'self'");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  // A newer zemlo's page replaces the old one at once.
  h.set(bhttp::field::cache_control, "no-cache");
}

bool refuseMethod(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET" || r.method() == "HEAD") return false;
  w.header().set(bhttp::field::allow, "GET, HEAD");
  writeError(w, 405, contract::kReplyMethodNotAllowed);
  return true;
}

http::Handler fileHandler(const EmbeddedFile& file) {
  return [&file](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    if (refuseMethod(w, r)) co_return;
    setPageHeaders(w.header(), contentTypeOf(file.name));
    w.writeHeader(200);
    w.write(file.bytes);
  };
}

nlohmann::json setupValue() {
  auto codes = nlohmann::json::array();
  for (const auto& words : stream::codeWordsTable()) {
    codes.push_back(
        {{"code", words.code}, {"meaning", words.meaning}, {"what_to_do", words.whatToDo}});
  }
  return {{"codes", std::move(codes)}, {"speech_threshold", stream::kSpeechThreshold}};
}

awaitable<void> setupHandler(http::ResponseWriter& w, http::Request& r) {
  if (refuseMethod(w, r)) co_return;
  w.header().set(bhttp::field::cache_control, "no-cache");
  writeJSON(w, 200, setupValue());
}

}  // namespace

std::vector<std::pair<std::string, http::Handler>> routes() {
  std::vector<std::pair<std::string, http::Handler>> table;
  for (const auto& file : embeddedFiles()) {
    std::string path = file.name == kPageFile ? "/try" : "/try/" + std::string(file.name);
    table.emplace_back(std::move(path), fileHandler(file));
  }
  table.emplace_back("/try/setup.json", setupHandler);
  return table;
}

}  // namespace zemlo::try_page
