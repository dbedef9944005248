#include "routes.h"

#include "front.h"
#include "hotword.h"
#include "refine/endpoint.h"
#include "transcribe_sync.h"

namespace zemlo {

http::Handler serviceHandler(stream::StreamConfig streamConfig) {
  ServeMux mux;
  mux.handle("/health", healthHandler);
  mux.handle("/v1/transcribe-sync", transcribeSyncHandler(streamConfig.apiKey));
  mux.handle("/v1/refine", refine::refineHandler(streamConfig.apiKey));
  mux.handle("/v1/stream", stream::streamHandlerWith(std::move(streamConfig)));
  mux.handle("/v1/reload-hotwords", reloadHotwordsHandler);
  return corsMiddleware(loggingMiddleware(mux.handler()));
}

}  // namespace zemlo
