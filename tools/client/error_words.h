#pragma once
// The stream's error codes in plain words: what each means and what the
// user can do about it. The README's table says the same.
#include <span>
#include <string>
#include <string_view>

namespace zemlo::client {

struct CodeWords {
  std::string_view code;
  std::string_view meaning;   // "the account key was refused"
  std::string_view whatToDo;  // a sentence for the user
};

// Every code zemlo can send in a stream "error" message.
std::span<const CodeWords> codeWordsTable();

// The entry of a code; null for a code this client does not know.
const CodeWords* findCodeWords(std::string_view code);

// "auth_invalid: the account key was refused"; an unknown code says so.
std::string plainWords(std::string_view code);

}  // namespace zemlo::client
