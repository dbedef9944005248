/*
 * Covers the way a hotword file becomes corpus text, from one line, to a whole file, to the
 * process-wide corpus that can be reloaded. A line yields an entry or nothing, the entries are
 * joined with ", " behind a fixed header, and a file without entries yields no text at all. The
 * reload tests call initHotwords first, since it sets the home directory to search and loads what
 * is there; reloadHotwords then reads again and hotwordCorpus returns the current text. Fixtures
 * keep the files in a temporary directory and override HOTWORDS_FILE so that the machine's own
 * settings do not leak in.
 */
#include "hotword/corpus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zemlo {
namespace {

// A std::string copy, so that the expected texts can be built with +.
const std::string kHeader(kCorpusHeader);

TEST(CorpusHeader, IsTheFixedText) {
  // The size is in bytes, not characters; the full-width colon alone takes three in UTF-8. An
  // accidental edit of the text shows up here.
  EXPECT_EQ(kCorpusHeader.size(), 141u);
  EXPECT_TRUE(kCorpusHeader.ends_with("：\n"));
}

TEST(CorpusEntry, LinesAndTheEntriesTheyGive) {
  struct Case {
    std::string line;
    std::optional<std::string> entry;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Fields are separated by tabs. The first is the word and the fifth, if it is not blank, is the
  // alias put in full-width brackets; with four fields or fewer the word stands alone. White space
  // is trimmed from the ends of the line and of the alias, but not from the word before its tab.
  const Case cases[] = {
      {"# project terms", std::nullopt},
      {"   # indented comment", std::nullopt},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"Docker\ta\tb\tc\t道克", "Docker（道克）"},
      {"Docker", "Docker"},
      {"Docker\ta\tb\tc\t ", "Docker"},
      {"Docker\ta\tb\tc", "Docker"},
      {"Docker\t\t\t\t道克", "Docker（道克）"},               // empty fields count
      {"Docker\ta\tb\tc\t 道克 \tf6\tf7", "Docker（道克）"},  // alias trimmed, later fields unused
      {"Docker  \ta\tb\tc\t道克", "Docker  （道克）"},        // spaces before the tab stay
      {"\u3000Docker\u3000", "Docker"},                       // ideographic space is white space
      {"C# and F#", "C# and F#"},                             // "#" later in a line is text
      {"Hello, World", "Hello, World"},
      {bom + "# note", bom + "# note"},  // a BOM is not white space
      {bom + "Docker", bom + "Docker"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corpusEntry(c.line), c.entry) << "line: " << c.line;
  }
}

class HotwordFiles : public ::testing::Test {
 protected:
  // Returns the full path so that the call can be passed straight to buildCorpusText.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    test::writeFile(path, content);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(HotwordFiles, CorpusIsTheHeaderAndTheEntries) {
  EXPECT_EQ(buildCorpusText(write("h.txt", "Docker\ta\tb\tc\t道克\nRedis\n# note\n")),
            kHeader + "Docker（道克）, Redis");
  // The CR must go with the line end, or it would stay attached to "Redis" and to the alias.
  EXPECT_EQ(buildCorpusText(write("crlf.txt", "Docker\ta\tb\tc\t道克\r\nRedis\r\n# note\r\n")),
            kHeader + "Docker（道克）, Redis");
  EXPECT_EQ(buildCorpusText(write("no-final-lf.txt", "A\nB")), kHeader + "A, B");
  // Duplicates are kept, in file order.
  EXPECT_EQ(buildCorpusText(write("dups.txt", "A\nA\n")), kHeader + "A, A");
}

// No entries means an empty string rather than a bare header, and an unreadable path gives the
// same result, so a caller of buildCorpusText cannot tell the two apart.
TEST_F(HotwordFiles, NoEntriesOrNoFileGiveNoCorpus) {
  EXPECT_EQ(buildCorpusText(write("empty.txt", "")), "");
  EXPECT_EQ(buildCorpusText(write("comments.txt", "# a\n\n   \n#b")), "");
  EXPECT_EQ(buildCorpusText(dir_.path() + "/missing.txt"), "");
  EXPECT_EQ(buildCorpusText(dir_.path()), "");  // a directory cannot be read
}

TEST_F(HotwordFiles, LineLengthLimit) {
  struct Case {
    const char* name;
    std::string longLine;
    bool kept;
  };
  // A line may hold at most 65535 bytes before its line feed, and a CR counts: 65534 + 1 passes,
  // 65535 + 1 does not.
  const Case cases[] = {
      {"65535 bytes", std::string(65535, 'x'), true},
      {"65536 bytes", std::string(65536, 'x'), false},
      {"65534 bytes and a CR", std::string(65534, 'x') + "\r", true},
      {"65535 bytes and a CR", std::string(65535, 'x') + "\r", false},
  };
  for (const auto& c : cases) {
    for (bool last : {false, true}) {  // with and without a line feed after it
      std::string content = "Redis\n" + c.longLine + (last ? "" : "\nDocker\n");
      std::string corpus = buildCorpusText(write("long.txt", content));
      // One overlong line discards the whole corpus, including the "Redis" entry read before it.
      EXPECT_EQ(!corpus.empty(), c.kept) << c.name << (last ? ", last line" : "");
      if (c.kept) {
        EXPECT_TRUE(corpus.starts_with(kHeader + "Redis, xxx")) << c.name;
      }
    }
  }
}

using test::ScopedEnv;

class HotwordReload : public HotwordFiles {
 protected:
  // Overrides HOTWORDS_FILE for the test, so a value from the developer's environment cannot
  // choose the file.
  HotwordReload() : file_("HOTWORDS_FILE", "") {}
  // Just builds the path; until a test writes userFile() there is nothing to find under it.
  std::string home() const { return dir_.path() + "/home"; }
  std::string userFile() const { return home() + "/.config/tovrik/hotwords.txt"; }
  ScopedEnv file_;
};

TEST_F(HotwordReload, SearchPlacesFollowHomeAndExecutableDir) {
  EXPECT_EQ(hotwordSearchPlaces("/opt/app/bin", "/home/ann"),
            (std::vector<std::string>{"", "/home/ann/.config/tovrik/hotwords.txt",
                                      "/opt/app/Resources/hotwords.txt",
                                      "/opt/app/tovrik-app/Resources/hotwords.txt"}));
  // Without a home or an executable directory the places below them are left out, so no path
  // starting at the file system root is searched by mistake.
  EXPECT_EQ(hotwordSearchPlaces("", ""), (std::vector<std::string>{""}));
}

TEST_F(HotwordReload, SearchPlacesInOrder) {
  EXPECT_EQ(findHotwordsFile(home()), "");
  test::writeFile(userFile(), "A\n");
  EXPECT_EQ(findHotwordsFile(home()), userFile());
  {
    // A named file that does not exist is passed over and the search goes on to the user's file.
    ScopedEnv missing("HOTWORDS_FILE", dir_.path() + "/nope.txt");
    EXPECT_EQ(findHotwordsFile(home()), userFile());
  }
  {
    // The search asks whether the path exists, not whether it can be read, so a directory is
    // chosen even though buildCorpusText gets nothing from it.
    ScopedEnv directory("HOTWORDS_FILE", dir_.path());
    EXPECT_EQ(findHotwordsFile(home()), dir_.path());
  }
  {
    std::string own = write("own.txt", "B\n");
    ScopedEnv named("HOTWORDS_FILE", own);
    EXPECT_EQ(findHotwordsFile(home()), own);
  }
}

TEST_F(HotwordReload, FindsAFileCreatedAfterStart) {
  // Starting without a file is allowed. As no path was found, the next reload searches again.
  initHotwords(home());
  auto none = reloadHotwords();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "hotwords.txt not found");

