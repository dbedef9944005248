/*
 * Finds the hotword file, turns its lines into one prompt text and keeps that text in a
 * mutex-guarded state shared by the whole process. initHotwords does this once at the start and
 * stores the path and home directory; reloadHotwords uses them to build the text again and swap it
 * in. Files are read outside the state mutex, and hotwordCorpus hands out copies, so a reader sees
 * either the old text or the new one.
 */
#include "hotword/corpus.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "env.h"
#include "platform/sys/files.h"
#include "platform/sys/line_reader.h"
#include "platform/sys/logger.h"
#include "platform/sys/paths.h"
#include "platform/text/text.h"

namespace zemlo {
namespace {

// The file in use and the corpus text, always replaced whole, and the home
// directory a search after the start uses.
struct HotwordState {
  std::mutex mutex;
  std::string hotwordsPath;
  std::string qwen3Hotwords;
  std::string home;
};

HotwordState& state() {
  static HotwordState s;
  return s;
}

// Reloads run one at a time; readers never wait for one to read its file.
std::mutex reloadMutex;

// Empty fields are kept, so column numbers hold: "a", two tabs and "b" give "a", "" and "b". There
// is at least one field even for an empty line, and the views point into the caller's line.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::vector<std::string> hotwordSearchPlaces(std::string_view exeDir, std::string_view home) {
  std::vector<std::string> places;
  places.push_back(getenvString("HOTWORDS_FILE"));
  if (!home.empty()) {
    places.push_back(platform::joinPath({home, ".config", "tovrik", "hotwords.txt"}));
  }
  if (!exeDir.empty()) {
    places.push_back(platform::joinPath({exeDir, "..", "Resources", "hotwords.txt"}));
    places.push_back(platform::joinPath({exeDir, "..", "tovrik-app", "Resources", "hotwords.txt"}));
  }
  return places;
}

std::string firstExistingPlace(const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    if (platform::pathExists(place)) return place;
  }
  return {};
}

std::string findHotwordsFile(std::string_view home) {
  return firstExistingPlace(hotwordSearchPlaces(executableDir(), home));
}

// Entries are joined by ", ", so the commas plus one give the count: "Go, Rust, Zig" has two and
// counts as 3. The header adds none because its commas are full-width; a comma inside a term
// counts as one more word.
long long corpusWordCount(const std::string& corpus) {
  if (corpus.empty()) return 0;
  return std::count(corpus.begin(), corpus.end(), ',') + 1;
}

std::optional<std::string> corpusEntry(std::string_view line) {
  line = platform::trimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto fields = splitTabs(line);
  std::string entry(fields[0]);
  // The alias is the fifth column; a shorter line, or a blank alias, gives the bare term.
  if (fields.size() >= 5) {
    std::string_view alias = platform::trimSpace(fields[4]);
    if (!alias.empty()) entry += "（" + std::string(alias) + "）";
  }
  return entry;
}

Result<std::string> readCorpusText(const std::string& path) {
  platform::LineReader reader(path, kMaxHotwordLine);
  if (auto err = reader.open()) return err->wrap("open file");
  std::string entries;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    // A failure part way drops the entries gathered so far.
    if (!more.ok()) return more.error().wrap("scan file");
    if (!*more) break;
    if (auto entry = corpusEntry(line)) {
      if (!entries.empty()) entries += ", ";
      entries += *entry;
    }
  }
  // Without entries the header is left out too, so callers can test the corpus with empty().
  if (entries.empty()) return std::string();
  return std::string(kCorpusHeader) + entries;
}

std::string buildCorpusText(const std::string& path) {
  auto corpus = readCorpusText(path);
  if (!corpus.ok()) {
    platform::logf("[hotword] %s", corpus.error().text().c_str());
    return {};
  }
  return std::move(*corpus);
}

void initHotwords(std::string home) {
  std::string path = findHotwordsFile(home);
  std::string corpus;
  if (path.empty()) {
    platform::logLine("[hotword] hotwords.txt not found, skipping");
  } else {
    platform::logf("[hotword] loading hotwords from %s", path.c_str());
    corpus = buildCorpusText(path);
    if (!corpus.empty()) platform::logf("[hotword] corpus.text loaded (%zu chars)", corpus.size());
  }
  // The path is stored even if loading it gave no text, so a later reload tries the same file
  // again.
  std::lock_guard lock(state().mutex);
  state().hotwordsPath = std::move(path);
  state().qwen3Hotwords = std::move(corpus);
  state().home = std::move(home);
}

Result<long long> reloadHotwords() {
  // Taken before the state mutex and held to the end, so an older read cannot overwrite a newer
  // one.
  std::lock_guard reloading(reloadMutex);
  std::string path;
  {
    std::lock_guard lock(state().mutex);
    // A path found here is remembered, and later reloads skip the search.
    if (state().hotwordsPath.empty()) state().hotwordsPath = findHotwordsFile(state().home);
    path = state().hotwordsPath;
  }
  if (path.empty()) return Error("hotwords.txt not found");

  // buildCorpusText turns a failure to open into "", so this separate open is what lets an
  // unreadable file return an error with the old corpus still in place.
  platform::LineReader probe(path, kMaxHotwordLine);
  if (auto err = probe.open()) {
    platform::logf("[hotword] reload failed (keeping old corpus): %s", err->text().c_str());
    return err->wrap("cannot read hotwords file");
  }
  std::string corpus = buildCorpusText(path);
  // Both figures are taken before the text is moved into the state.
  long long words = corpusWordCount(corpus);
  std::size_t bytes = corpus.size();
  {
    std::lock_guard lock(state().mutex);
    state().qwen3Hotwords = std::move(corpus);
  }
  platform::logf("[hotword] reloaded from %s (%lld words, %zu chars)", path.c_str(), words, bytes);
  return words;
}

std::string hotwordCorpus() {
  std::lock_guard lock(state().mutex);
  return state().qwen3Hotwords;
}

}  // namespace zemlo
