/*
 * Serves a transcription upload: the form's audio file goes upstream as base64 inside a JSON body,
 * and the text comes back to the client as JSON with the call's duration. requestBodyFrame builds
 * the JSON and cuts it where the audio belongs; AudioBody streams prefix, encoded file and suffix,
 * so the encoded body is never held whole. replyText and decodeTranscribeReply turn the answer
 * into text or an error. The form must outlive the upstream call, because the body reads the file
 * while it is being sent.
 */
#include "transcribe/endpoint.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "contract.h"
#include "front/replies.h"
#include "hotword/corpus.h"
#include "platform/text/base64.h"
#include "platform/text/gotext.h"
#include "platform/net/https_client.h"
#include "platform/text/text.h"
#include "platform/net/url.h"
#include "platform/json/wire_json.h"
#include "platform/async/aliases.h"
#include "platform/json/reader.h"
#include "upstream.h"

namespace zemlo {
namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using platform::multipart::FileContent;

namespace {

// Whatever the file holds, it goes up as WAV.
constexpr std::string_view kDataUriPrefix = "data:audio/wav;base64,";
constexpr std::size_t kRawPiece = 48 * 1024;  // a multiple of 3: 64 KiB of base64

// The upstream body: the JSON before the audio, the base64 of the file as it
// is read, the JSON after it. Its length is known before a byte is read.
class AudioBody final : public platform::BodyProducer {
 public:
  // Keeps a reference to audio, not a copy, so the file must outlive the body.
  AudioBody(RequestBodyFrame frame, const FileContent& audio)
      : frame_(std::move(frame)), audio_(audio) {}

  std::uint64_t size() const override {
    // Base64 writes 4 characters for every 3 bytes begun: a 10-byte file takes (10 + 2) / 3 * 4 =
    // 16. The sum has to equal what read hands out in total.
    return frame_.prefix.size() + (audio_.size() + 2) / 3 * 4 + frame_.suffix.size();
  }

  // Fills out completely, refilling pending_ whenever it runs dry, so a count below out.size()
  // comes only at the end of the body.
  Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = 0;
    while (n < out.size()) {
      if (pendingAt_ == pending_.size()) {
        auto more = refill();
        if (!more.ok()) return more.error();
        if (!*more) break;
        // A refill may add nothing, as when the encoder has no leftover bytes to flush, so the
        // loop looks at pending_ again before copying.
        continue;
      }
      const std::size_t k = std::min(out.size() - n, pending_.size() - pendingAt_);
      std::memcpy(out.data() + n, pending_.data() + pendingAt_, k);
      n += k;
      pendingAt_ += k;
    }
    return n;
  }

  // Starts over from the first byte so that the body can be sent again. The encoder is replaced
  // because it may still hold part of a triple from the abandoned pass; raw_ is kept, as each read
  // overwrites it.
  bool rewind() override {
    phase_ = Phase::kPrefix;
    offset_ = 0;
    encoder_ = platform::Base64Encoder();
    pending_.clear();
    pendingAt_ = 0;
    return true;
  }

 private:
  // The next piece into pending_; false at the end.
  Result<bool> refill() {
    pending_.clear();
    pendingAt_ = 0;
    switch (phase_) {
      case Phase::kPrefix:
        pending_ = frame_.prefix;
        phase_ = Phase::kAudio;
        return true;
      case Phase::kAudio: {
        // The phase lasts until offset_ reaches the file's size; one more refill then flushes the
        // encoder, so padding lands before the suffix. With full reads, 100 KiB goes in pieces of
        // 48, 48 and 4 KiB. An empty file goes straight to the flush.
        if (offset_ < audio_.size()) {
          // Allocated at the first read and left uninitialized, since only the bytes that readAt
          // reports are used.
          if (!raw_) raw_ = std::make_unique_for_overwrite<char[]>(kRawPiece);
          auto got = audio_.readAt(offset_, {raw_.get(), kRawPiece});
          if (!got.ok()) return got.error();
          // Advances by what was read, so the next refill carries on after a short read.
          offset_ += *got;
          encoder_.update({raw_.get(), *got}, pending_);
          return true;
        }
        encoder_.finish(pending_);
        phase_ = Phase::kSuffix;
        return true;
      }
      case Phase::kSuffix:
        pending_ = frame_.suffix;
        phase_ = Phase::kEnd;
        return true;
      case Phase::kEnd:
        break;
    }
    return false;
  }

