/*
 * Serialises a JSON value to a line and sends it with its status; both writeJSON overloads and
 * writeError end in writeWire.
 */
#include "front/replies.h"

#include <string>

#include "platform/json/wire_json.h"

namespace zemlo {
namespace {

void writeWire(http::ResponseWriter& w, int status, std::string body) {
  w.header().set(boost::beast::http::field::content_type, "application/json");
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeWire(w, status, platform::toWireLine(value));
}

// A separate overload keeps the keys in insertion order; converting to nlohmann::json would sort
// them.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeWire(w, status, platform::toWireLine(value));
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"error", message}});
}

}  // namespace zemlo
