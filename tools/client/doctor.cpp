/*
 * Runs a fixed series of checks on what zemlo needs, turns each into one or more findings, and
 * prints them together once the last check is done. The order matters: reading the dotenv files
 * changes this process's environment, and the settings, certificate, proxy and file checks that
 * follow depend on the result. The cloud host check also stores the host from which the proxy
 * check's URL is built. Whether zemlo answered is found out early and carried forward, because it
 * softens a missing account key and decides if a live session can be tried. The exit status
 * depends only on the number of problems.
 */
#include "client/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/error_words.h"
#include "client/live_stream.h"
#include "client/terminal.h"
#include "client/zemlo_http.h"
#include "common/wav.h"
#include "env.h"
#include "hotword/corpus.h"
#include "log_file.h"
#include "platform/sys/dotenv.h"
#include "platform/sys/files.h"
#include "platform/sys/paths.h"
#include "platform/net/proxy.h"
#include "platform/net/url.h"
#include "refine/config.h"
#include "settings.h"
#include "upstream.h"

namespace zemlo::client {
namespace {

using nlohmann::json;

// Only kProblem counts towards the exit status; a run that ends with nothing but notes still
// returns 0.
enum class Level { kOk, kNote, kProblem };

// One check: a line with its verdict, the places it looked at, and what to
// do when it is not right.
struct Finding {
  // Starts at kOk, so a check that builds its finding in steps changes it only on the branches
  // where something is amiss.
  Level level = Level::kOk;
  std::string line;
  std::vector<std::string> details;
  // Left empty when there is nothing to do; print() then leaves out the whole line.
  std::string whatToDo;
};

// The default port and the exit codes are written out by hand here, so they must be kept in step
// with Context and the kExit constants.
constexpr std::string_view kHelp =
    "usage: zemlo-client doctor [--live] [--zemlo PATH] [--port N]\n"
    "\n"
    "Checks, one line each, what zemlo needs: that it answers on its port; that\n"
    "its log file can be written where it is expected; that the account key is\n"
    "set (never shown); the cloud host, the trusted certificate authorities and\n"
    "the proxy in effect for the cloud; and which hotword and refine files zemlo\n"
    "finds, with every place searched in order and the one that wins. Settings\n"
    "are read as zemlo reads them at start from this environment, dotenv files\n"
    "included.\n"
    "\n"
    "  --live        also run one short stream session (one second of a tone)\n"
    "                and say what went wrong in plain words\n"
    "  --zemlo PATH  the zemlo executable (default: the one beside zemlo-client);\n"
    "                its directory decides the bundle places searched\n"
    "  --port N      zemlo's port (default: ZEMLO_PORT, else 18089)\n"
    "\n"
    "Exit status: 0 when nothing is wrong, 1 when a check found a problem.\n";

// The flag tells whether the option takes a value: runDoctor asks for "live" with has() and for
// "zemlo" with value().
constexpr tools::OptionDef kOptions[] = {{"live", false}, {"zemlo", true}};

// stat() follows symbolic links, so a link to a directory counts as one. Any failure of stat(),
// such as a parent that may not be searched, reads as "not a directory".
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The three tags are all seven characters wide, so the text after them lines up. The strings pass
// through printable() here and not in the checks, which can therefore put paths, variables and
// zemlo's replies into a finding as they come.
void print(const Finding& f) {
  const char* tag = f.level == Level::kOk     ? "ok     "
                    : f.level == Level::kNote ? "note   "
                                              : "PROBLEM";
  std::printf("%s  %s\n", tag, printable(f.line).c_str());
  for (const auto& detail : f.details) std::printf("           %s\n", printable(detail).c_str());
  if (!f.whatToDo.empty()) std::printf("         what to do: %s\n", printable(f.whatToDo).c_str());
}

// --- zemlo itself ----------------------------------------------------------

Finding checkExecutable(const std::string& zemloPath) {
  // For a directory X_OK means it may be searched, so access() alone would accept one; hence the
  // second test.
  if (::access(zemloPath.c_str(), X_OK) == 0 && !isDirectory(zemloPath)) {
    return {Level::kOk, "zemlo executable: " + zemloPath, {}, {}};
  }
  // The run goes on after this problem: the later checks still use the directory of the path
  // given, whether or not a program is there.
  return {Level::kProblem,
          "no zemlo executable at " + zemloPath,
          {"the bundle places below are those of " + platform::dirName(zemloPath)},
          "install zemlo-client beside zemlo, or give zemlo's path with --zemlo"};
}

// Whether zemlo answered, for the live session.
Finding checkAnswers(std::uint16_t port, bool& answering) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  ZemloCall call;
  call.target = "/health";
  // Both limits are set, so neither a connection that hangs nor a listener that accepts and then
  // stays silent can hold up the remaining checks for long.
  call.connectLimit = call.replyLimit = std::chrono::seconds(3);
  auto reply = runAsync(callZemlo(port, std::move(call)));
  // Cleared before the first return, so both failure branches leave it false; it turns true only
  // once the reply has been recognised as zemlo's.
  answering = false;
  if (!reply.ok()) {
    return {Level::kProblem,
            reply.error().text(),
            {},
            "start zemlo (scripts/run.sh, or the app that bundles it), or give the port "
            "it uses with --port or ZEMLO_PORT"};
  }
  // With false as the last argument a body that is not JSON gives a discarded value instead of an
  // exception. That value is not an object, so a web page from some other server ends in the
  // branch below.
  json value = json::parse(reply->body, nullptr, false);
  // is_object() has to come before value(), which throws on anything but an object. The json()
  // default makes a missing status compare as null, and a status of another type simply compares
  // unequal.
  if (reply->status != 200 || !value.is_object() || value.value("status", json()) != "ok") {
    return {Level::kProblem,
            "something that is not zemlo answers on " + where,
            {},
            "stop whatever holds the port, or run zemlo on another one (ZEMLO_PORT)"};
  }
  answering = true;
  // Fetched as json first, since asking directly for a string would throw if the model were, say,
  // a number. A missing or non-string model leaves the name empty, and zemlo still counts as
  // answering.
  std::string model =
      value.value("model", json()).is_string() ? value["model"].get<std::string>() : "";
  return {Level::kOk, "zemlo answers on " + where + " (model " + model + ")", {}, {}};
}

// --- log file and settings ---------------------------------------------------

Finding checkLogFile(const std::string& home) {
  const std::string path = logFilePath(home);
  const std::string dir = platform::dirName(path);
  if (!isDirectory(dir)) {
    return {Level::kProblem,
            "the log directory " + dir + " does not exist",
            {"zemlo does not create it: without it zemlo logs to standard error only"},
            "create it: mkdir -p \"" + dir + "\""};
  }
  struct stat st;
  // A log that is not there yet is no problem as long as the directory lets zemlo make one, so the
  // right to write is tested on the directory here and on the file itself further down.
  if (::stat(path.c_str(), &st) != 0) {
    if (::access(dir.c_str(), W_OK) != 0) {
      return {Level::kProblem,
              "zemlo cannot create its log file in " + dir,
              {},
              "make " + dir + " writable for this user"};
    }
    return {Level::kOk, "log file: " + path + " (zemlo makes it at start)", {}, {}};
  }
  if (::access(path.c_str(), W_OK) != 0) {
    return {Level::kProblem,
            "zemlo cannot write its log file " + path,
            {},
            "make it writable for this user, or remove it"};
  }
  // The division drops the remainder: 1023 bytes show as 0 KiB and 2047 as 1 KiB.
  Finding ok{
      Level::kOk, "log file: " + path + " (" + std::to_string(st.st_size / 1024) + " KiB)", {}, {}};
  // A file of exactly kLogRotateBytes gets no remark. The size in the message is plain text and
  // has to follow that constant.
  if (st.st_size > kLogRotateBytes)
    ok.details.push_back("over 5 MiB: it is renamed to " + path + ".1.log at zemlo's next start");
  return ok;
}

// Loads the dotenv files as zemlo does at start, so later checks see what
// zemlo would; says where the account key comes from, never its value.
std::vector<Finding> checkDotenvAndKey(const std::string& exeDir, const std::string& home,
                                       bool zemloAnswers) {
  // Must be read before any file is loaded: afterwards a key from a file can no longer be told
  // from one that was in the environment already.
  const bool keyInEnvironment = !getenvString("DASHSCOPE_API_KEY").empty();
  std::string keyFrom = keyInEnvironment ? "the environment" : "";
  Finding files{Level::kOk,
                "dotenv files (the first setting of a variable wins; the environment over both)",
                {},
                {}};
  // The key is looked up again after each file, and the first file after which it is there gets
  // the credit. If the environment has none, the first file sets other variables and the second
  // sets the key, keyFrom becomes the second path.
  for (const std::string& path : dotenvPaths(exeDir, home)) {
    if (path.empty()) continue;
    if (!platform::pathExists(path)) {
      files.details.push_back(path + ": not there");
      continue;
    }
    Status err = platform::loadDotenvFile(path);
    if (err) {
      // One bad file makes the finding a problem, but the loop goes on, so the other files are
      // still loaded and listed.
      files.level = Level::kProblem;
      files.details.push_back(path + ": skipped whole: " + err->text());
      files.whatToDo = "fix the file: KEY=value lines, # comments";
      continue;
    }
    files.details.push_back(path + ": read");
    if (keyFrom.empty() && !getenvString("DASHSCOPE_API_KEY").empty()) keyFrom = path;
  }
  // Stands only if keyFrom was filled in; both branches below replace the finding whole.
  Finding key{Level::kOk, "account key: set, from " + keyFrom, {}, {}};
  if (keyFrom.empty() && zemloAnswers) {
    // The running zemlo had a key: it was started with another environment.
    key = {Level::kNote,
           "account key: not set here; the running zemlo got one elsewhere",
           {},
           "a zemlo started from this environment would stop: see ~/.config/tovrik/.env"};
  } else if (keyFrom.empty()) {
    key = {Level::kProblem,
           "account key: DASHSCOPE_API_KEY is not set (zemlo stops at start)",
           {},
           "put DASHSCOPE_API_KEY=... in ~/.config/tovrik/.env, or in zemlo's environment"};
  }
  return {files, key};
}

// Has a lasting effect: the host set here is the one checkProxy tests, so this must run first. The
// verdict is kOk for any host, and one that makes no usable URL is reported by checkProxy. Whether
// DASHSCOPE_HOST is set is asked after the dotenv files are loaded, so a value from such a file
// counts as a setting too.
Finding checkCloudHost(const std::string& host) {
  upstream::setServiceHost(host);
  const bool fromSetting = !getenvString("DASHSCOPE_HOST").empty();
  return {Level::kOk,
          "cloud host: " + upstream::serviceHost() +
              (fromSetting ? " (DASHSCOPE_HOST)" : " (the default)"),
          {},
          {}};
}

Finding checkTrust() {
  std::string file = getenvString("SSL_CERT_FILE");
  std::string dir = getenvString("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) {
    return {Level::kOk, "trusted certificate authorities: OpenSSL's defaults", {}, {}};
  }
  Finding f{Level::kOk, "trusted certificate authorities:", {}, {}};
  if (!file.empty()) {
    // A throwaway context, used only to see whether OpenSSL can load the file; no connection is
    // made with it. The error_code overload reports a failure without throwing.
    boost::asio::ssl::context probe(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    probe.load_verify_file(file, ec);
    f.line += " SSL_CERT_FILE=" + file;
    if (ec) {
      f.level = Level::kProblem;
      f.details.push_back("SSL_CERT_FILE holds no certificate zemlo can load: " + ec.message());
      f.whatToDo = "point SSL_CERT_FILE at a PEM file of CA certificates, or unset it";
    }
  }
  if (!dir.empty()) {
    f.line += " SSL_CERT_DIR=" + dir;
    // Tests only that the directory is there; the certificates in it are not opened.
    if (!isDirectory(dir)) {
      f.level = Level::kProblem;
      f.details.push_back("SSL_CERT_DIR is not a directory");
      f.whatToDo = "point SSL_CERT_DIR at a directory of CA certificates, or unset it";
    }
  }
  return f;
}

// "SOCKS5 proxy socks5h://host:port, which looks up the cloud's name".
std::string proxyKindWords(const platform::ProxyServer& proxy) {
  using platform::ProxyKind;
  // There is no default label, so a compiler with switch warnings on can point out a newly added
  // kind. The two SOCKS5 forms are worded apart because they differ in which side resolves the
  // cloud's name, which matters when a lookup fails.
  switch (proxy.kind) {
    case ProxyKind::http: return "HTTP proxy " + proxy.display();
    case ProxyKind::https: return "HTTPS proxy " + proxy.display() + ", over TLS to the proxy";
    case ProxyKind::socks5:
      return "SOCKS5 proxy " + proxy.display() + ", with the cloud's name looked up here";
    case ProxyKind::socks5h:
      return "SOCKS5 proxy " + proxy.display() + ", which looks up the cloud's name";
  }
  return "proxy " + proxy.display();
}

Finding checkProxy(const platform::ProxySettings& settings) {
  auto url = platform::parseUrl(upstream::realtimeUrl());
  if (!url.ok()) {
    return {Level::kProblem,
            "the cloud host cannot be used: " + url.error().text(),
            {},
            "set DASHSCOPE_HOST to a host name or IP, optionally with :port"};
  }
  const std::string target = platform::joinHostPort(url->host, url->port);
  // There are three outcomes: an error when the proxy setting cannot be used, an empty value for a
  // direct connection, or the proxy to go through. Hence *proxy below asks whether there is one,
  // and **proxy is the server itself.
  auto proxy = platform::proxyFor(settings, url->host, url->port);
  if (!proxy.ok()) {
    return {Level::kProblem,
            "proxy: " + proxy.error().text(),
            {},
            "set " + settings.httpsProxyName +
                " to http://, https://, socks5:// or socks5h://host:port, or unset it"};
  }
  if (*proxy) {
    return {Level::kOk,
            "connections to " + target + " go through the " + proxyKindWords(**proxy) + " (" +
                settings.httpsProxyName + ")",
            {},
            {}};
  }
  // Tells apart the two reasons for going direct: no proxy is set at all, or one is set but does
  // not apply to this host.
  if (settings.httpsProxy.empty())
    return {Level::kOk, "connections to " + target + " go direct (no HTTPS_PROXY)", {}, {}};
  return {
      Level::kOk, "connections to " + target + " go direct (NO_PROXY, or a loopback host)", {}, {}};
}

// --- files zemlo searches ----------------------------------------------------

Finding checkHotwords(const std::string& exeDir, const std::string& home) {
  const std::vector<std::string> places = hotwordSearchPlaces(exeDir, home);
  // The first place that exists wins, even if its file then proves unreadable; later places are
  // not tried instead. The refine files below differ, as blank or unreadable ones are passed over.
  const std::string winner = firstExistingPlace(places);
  // Means nothing when winner is empty: the search could then match an unset first place. That is
  // why the loop tests winner.empty() before it compares with used.
  const auto used =
      static_cast<std::size_t>(std::find(places.begin(), places.end(), winner) - places.begin());
  Finding f;
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::string label = std::to_string(i + 1) + ". ";
    if (i == 0) {
      label += places[0].empty() ? "HOTWORDS_FILE: not set" : "HOTWORDS_FILE=" + places[0];
    } else {
      label += places[i];
    }
    // With three places of which the second exists, used is 1: the first is marked "not there",
    // the second "<- used", and the third is listed bare, since the search never gets that far. An
    // unset HOTWORDS_FILE has an empty place and keeps its "not set" label alone.
    if (winner.empty() || i < used) {
      if (!places[i].empty()) label += ": not there";
    } else if (i == used) {
      label += "  <- used";
    }
    f.details.push_back(label);
  }
  if (winner.empty()) {
    f.level = Level::kNote;
    f.line = "no hotword file: recognition runs without hotwords";
    f.whatToDo =
        "to bias recognition towards your terms, list them in ~/.config/tovrik/hotwords.txt";
    return f;
  }
  auto corpus = readCorpusText(winner);
  if (!corpus.ok()) {
    f.level = Level::kProblem;
    f.line = "hotword file " + winner + " cannot be used: " + corpus.error().text();
    f.whatToDo = "make it a readable text file, one term a line, lines under 64 KiB";
    return f;
  }
  f.line = "hotword file: " + winner + " (" + std::to_string(corpusWordCount(*corpus)) + " words)";
  return f;
}

// The first usable file of a list, with every place marked.
std::optional<std::string> markFirstUsable(const std::vector<std::string>& paths,
                                           std::vector<std::string>& details) {
  std::optional<std::string> used;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    // Numbered by the lines already in details and not by i, so skipped empty paths leave no gap:
    // "", "a", "b" come out as "1. a" and "2. b". The caller passes an empty list for this to
    // start at 1.
    std::string label = std::to_string(details.size() + 1) + ". " + paths[i];
    // Testing used first means that no file after the winner is read; those are listed without a
    // mark.
    if (!used && refine::usableText(paths[i])) {
      used = paths[i];
      label += "  <- used";
    } else if (!used) {
      label += platform::pathExists(paths[i]) ? ": blank or unreadable" : ": not there";
    }
    details.push_back(label);
  }
  return used;
}

