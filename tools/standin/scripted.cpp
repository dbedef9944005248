/*
 * Answers speech and chat requests with text computed from the loudness of the audio or the layout
 * of the input. installScripts registers the handlers on a FakeCloud: two turn one HTTP request
 * into one JSON reply, the third runs a realtime session. Both audio routes compare chunks of PCM
 * with the same speech threshold; the one-shot route counts over the whole file, while the
 * realtime one carries a Hearing from event to event.
 */
#include "standin/scripted.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/wav.h"
#include "platform/json/values.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "stream/speech_gate.h"

namespace zemlo::standin {
namespace {

using nlohmann::json;
using platform::getString;
using test::HttpReply;

// In setUp this ends the wait for session.update; in the main loop of realtimeSession it bounds
// one receive, which is then repeated.
constexpr std::chrono::minutes kQuietLimit{10};
const std::string kRejectBody =
    R"({"code":"InvalidApiKey","message":"Invalid API-key provided.","request_id":"standin"})";

// The false argument turns off exceptions: malformed text gives a discarded value, which is no
// object and so becomes {}.
json parseObject(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  return value.is_object() ? value : json::object();
}

HttpReply invalid(const std::string& message) {
  return HttpReply(400, json{{"code", "InvalidParameter"}, {"message", message}}.dump());
}

// The member of an object, null when value is no object or lacks it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The elements of an array member; none when it is absent or no array.
const json& elements(const json* array) {
  // Static, because the caller gets a reference that must outlive this call.
  static const json empty = json::array();
  return array != nullptr && array->is_array() ? *array : empty;
}

// The first "audio" item of the request's messages, without its data URI head.
std::optional<std::string> audioOf(const json& body) {
  const json* input = member(body, "input");
  for (const auto& message : elements(input ? member(*input, "messages") : nullptr)) {
    for (const auto& item : elements(member(message, "content"))) {
      std::string uri = getString(item, "audio");
      auto comma = uri.find(";base64,");
      // The 8 is the length of ";base64,", so "data:audio/wav;base64,UklG" gives "UklG". An item
      // without the marker is passed over.
      if (comma != std::string::npos) return uri.substr(comma + 8);
    }
  }
  return std::nullopt;
}

// What the last user message holds between the transcription tags (all of
// it when there are none).
std::string userText(const json& body) {
  std::string text;
  for (const auto& message : elements(member(body, "messages"))) {
    if (getString(message, "role") == "user") text = getString(message, "content");
  }
  constexpr std::string_view open = "<transcription>\n", close = "\n</transcription>";
  auto from = text.find(open);
  auto to = text.rfind(close);
  // The last test catches tags that share one newline: with the opening tag at 0, taking 16
  // characters, the closing one is found at 15, and the length below would wrap around.
  if (from == std::string::npos || to == std::string::npos || to < from + open.size()) return text;
  return text.substr(from + open.size(), to - from - open.size());
}

std::string formatSeconds(std::size_t pcmBytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f",
                static_cast<double>(pcmBytes) / (2.0 * audio::kStreamRate));
  return buf;
}

// The loud-run bookkeeping of one realtime session.
struct Hearing {
  int sentence = 0;
  // Loud chunks in the open run; 0 means that no sentence awaits its final.
  std::size_t run = 0;
  std::size_t total = 0;
};

// Without an open run this sends nothing and reports success, so several quiet chunks, or a commit
// followed by a finish, yield a single final. False means that the send failed.
bool sendFinal(test::RealtimePeer& peer, Hearing& h) {
  if (h.run == 0) return true;
  std::string text = sentenceText(h.sentence, h.run);
  h.run = 0;
  return peer.sendText(json{
      {"type", "conversation.item.input_audio_transcription.completed"},
      {"transcript", text}}.dump());
}

// Returns false only when a send fails; audio that is not base64 is ignored. Chunks are cut afresh
// from each event, so a short tail is judged by itself, while a loud run continues across events
// through h. From a fresh Hearing, loud, loud, quiet, loud sends partials for sentence 1 with 1
// and 2 chunks, its final with 2, then a partial for sentence 2 with 1.
bool hearAppend(test::RealtimePeer& peer, Hearing& h, const std::string& audioText) {
  auto pcm = platform::base64Decode(audioText);
  if (!pcm.ok()) return true;
  std::string_view rest = *pcm;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, audio::kChunkBytes);
    rest.remove_prefix(piece.size());
    if (stream::pcmRMS(piece) < stream::kSpeechThreshold) {
      if (!sendFinal(peer, h)) return false;
      continue;
    }
    // Numbered at the start of a run, so the partials and the final of one sentence agree.
    if (h.run == 0) ++h.sentence;
    ++h.run;
    ++h.total;
    // All unconfirmed: zemlo trims each part before it joins them.
    json partial{{"type", "conversation.item.input_audio_transcription.text"},
                 {"text", ""},
                 {"stash", sentenceText(h.sentence, h.run)}};
    if (!peer.sendText(partial.dump())) return false;
  }
  return true;
}

// Messages that arrive before session.update, audio included, are dropped. False tells
// realtimeSession to give up without logging.
bool setUp(test::RealtimePeer& peer) {
  if (!peer.sendText(R"({"type":"session.created","session":{"id":"standin"}})")) return false;
  for (;;) {
    auto got = peer.receive(kQuietLimit);
    if (!got.isMessage()) return false;
    if (getString(parseObject(got.message.data), "type") == "session.update") break;
  }
  return peer.sendText(R"({"type":"session.updated","session":{"id":"standin"}})");
}

}  // namespace

