#include "front/health.h"

#include "env.h"
#include "front/replies.h"
#include "upstream.h"

namespace zemlo {
using boost::asio::awaitable;

awaitable<void> healthHandler(http::ResponseWriter& w, http::Request&) {
  // Read at each request, not once with the other settings.
  const std::string model = getenvOr("ASR_MODEL", upstream::kRealtimeModel);
  writeJSON(w, 200, nlohmann::json{{"model", model}, {"status", "ok"}});
  co_return;
}

}  // namespace zemlo