  test::writeFile(userFile(), "Docker\ta\tb\tc\t道克\nRedis\n# note\n");
  auto words = reloadHotwords();
  ASSERT_TRUE(words.ok()) << words.error().text();
  EXPECT_EQ(*words, 2);
  EXPECT_EQ(hotwordCorpus(), kHeader + "Docker（道克）, Redis");
}

TEST_F(HotwordReload, CountsCommasAndReportsEmptyFilesAsZero) {
  test::writeFile(userFile(), "Hello, World\nRedis\n");
  initHotwords(home());
  EXPECT_EQ(hotwordCorpus(), kHeader + "Hello, World, Redis");
  // The count is taken from the commas in the corpus: "Hello, World, Redis" has two, so the result
  // is 3 although the file has two entries.
  EXPECT_EQ(*reloadHotwords(), 3);
  test::writeFile(userFile(), "");
  // An empty file is a successful reload that clears the corpus, unlike a missing one, which is an
  // error.
  EXPECT_EQ(*reloadHotwords(), 0);
  EXPECT_EQ(hotwordCorpus(), "");
}

TEST_F(HotwordReload, AVanishedFileKeepsTheOldCorpusAndThePath) {
  test::writeFile(userFile(), "Redis\n");
  initHotwords(home());
  // The path was settled by initHotwords, so from here on a reload can only retry that same path.
  std::filesystem::remove(userFile());
  {
    // Even a file at a place searched earlier is not picked up any more.
    ScopedEnv other("HOTWORDS_FILE", write("other.txt", "Kafka\n"));
    auto failed = reloadHotwords();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "cannot read hotwords file: open " + userFile() + ": no such file or directory");
  }
  // The failed reload left the previous text in place.
  EXPECT_EQ(hotwordCorpus(), kHeader + "Redis");
}

// Threads 0 and 1 read the corpus while threads 2 and 3 reload it 50 times each. Of these, thread
// 2 alone also swaps the file, so that two writers do not share the ".new" name.
TEST_F(HotwordReload, ConcurrentReloadsAndReadersSeeWholeVersions) {
  const std::string a = "Alpha\nBeta\n", b = "Gamma\n";
  const std::string corpusA = kHeader + "Alpha, Beta", corpusB = kHeader + "Gamma";
  test::writeFile(userFile(), a);
  initHotwords(home());
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string seen = hotwordCorpus();
        // A mixture of the two versions counts as torn. The counter is used because the check runs
        // off the main thread, and it is read after the joins.
        if (seen != corpusA && seen != corpusB && !seen.empty()) ++torn;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        if (i == 0) {
          // Replaced whole, so a reload never reads a half-written file.
          test::writeFile(userFile() + ".new", round % 2 ? a : b);
          std::filesystem::rename(userFile() + ".new", userFile());
        }
        (void)reloadHotwords();
      }
    });
  }
  // The reloading threads are joined before the stop flag is set, so the readers stay busy for as
  // long as reloads happen.
  threads[3].join();
  threads[2].join();
  stop = true;
  threads[1].join();
  threads[0].join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zemlo
