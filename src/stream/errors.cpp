#include "stream/errors.h"

#include <vector>

#include "platform/text/text.h"
#include "stream/messages.h"

namespace zemlo::stream {
namespace {

struct Row {
  std::vector<std::string_view> phrases;
  std::string_view code;
};

// Rows are tried from the top; an earlier row wins over a later one.
const std::vector<Row> kDashEventRows = {
    {{"committing input audio buffer", "no invalid audio stream", "no audio stream"},
     kCodeASREmptyAudio},
    {{"401", "unauthorized", "invalid api"}, kCodeAuthInvalid},
    {{"arrearage", "overdue"}, kCodeAuthQuota},
    {{"429", "rate limit", "quota"}, kCodeRateLimit},
};

const std::vector<Row> kBridgeRows = {
    {{"no such host", "dns"}, kCodeNetworkDNS},
    {{"connection refused"}, kCodeNetworkRefused},
    {{"i/o timeout", "timeout waiting"}, kCodeUpstreamTimeout},
    {{"401", "unauthorized", "access denied", "invalid api", "invalid_api_key"}, kCodeAuthInvalid},
    {{"403"}, kCodeAuthForbidden},
    {{"arrearage", "account is in good standing", "overdue"}, kCodeAuthQuota},
    {{"429", "rate limit", "quota", "too many requests"}, kCodeRateLimit},
    {{"500", "502", "503", "internal server error"}, kCodeUpstreamServer},
    {{"network is unreachable", "connection reset", "broken pipe", "eof"}, kCodeNetworkBroken},
    {{"connect dashscope"}, kCodeUpstreamConnect},
    {{"handshake"}, kCodeUpstreamHandshake},
};

std::string classify(std::string_view text, const std::vector<Row>& rows,
                     std::string_view fallback) {
  const std::string lower = platform::toLowerSimple(text);
  for (const Row& row : rows) {
    for (std::string_view phrase : row.phrases) {
      if (lower.find(phrase) != std::string::npos) return std::string(row.code);
    }
  }
  return std::string(fallback);
}

}  // namespace

std::string extractDashError(const nlohmann::json& event) {
  if (event.is_object()) {
    const auto it = event.find("error");
    if (it != event.end() && it->is_object()) {
      if (std::string message = getString(*it, "message"); !message.empty()) return message;
      if (std::string code = getString(*it, "code"); !code.empty()) return code;
    } else if (it != event.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!platform::trimSpace(text).empty()) return text;
    }
  }
  if (std::string message = getString(event, "message"); !message.empty()) return message;
  return "unknown error";
}

std::string classifyDashEventError(std::string_view message) {
  return classify(message, kDashEventRows, kCodeASRUpstreamError);
}

std::string classifyBridgeErr(const Status& err) {
  if (!err) return {};
  return classify(err->text(), kBridgeRows, kCodeBridgeInternal);
}

bool isDashEventErrorAlreadyWritten(const Status& err) {
  return err && err->text().starts_with(kDashEventErrorPrefix);
}

}  // namespace zemlo::stream
