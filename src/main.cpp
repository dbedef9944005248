/*
 * Starts the service in a fixed order: log file, environment, settings, then the modules that take
 * their values from the settings, and last the server, which keeps the main thread. A missing API
 * key ends the process before anything is served.
 */
#include <string>

#include "contract.h"
#include "env.h"
#include "front/serve.h"
#include "hotword/corpus.h"
#include "log_file.h"
#include "platform/sys/logger.h"
#include "refine/config.h"
#include "routes.h"
#include "settings.h"
#include "upstream.h"

using namespace zemlo;

namespace {

ServiceConfig serviceConfig(const Settings& settings) {
  return {settings.apiKey, platform::DialOptions{nullptr, settings.proxy}, settings.tempDir};
}

}  // namespace

int main() {
  // The log file and the dotenv files are placed by HOME as the process got it.
  const std::string startHome = getenvString("HOME");
  initFileLog(startHome);
  loadEnv(startHome);
  // Read after loadEnv, so that what it puts into the environment can be seen here.
  const Settings settings = Settings::fromEnvironment();

  if (settings.apiKey.empty()) {
    platform::logLine(contract::kLogKeyMissing);
    return 1;
  }
  upstream::setServiceHost(settings.serviceHost);
  initHotwords(settings.home);
  refine::initConfigPaths(settings.home);
  refine::loadRefinePrompt();

  http::Handler handler = serviceHandler(serviceConfig(settings));

  platform::logf(contract::kLogListening, settings.port.c_str());
  // Returns only when serving has ended or could not start, hence the exit code 1 below.
  Status err = serveLoopback(settings.port, std::move(handler));
  platform::logf(contract::kLogServerError, err ? err->text().c_str() : "stopped");
  return 1;
}