  enum class Phase { kPrefix, kAudio, kSuffix, kEnd };
  const RequestBodyFrame frame_;
  const FileContent& audio_;
  Phase phase_ = Phase::kPrefix;
  // Counts raw file bytes, not base64 characters.
  std::uint64_t offset_ = 0;
  platform::Base64Encoder encoder_;
  std::unique_ptr<char[]> raw_;
  std::string pending_;
  // The first character of pending_ not yet handed out; equal to its size when a refill is due.
  std::size_t pendingAt_ = 0;
};

using platform::member;

// Names the JSON kind found and the one wanted; for a wrong "choices" the text ends in "into field
// output.choices (want array)".
Error typeError(const json& v, const std::string& field, std::string_view want) {
  return Error("json: cannot unmarshal " + platform::goKindName(v) + " into field " + field +
               " (want " + std::string(want) + ")");
}

// Every element is checked, as Go's decoder fills every element; only the
// first choice and its first content item give the text.
struct ReplyWalk {
  // Unset until the first choice turns out to have a content item; an item that is null or lacks
  // "text" sets it to an empty string.
  std::optional<std::string> text;

  Status content(const json* v, bool firstChoice) {
    if (v == nullptr) return std::nullopt;
    const std::string field = "output.choices.message.content";
    if (!v->is_array()) return typeError(*v, field, "array");
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json& item = (*v)[i];
      std::string found;
      if (!item.is_null()) {
        if (!item.is_object()) return typeError(item, field, "object");
        if (const json* t = member(item, "text")) {
          if (!t->is_string()) return typeError(*t, field + ".text", "string");
          found = t->get<std::string>();
        }
      }
      if (firstChoice && i == 0) text = std::move(found);
    }
    return std::nullopt;
  }

  Status choices(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return typeError(*v, "output.choices", "array");
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json& choice = (*v)[i];
      // Null choices still count in i: if the first is null, the second is checked but its text is
      // not taken, and the result stays unset.
      if (choice.is_null()) continue;
      if (!choice.is_object()) return typeError(choice, "output.choices", "object");
      const json* message = member(choice, "message");
      if (message == nullptr) continue;
      if (!message->is_object()) return typeError(*message, "output.choices.message", "object");
      if (auto err = content(member(*message, "content"), i == 0)) return err;
    }
    return std::nullopt;
  }
};

// What the upstream's answer (or its absence) comes to.
Result<std::string> replyText(Result<platform::HttpsResponse> reply) {
  if (!reply.ok()) return reply.error().wrap("http request");
  // Comes before the status check, so a 500 whose body broke off is reported as "read response",
  // not as an api error with partial text.
  if (reply->bodyError) return reply->bodyError->wrap("read response");
  if (reply->status != 200) {
    return Error("api error " + std::to_string(reply->status) + ": " + reply->body);
  }
  auto text = decodeTranscribeReply(reply->body);
  if (!text.ok()) return text.error().wrap("parse response");
  // Only an unset text is an error; an empty string from the upstream is returned as a valid
  // result.
  if (!*text) return Error("empty response");
  return std::move(**text);
}

awaitable<void> serveTranscribeSync(const TranscribeSyncConfig& config, http::ResponseWriter& w,
                                    http::Request& r) {
  if (r.method() != "POST") {
    writeError(w, 405, contract::kReplyMethodNotAllowed);
    co_return;
  }
  platform::multipart::FormOptions options;
  options.memoryBudget = config.memoryBudget;
  options.tempDir = config.tempDir;
  // Only the first file of "file" is used; later file parts are read and dropped.
  options.keepFile = [](std::string_view field, const platform::multipart::Form& form) {
    return field == "file" && !form.hasFile("file");
  };
  // The form, with its temporary files, lives until the handler returns.
  auto form = co_await platform::multipart::readForm(r, std::move(options));
  if (!form.ok()) {
    writeError(w, 400, "parse form: " + form.error().text());
    co_return;
  }
  auto file = form->file("file");
  if (!file.ok()) {
    writeError(w, 400, "get file: " + file.error().text());
    co_return;
  }
  const FileContent& audio = (*file)->content;

  // A client that goes away abandons the upstream call.
  asio::cancellation_signal clientGone;
  // The callback refers to clientGone, which is therefore declared first and destroyed last.
  http::PeerWatch watch =
      r.watchPeer([&clientGone] { clientGone.emit(asio::cancellation_type::terminal); });
  // Timing starts after the form was read, so the reported duration leaves out the client's
  // upload.
  const auto start = std::chrono::steady_clock::now();
  auto text = co_await transcribeWithQwen3(clientGone.slot(), config.apiKey, audio, config.call);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Asked before the call's result: a failed file read also breaks the upload, and the client
  // should hear of the cause rather than of the failed call.
  if (audio.readFailure()) {
    writeError(w, 500, "read file: " + audio.readFailure()->text());
    co_return;
  }
  if (!text.ok()) {
    writeError(w, 500, "transcribe: " + text.error().text());
    co_return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  writeJSON(w, 200, json{{"duration_ms", ms}, {"text", *text}});
}

}  // namespace

