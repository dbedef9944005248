// The live stream "/v1/stream" of the real binary, against the stand-in
// cloud over TLS: set-up, relaying both ways, and every way a session ends.
#include <gtest/gtest.h>

#include "stream_e2e.h"

namespace zemlo::test {
namespace {

using namespace stream_e2e;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(StreamE2E, DictationFromStartToFinished) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    // The script moves in step with the client: it answers only once the awaited message has
    // arrived, so the order of events does not depend on timing. A failed wait ends the script
    // early, and the expectations below then report it.
    if (!confirmSetup(peer) || !receiveUntilType(peer, "input_audio_buffer.append")) return;
    // The first argument is confirmed text and the second the part that may still change. The
    // client gets both joined, so "你好" and "世" arrive as the single partial "你好世".
    peer.sendText(partialEvent("你好", "世"));
    if (!receiveUntilType(peer, "session.finish")) return;
    peer.sendText(partialEvent("你好世界", ""));
    peer.sendText(finalEvent("你好世界。"));
    peer.sendText(kSessionFinished);
    // The script sends no close of its own after the last event, which leaves it to zemlo to end
    // the upstream connection.
    peer.silent();
  });
  startZemlo();
  auto& client = connect();
  ASSERT_TRUE(client.upgraded()) << client.status();
  // The members of the start message change nothing upstream.
  client.sendText(
      R"({"type":"start","model":"paraformer-realtime-v2","sample_rate":8000,"format":"wav"})");
  ASSERT_EQ(client.receive().data, kStartedMsg) << zemlo_->describe();

  // All three levels are above the gate's threshold of 150, so no chunk is held back and the
  // upstream count further down is exact.
  const std::vector<std::string> chunks = {squareChunk(1000), squareChunk(2500),
                                           squareChunk(400, 1600)};
  for (const auto& chunk : chunks) client.sendText(audioMessage(chunk));
  // Reading this partial before the stop is sent shows that results are relayed while the session
  // is still running, not collected for the end.
  EXPECT_EQ(client.receive().data, partialMsg("你好世"));
  // The kernel tables show the live upstream connection, so the check after
  // the end looks at the right thing.
  if (auto open = establishedConnectionsOnPort(cloud_.port())) {
    EXPECT_GT(*open, 0);
  }
  client.sendText(stopMessage());
  auto rest = client.receiveUntilClosed();
  // Has to follow directly on the client's close event: the longer the gap, the less it would
  // prove that the upstream connection was gone before the client's.
  expectUpstreamClosedFirst();
  EXPECT_EQ(dataOf(rest), (std::vector<std::string>{partialMsg("你好世界"), finalMsg("你好世界。"),
                                                    kFinishedMsg}));
  // The close is the last event in the list but carries no message, so dataOf leaves it out above
  // and it is checked on its own here.
  EXPECT_TRUE(rest.back().isClosed()) << rest.back().describe();

  // Asserted before the session is fetched by index, so that a missing session stops the test
  // here.
  ASSERT_EQ(cloud_.realtimeSessions().size(), 1u);
  auto session = cloud_.realtimeSession(0);
  // The model in the target stays qwen3-asr-flash-realtime although the start message asked for
  // another one.
  EXPECT_EQ(session.handshake.target, "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  EXPECT_EQ(session.handshake.authorization, std::string("Bearer ") + kFakeApiKey);
  EXPECT_EQ(session.handshake.openAiBeta, "realtime=v1");
  // One configuration, three chunks, one commit and one finish make 6 messages, which is why the
  // last two are found at indexes 4 and 5 below.
  ASSERT_EQ(session.messages.size(), 1 + chunks.size() + 2);
  expectSessionUpdate(session.messages[0]);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    expectAppend(session.messages[1 + i], static_cast<int>(i), chunks[i]);
  }
  EXPECT_EQ(session.messages[4].data, kCommit);
  EXPECT_EQ(session.messages[5].data, kFinish);
}

TEST_F(StreamE2E, AccessLogLineWrittenOnceWhenTheSessionEnds) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo();
  auto& client = startSession();
  // The session is already running here, so a line written at the upgrade instead of at the end
  // would show up now.
  EXPECT_TRUE(logged("GET /v1/stream").empty()) << zemlo_->logText();

  client.sendText(stopMessage());
  EXPECT_EQ(dataOf(client.receiveUntilClosed()), std::vector<std::string>{kFinishedMsg});
  // The line may be written a little after the client has seen the close, hence the wait before
  // the lines are counted.
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 ")) << zemlo_->logText();
  auto lines = logged("GET /v1/stream");
  ASSERT_EQ(lines.size(), 1u) << zemlo_->logText();
  // Cutting off the prefix leaves only the elapsed time, which differs from run to run; so its
  // form is checked and not its value.
  EXPECT_TRUE(isGoDuration(lines[0].substr(std::string("GET /v1/stream 200 ").size()))) << lines[0];
}

