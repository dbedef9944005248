#pragma once
// zemlo's settings, read from the environment once, after the dotenv files
// are loaded, and handed to the parts that use them. Nothing changes the
// environment after that, so a value read once is the value at use.
//
// Three settings are not here, read at each request: ASR_MODEL (each /health
// request), ASR_SYNC_MODEL (each one-shot call) and HOTWORDS_FILE (each
// search for the hotword file).
#include <string>
#include <string_view>

#include "platform/net/proxy.h"

namespace zemlo {

inline constexpr std::string_view kDefaultPort = "18089";

struct Settings {
  std::string apiKey;             // DASHSCOPE_API_KEY, "" when unset
  std::string port;               // ZEMLO_PORT, else kDefaultPort
  std::string serviceHost;        // DASHSCOPE_HOST, else upstream::kDefaultHost
  std::string home;               // HOME, "" when unset
  std::string tempDir;            // TMPDIR, else /tmp
  platform::ProxySettings proxy;  // HTTPS_PROXY and NO_PROXY, or their lower-case forms

  static Settings fromEnvironment();
};

}  // namespace zemlo
