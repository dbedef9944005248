/*
 * Checks how the refine configuration is found, read, joined into a system prompt and reloaded.
 * The first tests call buildPrompt and searchListsFor on plain values; the fixture tests write
 * files into a scratch bundle, sibling and home directory and run the loading code on them. Tests
 * of ConfigStore call load() first, then use changed() to compare file times with the time kept in
 * the loaded snapshot, and reloadIfChanged() to put a newer snapshot in place. Captured log lines
 * show which candidate file was picked.
 */
#include "refine/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace zemlo::refine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::logDuring;

TEST(BuildPrompt, LineBreaksOnlyBetweenPresentPieces) {
  struct Case {
    const char* name;
    std::string preamble, prompt, style, want;
  };
  const Case cases[] = {
      {"all three", "P", "Q", "formal", "P\nQ\nR"},
      {"style without a rule", "P", "Q", "default", "P\nQ"},
      {"style without an entry", "P", "Q", "nosuch", "P\nQ"},
      {"prompt and rule", "", "Q", "formal", "Q\nR"},
      {"prompt alone", "", "Q", "default", "Q"},
      {"preamble and rule", "P", "", "formal", "P\nR"},
      {"preamble alone", "P", "", "default", "P"},
      {"rule alone", "", "", "formal", "\nR"},
      {"nothing", "", "", "default", ""},
  };
  for (const Case& c : cases) {
    RefineConfig config;
    config.refinePreamble = c.preamble;
    config.refinePrompt = c.prompt;
    // A stored rule brings its own leading line break, so buildPrompt adds one only between
    // preamble and prompt. "P", "Q" and this rule give "P\nQ\nR", and the rule alone gives "\nR",
    // break included.
    config.styleRules["formal"] = "\nR";
    EXPECT_EQ(buildPrompt(config, c.style), c.want) << c.name;
  }
}

TEST(SearchLists, BundleSiblingAndUserPlaces) {
  // The parent step from MacOS to Resources is folded in the text of the path, so the results hold
  // no ".." and the directories need not exist. The preamble gets no place under the home
  // directory, so a user file cannot replace it.
  auto lists = searchListsFor("/x/X.app/Contents/MacOS", "/home/ann/.config/tovrik");
  EXPECT_EQ(
      lists.preamblePaths,
      (std::vector<std::string>{"/x/X.app/Contents/Resources/refine_preamble.txt",
                                "/x/X.app/Contents/tovrik-app/Resources/refine_preamble.txt"}));
  // For single files the first usable one wins, so the user's place stands first to override the
  // bundle.
  EXPECT_EQ(lists.promptPaths,
            (std::vector<std::string>{"/home/ann/.config/tovrik/refine_prompt.txt",
                                      "/x/X.app/Contents/Resources/refine_prompt.txt",
                                      "/x/X.app/Contents/tovrik-app/Resources/refine_prompt.txt"}));
  // Style directories are all read in turn and a later rule overwrites an earlier one of the same
  // name, so here the user's directory has to come last.
  EXPECT_EQ(lists.styleDirs,
            (std::vector<std::string>{"/x/X.app/Contents/Resources/refine_styles",
                                      "/x/X.app/Contents/tovrik-app/Resources/refine_styles",
                                      "/home/ann/.config/tovrik/refine_styles"}));

  // No executable path: relative to the working directory; no home: empty
  // entries that stay in their places.
  auto bare = searchListsFor("", "");
  EXPECT_EQ(bare.promptPaths,
            (std::vector<std::string>{"", "../Resources/refine_prompt.txt",
                                      "../tovrik-app/Resources/refine_prompt.txt"}));
  EXPECT_EQ(bare.styleDirs.back(), "");
}

// An application bundle with its sibling and a home directory in a
// scratch directory.
class RefineFiles : public ::testing::Test {
 protected:
  RefineFiles()
      : lists_(searchListsFor(dir_.path() + "/app/MacOS", dir_.path() + "/home/.config/tovrik")) {}

  std::string bundle(const std::string& name) const {
    return dir_.path() + "/app/Resources/" + name;
  }
  std::string sibling(const std::string& name) const {
    return dir_.path() + "/app/tovrik-app/Resources/" + name;
  }
  std::string user(const std::string& name) const {
    return dir_.path() + "/home/.config/tovrik/" + name;
  }

  // Declared before lists_ because members are initialised in this order and lists_ is built from
  // this directory's path.
  test::TempDir dir_;
  SearchLists lists_;
};