TEST_F(StreamE2E, HotwordFileGivesTheConfigurationACorpus) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo("", [](const ZemloProcess& z) {
    // The callback receives the process object because the file has to lie under that process's
    // own home directory. Columns are separated by tabs: the first holds the term and the fifth
    // its Chinese reading. The "#" line is to be ignored, and Redis has no reading at all.
    writeFile(z.home() + "/.config/tovrik/hotwords.txt", "# terms\nDocker\ta\tb\tc\t道克\nRedis\n");
  });
  auto& client = startSession();
  client.sendText(stopMessage());
  EXPECT_EQ(dataOf(client.receiveUntilClosed()), std::vector<std::string>{kFinishedMsg});

  // The expected prompt ends with the terms in file order. Docker carries its fifth column in
  // full-width brackets, the columns a, b and c are dropped, and Redis stands alone.
  const std::string corpus =
      "本次对话涉及 AI 开发技术，以下专有名词可能出现\n"
      "（括号内为中文音近说法，听到时请输出英文原文）：\n"
      "Docker（道克）, Redis";
  auto session = cloud_.realtimeSession(0);
  // No audio was sent, so only the configuration, the commit and the finish went up.
  ASSERT_EQ(session.messages.size(), 3u);
  expectSessionUpdate(session.messages[0], corpus);
}

// Leading silence is held back; from the first chunk at the threshold on
// every chunk goes up whole, numbered from 0; messages that are not usable
// audio are skipped without being counted.
TEST_F(StreamE2E, SpeechGateAndSkippedMessages) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo();
  auto& client = startSession();

  // 52 quiet chunks, RMS 0 to 51: a pre-speech line for the 1st and the 51st.
  for (int level = 0; level < 52; ++level) {
    // A square wave's RMS equals its amplitude, so the level passed in is the very number expected
    // in the log.
    client.sendText(audioMessage(squareChunk(static_cast<std::int16_t>(level))));
    // The unusable messages go in the middle of the quiet run on purpose. If the nine of them were
    // counted as chunks, the 51st would be the one with level 41, and the second log line would
    // read RMS=41 instead of RMS=50.
    if (level == 10) {
      for (const char* skipped :
           {R"({"type":"audio","data":"   "})", R"({"type":"audio","data":" AAAA"})",
            R"({"type":"audio","data":"!!!!"})", R"({"type":"audio"})", R"({"type":"start"})",
            R"({"type":"noise","data":"AAAA"})", R"({"type":"Audio","data":"AAAA"})", "not json",
            R"({"type":"audio","data":7})"}) {
        client.sendText(skipped);
      }
    }
  }
  // One below the threshold: this chunk must still be held back. It is missing from the forwarded
  // list below, where the chunk at 150 comes first with number 0.
  client.sendText(audioMessage(squareChunk(149)));
  const std::string atThreshold = squareChunk(150);
  // Silence after speech: once the gate has opened, the level of later chunks no longer matters.
  const std::string quietAfterwards = silentChunk(1600);
  const std::string binaryFramed = squareChunk(500);
  const std::string lineBroken = squareChunk(-800, 96);
  const std::string threeBytes("\x10\x27\x01", 3);
  client.sendText(audioMessage(atThreshold));
  client.sendText(audioMessage(quietAfterwards));
  // The same JSON message in a binary frame is accepted like one in a text frame.
  client.sendBinary(audioMessage(binaryFramed));
  std::string encoded = base64(lineBroken);
  // The doubled backslashes put the JSON escapes for CR and LF into the message, so the decoded
  // string has a line break after its 40th base64 character. Such breaks are tolerated, while the
  // leading space in " AAAA" above makes a message unusable.
  client.sendText(R"({"type":"audio","data":")" + encoded.substr(0, 40) + "\\r\\n" +
                  encoded.substr(40) + "\"}");
  // An odd number of bytes cannot be whole 16-bit samples, yet the chunk goes up unchanged rather
  // than being cut to two bytes.
  client.sendText(audioMessage(threeBytes));
  client.sendText(stopMessage());
  EXPECT_EQ(dataOf(client.receiveUntilClosed()), std::vector<std::string>{kFinishedMsg});

  auto session = cloud_.realtimeSession(0);
  // Five chunks between one configuration and the two closing messages give 8 in total, with the
  // commit at index 6 and the finish at index 7.
  const std::vector<std::string> forwarded = {atThreshold, quietAfterwards, binaryFramed,
                                              lineBroken, threeBytes};
  ASSERT_EQ(session.messages.size(), 1 + forwarded.size() + 2);
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    SCOPED_TRACE(i);
    expectAppend(session.messages[1 + i], static_cast<int>(i), forwarded[i]);
  }
  EXPECT_EQ(session.messages[6].data, kCommit);
  EXPECT_EQ(session.messages[7].data, kFinish);

  // The access line comes at the end of the session, so once it is there the session's own lines
  // can be compared as a complete list.
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  EXPECT_EQ(logged("[stream] pre-speech"),
            (std::vector<std::string>{"[stream] pre-speech RMS=0", "[stream] pre-speech RMS=50"}));
  // An exact list of one: the gate reports its opening once, although four more chunks follow.
  EXPECT_EQ(logged("[stream] speech detected"),
            std::vector<std::string>{"[stream] speech detected (RMS=150), start forwarding audio"});
}

