/*
 * Builds the service's single request handler: each path gets its endpoint, made from the parts of
 * the configuration it needs, and the whole table is wrapped in the layers common to all paths.
 */
#include "routes.h"

#include "front/health.h"
#include "front/middleware.h"
#include "front/mux.h"
#include "hotword/endpoint.h"
#include "refine/endpoint.h"
#include "stream/endpoint.h"
#include "transcribe/endpoint.h"
#include "try_page/endpoint.h"

namespace zemlo {
namespace {

TranscribeSyncConfig transcribeConfig(const ServiceConfig& config) {
  TranscribeSyncConfig transcribe;
  transcribe.apiKey = config.apiKey;
  transcribe.call.dial = config.dial;
  transcribe.tempDir = config.tempDir;
  return transcribe;
}

refine::RefineSetup refineSetup(const ServiceConfig& config) {
  refine::RefineSetup setup;
  setup.apiKey = config.apiKey;
  setup.model.dial = config.dial;
  return setup;
}

}  // namespace

// The order of the routes matters: the transcribe and refine setups copy the key and dial options
// out of config, and the stream route then moves them away. A route that reads either must be
// added before that one.
http::Handler serviceHandler(ServiceConfig config) {
  ServeMux mux;
  mux.handle("/health", healthHandler);
  mux.handle("/v1/transcribe-sync",
             originCheck(transcribeSyncHandlerWith(transcribeConfig(config))));
  mux.handle("/v1/refine", originCheck(refine::refineHandlerWith(refineSetup(config))));
  // The upgrade checks its origin itself, with the same rule.
  mux.handle("/v1/stream", stream::streamHandlerWith({std::move(config.apiKey), config.streamLimits,
                                                      std::move(config.dial)}));
  mux.handle("/v1/reload-hotwords", originCheck(reloadHotwordsHandler));
  for (auto& [path, handler] : try_page::routes()) mux.handle(std::move(path), std::move(handler));
  // The outermost wrapper gets a request first, so the order is hostCheck, corsMiddleware,
  // loggingMiddleware and then the routes.
  return hostCheck(corsMiddleware(loggingMiddleware(mux.handler())));
}

}  // namespace zemlo
