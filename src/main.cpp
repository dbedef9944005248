#include <string>

#include "env.h"
#include "front.h"
#include "hotword.h"
#include "log_file.h"
#include "platform/logger.h"
#include "refine/config.h"
#include "refine/endpoint.h"
#include "stream/endpoint.h"
#include "upstream.h"

using namespace zemlo;

int main() {
  initFileLog();
  loadEnv();

  const std::string apiKey = getenvString("DASHSCOPE_API_KEY");
  if (apiKey.empty()) {
    platform::logLine("DASHSCOPE_API_KEY is not set");
    return 1;
  }
  upstream::initServiceHost();
  initHotwords();
  refine::initConfigPaths();
  refine::loadRefinePrompt();

  std::string port = getenvString("ZEMLO_PORT");
  if (port.empty()) port = "18089";

  ServeMux mux;
  mux.handle("/health", healthHandler);
  mux.handle("/v1/stream", stream::streamHandler(apiKey));
  mux.handle("/v1/refine", refine::refineHandler(apiKey));
  mux.handle("/v1/reload-hotwords", reloadHotwordsHandler);
  http::Handler handler = corsMiddleware(loggingMiddleware(mux.handler()));

  platform::logf("zemlo listening on 127.0.0.1:%s", port.c_str());
  Status err = serveLoopback(port, std::move(handler));
  platform::logf("server error: %s", err ? err->text().c_str() : "stopped");
  return 1;
}
