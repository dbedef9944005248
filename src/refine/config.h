#pragma once
// The refinement configuration: a preamble, a main prompt and named style
// rules read from text files in fixed search places, reloaded when any
// candidate file is written, and assembled into the chat model's system
// prompt. Readers take one consistent copy per request.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemlo::refine {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using StyleRules = std::map<std::string, std::string, std::less<>>;

struct RefineConfig {
  std::string refinePreamble;
  std::string refinePrompt;
  // Always holds "default"; a rule from a file is "\n" + its trimmed text.
  StyleRules styleRules{{"default", ""}};
  // When the load that produced this value began reading files.
  WallTime lastConfigMtime{};
};

// Where the files are looked for; an empty entry (no home directory) is
// passed over.
struct SearchLists {
  std::vector<std::string> preamblePaths;  // bundle, sibling bundle
  std::vector<std::string> promptPaths;    // user, bundle, sibling bundle
  std::vector<std::string> styleDirs;      // bundle, sibling bundle, user (last wins)
};

// The lists for an executable directory ("" counts as ".") and the user's
// "~/.config/tovrik" ("" when the home directory is unknown).
SearchLists searchListsFor(std::string_view exeDir, std::string_view userDir);

// The trimmed content of a candidate file; none when it is missing,
// unreadable or blank (such a file is passed over).
std::optional<std::string> usableText(const std::string& path);

// Adds the "*.txt" files of dir to rules; a blank file leaves an earlier
// rule of its name in force. An unlistable directory adds nothing.
void loadStylesFromDir(const std::string& dir, StyleRules& rules);

// Reads every search place and logs what was found.
RefineConfig loadConfigFrom(const SearchLists& lists);

// Whether a candidate file was modified after since; reads metadata only.
bool filesChangedSince(const SearchLists& lists, WallTime since);

// The system prompt: preamble, prompt and the style's rule, with a line
// break only between pieces that are present.
std::string buildPrompt(const RefineConfig& snapshot, std::string_view style);

// One shared configuration with its search lists.
class ConfigStore {
 public:
  ConfigStore() = default;
  explicit ConfigStore(SearchLists lists) : lists_(std::move(lists)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Only before any request runs.
  void setSearchLists(SearchLists lists) { lists_ = std::move(lists); }
  const SearchLists& searchLists() const { return lists_; }

  void load();
  bool changed() const;
  void reloadIfChanged();
  // The current value; a later load replaces it whole and leaves this one be.
  std::shared_ptr<const RefineConfig> snapshot() const;

 private:
  SearchLists lists_;
  mutable std::mutex mutex_;
  std::shared_ptr<const RefineConfig> config_ = std::make_shared<const RefineConfig>();
};

// The process-wide store and the start-up steps that fill it; the user's
// files are looked for under home ("" for none).
ConfigStore& sharedConfig();
void initConfigPaths(std::string_view home);
void loadRefinePrompt();
bool configChanged();
void reloadIfChanged();

}  // namespace zemlo::refine