// Echoes of the hotword prompt and filler-only results never reach the
// client; filler partials do once real speech was shown.
TEST_F(StreamE2E, TranscriptFilters) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (!confirmSetup(peer)) return;
    // The order matters, because the first partial with real speech, " 你好 " with " 世 ", changes
    // how later filler partials are treated. The same "嗯" and "，" is dropped before it and relayed
    // after it. The elements of a braced range must share one type, so the raw literal among them
    // is wrapped in std::string.
    for (const auto& event : {
             partialEvent("", "本次"),  // leak: the opening of the prompt
             partialEvent("嗯", "，"),  // filler before any speech
             finalEvent("本次"),        // leak
             finalEvent("嗯，"),        // filler
             finalEvent("。"),          // filler
             finalEvent("   "),         // empty
             std::string(R"({"type":"conversation.item.created","item":{"id":"item_1"}})"),
             partialEvent(" 你好 ", " 世 "),
             partialEvent("嗯", "，"),                      // after speech
             partialEvent("本次", ""),                      // confirmed text is no leak
             finalEvent("我们看看专有名词可能出现的情况"),  // leak: a phrase of the prompt
             finalEvent("嗯，"),                            // finals are always tested
             json{{"type", kTextEvent}, {"text", 5}, {"stash", "好"}}.dump(),
             finalEvent("a<b>&c 完成"),
             kSessionFinished,
         }) {
      peer.sendText(event);
    }
    peer.silent();
  });
  startZemlo();
  auto& client = startSession();
  auto events = client.receiveUntilClosed();
  EXPECT_EQ(
      dataOf(events),
      (std::vector<std::string>{
          partialMsg("你好世"), partialMsg("嗯，"), partialMsg("本次"), partialMsg("好"),
          "{\"type\":\"final\",\"text\":\"a\\u003cb\\u003e\\u0026c 完成\",\"sentence_end\":true}\n",
          kFinishedMsg}));
  EXPECT_TRUE(events.back().isClosed()) << events.back().describe();

  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  auto leaks = logged("[stream] CORPUS LEAK");
  // The three leaks are the partial with "本次" as stash, the final "本次" and the final that contains
  // a phrase of the prompt. Dropped filler is not logged as a leak.
  ASSERT_EQ(leaks.size(), 3u) << zemlo_->logText();
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test. What follows "raw={" is the event itself and is not compared.
  EXPECT_EQ(
      leaks[0].rfind("[stream] CORPUS LEAK in partial! confirmed=\"\" stash=\"本次\" raw={", 0), 0u)
      << leaks[0];
  EXPECT_EQ(leaks[1].rfind("[stream] CORPUS LEAK in completed! transcript=\"本次\" raw={", 0), 0u)
      << leaks[1];
  EXPECT_EQ(
      leaks[2].rfind(
          "[stream] CORPUS LEAK in completed! transcript=\"我们看看专有名词可能出现的情况\" raw={",
          0),
      0u)
      << leaks[2];
  // An event of a type the relay does not handle is logged and goes no further, while text events
  // must not appear among these lines. The tag here is spelled with a capital S, unlike the other
  // lines of the session.
  bool unknownLogged = false;
  for (const auto& line : logged("[Stream] DashScope event: ")) {
    EXPECT_EQ(line.find(kTextEvent), std::string::npos) << line;
    if (line.find("conversation.item.created") != std::string::npos) unknownLogged = true;
  }
  EXPECT_TRUE(unknownLogged) << zemlo_->logText();
}

