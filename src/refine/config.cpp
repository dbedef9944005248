/*
 * Gathers the preamble, prompt and style texts from the search lists into a RefineConfig that is
 * never altered once published, and joins its pieces into a system prompt. A load builds a fresh
 * value without holding the lock, then swaps one shared pointer under it, so a request keeps the
 * snapshot it took. Change detection compares modification times with the stamp taken when the
 * held value's load began. The search lists are read without a lock and must be set before the
 * first load.
 */
#include "refine/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "env.h"
#include "platform/sys/files.h"
#include "platform/text/gotext.h"
#include "platform/sys/logger.h"
#include "platform/sys/paths.h"
#include "platform/text/text.h"

namespace zemlo::refine {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kStyleSuffix = ".txt";

struct FoundText {
  std::string path;
  std::string text;
};

WallTime wallNow() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

// A failed stat, as for a missing file, gives no time, so that candidate has no say in the
// comparison. With followLinks false a link is judged by its own time, not its target's.
std::optional<WallTime> modTime(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  return WallTime{seconds(t.tv_sec) + nanoseconds(t.tv_nsec)};
}

std::optional<FoundText> firstUsable(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto text = usableText(path)) return FoundText{path, std::move(*text)};
  }
  return std::nullopt;
}

// The style files of a directory: entries that are no directory (a link is
// not followed to decide) and end in ".txt".
template <class Visit>
void forEachStyleEntry(const std::string& dir, Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that a failed type query on one entry doesn't end the walk; such an
    // entry isn't taken for a directory and is judged by its name alone.
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kStyleSuffix)) continue;
    visit(name);
  }
}

void newest(std::optional<WallTime>& best, std::optional<WallTime> t) {
  if (t && (!best || *t > *best)) best = t;
}

std::vector<std::string> styleNames(const StyleRules& rules) {
  std::vector<std::string> names;
  for (const auto& entry : rules) names.push_back(entry.first);
  return names;
}

}  // namespace

