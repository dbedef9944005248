/*
 * Answers a refine request in stages: method, body, text and configuration are checked in turn,
 * then the model is called. Faults in the request end in a 4xx reply, while a missing prompt or a
 * failed model call ends in status 200 with the input text and a fallback flag, so the client
 * still has text to use. The configuration is refreshed from disk before the snapshot is taken,
 * and the prompt is built from that snapshot alone.
 */
#include "refine/endpoint.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "contract.h"
#include "front/replies.h"
#include "platform/sys/logger.h"
#include "platform/text/text.h"
#include "platform/json/lenient.h"

namespace zemlo::refine {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using platform::jsonKind;
using platform::parseJsonValue;
using platform::Trailing;

std::string* fieldFor(RefineRequest& req, std::string_view key) {
  if (platform::equalsAsciiFold(key, "text")) return &req.text;
  if (platform::equalsAsciiFold(key, "style")) return &req.style;
  return nullptr;
}

void writeFallback(http::ResponseWriter& w, long long durationMs, const std::string& error,
                   const std::string& text) {
  writeJSON(w, 200,
            json{{"duration_ms", durationMs}, {"error", error}, {"fallback", true},
                 {"refined_text", text}});
}

// Holds setup by value, so that the suspended coroutine itself keeps the key and options alive.
awaitable<void> serveRefine(std::shared_ptr<const RefineSetup> setup, http::ResponseWriter& w,
                            http::Request& r) {
  if (r.method() != "POST") {
    writeError(w, 405, contract::kReplyMethodNotAllowed);
    co_return;
  }
  auto body = co_await r.readAll(kMaxRequestBody);
  auto req = body.ok() ? decodeRefineRequest(*body) : Result<RefineRequest>(body.error());
  if (!req.ok()) {
    writeError(w, 400, "decode: " + req.error().text());
    co_return;
  }
  if (req->text.empty()) {
    writeError(w, 400, contract::kReplyTextEmpty);
    co_return;
  }
  const std::string style = req->style.empty() ? "default" : req->style;

  ConfigStore& store = setup->config != nullptr ? *setup->config : sharedConfig();
  store.reloadIfChanged();
  auto snapshot = store.snapshot();
  // A preamble alone is no instruction: the start-up warning promised that
  // refinement is skipped without a prompt.
  if (snapshot->refinePrompt.empty()) {
    writeFallback(w, 0, "no refine prompt configured", req->text);
    co_return;
  }

  // A steady clock keeps the duration right even when the system time is set during the call.
  const auto start = std::chrono::steady_clock::now();
  auto call = callQwenRefine(setup->apiKey, buildPrompt(*snapshot, style), req->text, setup->model);
  auto refined = co_await std::move(call);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (!refined.ok()) {
    platform::logf("refine error (%lldms): %s, returning original text", ms,
                   refined.error().text().c_str());
    writeFallback(w, ms, refined.error().text(), req->text);
    co_return;
  }
  platform::logf("refine ok (%lldms): %zu→%zu chars", ms, req->text.size(), refined->size());
  writeJSON(w, 200, json{{"duration_ms", ms}, {"refined_text", *refined}});
}

}  // namespace

Result<RefineRequest> decodeRefineRequest(std::string_view body) {
  auto value = parseJsonValue(body, Trailing::kIgnore);
  if (!value.ok()) return value.error();
  RefineRequest req;
  // Null yields an empty request rather than an error; serveRefine then refuses it for its empty
  // text.
  if (value->is_null()) return req;
  if (!value->is_object()) return Error("expected an object, got " + jsonKind(*value));
  // Keys that differ only in case fill the same field, and the last one visited wins. Members come
  // in sorted order with capitals first, so {"text":"a","TEXT":"b"} gives "a".
  for (const auto& [key, member] : value->items()) {
    std::string* field = fieldFor(req, key);
    if (field == nullptr || member.is_null()) continue;
    if (!member.is_string()) {
      return Error(key + ": expected a string, got " + jsonKind(member));
    }
    *field = member.get<std::string>();
  }
  return req;
}

http::Handler refineHandlerWith(RefineSetup setup) {
  auto shared = std::make_shared<const RefineSetup>(std::move(setup));
  // The lambda isn't a coroutine itself: it hands shared by value to one, so its captures needn't
  // outlive the call.
  return [shared](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    return serveRefine(shared, w, r);
  };
}

}  // namespace zemlo::refine