// --- set-up ---

// A step of the stand-in: an event to send, or a wait for the configuration.
const std::string kAwaitUpdate = "<await session.update>";

// Plays the steps in order and returns after the last one without closing, so the calling script
// decides what follows. The marker is compared as a plain string and is not sent to the peer.
void runSteps(RealtimePeer& peer, const std::vector<std::string>& steps) {
  for (const auto& step : steps) {
    if (step != kAwaitUpdate) {
      peer.sendText(step);
      continue;
    }
    // Takes whatever message comes next without looking at its type; the test checks the recorded
    // messages afterwards.
    peer.receive();
    // The next event id is then a later millisecond.
    peer.silent(20ms);
  }
}

struct SetupCase {
  const char* name;
  std::vector<std::string> steps;
  std::size_t updates;  // "session.update" events the stand-in receives
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// type. Without it a failing case would be printed as raw bytes instead of by name.
void PrintTo(const SetupCase& c, std::ostream* os) {
  *os << c.name;
}

// StreamE2E is a plain fixture; the second base adds GetParam() without turning the other tests
// into parameterised ones.
class StreamSetupE2E : public StreamE2E, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(StreamSetupE2E, EachCreatedGetsItsOwnConfiguration) {
  // Copied here and again into the lambda, so the script owns its steps and does not refer back to
  // the parameter.
  auto steps = GetParam().steps;
  cloud_.setRealtimeScript([steps](RealtimePeer& peer) {
    runSteps(peer, steps);
    if (!receiveUntilType(peer, "session.finish")) return;
    peer.sendText(kSessionFinished);
    peer.silent();
  });
  startZemlo();
  auto& client = startSession();
  client.sendText(stopMessage());
  EXPECT_EQ(dataOf(client.receiveUntilClosed()), std::vector<std::string>{kFinishedMsg});

  auto session = cloud_.realtimeSession(0);
  // No audio is sent, so beyond the configurations only the commit and the finish are expected.
  ASSERT_EQ(session.messages.size(), GetParam().updates + 2);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < GetParam().updates; ++i) {
    expectSessionUpdate(session.messages[i]);
    ids.push_back(eventIdOf(session.messages[i].data));
  }
  // Only the case with two created events gets here. A second configuration must be a new event
  // with its own id, not the first one sent again.
  if (ids.size() == 2) {
    EXPECT_NE(ids[0], ids[1]);
  }
  EXPECT_EQ(session.messages[GetParam().updates].data, kCommit);
  EXPECT_EQ(session.messages[GetParam().updates + 1].data, kFinish);
}