std::size_t loudChunks(std::string_view pcm) {
  std::size_t loud = 0;
  for (std::size_t at = 0; at < pcm.size(); at += audio::kChunkBytes) {
    if (stream::pcmRMS(pcm.substr(at, audio::kChunkBytes)) >= stream::kSpeechThreshold) ++loud;
  }
  return loud;
}

std::string sentenceText(int sentence, std::size_t loud) {
  return "sentence " + std::to_string(sentence) + ": " + std::to_string(loud) + " loud chunks";
}

std::string oneShotText(std::string_view file) {
  std::string_view pcm = file;
  if (file.starts_with("RIFF")) {
    auto layout = audio::readWavHeader(file.substr(0, audio::kWavHeadLimit), file.size());
    // Problems with the file become the transcript itself, so oneShotReply still answers 200.
    if (!layout.ok()) return "an unreadable WAV file: " + layout.error().text();
    if (!audio::isStreamFormat(layout->format)) {
      return "a " + audio::describeFormat(layout->format) + " file";
    }
    pcm = file.substr(layout->dataOffset, layout->dataSize);
  }
  return std::to_string(loudChunks(pcm)) + " loud chunks in " + formatSeconds(pcm.size()) +
         " s of audio";
}

std::string refinedText(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : platform::trimSpace(text)) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // A blank is only remembered, and written before the next visible character, so a run of them
    // gives one space and "hello \n world" ends up as "Hello world."
    if (!blank && space) out += ' ';
    space = blank;
    if (!blank) out += c;
  }
  if (out.empty()) return out;
  // Only ASCII letters change; the first byte of a multi-byte UTF-8 character lies outside a to z.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  static constexpr std::string_view kEnds[] = {".", "!", "?", "。", "！", "？"};
  for (auto end : kEnds) {
    if (out.ends_with(end)) return out;
  }
  return out + ".";
}

HttpReply oneShotReply(const test::RequestRecord& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return invalid("the request body is not a JSON object");
  auto encoded = audioOf(body);
  if (!encoded) return invalid("no audio item in input.messages");
  auto file = platform::base64Decode(*encoded);
  if (!file.ok()) return invalid("the audio is not base64");
  json content = json::array({json{{"text", oneShotText(*file)}}});
  json reply{{"output",
              {{"choices",
                json::array({json{{"finish_reason", "stop"},
                                  {"message", {{"role", "assistant"}, {"content", content}}}}})}}},
             {"request_id", "standin"}};
  return HttpReply(200, reply.dump());
}

HttpReply chatReply(const test::RequestRecord& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return invalid("the request body is not a JSON object");
  json message{{"role", "assistant"}, {"content", refinedText(userText(body))}};
  json reply{{"choices",
              json::array({json{{"index", 0}, {"finish_reason", "stop"}, {"message", message}}})},
             {"model", getString(body, "model")},
             {"object", "chat.completion"}};
  return HttpReply(200, reply.dump());
}

void realtimeSession(test::RealtimePeer& peer, const LogFn& log) {
  if (!setUp(peer)) return;
  Hearing h;
  for (;;) {
    auto got = peer.receive(kQuietLimit);
    // A pause only restarts the wait; anything else that is not a message ends the loop.
    if (got.timedOut()) continue;
    if (!got.isMessage()) break;
    json event = parseObject(got.message.data);
    std::string type = getString(event, "type");
    bool ok = true;
    if (type == "input_audio_buffer.append") ok = hearAppend(peer, h, getString(event, "audio"));
    if (type == "input_audio_buffer.commit") ok = sendFinal(peer, h);
    if (type == "session.finish") {
      // The final of an open run has to go out before session.finished, which is not tried when
      // that send fails.
      ok = sendFinal(peer, h) && peer.sendText(R"({"type":"session.finished"})");
      if (ok) break;
    }
    if (!ok) break;
  }
  log("realtime session: " + std::to_string(h.sentence) + " sentences, " + std::to_string(h.total) +
      " loud chunks");
  peer.silent(kQuietLimit);
}

void installScripts(test::FakeCloud& cloud, bool rejectKey, LogFn log) {
  if (rejectKey) {
    cloud.refuseRealtime(401, kRejectBody);
    for (auto path : {test::kGenerationPath, test::kChatPath}) {
      cloud.setResponder(path,
                         [](const test::RequestRecord&) { return HttpReply(401, kRejectBody); });
    }
    return;
  }
  // The handlers hold their own copies of log, because they can run after this function has
  // returned.
  cloud.setRealtimeScript([log](test::RealtimePeer& peer) { realtimeSession(peer, log); });
  cloud.setResponder(test::kGenerationPath, [log](const test::RequestRecord& r) {
    HttpReply reply = oneShotReply(r);
    log("one-shot transcription: status " + std::to_string(reply.status));
    return reply;
  });
  cloud.setResponder(test::kChatPath, [log](const test::RequestRecord& r) {
    HttpReply reply = chatReply(r);
    log("chat completion: status " + std::to_string(reply.status));
    return reply;
  });
}

std::string samplePcm() {
  // Each pair is a length in 100 ms chunks and whether it sounds: 5 + 10 + 5 + 10 + 5 = 35 chunks.
  // The quiet middle separates the sentences, and the quiet end brings the second final without a
  // commit.
  return audio::tonePattern({{5, false}, {10, true}, {5, false}, {10, true}, {5, false}});
}

}  // namespace zemlo::standin
