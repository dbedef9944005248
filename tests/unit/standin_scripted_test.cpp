// What zemlo-standin makes of the audio and text it gets.
#include "standin/scripted.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/wav.h"
#include "platform/text/base64.h"

namespace zemlo::standin {
namespace {

using nlohmann::json;

// A pattern pairs a length in tenths of a second with loud or silent, so 3 silent, 5 loud and 3
// silent give 5.
TEST(StandinScripted, LoudChunksAreCountedPerTenthOfASecond) {
  EXPECT_EQ(loudChunks(""), 0u);
  EXPECT_EQ(loudChunks(audio::tonePattern({{10, false}})), 0u);
  EXPECT_EQ(loudChunks(audio::tonePattern({{3, false}, {5, true}, {3, false}})), 5u);
  EXPECT_EQ(loudChunks(samplePcm()), 20u);
  // A short last piece counts like a whole one.
  EXPECT_EQ(loudChunks(audio::tonePattern({{1, true}}).substr(0, 100)), 1u);
}

TEST(StandinScripted, OneShotText) {
  const std::string pcm = samplePcm();
  const std::string wav = audio::streamWavHeader(static_cast<std::uint32_t>(pcm.size())) + pcm;
  EXPECT_EQ(oneShotText(wav), "20 loud chunks in 3.5 s of audio");
  // Bare samples give the same answer as the WAV file, so a missing header is no error and a
  // present one adds nothing to the length.
  EXPECT_EQ(oneShotText(pcm), "20 loud chunks in 3.5 s of audio");
  std::string stereo = wav;
  // Offset 22 is the low byte of the channel count in a standard WAV header. The reply then
  // describes the format and gives no count.
  stereo[22] = 2;  // channels
  EXPECT_EQ(oneShotText(stereo), "a 16000 Hz, 16-bit, stereo PCM file");
  EXPECT_EQ(oneShotText("RIFF"),
            "an unreadable WAV file: it is not a WAV file (no RIFF/WAVE header)");
}

TEST(StandinScripted, RefinedText) {
  // White space is trimmed and collapsed, the first letter is raised, and a full stop is added
  // unless a sentence mark, Chinese ones included, already ends the text. Blank text stays empty
  // and gets no lone full stop.
  const std::pair<std::string, std::string> cases[] = {
      {"hello   world", "Hello world."},
      {"  already done!  ", "Already done!"},
      {"line\nbreaks\t and tabs?", "Line breaks and tabs?"},
      {"你好世界。", "你好世界。"},
      {"Is it", "Is it."},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(refinedText(in), want) << in;
}

test::RequestRecord request(const json& body) {
  test::RequestRecord r;
  r.body = body.dump();
  return r;
}

TEST(StandinScripted, OneShotReplyCarriesTheTextWhereZemloReadsIt) {
  const std::string pcm = samplePcm();
  // The data URL is labelled WAV but carries bare samples, which oneShotReply has to accept.
  json body = {
      {"input",
       {{"messages",
         json::array(
             {{{"role", "user"},
               {"content", json::array({{{"audio", "data:audio/wav;base64," +
                                                       platform::base64Encode(pcm)}}})}}})}}}};
  auto reply = oneShotReply(request(body));
  ASSERT_EQ(reply.status, 200);
  json parsed = json::parse(reply.body);
  EXPECT_EQ(parsed["output"]["choices"][0]["message"]["content"][0]["text"],
            "20 loud chunks in 3.5 s of audio");

  // Each body is valid JSON that breaks off at a different depth on the way to the audio: no
  // object, no input, a string as input, a string as content.
  for (const json& bad : {json("text"), json::object(), json{{"input", "x"}},
                          json{{"input", {{"messages", json::array({{{"content", "x"}}})}}}}}) {
    EXPECT_EQ(oneShotReply(request(bad)).status, 400) << bad.dump();
  }
}

TEST(StandinScripted, ChatReplyRefinesWhatIsBetweenTheTranscriptionTags) {
  // The tags and the line breaks beside them must not reach the refined text.
  json body = {{"model", "qwen-flash"},
               {"messages",
                json::array({{{"role", "system"}, {"content", "rules"}},
                             {{"role", "user"},
                              {"content", "<transcription>\nhello  there\n</transcription>"}}})}};
  auto reply = chatReply(request(body));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], "Hello there.");
  EXPECT_EQ(chatReply(request(json::array())).status, 400);
}

}  // namespace
}  // namespace zemlo::standin