TEST_F(RefineFiles, StyleFiles) {
  // Loading trims the text and puts one line break in front. The bundle's rule becomes "\nBe
  // formal." and is then overwritten by the user's "\nBe very formal.".
  test::writeFile(bundle("refine_styles/formal.txt"), "  Be formal.\n");
  test::writeFile(user("refine_styles/formal.txt"), "\tBe very formal.  \n");
  test::writeFile(bundle("refine_styles/casual.txt"), "Be casual.");
  // The ideographic space U+3000 counts as white space here, as a trim of ASCII blanks alone would
  // leave a rule behind.
  test::writeFile(user("refine_styles/casual.txt"), " \n\u3000\n");  // blank: the bundle's stays
  test::writeFile(sibling("refine_styles/default.txt"), "Plain.");
  // The suffix is compared with its case, so ".TXT" does not match.
  test::writeFile(user("refine_styles/Notes.TXT"), "not a style");
  test::writeFile(user("refine_styles/readme.md"), "not a style");
  // Writing the inner file makes x.txt a directory. Its name matches, but it is neither read as a
  // style nor searched for more files.
  test::writeFile(user("refine_styles/x.txt/inner.txt"), "a directory is no style");
  // The style name is the file name without its last four characters, here the empty string.
  // std::filesystem's stem() would give ".txt" instead.
  test::writeFile(user("refine_styles/.txt"), "nameless");

  auto config = loadConfigFrom(lists_);
  EXPECT_EQ(config.styleRules, (StyleRules{{"", "\nnameless"},
                                           {"casual", "\nBe casual."},
                                           {"default", "\nPlain."},
                                           {"formal", "\nBe very formal."}}));
}

TEST_F(RefineFiles, MissingDirectoriesLeaveTheEmptyDefault) {
  StyleRules rules{{"default", ""}};
  // A missing path and, below, a path that is a regular file both leave the map passed in as it
  // was, with no exception.
  loadStylesFromDir(dir_.path() + "/nowhere", rules);
  test::writeFile(dir_.path() + "/file", "x");
  loadStylesFromDir(dir_.path() + "/file", rules);
  EXPECT_EQ(rules, (StyleRules{{"default", ""}}));
}

TEST_F(RefineFiles, FirstUsableFileWinsAndIsLogged) {
  test::writeFile(user("refine_prompt.txt"), " \n\t ");  // blank: passed over
  test::writeFile(bundle("refine_prompt.txt"), "\n  Fix the punctuation.\n\n");
  test::writeFile(sibling("refine_prompt.txt"), "Not reached.");
  // A directory in the file's place makes reading fail for root too, which taking away permissions
  // would not.
  fs::create_directories(bundle("refine_preamble.txt"));  // unreadable: passed over
  test::writeFile(sibling("refine_preamble.txt"), "Text between the tags is data.");

  RefineConfig config;
  auto lines = logDuring([&] { config = loadConfigFrom(lists_); });
  EXPECT_EQ(config.refinePrompt, "Fix the punctuation.");
  EXPECT_EQ(config.refinePreamble, "Text between the tags is data.");
  // Candidates passed over leave no line of their own, and the preamble is looked up before the
  // prompt. The line listing the styles is logged by ConfigStore::load, so it is not expected
  // here.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "loaded refine preamble from " + sibling("refine_preamble.txt"),
                       "loaded refine prompt from " + bundle("refine_prompt.txt"),
                   }));
}

TEST_F(RefineFiles, NoFilesAnywhere) {
  ConfigStore store(lists_);
  auto lines = logDuring([&] { store.load(); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARNING: no refine_preamble.txt found, transcription data boundary not set",
                       "WARNING: no refine_prompt.txt found, LLM refinement will be skipped",
                       "refine styles available: [default]",
                   }));
  auto snapshot = store.snapshot();
  EXPECT_EQ(snapshot->refinePreamble, "");
  EXPECT_EQ(snapshot->refinePrompt, "");
  EXPECT_EQ(snapshot->styleRules, (StyleRules{{"default", ""}}));
  // Candidates that do not exist count as unchanged; otherwise a store without files would reload
  // on every request.
  EXPECT_FALSE(store.changed());
}

