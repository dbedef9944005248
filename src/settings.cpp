#include "settings.h"

#include "env.h"
#include "platform/multipart/spill_file.h"
#include "upstream.h"

namespace zemlo {
namespace {

// As Go does, a variable set to "" counts as unset, so an empty upper-case
// one does not hide the lower-case one.
platform::ProxySettings proxyFromEnvironment() {
  platform::ProxySettings proxy;
  proxy.httpsProxy = getenvString("HTTPS_PROXY");
  if (proxy.httpsProxy.empty()) {
    proxy.httpsProxy = getenvString("https_proxy");
    if (!proxy.httpsProxy.empty()) proxy.httpsProxyName = "https_proxy";
  }
  proxy.noProxy = getenvOr("NO_PROXY", getenvString("no_proxy"));
  return proxy;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.apiKey = getenvString("DASHSCOPE_API_KEY");
  settings.port = getenvOr("ZEMLO_PORT", kDefaultPort);
  settings.serviceHost = getenvOr("DASHSCOPE_HOST", upstream::kDefaultHost);
  settings.home = getenvString("HOME");
  settings.tempDir = getenvOr("TMPDIR", platform::multipart::kDefaultTempDir);
  settings.proxy = proxyFromEnvironment();
  return settings;
}

}  // namespace zemlo