// What is missing weighs differently: no prompt is a problem, because refining then does nothing;
// no preamble is a note; and no style files leave the finding at kOk.
std::vector<Finding> checkRefineFiles(const std::string& exeDir, const std::string& home) {
  const auto lists = refine::searchListsFor(exeDir, expandHome("~/.config/tovrik", home));
  Finding preamble{Level::kOk, "", {}, {}};
  if (auto used = markFirstUsable(lists.preamblePaths, preamble.details)) {
    preamble.line = "refine preamble: " + *used;
  } else {
    preamble.level = Level::kNote;
    preamble.line = "no refine preamble: the model is not told that the transcript is only data";
  }
  Finding prompt{Level::kOk, "", {}, {}};
  if (auto used = markFirstUsable(lists.promptPaths, prompt.details)) {
    prompt.line = "refine prompt: " + *used;
  } else {
    prompt.level = Level::kProblem;
    prompt.line = "no refine prompt: /v1/refine answers with the text unrefined";
    prompt.whatToDo =
        "write the instructions for the chat model to ~/.config/tovrik/refine_prompt.txt";
  }
  Finding styles{Level::kOk, "", {}, {}};
  std::map<std::string, std::string> from;  // style: the directory that wins
  for (const std::string& dir : lists.styleDirs) {
    if (dir.empty()) continue;
    refine::StyleRules found;
    // Each directory is loaded into a fresh set, so its detail line names only the styles it holds
    // itself.
    refine::loadStylesFromDir(dir, found);
    std::string names;
    for (const auto& [name, rule] : found) {
      if (!rule.empty()) {
        // Overwriting is what lets later directories win: if the first has "formal" and the second
        // has it too, the second is kept. An empty rule does not count as a style, so it takes no
        // name away from an earlier directory.
        from[name] = dir;
        names += (names.empty() ? "" : ", ") + name;
      }
    }
    styles.details.push_back(
        dir + (isDirectory(dir) ? ": " + (names.empty() ? "no styles" : names) : ": not there"));
  }
  styles.line = "refine styles: default";
  for (const auto& [name, dir] : from) {
    // "default" is already in the line, whether or not a file defines it, and is skipped so as not
    // to appear twice. The others come in sorted order, as the map keeps them.
    if (name != "default") styles.line += ", " + name;
  }
  if (from.empty()) styles.line += " (no style files; later directories win)";
  return {preamble, prompt, styles};
}

