#include <string>

#include "env.h"
#include "front/serve.h"
#include "hotword/corpus.h"
#include "log_file.h"
#include "platform/sys/logger.h"
#include "refine/config.h"
#include "routes.h"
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

  http::Handler handler = serviceHandler({apiKey, {}, {}});

  platform::logf("zemlo listening on 127.0.0.1:%s", port.c_str());
  Status err = serveLoopback(port, std::move(handler));
  platform::logf("server error: %s", err ? err->text().c_str() : "stopped");
  return 1;
}