std::optional<std::string> usableText(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto content = platform::readWholeFile(path);
  if (!content) return std::nullopt;
  std::string_view trimmed = platform::trimSpace(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SearchLists searchListsFor(std::string_view exeDir, std::string_view userDir) {
  const std::string exe = exeDir.empty() ? std::string(".") : std::string(exeDir);
  const std::string bundle = platform::joinPath({exe, "..", "Resources"});
  const std::string sibling = platform::joinPath({exe, "..", "tovrik-app", "Resources"});
  auto user = [&](std::string_view name) {
    return userDir.empty() ? std::string() : platform::joinPath({userDir, name});
  };
  SearchLists lists;
  lists.preamblePaths = {platform::joinPath({bundle, "refine_preamble.txt"}),
                         platform::joinPath({sibling, "refine_preamble.txt"})};
  lists.promptPaths = {user("refine_prompt.txt"), platform::joinPath({bundle, "refine_prompt.txt"}),
                       platform::joinPath({sibling, "refine_prompt.txt"})};
  lists.styleDirs = {platform::joinPath({bundle, "refine_styles"}),
                     platform::joinPath({sibling, "refine_styles"}), user("refine_styles")};
  return lists;
}

void loadStylesFromDir(const std::string& dir, StyleRules& rules) {
  forEachStyleEntry(dir, [&](const std::string& name) {
    auto text = usableText(platform::joinPath({dir, name}));
    if (!text) return;
    // Overwrites a rule of the same name from an earlier directory. For example, formal.txt
    // holding " Be brief. " gives the key "formal" and the value "\nBe brief."; the leading line
    // feed lets buildPrompt append the rule as it is.
    rules.insert_or_assign(name.substr(0, name.size() - kStyleSuffix.size()), "\n" + *text);
  });
}

// Preamble and prompt each come from a single file, the first usable one, whereas styles merge
// over all directories. Whatever isn't found keeps its default value.
RefineConfig loadConfigFrom(const SearchLists& lists) {
  RefineConfig config;
  // Stamped before any file is read, so a write that lands during the load
  // still counts as newer at the next request.
  config.lastConfigMtime = wallNow();

  if (auto preamble = firstUsable(lists.preamblePaths)) {
    config.refinePreamble = std::move(preamble->text);
    platform::logf("loaded refine preamble from %s", preamble->path.c_str());
  } else {
    platform::logLine("WARNING: no refine_preamble.txt found, transcription data boundary not set");
  }
  if (auto prompt = firstUsable(lists.promptPaths)) {
    config.refinePrompt = std::move(prompt->text);
    platform::logf("loaded refine prompt from %s", prompt->path.c_str());
  } else {
    platform::logLine("WARNING: no refine_prompt.txt found, LLM refinement will be skipped");
  }
  for (const std::string& dir : lists.styleDirs) {
    if (!dir.empty()) loadStylesFromDir(dir, config.styleRules);
  }
  return config;
}

bool filesChangedSince(const SearchLists& lists, WallTime since) {
  std::optional<WallTime> latest;
  // Candidates that the load passed over are looked at too, so that a file newly written in a
  // place of higher priority can trigger a reload.
  for (const auto* paths : {&lists.preamblePaths, &lists.promptPaths}) {
    for (const std::string& path : *paths) {
      if (!path.empty()) newest(latest, modTime(path, true));
    }
  }
  for (const std::string& dir : lists.styleDirs) {
    if (dir.empty()) continue;
    forEachStyleEntry(dir, [&](const std::string& name) {
      newest(latest, modTime(platform::joinPath({dir, name}), false));
    });
  }
  // The test is strict: a time equal to since doesn't count as a change, and when no candidate
  // exists the answer is false.
  return latest && *latest > since;
}

// With preamble "P", prompt "Q" and rule "\nR" the result is "P\nQ\nR"; without a preamble it
// starts at "Q". An unknown style adds nothing, just as the built-in empty "default" rule does.
std::string buildPrompt(const RefineConfig& snapshot, std::string_view style) {
  std::string prompt = snapshot.refinePreamble;
  if (!snapshot.refinePrompt.empty()) {
    if (!prompt.empty()) prompt += '\n';
    prompt += snapshot.refinePrompt;
  }
  auto rule = snapshot.styleRules.find(style);
  if (rule != snapshot.styleRules.end()) prompt += rule->second;
  return prompt;
}

void ConfigStore::load() {
  auto fresh = std::make_shared<const RefineConfig>(loadConfigFrom(lists_));
  {
    std::lock_guard lock(mutex_);
    // Of two loads that overlap, the one that began reading later wins.
    if (fresh->lastConfigMtime >= config_->lastConfigMtime) config_ = fresh;
  }
  platform::logf("refine styles available: %s",
                 platform::formatList(styleNames(fresh->styleRules)).c_str());
}

bool ConfigStore::changed() const {
  WallTime since = snapshot()->lastConfigMtime;
  return filesChangedSince(lists_, since);
}

// Overlapping requests may both see the change and both load; that costs a second read, but load()
// keeps the value with the later stamp.
void ConfigStore::reloadIfChanged() {
  if (!changed()) return;
  platform::logLine("refine config files changed, reloading...");
  load();
}

std::shared_ptr<const RefineConfig> ConfigStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

ConfigStore& sharedConfig() {
  static ConfigStore store;
  return store;
}

// Must run before loadRefinePrompt(): until then the shared store's lists are empty, so a load
// would find no file and changed() would report nothing.
void initConfigPaths(std::string_view home) {
  const std::string userDir = expandHome("~/.config/tovrik", home);
  sharedConfig().setSearchLists(searchListsFor(executableDir(), userDir));
}

void loadRefinePrompt() { sharedConfig().load(); }

bool configChanged() { return sharedConfig().changed(); }

void reloadIfChanged() { sharedConfig().reloadIfChanged(); }

}  // namespace zemlo::refine