// --- live session --------------------------------------------------------------

Finding checkLive(std::uint16_t port) {
  auto pcm = audio::tonePattern({{3, false}, {5, true}, {3, false}});
  auto report =
      runAsync(streamAudio(port, std::make_shared<PcmBuffer>(std::move(pcm)), StreamSettings{}));
  // The session itself could not be carried through. An error that zemlo reported within a session
  // arrives in report->error and is handled next.
  if (!report.ok()) {
    return {Level::kProblem,
            "live session: " + report.error().text(),
            {},
            "run zemlo-client doctor again once zemlo answers"};
  }
  if (report->error) {
    // Null for a code with no entry in the table; the advice then falls back to zemlo's log.
    const CodeWords* words = findCodeWords(report->error->code);
    return {Level::kProblem,
            "live session: " + plainWords(report->error->code),
            {"zemlo said: " + report->error->text},
            words ? std::string(words->whatToDo) : "see zemlo's log"};
  }
  char line[160];
  // A time that was not measured is printed as 0.00. The number of finals is shown but not judged,
  // so a session without one is still kOk.
  std::snprintf(
      line, sizeof line,
      "live session: \"started\" after %.2f s, \"finished\" %.2f s after \"stop\", %zu final(s)",
      std::chrono::duration<double>(
          report->toStarted.value_or(std::chrono::steady_clock::duration{}))
          .count(),
      std::chrono::duration<double>(
          report->stopToFinished.value_or(std::chrono::steady_clock::duration{}))
          .count(),
      report->finals.size());
  Finding f{Level::kOk, line, {}, {}};
  for (const auto& text : report->finals) f.details.push_back("final: " + text);
  return f;
}

}  // namespace

