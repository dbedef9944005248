#include "upstream.h"

#include "env.h"

namespace zemlo::upstream {
namespace {

std::string& hostSetting() {
  static std::string host(kDefaultHost);
  return host;
}

std::string bearer(const std::string& apiKey) { return "Bearer " + apiKey; }

}  // namespace

void setServiceHost(std::string host) { hostSetting() = std::move(host); }

const std::string& serviceHost() { return hostSetting(); }

std::string realtimeUrl() {
  return "wss://" + serviceHost() + "/api-ws/v1/realtime?model=" + std::string(kRealtimeModel);
}

std::string oneShotUrl() {
  return "https://" + serviceHost() + "/api/v1/services/aigc/multimodal-generation/generation";
}

std::string chatUrl() { return "https://" + serviceHost() + "/compatible-mode/v1/chat/completions"; }

std::string oneShotModel() { return getenvOr("ASR_SYNC_MODEL", kOneShotModel); }

Headers realtimeHeaders(const std::string& apiKey) {
  return {{"Authorization", bearer(apiKey)}, {"OpenAI-Beta", "realtime=v1"}};
}

Headers postHeaders(const std::string& apiKey) {
  return {{"Authorization", bearer(apiKey)}, {"Content-Type", "application/json"}};
}

}  // namespace zemlo::upstream
