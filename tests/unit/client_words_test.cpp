// The plain words zemlo-client gives each stream error code, and the
// README's table of the same.
#include "client/error_words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract.h"

namespace zemlo::client {
namespace {

using namespace zemlo::contract;

// Kept by hand: a new code has to be added here as well as to the client's table, or the set
// comparison below fails.
const std::vector<std::string_view> kEveryCode = {
    kCodeClientProtocol, kCodeNetworkDNS,    kCodeNetworkRefused,  kCodeUpstreamTimeout,
    kCodeAuthInvalid,    kCodeAuthForbidden, kCodeAuthQuota,       kCodeRateLimit,
    kCodeUpstreamServer, kCodeNetworkBroken, kCodeUpstreamConnect, kCodeUpstreamHandshake,
    kCodeBridgeInternal, kCodeASREmptyAudio, kCodeASRUpstreamError};

TEST(ClientWords, EveryCodeHasItsOwnWordsAndNothingElse) {
  std::set<std::string_view> listed, meanings;
  for (const auto& entry : codeWordsTable()) {
    // insert() reports false in second for a value already present, which is how a repeated code
    // or meaning shows up.
    EXPECT_TRUE(listed.insert(entry.code).second) << "listed twice: " << entry.code;
    EXPECT_TRUE(meanings.insert(entry.meaning).second) << "meaning shared: " << entry.meaning;
    EXPECT_FALSE(entry.whatToDo.empty()) << entry.code;
  }
  EXPECT_EQ(listed, std::set<std::string_view>(kEveryCode.begin(), kEveryCode.end()));
}

// An unknown code is still echoed before the colon, so an empty one leaves the text starting with
// ": ". Lookup is case-sensitive.
TEST(ClientWords, PlainWords) {
  EXPECT_EQ(plainWords("auth_invalid"), "auth_invalid: the account key was refused");
  EXPECT_EQ(plainWords("asr_empty_audio"), "asr_empty_audio: the cloud heard no audio");
  EXPECT_EQ(plainWords("made_up"), "made_up: an error code this client does not know");
  EXPECT_EQ(plainWords(""), ": an error code this client does not know");
  EXPECT_EQ(findCodeWords("AUTH_INVALID"), nullptr);
}

// Rows "| `code` | meaning | what to do |" of the README's Diagnose table.
std::map<std::string, std::pair<std::string, std::string>> readmeRows() {
  // A file that cannot be opened yields no rows, and the test below then fails at its first
  // lookup.
  std::ifstream in(ZEMLO_README);
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the code the first cell: "| `x` | m | w |" splits into "`x`",
    // "m" and "w" after trimming.
    std::stringstream cellsIn(line.substr(1));
    for (std::string cell; std::getline(cellsIn, cell, '|');) {
      auto from = cell.find_first_not_of(' ');
      auto to = cell.find_last_not_of(' ');
      cells.push_back(from == std::string::npos ? "" : cell.substr(from, to - from + 1));
    }
    // Three characters are the least for a code between backticks. Shorter or unclosed cells and
    // rows with too few columns are passed over.
    if (cells.size() < 3 || cells[0].size() < 3 || cells[0].back() != '`') continue;
    // A later row with the same code replaces the earlier one.
    rows[cells[0].substr(1, cells[0].size() - 2)] = {cells[1], cells[2]};
  }
  return rows;
}

// Goes from the client's table to the README, so README rows for other names do not fail the test.
TEST(ClientWords, ReadmeTableSaysTheSame) {
  auto rows = readmeRows();
  for (const auto& entry : codeWordsTable()) {
    auto row = rows.find(std::string(entry.code));
    ASSERT_NE(row, rows.end()) << "README has no row for " << entry.code;
    EXPECT_EQ(row->second.first, entry.meaning) << entry.code;
    EXPECT_EQ(row->second.second, entry.whatToDo) << entry.code;
  }
}

}  // namespace
}  // namespace zemlo::client
