/*
 * Turns a table of paths into one handler that looks up the request's whole path and awaits the
 * handler found or replies 404.
 */
#include "front/mux.h"

#include "platform/async/aliases.h"

namespace zemlo {
using boost::asio::awaitable;

void ServeMux::handle(std::string path, http::Handler handler) {
  // A path given twice keeps the later handler.
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

http::Handler ServeMux::handler() const {
  // The closure owns a copy of the table, so routes added after this call do not reach it.
  return [routes = routes_](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto it = routes.find(r.path);
    if (it == routes.end()) {
      writeNotFound(w);
      co_return;
    }
    co_await it->second(w, r);
  };
}

void writeNotFound(http::ResponseWriter& w) {
  w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace zemlo