// Writes the whole body with a bare data URI prefix as the audio value, then splits it right after
// that prefix. The suffix thus begins with the closing quote: "}]}]},"parameters" and so on. The
// ordered JSON type keeps the keys as inserted.
RequestBodyFrame requestBodyFrame(std::string_view model, std::string_view corpusText) {
  using ojson = nlohmann::ordered_json;
  auto message = [](std::string_view role, std::string_view key, std::string_view value) {
    ojson item = ojson::object();
    item[std::string(key)] = value;
    ojson m = ojson::object();
    m["role"] = role;
    m["content"] = ojson::array({item});
    return m;
  };
  ojson messages = ojson::array();
  if (!corpusText.empty()) messages.push_back(message("system", "text", corpusText));
  messages.push_back(message("user", "audio", kDataUriPrefix));
  ojson body = ojson::object();
  body["model"] = model;
  body["input"]["messages"] = std::move(messages);
  body["parameters"]["asr_options"]["language_hints"] = ojson::array({"zh", "en"});
  // Invalid UTF-8 becomes U+FFFD, as with Go's encoder, so encoding cannot
  // fail and "marshal request" never occurs.
  const std::string wire = platform::toWire(body);
  // The audio is the last string of the body: everything after it is fixed.
  const std::size_t at = wire.rfind(kDataUriPrefix) + kDataUriPrefix.size();
  // The search runs from the end, so a model name or corpus that happens to contain the same
  // prefix does not move the cut; both stand earlier in the body.
  return {wire.substr(0, at), wire.substr(at)};
}

// Tells three outcomes apart: an error for malformed JSON or a member of the wrong type, no value
// when the reply has no first content item, and otherwise the text. A missing "output" or
// "choices" is no error here.
Result<std::optional<std::string>> decodeTranscribeReply(std::string_view body) {
  auto root = platform::parseJSONMap(body);
  if (!root.ok()) return root.error();
  ReplyWalk walk;
  if (const json* output = member(*root, "output")) {
    if (!output->is_object()) return typeError(*output, "output", "object");
    if (auto err = walk.choices(member(*output, "choices"))) return *err;
  }
  return walk.text;
}

awaitable<Result<std::string>> transcribeWithQwen3(asio::cancellation_slot cancel,
                                                   const std::string& apiKey,
                                                   const FileContent& audio,
                                                   TranscribeOptions options) {
  const std::string corpus = hotwordCorpus();
  const std::string model = upstream::oneShotModel();
  RequestBodyFrame frame = requestBodyFrame(model, corpus);

  const std::string url = upstream::oneShotUrl();
  // Parsed only to report a bad URL before anything is sent; the call below gets the string
  // itself.
  if (auto parsed = platform::parseUrl(url); !parsed.ok()) {
    co_return parsed.error().wrap("create request: parse " + platform::quote(url));
  }
  AudioBody body(std::move(frame), audio);
  platform::HttpsPost call;
  call.url = url;
  call.headers = upstream::postHeaders(apiKey);
  // A bare pointer into this coroutine's frame, which stays valid because the call is awaited
  // here.
  call.producer = &body;
  call.timeout = options.timeout;
  call.cancel = cancel;
  call.dial = std::move(options.dial);
  auto reply = co_await platform::httpsPost(std::move(call));
  co_return replyText(std::move(reply));
}

http::Handler transcribeSyncHandlerWith(TranscribeSyncConfig config) {
  auto shared = std::make_shared<const TranscribeSyncConfig>(std::move(config));
  // The coroutine reaches shared through the lambda object, so the handler must stay alive until
  // its requests finish. Copies of the handler share one config.
  return [shared](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    co_await serveTranscribeSync(*shared, w, r);
  };
}

}  // namespace zemlo
