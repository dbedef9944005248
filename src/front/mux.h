#pragma once
// The route table: exact paths, each handler checks the method itself.
#include <map>
#include <string>

#include "platform/net/http_server.h"

namespace zemlo {

// Exact-path routes; the handler checks the method itself.
class ServeMux {
 public:
  void handle(std::string path, http::Handler handler);
  http::Handler handler() const;

 private:
  std::map<std::string, http::Handler, std::less<>> routes_;
};

// The HTTP layer's own reply for a path without a route.
void writeNotFound(http::ResponseWriter& w);

}  // namespace zemlo
