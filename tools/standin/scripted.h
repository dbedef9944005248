#pragma once
// What zemlo-standin answers. It recognises no speech: it judges the audio
// in 100 ms pieces as loud or quiet (zemlo's own speech level) and tells
// how many loud pieces it heard, so every run is predictable.
#include <functional>
#include <string>
#include <string_view>

#include "standin/fake_cloud.h"

namespace zemlo::standin {

using LogFn = std::function<void(const std::string&)>;

// Loud pieces of kChunkBytes (the last, shorter piece too) in 16-bit PCM.
std::size_t loudChunks(std::string_view pcm);

// "sentence 2: 10 loud chunks".
std::string sentenceText(int sentence, std::size_t loud);

// The transcript of an uploaded file: a WAV file in the stream format, or
// bare PCM, gives "20 loud chunks in 3.5 s of audio"; another WAV format
// says what it is.
std::string oneShotText(std::string_view file);

// The "refined" text: white space runs collapsed, the first letter
// capitalised, a full stop added when the text ends without one.
std::string refinedText(std::string_view text);

// The one-shot and chat endpoints' replies to a request.
test::HttpReply oneShotReply(const test::RequestRecord& request);
test::HttpReply chatReply(const test::RequestRecord& request);

// One realtime session: set-up, a partial for every loud piece, a final when
// a run of loud pieces ends (or at commit), "session.finished" on finish.
void realtimeSession(test::RealtimePeer& peer, const LogFn& log);

// Puts all three on the cloud; with rejectKey every call is refused as if
// the account key were wrong.
void installScripts(test::FakeCloud& cloud, bool rejectKey, LogFn log);

// 3.5 s of stream audio: silence and two 1 s tones, on 100 ms boundaries,
// so the stand-in hears two sentences of 10 loud chunks each.
std::string samplePcm();

}  // namespace zemlo::standin
