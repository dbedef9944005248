#pragma once
// The stream's error codes in plain words: what each means and what the
// user can do about it. zemlo-client prints them and the try page shows
// them; the README's table says the same.
#include <span>
#include <string_view>

namespace zemlo::stream {

struct CodeWords {
  std::string_view code;
  std::string_view meaning;   // "the account key was refused"
  std::string_view whatToDo;  // a sentence for the user
};

// Every code zemlo can send in a stream "error" message.
std::span<const CodeWords> codeWordsTable();

// The entry of a code; null for a code that is not in the table.
const CodeWords* findCodeWords(std::string_view code);

}  // namespace zemlo::stream
