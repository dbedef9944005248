#pragma once
// What zemlo fixes about the one cloud service it calls: the host, the three
// endpoints, the authorization and the model identifiers. The account key is
// put on the wire here and nowhere else.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/aliases.h"

namespace zemlo::upstream {

inline constexpr std::string_view kDefaultHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kRealtimeModel = "qwen3-asr-flash-realtime";
inline constexpr std::string_view kOneShotModel = "qwen3-asr-flash";
inline constexpr std::string_view kChatModel = "qwen-flash";

using Headers = platform::HeaderList;

// A host name or IP, optionally with ":port"; kDefaultHost until set. Set
// only before any request runs.
void setServiceHost(std::string host);
const std::string& serviceHost();

std::string realtimeUrl();  // wss, with the fixed model in the query
std::string oneShotUrl();
std::string chatUrl();

// "ASR_SYNC_MODEL" when set, read at each call, else the default.
std::string oneShotModel();

Headers realtimeHeaders(const std::string& apiKey);
Headers postHeaders(const std::string& apiKey);

}  // namespace zemlo::upstream
