#include "settings.h"

#include "env.h"
#include "platform/multipart/spill_file.h"
#include "upstream.h"

namespace zemlo {

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.apiKey = getenvString("DASHSCOPE_API_KEY");
  settings.port = getenvOr("ZEMLO_PORT", kDefaultPort);
  settings.serviceHost = getenvOr("DASHSCOPE_HOST", upstream::kDefaultHost);
  settings.home = getenvString("HOME");
  settings.tempDir = getenvOr("TMPDIR", platform::multipart::kDefaultTempDir);
  settings.proxy = platform::ProxySettings::fromEnvironment();
  return settings;
}

}  // namespace zemlo