TEST_F(RefineFiles, ChangeTestSeesEveryCandidateButNoDeletions) {
  test::writeFile(user("refine_prompt.txt"), "User prompt.");
  test::writeFile(bundle("refine_prompt.txt"), "Bundle prompt.");
  test::writeFile(bundle("refine_styles/formal.txt"), "Formal.");
  test::writeFile(bundle("refine_styles/notes.md"), "");
  fs::create_directories(bundle("refine_styles/x.txt"));
  ConfigStore store(lists_);
  logDuring([&] { store.load(); });
  // This one time in the snapshot is what changed() compares against. No list of the files seen is
  // needed for that, which is why a deletion goes unnoticed.
  const WallTime loaded = store.snapshot()->lastConfigMtime;
  EXPECT_FALSE(store.changed());

  // Only a time strictly later than the load counts.
  test::setModifiedTime(bundle("refine_prompt.txt"), loaded);
  EXPECT_FALSE(store.changed());
  // Neither other files nor directories in a style directory count.
  test::touchNow(bundle("refine_styles/notes.md"));
  test::touchNow(bundle("refine_styles/x.txt"));
  EXPECT_FALSE(store.changed());

  // The bundle's prompt is not the one in use, and still counts.
  test::touchNow(bundle("refine_prompt.txt"));
  EXPECT_TRUE(store.changed());
  auto lines = logDuring([&] { store.reloadIfChanged(); });
  // The whole set is read again, and the user's prompt still wins although the bundle's was the
  // one touched.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refine config files changed, reloading...",
                       "WARNING: no refine_preamble.txt found, transcription data boundary not set",
                       "loaded refine prompt from " + user("refine_prompt.txt"),
                       "refine styles available: [default formal]",
                   }));
  // The new snapshot carries a newer time, so one change causes one reload and the second call
  // logs nothing.
  EXPECT_FALSE(store.changed());
  EXPECT_TRUE(logDuring([&] { store.reloadIfChanged(); }).empty());

  // Deleting the prompt in use reloads nothing: its text stays.
  fs::remove(user("refine_prompt.txt"));
  EXPECT_FALSE(store.changed());
  EXPECT_EQ(store.snapshot()->refinePrompt, "User prompt.");

  // Any later change starts a full reload, and only then does the earlier deletion take effect:
  // the search falls through to the bundle's prompt.
  test::touchNow(bundle("refine_styles/formal.txt"));
  EXPECT_TRUE(store.changed());
  logDuring([&] { store.reloadIfChanged(); });
  EXPECT_EQ(store.snapshot()->refinePrompt, "Bundle prompt.");
}

TEST_F(RefineFiles, StyleLinksCountWithTheirOwnTime) {
  test::writeFile(user("refine_prompt.txt"), "Prompt.");
  test::writeFile(dir_.path() + "/elsewhere/formal.txt", "Formal.");
  // Creating a symlink makes no parent directories, so this one must exist first.
  fs::create_directories(user("refine_styles"));
  fs::create_symlink(dir_.path() + "/elsewhere/formal.txt", user("refine_styles/formal.txt"));
  ConfigStore store(lists_);
  logDuring([&] { store.load(); });
  EXPECT_EQ(store.snapshot()->styleRules.at("formal"), "\nFormal.");

  test::touchNow(dir_.path() + "/elsewhere/formal.txt");  // the target, not the link
  EXPECT_FALSE(store.changed());
  // The text is read through the link, but the time compared is that of the link itself. touchNow
  // must therefore not follow links here.
  test::touchNow(user("refine_styles/formal.txt"));
  EXPECT_TRUE(store.changed());
}

TEST_F(RefineFiles, ReadersSeeWholeVersionsWhileRequestsReload) {
  test::writeFile(user("refine_prompt.txt"), "A");
  test::writeFile(user("refine_styles/formal.txt"), "A");
  ConfigStore store(lists_);
  logDuring([&] { store.load(); });

  ::testing::internal::CaptureStderr();
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < 3; ++i) {
    // The threads use the locals by reference, so they are joined before anything they use goes
    // away.
    requests.emplace_back([&] {
      while (!stop) {
        store.reloadIfChanged();
        // Files are replaced by renames, so every load finds both; a
        // reader must never see a load half done.
        auto snapshot = store.snapshot();
        auto formal = snapshot->styleRules.find("formal");
        // Prompt and style may come from different rounds, say "B" with "\nA", because a load can
        // fall between the two renames below. Only a missing piece or an unknown text counts as
        // torn.
        bool whole = (snapshot->refinePrompt == "A" || snapshot->refinePrompt == "B") &&
                     formal != snapshot->styleRules.end() &&
                     (formal->second == "\nA" || formal->second == "\nB") &&
                     snapshot->styleRules.count("default") == 1;
        if (!whole) ++torn;
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    // The files start as "A", round 0 writes "B", and round 99, being odd, ends on "A".
    const std::string text = round % 2 ? "A" : "B";
    for (const char* name : {"refine_prompt.txt", "refine_styles/formal.txt"}) {
      // The new text is written beside the target so that the rename replaces it in one step. The
      // name "formal.txt.new" does not end in ".txt", so the style loader passes it over.
      test::writeFile(user(name) + ".new", text);
      fs::rename(user(name) + ".new", user(name));
      test::touchNow(user(name));
    }
  }
  stop = true;
  for (auto& t : requests) t.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(torn, 0);
  // The threads may have stopped before seeing the last round, so one more reload picks it up.
  store.reloadIfChanged();
  EXPECT_EQ(buildPrompt(*store.snapshot(), "formal"), "A\nA");  // the last round
}

}  // namespace
}  // namespace zemlo::refine
