#include "routes.h"

#include "front/health.h"
#include "front/middleware.h"
#include "front/mux.h"
#include "hotword/corpus.h"
#include "hotword/endpoint.h"
#include "refine/endpoint.h"
#include "transcribe/endpoint.h"

namespace zemlo {

http::Handler serviceHandler(stream::StreamConfig streamConfig) {
  ServeMux mux;
  mux.handle("/health", healthHandler);
  mux.handle("/v1/transcribe-sync", originCheck(transcribeSyncHandler(streamConfig.apiKey)));
  mux.handle("/v1/refine", originCheck(refine::refineHandler(streamConfig.apiKey)));
  // The upgrade checks its origin itself, with the same rule.
  mux.handle("/v1/stream", stream::streamHandlerWith(std::move(streamConfig)));
  mux.handle("/v1/reload-hotwords", originCheck(reloadHotwordsHandler));
  return hostCheck(corsMiddleware(loggingMiddleware(mux.handler())));
}

}  // namespace zemlo
