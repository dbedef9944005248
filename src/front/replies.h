#pragma once
// JSON replies, as every endpoint writes them.
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/net/http_server.h"

namespace zemlo {

// Compact wire JSON and one line feed; a failed write is ignored.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace zemlo
