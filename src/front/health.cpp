#include "front/health.h"

#include <cstdlib>
#include <string_view>

#include "front/replies.h"
#include "upstream.h"

namespace zemlo {
using boost::asio::awaitable;

awaitable<void> healthHandler(http::ResponseWriter& w, http::Request&) {
  const char* model = std::getenv("ASR_MODEL");
  std::string_view name = model != nullptr && *model != '\0' ? model : upstream::kRealtimeModel;
  writeJSON(w, 200, nlohmann::json{{"model", name}, {"status", "ok"}});
  co_return;
}

}  // namespace zemlo
