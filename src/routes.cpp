#include "routes.h"

#include "front.h"
#include "hotword.h"

namespace zemlo {

http::Handler serviceHandler(stream::StreamConfig streamConfig) {
  ServeMux mux;
  mux.handle("/health", healthHandler);
  mux.handle("/v1/stream", stream::streamHandlerWith(std::move(streamConfig)));
  mux.handle("/v1/reload-hotwords", reloadHotwordsHandler);
  return corsMiddleware(loggingMiddleware(mux.handler()));
}

}  // namespace zemlo