// The number in each case is how many configurations go up: one for each created event, none when
// the upstream reports updated straight away. Events with an unknown, missing or non-string type
// change nothing. The lambda supplies the test name suffixes, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StreamSetupE2E,
    ::testing::Values(
        SetupCase{"CreatedThenUpdated", {kCreated, kAwaitUpdate, kUpdated}, 1},
        SetupCase{"CreatedTwice", {kCreated, kAwaitUpdate, kCreated, kAwaitUpdate, kUpdated}, 2},
        SetupCase{"UpdatedOnly", {kUpdated}, 0},
        SetupCase{"OtherEventsIgnored",
                  {R"({"type":"rate_limits.updated"})", R"({"no":"type"})", R"({"type":5})",
                   kCreated, kAwaitUpdate, kUpdated},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetupFailure {
  const char* name;
  std::vector<std::string> steps;
  std::string error;  // the whole text, or its start when prefixOnly
  std::string code;
  // Left at false by the cases that know the whole text. It is true for the event that is not
  // JSON, where the parser's own wording follows the prefix.
  bool prefixOnly = false;
};

void PrintTo(const SetupFailure& c, std::ostream* os) {
  *os << c.name;
}

class StreamSetupFailureE2E : public StreamE2E,
                              public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(StreamSetupFailureE2E, ClientGetsOneErrorAndNoStarted) {
  auto steps = GetParam().steps;
  cloud_.setRealtimeScript([steps](RealtimePeer& peer) {
    runSteps(peer, steps);
    peer.silent();
  });
  startZemlo();
  auto& client = connect();
  // The start message is sent by hand because the answer here is an error and not "started".
  client.sendText(startMessage());
  auto events = client.receiveUntilClosed();
  expectUpstreamClosedFirst();
  // Exactly two events, the error and the close; a "started" slipped in before the error would
  // make it three.
  ASSERT_EQ(events.size(), 2u) << events[0].describe();
  if (GetParam().prefixOnly) {
    expectErrorMessage(events[0], GetParam().error, GetParam().code);
  } else {
    EXPECT_EQ(events[0].data, errorMsg(GetParam().error, GetParam().code));
  }
  EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  // The access line shows status 200 although the session failed, because the failure came after a
  // successful upgrade and is reported inside the WebSocket.
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  EXPECT_EQ(logged("[stream]"), std::vector<std::string>{});
}

// The text shown is the upstream's message, or its code when the message is empty, or "unknown
// error" when both are missing. The client's code follows from what is there: "Access denied."
// alone is enough for auth_invalid, and an empty error object falls back to upstream_handshake.
INSTANTIATE_TEST_SUITE_P(
    Events, StreamSetupFailureE2E,
    ::testing::Values(
        SetupFailure{
            "ErrorAfterConfiguration",
            {kCreated, kAwaitUpdate,
             R"({"type":"error","error":{"code":"InvalidApiKey","message":"Invalid API-key provided."}})"},
            "dashscope handshake error: Invalid API-key provided.",
            "auth_invalid"},
        SetupFailure{"AccessDenied",
                     {R"({"type":"error","error":{"message":"Access denied."}})"},
                     "dashscope handshake error: Access denied.",
                     "auth_invalid"},
        SetupFailure{"CodeWithoutMessage",
                     {R"({"type":"error","error":{"code":"Arrearage","message":""}})"},
                     "dashscope handshake error: Arrearage",
                     "auth_quota"},
        SetupFailure{"NothingToSay",
                     {R"({"type":"error","error":{}})"},
                     "dashscope handshake error: unknown error",
                     "upstream_handshake"},
        SetupFailure{"EventNotJson",
                     {kCreated, kAwaitUpdate, "{not json"},
                     "parse handshake event: ",
                     "upstream_handshake",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DialFailure {
  const char* name;
  int status;  // 0: nothing listens
  std::string code;
};

void PrintTo(const DialFailure& c, std::ostream* os) {
  *os << c.name;
}

class StreamDialFailureE2E : public StreamE2E, public ::testing::WithParamInterface<DialFailure> {};

TEST_P(StreamDialFailureE2E, ClientGetsTheConnectErrorAndItsCode) {
  const auto& c = GetParam();
  // The expected start is built up in pieces: for status 401 it becomes "connect dashscope: dial
  // failed (401): ", while for a refused TCP connection there is no status and the first part
  // stands alone.
  std::string prefix = "connect dashscope: ";
  if (c.status != 0) {
    cloud_.refuseRealtime(c.status, R"({"message":"refused by the stand-in"})");
    prefix += "dial failed (" + std::to_string(c.status) + "): ";
    startZemlo();
  } else {
    startZemlo("127.0.0.1:" + std::to_string(freeLoopbackPort()));
  }
  auto& client = connect();
  client.sendText(startMessage());
  auto events = client.receiveUntilClosed();
  ASSERT_EQ(events.size(), 2u) << events[0].describe();
  expectErrorMessage(events[0], prefix, c.code);
  if (c.status == 0) {
    EXPECT_NE(events[0].data.find("connection refused"), std::string::npos) << events[0].data;
  }
  EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  if (c.status != 0) {
    // A refused handshake is recorded as a session too, so a size of one also shows that zemlo
    // does not dial a second time.
    ASSERT_EQ(cloud_.realtimeSessions().size(), 1u);
    EXPECT_EQ(cloud_.realtimeSession(0).refusedStatus, c.status);
  }
}

// 401, 403 and 429 have codes of their own, 500 and 502 share upstream_server, and 400 gets the
// general upstream_connect. The last case never reaches HTTP and is classed by its network error.
INSTANTIATE_TEST_SUITE_P(Refusals, StreamDialFailureE2E,
                         ::testing::Values(DialFailure{"Unauthorized", 401, "auth_invalid"},
                                           DialFailure{"Forbidden", 403, "auth_forbidden"},
                                           DialFailure{"TooManyRequests", 429, "rate_limit"},
                                           DialFailure{"ServerError", 500, "upstream_server"},
                                           DialFailure{"BadGateway", 502, "upstream_server"},
                                           DialFailure{"BadRequest", 400, "upstream_connect"},
                                           DialFailure{"NothingListening", 0, "network_refused"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A first message that is not a usable start ends the session before any
// upstream connection is made.
TEST_F(StreamE2E, BadStartMessagesNeverReachUpstream) {
  struct Case {
    const char* message;
    bool binary;
    std::string error;  // whole text, or the start of it when it ends in ": "
  };
  // The first five fail as JSON or as a start message: a sample rate given as a string or as
  // 16000.0, a second value after the first, or an array. The rest parse but are not a start.
  // "Start" shows that the type is case-sensitive, and null parses as a message without a type.
  const std::vector<Case> cases = {
      {"not json", false, "invalid start message: "},
      {R"({"type":"start","sample_rate":"16000"})", false, "invalid start message: "},
      {R"({"type":"start","sample_rate":16000.0})", false, "invalid start message: "},
      {R"({"type":"start"} {"type":"start"})", false, "invalid start message: "},
      {"[]", false, "invalid start message: "},
      {R"({"type":"audio","data":"AAAA"})", false, "expected start message"},
      {R"({"type":"Start"})", false, "expected start message"},
      {"null", false, "expected start message"},
      {R"({"type":"stop"})", true, "expected start message"},
  };
  startZemlo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each bad message ends its session, so every case opens a new client, while one zemlo process
    // serves all nine.
    auto& client = connect();
    if (c.binary) {
      client.sendBinary(c.message);
    } else {
      client.sendText(c.message);
    }
    auto events = client.receiveUntilClosed();
    ASSERT_EQ(events.size(), 2u) << events[0].describe();
    // The ending ": " marks an expected text whose remainder is the parser's wording; texts
    // without it are compared whole.
    if (c.error.ends_with(": ")) {
      expectErrorMessage(events[0], c.error, "client_protocol");
    } else {
      EXPECT_EQ(events[0].data, errorMsg(c.error, "client_protocol"));
    }
    EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  }
  EXPECT_TRUE(cloud_.realtimeSessions().empty());
  // Nine sessions must leave nine access lines, and the last may still be on its way when the
  // client sees its close.
  EXPECT_TRUE(eventually([&] { return logged("GET /v1/stream 200 ").size() == cases.size(); }));
  EXPECT_EQ(logged("[stream]"), std::vector<std::string>{});
}

// Waits out the 10 s limit for the start message.
TEST_F(StreamE2E, NoStartMessageWithinTenSeconds) {
  startZemlo();
  auto& client = connect();
  ASSERT_TRUE(client.upgraded());
  // The client waits well beyond the 10 s limit, so it is the server's deadline that ends the
  // wait.
  auto events = client.receiveUntilClosed(30s);
  ASSERT_EQ(events.size(), 2u) << events[0].describe();
  expectErrorMessage(events[0], "read start message: ", "client_protocol");
  EXPECT_NE(events[0].data.find("i/o timeout"), std::string::npos) << events[0].data;
  EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  EXPECT_TRUE(cloud_.realtimeSessions().empty());
}

// A client whose start message travels in the packet of its upgrade
// request: the message is read, not lost with the request's buffer.
TEST_F(StreamE2E, StartMessageInTheUpgradePacketIsRead) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (confirmSetup(peer)) peer.silent();
  });
  startZemlo();
  const std::string start = startMessage();
  // A masked text frame; the zero mask leaves the payload as it is.
  std::string frame{'\x81', static_cast<char>(0x80 | start.size())};
  frame.append(4, '\0');
  frame += start;
  auto reply = rawExchange(zemlo_->port(),
                           "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" +
                               frame,
                           3s);
  EXPECT_EQ(reply.data.rfind("HTTP/1.1 101", 0), 0u) << reply.data;
  // Frames from a server are not masked, so the message can be searched for in the raw bytes after
  // the 101 response.
  EXPECT_NE(reply.data.find(kStartedMsg), std::string::npos) << reply.data;
}

// --- endings while streaming ---

struct Ending {
  const char* name;
  std::function<void(RealtimePeer&)> afterSetup;  // the stand-in, once "started" is out
  bool clientStops;
  std::vector<std::string> messages;  // what the client gets after "started", exactly
  std::string errorPrefix;            // or else one error starting with this
  std::string errorCode;
  std::string logLine;  // start of the one "[stream]" line, "" for none
};

void PrintTo(const Ending& c, std::ostream* os) {
  *os << c.name;
}

const std::string kEmptyAudio =
    "Error committing input audio buffer, maybe no invalid audio stream.";
// Passed as the error event's message. The client gets it word for word with the code rate_limit,
// and the log line repeats it.
const std::string kRateLimited = "Throttling.RateQuota: Requests rate limit exceeded";

class StreamEndingE2E : public StreamE2E, public ::testing::WithParamInterface<Ending> {};

TEST_P(StreamEndingE2E, ClientIsToldAsMuchAsItNeeds) {
  const auto& c = GetParam();
  // The function is copied out of the parameter so that the script's lambda holds its own.
  auto afterSetup = c.afterSetup;
  cloud_.setRealtimeScript([afterSetup](RealtimePeer& peer) {
    if (!confirmSetup(peer)) return;
    afterSetup(peer);
  });
  startZemlo();
  auto& client = startSession();
  // Loud enough to open the speech gate. Four of the five scripts wait for this append, and with a
  // quiet chunk they would wait in vain.
  client.sendText(audioMessage(loudChunk()));
  if (c.clientStops) client.sendText(stopMessage());
  auto events = client.receiveUntilClosed();
  expectUpstreamClosedFirst();
  ASSERT_TRUE(events.back().isClosed()) << events.back().describe();
  // A case gives either an exact list of messages, which may be empty, or the start of a single
  // error. An empty errorPrefix selects the list.
  if (c.errorPrefix.empty()) {
    EXPECT_EQ(dataOf(events), c.messages);
  } else {
    ASSERT_EQ(events.size(), 2u) << events[0].describe();
    expectErrorMessage(events[0], c.errorPrefix, c.errorCode);
  }
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  auto lines = logged("[stream] dashscope loop ended");
  // An empty logLine demands that no such line exists, so a normal upstream close is held to being
  // silent in the log as well.
  if (c.logLine.empty()) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  } else {
    ASSERT_EQ(lines.size(), 1u) << zemlo_->logText();
    EXPECT_EQ(lines[0].rfind(c.logLine, 0), 0u) << lines[0];
  }
}

// An upstream error event reaches the client as its bare message, while the log adds "dashscope
// event error: ". "Access denied." maps to asr_upstream_error here, though during set-up the same
// text gives auth_invalid. A close with 1000 ends the session without an error; a lost connection
// is reported as network_broken.
INSTANTIATE_TEST_SUITE_P(
    Upstream, StreamEndingE2E,
    ::testing::Values(
        Ending{"ErrorEventWhileStreaming",
               [](RealtimePeer& peer) {
                 if (!receiveUntilType(peer, "input_audio_buffer.append")) return;
                 peer.sendText(errorEvent(kEmptyAudio));
                 peer.sendText(finalEvent("不该到达"));  // the downlink has ended
                 peer.silent();
               },
               false,
               {errorMsg(kEmptyAudio, "asr_empty_audio")},
               "",
               "",
               "[stream] dashscope loop ended: dashscope event error: " + kEmptyAudio},
        Ending{"AccessDeniedWhileStreaming",
               [](RealtimePeer& peer) {
                 if (!receiveUntilType(peer, "input_audio_buffer.append")) return;
                 peer.sendText(errorEvent("Access denied."));
                 peer.silent();
               },
               false,
               {errorMsg("Access denied.", "asr_upstream_error")},
               "",
               "",
               "[stream] dashscope loop ended: dashscope event error: Access denied."},
        Ending{"ErrorEventAfterStop",
               [](RealtimePeer& peer) {
                 // Waiting for the finish puts the error after the client's stop, which is what
                 // changes the log line to "ended after stop".
                 if (!receiveUntilType(peer, "session.finish")) return;
                 peer.sendText(errorEvent(kRateLimited));
                 peer.silent();
               },
               true,
               {errorMsg(kRateLimited, "rate_limit")},
               "",
               "",
               "[stream] dashscope loop ended after stop: dashscope event error: " + kRateLimited},
        Ending{"UpstreamClosesNormally",
               [](RealtimePeer& peer) {
                 if (!receiveUntilType(peer, "input_audio_buffer.append")) return;
                 peer.closeWith(1000, "done");
               },
               false,
               {},
               "",
               "",
               ""},
        Ending{"UpstreamConnectionLost",
               [](RealtimePeer& peer) {
                 if (!receiveUntilType(peer, "input_audio_buffer.append")) return;
                 // No close frame is sent, so the loss shows up in zemlo as a failed read.
                 peer.dropTcp();
               },
               false,
               {},
               "read dashscope event: ",
               "network_broken",
               "[stream] dashscope loop ended: read dashscope event: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's connection goes away without a close frame: the upstream is
// sent the close frame 1000 "client disconnected" and the client nothing.
class StreamClientLossE2E : public StreamE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamClientLossE2E, UpstreamGetsCloseFrame) {
  bool halfClose = GetParam();
  // zemlo drops the connection right after its close frame, which FakeCloud
  // would not record.
  CloseRecorder upstream(cloudCert(ca_));
  startZemlo(upstream.host());
  auto& client = startSession();
  client.sendText(audioMessage(loudChunk()));
  // The two messages are the configuration and the chunk. Without this wait the client could
  // vanish during set-up, which is a different path.
  ASSERT_TRUE(upstream.waitForMessages(2));  // streaming: the chunk went up
  // After a half close the client can still read, so this way also proves that it is sent nothing
  // but the end. After dropping the connection there is nothing left to read from.
  if (halfClose) {
    client.shutdownSend();
    auto events = client.receiveUntilClosed();
    EXPECT_EQ(dataOf(events), std::vector<std::string>{});
    EXPECT_TRUE(events.back().isClosed()) << events.back().describe();
  } else {
    client.dropTcp();
  }
  // The close frame is looked up only once the connection has ended, since before that it might
  // simply not have arrived yet.
  ASSERT_TRUE(upstream.waitForEnd());
  auto frame = upstream.closeFrame();
  ASSERT_TRUE(frame.has_value()) << upstream.endError();
  EXPECT_EQ(frame->code, 1000);
  EXPECT_EQ(frame->reason, "client disconnected");
  EXPECT_EQ(upstream.messages().size(), 2u);  // no commit, no finish

  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  auto lines = logged("[stream] client loop ended: ");
  ASSERT_EQ(lines.size(), 1u) << zemlo_->logText();
  EXPECT_EQ(lines[0].rfind("[stream] client loop ended: read client message: ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamClientLossE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HalfClose" : "DropTcp"; });

// Waits out the 15 s the session gives the upstream after the client's stop.
TEST_F(StreamE2E, StopWithoutSessionFinishedTimesOut) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (!confirmSetup(peer) || !receiveUntilType(peer, "session.finish")) return;
    peer.silent(60s);
  });
  startZemlo();
  auto& client = startSession();
  client.sendText(audioMessage(loudChunk()));
  client.sendText(stopMessage());
  auto events = client.receiveUntilClosed(40s);
  expectUpstreamClosedFirst();
  EXPECT_EQ(dataOf(events), std::vector<std::string>{errorMsg(
                                "timeout waiting for session.finished", "upstream_timeout")});
  EXPECT_TRUE(events.back().isClosed()) << events.back().describe();
  auto session = cloud_.realtimeSession(0);
  // Configuration, chunk, commit and finish: the stop was passed on in full before the wait began.
  ASSERT_EQ(session.messages.size(), 4u);
  EXPECT_EQ(session.messages[2].data, kCommit);
  EXPECT_EQ(session.messages[3].data, kFinish);
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  // Running out of time is told to the client but does not count as the upstream loop ending by
  // itself, so that line must be absent.
  EXPECT_EQ(logged("[stream] dashscope loop ended"), std::vector<std::string>{});
}

// --- the upgrade ---

TEST_F(StreamE2E, OriginsAcceptedAndRefused) {
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  // A request without an Origin passes, as do http and https origins on the local host, with or
  // without a port. The host is compared as a whole, so "localhost.evil.example" does not pass for
  // "localhost". The scheme in capitals and the literal "null" are refused.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://localhost", true},
      {"https://127.0.0.1:8443", true},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"HTTP://localhost", false},
      {"null", false},
  };
  startZemlo();
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no Origin header)"));
    auto& client = connect(c.origin);
    if (!c.accepted) {
      EXPECT_EQ(client.status(), 403);
      // One process serves all cases and its log keeps growing, so the running count is raised
      // first: the third refusal expects three lines of each kind.
      ++refused;
      EXPECT_TRUE(eventually([&] { return logged("[stream] upgrade error: ").size() == refused; }))
          << zemlo_->logText();
      EXPECT_TRUE(eventually([&] { return logged("GET /v1/stream 403 ").size() == refused; }))
          << zemlo_->logText();
      continue;
    }
    ASSERT_TRUE(client.upgraded()) << client.status();
    // The session runs: a bad start message gets its answer.
    client.sendText("{}");
    auto events = client.receiveUntilClosed();
    EXPECT_EQ(dataOf(events),
              std::vector<std::string>{errorMsg("expected start message", "client_protocol")});
  }
  // Neither the refused clients nor those with a bad start message caused an upstream connection.
  EXPECT_TRUE(cloud_.realtimeSessions().empty());
}

}  // namespace
}  // namespace zemlo::test
