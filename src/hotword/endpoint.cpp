/*
 * Maps the outcome of reloadHotwords to a reply: 405 for another method, 500 with the error text,
 * or 200 with the word count. The reload runs without suspending the coroutine.
 */
#include "hotword/endpoint.h"

#include <nlohmann/json.hpp>

#include "contract.h"
#include "front/replies.h"
#include "hotword/corpus.h"

namespace zemlo {

boost::asio::awaitable<void> reloadHotwordsHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    writeError(w, 405, contract::kReplyPostOnly);
    co_return;
  }
  auto words = reloadHotwords();
  if (!words.ok()) {
    writeError(w, 500, words.error().text());
    co_return;
  }
  writeJSON(w, 200, nlohmann::json{{"status", "ok"}, {"words", *words}});
}

}  // namespace zemlo
