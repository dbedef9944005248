#include <string>

#include "contract.h"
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
    platform::logLine(contract::kLogKeyMissing);
    return 1;
  }
  upstream::initServiceHost();
  initHotwords();
  refine::initConfigPaths();
  refine::loadRefinePrompt();

  std::string port = getenvString("ZEMLO_PORT");
  if (port.empty()) port = "18089";

  http::Handler handler = serviceHandler({apiKey, {}, {}});

  platform::logf(contract::kLogListening, port.c_str());
  Status err = serveLoopback(port, std::move(handler));
  platform::logf(contract::kLogServerError, err ? err->text().c_str() : "stopped");
  return 1;
}