// The view refers to static text and stays valid for the whole run, as does the span returned by
// doctorOptions().
std::string_view doctorHelp() {
  return kHelp;
}
std::span<const tools::OptionDef> doctorOptions() {
  return kOptions;
}

int runDoctor(const Context& context, const tools::ParsedArgs& args) {
  if (!args.positional.empty()) return usageError("doctor", "takes no arguments");
  // --zemlo wins over the neighbouring program. If neither gives a path the run ends before any
  // check, because the directory of zemlo decides where the files are looked for.
  const std::string zemloPath = args.value("zemlo").value_or(besideExecutable("zemlo"));
  if (zemloPath.empty())
    return fail("cannot tell where zemlo-client is: give zemlo's path with --zemlo");
  const std::string exeDir = platform::dirName(zemloPath);

  std::vector<Finding> findings;
  bool answering = false;
  findings.push_back(checkExecutable(zemloPath));
  findings.push_back(checkAnswers(context.port, answering));
  // zemlo opens its log, and places the dotenv files, before it reads them.
  const std::string startHome = getenvString("HOME");
  // Uses HOME as it was before the dotenv files were read, whereas the hotword and refine checks
  // take the home from settings, which is read afterwards.
  findings.push_back(checkLogFile(startHome));
  // Must stay ahead of Settings::fromEnvironment(), which would otherwise miss what the dotenv
  // files set.
  for (auto& f : checkDotenvAndKey(exeDir, startHome, answering)) findings.push_back(std::move(f));
  // As zemlo reads them: once the dotenv files are loaded.
  const Settings settings = Settings::fromEnvironment();
  findings.push_back(checkCloudHost(settings.serviceHost));
  findings.push_back(checkTrust());
  findings.push_back(checkProxy(settings.proxy));
  findings.push_back(checkHotwords(exeDir, settings.home));
  for (auto& f : checkRefineFiles(exeDir, settings.home)) findings.push_back(std::move(f));
  // A session that was not asked for, or cannot be tried, is only a note: the silent port has
  // already been counted as a problem by checkAnswers.
  if (!args.has("live")) {
    findings.push_back({Level::kNote, "live session: not tried (--live runs one)", {}, {}});
  } else if (!answering) {
    findings.push_back({Level::kNote, "live session: skipped, zemlo does not answer", {}, {}});
  } else {
    findings.push_back(checkLive(context.port));
  }

  int problems = 0;
  for (const auto& f : findings) {
    print(f);
    if (f.level == Level::kProblem) ++problems;
  }
  // Standard output may be buffered while standard error is not, so without the flush the closing
  // count could appear ahead of the findings when both go to one place.
  std::fflush(stdout);
  if (problems == 0) return kExitOk;
  std::fprintf(stderr, "zemlo-client: doctor found %d problem%s\n", problems,
               problems == 1 ? "" : "s");
  return kExitFailure;
}

}  // namespace zemlo::client
