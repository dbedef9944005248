/*
 * Implements the client's subcommands and the table through which they are found by name. A runner
 * checks its arguments, calls zemlo on the local port through runAsync, prints the result on
 * standard output and returns an exit status; errors and timings go to standard error. Errors pass
 * through fail or usageError, which print one line and return the matching status, so a runner can
 * end with a single return. Replies are parsed without exceptions and their fields are checked for
 * type before use.
 */
#include "client/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "client/doctor.h"
#include "client/error_words.h"
#include "client/live_stream.h"
#include "client/terminal.h"
#include "client/zemlo_http.h"
#include "common/wav.h"
#include "platform/async/aliases.h"
#include "platform/json/wire_json.h"

namespace zemlo::client {
namespace {

using nlohmann::json;
using platform::Clock;

std::string seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

// Gives an empty string when the key is absent or its value is not a string, so callers can read a
// reply without checking its shape first.
std::string jsonString(const json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The port line every failure to reach zemlo ends with.
int unreachable(const Error& e) {
  return fail(e.text() + " (is zemlo running? zemlo-client doctor checks)");
}

// --- stream ------------------------------------------------------------

constexpr std::string_view kStreamHelp =
    "usage: zemlo-client stream [--speed X] [--json] [--port N] FILE\n"
    "\n"
    "Streams a WAV file (16 kHz, 16-bit, mono PCM) through zemlo's /v1/stream the\n"
    "way the dictation app does, in real time or faster. On a terminal the partial\n"
    "transcript updates in place; each final transcript is printed on a line of\n"
    "its own. A summary follows on standard error: audio seconds, the time to\n"
    "\"started\" and the time from \"stop\" to \"finished\".\n"
    "\n"
    "  --speed X   send X times faster than real time (default 1)\n"
    "  --json      print zemlo's messages as they come, one JSON object a line\n"
    "  --port N    zemlo's port (default: ZEMLO_PORT, else 18089)\n"
    "\n"
    "Exit status: 0 when the session finished, 1 on an error (zemlo's error code\n"
    "in plain words), 2 on a usage error.\n";

// The flag says whether the option takes a value: --speed does and is read with value(), --json
// does not and is read with has().
constexpr tools::OptionDef kStreamOptions[] = {{"speed", true}, {"json", false}};

// A WAV file the stream can carry, or why not.
Result<audio::WavLayout> openStreamWav(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + std::strerror(errno));
  struct stat st;
  std::string head(audio::kWavHeadLimit, '\0');
  // Stays -1 when fstat fails, so that case and a failed read share one error path below.
  ssize_t n = -1;
  bool directory = false;
  if (::fstat(fd, &st) == 0) {
    directory = S_ISDIR(st.st_mode);
    if (!directory) n = ::read(fd, head.data(), head.size());
  }
  // close() may change errno, so the reason for the failure is saved before it.
  int readErrno = errno;
  ::close(fd);
  if (directory) return Error(path + ": is a directory");
  if (n < 0) return Error(path + ": " + std::strerror(readErrno));
  // A file shorter than the head limit leaves unused zero bytes at the end; they are cut off so
  // that the parser sees only what was read.
  head.resize(static_cast<std::size_t>(n));
  // Only the start of the file is in memory, so the parser gets the full size as a separate
  // argument.
  auto layout = audio::readWavHeader(head, static_cast<std::uint64_t>(st.st_size));
  if (!layout.ok()) {
    return Error(path + ": " + layout.error().text() +
                 "; zemlo streams 16000 Hz, 16-bit, mono PCM WAV");
  }
  // A readable WAV in another format gets its own message, which names the format found and the
  // command that converts it. It must come after the header check, since it uses the parsed
  // layout.
  if (!audio::isStreamFormat(layout->format)) {
    return Error(
        path + ": it is " + audio::describeFormat(layout->format) +
        "; zemlo streams 16000 Hz, 16-bit, mono PCM (convert it with: ffmpeg -i IN -ar 16000 "
        "-ac 1 -c:a pcm_s16le OUT.wav)");
  }
  if (layout->dataSize == 0) return Error(path + ": it holds no audio");
  return layout;
}

void printSummary(const StreamReport& report, double speed) {
  char audioText[64];
  std::snprintf(audioText, sizeof audioText, "%.1f s of audio", report.audioSeconds);
  std::string line = audioText;
  // The speed is mentioned only when it differs from the default; 2 is printed as "sent at 2x",
  // without trailing zeros.
  if (speed != 1.0) {
    char speedText[32];
    std::snprintf(speedText, sizeof speedText, " sent at %gx", speed);
    line += speedText;
  }
  // Both times are optional. One that was not measured is left out of the summary instead of being
  // shown as zero.
  if (report.toStarted) line += "; \"started\" after " + seconds(*report.toStarted);
  if (report.stopToFinished)
    line += "; \"finished\" " + seconds(*report.stopToFinished) + " after \"stop\"";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Checks the arguments and the file before it connects, so a bad path or format is reported even
// when zemlo is not running.
int runStream(const Context& context, const tools::ParsedArgs& args) {
  if (args.positional.size() != 1) return usageError("stream", "give one WAV file");
  double speed = 1.0;
  if (auto text = args.value("speed")) {
    auto parsed = tools::parsePositive(*text, "--speed");
    if (!parsed.ok()) return usageError("stream", parsed.error().text());
    speed = *parsed;
  }
  const std::string& path = args.positional[0];
  auto layout = openStreamWav(path);
  if (!layout.ok()) return fail(layout.error().text());

  const bool jsonLines = args.has("json");
  // Shared ownership, because the message callback keeps its own reference to the line while this
  // function still needs it to clear the display afterwards.
  auto line = std::make_shared<LiveLine>(stdout);
  StreamSettings settings;
  settings.speed = speed;
  settings.onMessage = [jsonLines, line](const std::string& raw, const json& message) {
    if (jsonLines) {
      // Trailing line breaks are removed from a copy before one is added, so a message takes
      // exactly one line whether or not it came with its own.
      std::string text = raw;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::printf("%s\n", text.c_str());
      // Output to a pipe or file is buffered in blocks; without the flush, a program reading it
      // would get the messages late.
      std::fflush(stdout);
      return;
    }
    std::string type = jsonString(message, "type");
    // A partial replaces what the line shows, a final ends it. Messages of other types print
    // nothing in this mode.
    if (type == "partial") line->show(jsonString(message, "text"));
    if (type == "final") line->finish(jsonString(message, "text"));
  };
  auto source = std::make_shared<PcmFile>(path, layout->dataOffset, layout->dataSize);
  auto report = runAsync(streamAudio(context.port, source, settings));
  // A partial transcript may still be on the terminal, so it is cleared before an error or the
  // summary is written.
  line->clear();
  std::fflush(stdout);
  if (!report.ok()) return unreachable(report.error());
  // Two kinds of failure are kept apart: above, the exchange itself failed; here it worked, but
  // zemlo reported an error, whose code is put into plain words.
  if (report->error) {
    return fail(plainWords(report->error->code) + " (zemlo said: " + report->error->text + ")");
  }
  printSummary(*report, speed);
  return kExitOk;
}

// --- transcribe --------------------------------------------------------

constexpr std::string_view kTranscribeHelp =
    "usage: zemlo-client transcribe [--port N] FILE\n"
    "\n"
    "Uploads an audio file to zemlo's /v1/transcribe-sync (one-shot recognition;\n"
    "zemlo passes the file on as it is) with a progress bar on a terminal, then\n"
    "prints the text, and the time it took on standard error.\n"
    "\n"
    "  --port N    zemlo's port (default: ZEMLO_PORT, else 18089)\n"
    "\n"
    "Exit status: 0 with a transcript, 1 on an error, 2 on a usage error.\n";

// A multipart/form-data body with the file as its part "file", read from
// the file while it is sent.
class MultipartFile final : public platform::BodyProducer {
 public:
  // Takes over the descriptor, which the destructor closes; copying is disabled because two copies
  // would close it twice. The file size is fixed here and is part of size().
  MultipartFile(int fd, std::uint64_t fileSize, const std::string& fileName, std::string boundary)
      : fd_(fd), fileSize_(fileSize), boundary_(std::move(boundary)) {
    head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            safeName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The line break before the dashes belongs to the delimiter, not to the file's content, and
    // the two dashes after the boundary mark the end of the whole body.
    tail_ = "\r\n--" + boundary_ + "--\r\n";
  }
  ~MultipartFile() override { ::close(fd_); }
  MultipartFile(const MultipartFile&) = delete;
  MultipartFile& operator=(const MultipartFile&) = delete;

  // Has to match the number of bytes read() delivers in total, which is why readFile neither
  // exceeds the file size nor accepts a shorter file.
  std::uint64_t size() const override { return head_.size() + fileSize_ + tail_.size(); }

  // at_ counts the bytes delivered so far and picks the section. With a head of 150 bytes and a
  // file of 1000, positions 0 to 149 come from the head, 150 to 1149 from the file, and 1150
  // starts the tail. One call stays within one section, so it may return less than fits. An empty
  // file leads straight to the tail, and after the tail the result is 0.
  Result<std::size_t> read(std::span<char> out) override {
    if (at_ < head_.size()) return copyFrom(head_, at_, out);
    if (at_ < head_.size() + fileSize_) return readFile(out);
    return copyFrom(tail_, at_ - head_.size() - fileSize_, out);
  }

  const std::string& boundary() const { return boundary_; }

 private:
  // Quotes and line breaks in a name would break the part's head.
  static std::string safeName(std::string name) {
    // Only the last path component is sent: /tmp/a"b.wav becomes a_b.wav.
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) {
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would count as negative,
      // fall below 0x20 and be replaced.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return name;
  }

  // from is an offset within text, not within the body; at_ still moves by the copied amount, so
  // the next call continues where this one stopped.
  std::size_t copyFrom(const std::string& text, std::uint64_t from, std::span<char> out) {
    std::size_t n = std::min<std::size_t>(out.size(), text.size() - static_cast<std::size_t>(from));
    std::memcpy(out.data(), text.data() + from, n);
    at_ += n;
    return n;
  }

  Result<std::size_t> readFile(std::span<char> out) {
    std::uint64_t left = head_.size() + fileSize_ - at_;
    // Limited to what is left of the original size, so a file that grows during the upload does
    // not push extra bytes into the body.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
    ssize_t n;
    // A signal may interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    do {
      n = ::read(fd_, out.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error(std::string("read the file: ") + std::strerror(errno));
    // The end of the file before the original size is reached would leave the body shorter than
    // size() said, so the upload stops with an error.
    if (n == 0) return Error("the file got shorter while it was sent");
    at_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

  int fd_;
  std::uint64_t fileSize_;
  std::string boundary_;
  std::string head_, tail_;
  std::uint64_t at_ = 0;
};

// Four random 32-bit numbers, eight hex digits apiece, follow the 13-character prefix, 45
// characters in all. The randomness makes it very unlikely that the boundary occurs inside the
// file.
std::string randomBoundary() {
  std::random_device random;
  std::string out = "zemlo-client-";
  for (int i = 0; i < 4; ++i) {
    char part[16];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    out += part;
  }
  return out;
}

int runTranscribe(const Context& context, const tools::ParsedArgs& args) {
  if (args.positional.size() != 1) return usageError("transcribe", "give one audio file");
  const std::string& path = args.positional[0];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite it. The descriptor is open here only if fstat was
    // the call that failed.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return fail(path + ": " + std::strerror(err));
  }
  // The body's size is taken from st_size up front, which a pipe or device does not state
  // usefully.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + ": not a regular file");
  }
  // From here on body owns fd, so the returns below must not close it.
  MultipartFile body(fd, static_cast<std::uint64_t>(st.st_size), path, randomBoundary());
  ProgressBar bar(body.size());
  ZemloCall call;
  call.method = "POST";
  call.target = "/v1/transcribe-sync";
  call.contentType = "multipart/form-data; boundary=" + body.boundary();
  // The call refers to body and bar without owning them. Both are locals that outlive it, because
  // runAsync hands back the finished reply before this function goes on.
  call.producer = &body;
  call.progress = [&bar](std::uint64_t sent, std::uint64_t) { bar.update(sent); };
  // zemlo waits up to 60 s for the cloud.
  call.replyLimit = std::chrono::seconds(90);
  const auto began = Clock::now();
  auto reply = runAsync(callZemlo(context.port, std::move(call)));
  bar.clear();
  if (!reply.ok()) return unreachable(reply.error());
  if (reply->status != 200) {
    return fail("transcription failed (" + std::to_string(reply->status) +
                "): " + replyErrorText(*reply));
  }
  // The last argument turns parse exceptions off. Malformed text gives a discarded value, which
  // fails the object check like any other wrong type.
  json value = json::parse(reply->body, nullptr, false);
  if (!value.is_object()) return fail("zemlo's reply is not JSON: " + reply->body);
  std::printf("%s\n", printable(jsonString(value, "text")).c_str());
  std::fflush(stdout);
  // A null default stands in for an absent field, so absent and non-numeric values both end up as
  // -1.
  auto cloudMs =
      value.value("duration_ms", json()).is_number() ? value["duration_ms"].get<long long>() : -1;
  // The total goes to standard error, so standard output holds nothing but the transcript and can
  // be redirected.
  std::fprintf(stderr, "took %s (the cloud: %lld ms)\n", seconds(Clock::now() - began).c_str(),
               cloudMs);
  return kExitOk;
}

// --- refine ------------------------------------------------------------

constexpr std::string_view kRefineHelp =
    "usage: zemlo-client refine [--style NAME] [--port N] [TEXT... | -]\n"
    "\n"
    "Asks zemlo's /v1/refine to clean the text up and prints the refined text.\n"
    "Without TEXT, or with -, the text is read from standard input.\n"
    "When the chat model could not be used, zemlo answers with the text unchanged\n"
    "(a fallback): it is printed as it came, the reason goes to standard error and\n"
    "the exit status is 1.\n"
    "\n"
    "  --style NAME  the style rule to apply (default: zemlo's default style)\n"
    "  --port N      zemlo's port (default: ZEMLO_PORT, else 18089)\n";

constexpr tools::OptionDef kRefineOptions[] = {{"style", true}};

// Joins the words with single spaces, as the shell had split them: {"a", "b"} becomes "a b". No
// space is added while the text is still empty, so empty words at the start leave no trace.
std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

int runRefine(const Context& context, const tools::ParsedArgs& args) {
  std::string text;
  if (args.positional.empty() || (args.positional.size() == 1 && args.positional[0] == "-")) {
    // Reads to the end of the input and keeps line breaks; the stream-buffer iterators do not skip
    // white space.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    text = joinWords(args.positional);
  }
  json request{{"text", text}};
  // style is sent only when it was given; without it the choice is left to zemlo.
  if (auto style = args.value("style")) request["style"] = *style;
  ZemloCall call;
  call.method = "POST";
  call.target = "/v1/refine";
  call.contentType = "application/json";
  call.body = platform::toWire(request);
  auto reply = runAsync(callZemlo(context.port, std::move(call)));
  if (!reply.ok()) return unreachable(reply.error());
  if (reply->status != 200) {
    return fail("refine failed (" + std::to_string(reply->status) + "): " + replyErrorText(*reply));
  }
  json value = json::parse(reply->body, nullptr, false);
  if (!value.is_object()) return fail("zemlo's reply is not JSON: " + reply->body);
  std::printf("%s\n", printable(jsonString(value, "refined_text")).c_str());
  std::fflush(stdout);
  // The text has already been printed at this point, so a script still gets usable output while
  // the exit status tells it that nothing was refined. Only a JSON true counts, not the string
  // "true".
  if (auto flag = value.find("fallback"); flag != value.end() && *flag == true) {
    return fail("fallback: the text came back unrefined: " + jsonString(value, "error"));
  }
  return kExitOk;
}

// --- reload-hotwords, health ---------------------------------------------

constexpr std::string_view kReloadHelp =
    "usage: zemlo-client reload-hotwords [--port N]\n"
    "\n"
    "Makes zemlo read its hotword file again (the one it found at start, or the\n"
    "first it finds now) and prints how many words it holds.\n"
    "\n"
    "  --port N    zemlo's port (default: ZEMLO_PORT, else 18089)\n";

int runReload(const Context& context, const tools::ParsedArgs& args) {
  if (!args.positional.empty()) return usageError("reload-hotwords", "takes no arguments");
  ZemloCall call;
  call.method = "POST";
  call.target = "/v1/reload-hotwords";
  auto reply = runAsync(callZemlo(context.port, std::move(call)));
  if (!reply.ok()) return unreachable(reply.error());
  if (reply->status != 200) {
    return fail("reload failed (" + std::to_string(reply->status) + "): " + replyErrorText(*reply));
  }
  json value = json::parse(reply->body, nullptr, false);
  // An absent or non-integer count becomes -1, so the check below rejects it together with a
  // negative number.
  long long words = value.is_object() && value.value("words", json()).is_number_integer()
                        ? value["words"].get<long long>()
                        : -1;
  if (words < 0) return fail("zemlo's reply is not what reload-hotwords expects: " + reply->body);
  std::printf("hotwords reloaded: %lld words\n", words);
  return kExitOk;
}

constexpr std::string_view kHealthHelp =
    "usage: zemlo-client health [--port N]\n"
    "\n"
    "Asks zemlo's /health whether it is up and prints the model it reports.\n"
    "\n"
    "  --port N    zemlo's port (default: ZEMLO_PORT, else 18089)\n";

int runHealth(const Context& context, const tools::ParsedArgs& args) {
  if (!args.positional.empty()) return usageError("health", "takes no arguments");
  auto reply = runAsync(callZemlo(context.port, ZemloCall{.target = "/health"}));
  if (!reply.ok()) return unreachable(reply.error());
  json value = json::parse(reply->body, nullptr, false);
  // Another program may be listening on the port, so a status of 200 is not enough: the body must
  // also be an object whose status is "ok".
  if (reply->status != 200 || !value.is_object() || jsonString(value, "status") != "ok") {
    return fail("something answers on 127.0.0.1:" + std::to_string(context.port) +
                " but not as zemlo does (status " + std::to_string(reply->status) + ")");
  }
  std::printf("zemlo is up on 127.0.0.1:%u, model %s\n", context.port,
              printable(jsonString(value, "model")).c_str());
  return kExitOk;
}

}  // namespace

std::span<const Command> commands() {
  // Static, because the returned span and the pointers from findCommand refer to its entries and
  // must stay valid after the call. It is built on the first call, which is also when doctorHelp()
  // and doctorOptions() run.
  static const Command table[] = {
      {"stream", "stream a WAV file through /v1/stream", kStreamHelp, kStreamOptions, runStream},
      {"transcribe",
       "transcribe a file once through /v1/transcribe-sync",
       kTranscribeHelp,
       {},
       runTranscribe},
      {"refine", "refine text through /v1/refine", kRefineHelp, kRefineOptions, runRefine},
      {"reload-hotwords", "make zemlo reread its hotword file", kReloadHelp, {}, runReload},
      {"health", "check that zemlo is up", kHealthHelp, {}, runHealth},
      {"doctor", "find what keeps zemlo from working", doctorHelp(), doctorOptions(), runDoctor},
  };
  return table;
}

// Compares whole names, so abbreviations are not accepted, and returns null for an unknown one;
// the caller has to check.
const Command* findCommand(std::string_view name) {
  for (const auto& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The message may contain text from a file name or a reply, so it goes through printable before it
// reaches the terminal.
int fail(std::string_view message) {
  std::fprintf(stderr, "zemlo-client: %s\n", printable(message).c_str());
  return kExitFailure;
}

// An empty command name means that the error came before a command was known, and the hint then
// points to the general help.
int usageError(std::string_view command, std::string_view message) {
  std::string help =
      command.empty() ? "zemlo-client --help" : "zemlo-client " + std::string(command) + " --help";
  std::fprintf(stderr, "zemlo-client: %s (see %s)\n", printable(message).c_str(), help.c_str());
  return kExitUsage;
}

// The flag wins over the environment, and the environment over the default 18089. A malformed flag
// is an error and does not fall back to ZEMLO_PORT; an empty variable counts as not set.
Result<std::uint16_t> resolvePort(const tools::ParsedArgs& args, std::string_view envValue) {
  if (auto flag = args.value("port")) return tools::parsePort(*flag, "--port");
  if (!envValue.empty()) return tools::parsePort(envValue, "ZEMLO_PORT");
  return std::uint16_t{18089};
}

}  // namespace zemlo::client
