/*
 * Reads NAME=value text into pairs and copies them into the process environment where a name is
 * not yet set. The text is normalized once, then a single cursor moves through it: each assignment
 * is split at its first "=", and the value is read as unquoted, single-quoted or double-quoted.
 * The cursor and the line counter have to advance together, because errors report the line and a
 * double-quoted value may span several. The first error ends the parse, and no pairs are returned.
 */
#include "platform/sys/dotenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/sys/files.h"
#include "platform/text/gotext.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isValidName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// The word counts as a prefix only when a blank follows: "export=1" assigns a variable called
// export, while "export =1" leaves an empty name and fails.
std::string_view withoutExportPrefix(std::string_view line) {
  constexpr std::string_view kExport = "export";
  if (line.size() > kExport.size() && line.substr(0, kExport.size()) == kExport &&
      isBlank(line[kExport.size()])) {
    return trimLeftBlanks(line.substr(kExport.size()));
  }
  return line;
}

// Line endings become "\n" so multi-line values read the same from CRLF
// files; a leading byte order mark is not part of the first name.
std::string normalize(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return directly before a newline is dropped; a lone one stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Zero means the character forms no known escape, which is unambiguous because no supported escape
// yields a NUL.
char unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(normalize(text)) {}

  Result<EnvPairs> parse() {
    while (pos_ < text_.size()) {
      if (Status failed = parseLine()) return *failed;
      nextLine();
    }
    return std::move(pairs_);
  }

 private:
  // On a last line without a newline, find returns npos and min turns it into the text size.
  std::size_t lineEnd() const { return std::min(text_.find('\n', pos_), text_.size()); }

  std::string_view currentLine() const {
    return std::string_view(text_).substr(pos_, lineEnd() - pos_);
  }

  void nextLine() {
    pos_ = lineEnd();
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  Error fail(std::string_view what) const {
    return Error("line " + std::to_string(line_) + ": " + std::string(what));
  }

  // The part has to be a view into text_ itself; a copy would make the pointer difference
  // meaningless.
  std::size_t offsetOf(std::string_view part) const {
    return static_cast<std::size_t>(part.data() - text_.data());
  }

  Status parseLine() {
    const std::string_view line = trimLeftBlanks(currentLine());
    if (line.empty() || line.front() == '#') return std::nullopt;
    const std::string_view assignment = withoutExportPrefix(line);
    const std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return fail("missing \"=\"");
    const std::string_view name = trimBlanks(assignment.substr(0, eq));
    if (!isValidName(name)) return fail("invalid variable name " + quote(name));
    // For "  export A = 1" the assignment starts at offset 9 and its "=" is at 2, so the value
    // starts at 12.
    pos_ = offsetOf(assignment) + eq + 1;
    Result<std::string> value = parseValue();
    if (!value) return value.error();
    pairs_.emplace_back(std::string(name), std::move(*value));
    return std::nullopt;
  }

  Result<std::string> parseValue() {
    const std::string_view raw = currentLine();
    const std::string_view start = trimLeftBlanks(raw);
    if (start.empty() || (start.front() != '\'' && start.front() != '"')) return unquoted(raw);
    pos_ = offsetOf(start) + 1;
    Result<std::string> value = start.front() == '\'' ? singleQuoted() : doubleQuoted();
    if (!value) return value;
    if (Status failed = expectLineEnd()) return *failed;
    return value;
  }

  Result<std::string> unquoted(std::string_view raw) {
    pos_ = lineEnd();
    // Starting at 1 keeps a "#" right after the "=" in the value: "A=#b" gives "#b", "A=a#b" gives
    // "a#b" and "A=a #b" gives "a".
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && isBlank(raw[i - 1])) return std::string(trimBlanks(raw.substr(0, i)));
    }
    return std::string(trimBlanks(raw));
  }

  // Backslashes stay literal here, and the closing quote must be on the same line.
  Result<std::string> singleQuoted() {
    const std::string_view rest = currentLine();
    const std::size_t close = rest.find('\'');
    if (close == std::string_view::npos) return fail("unterminated single-quoted value");
    pos_ += close + 1;
    return std::string(rest.substr(0, close));
  }

  Result<std::string> doubleQuoted() {
    // Built before the loop moves line_, so the error names the line where the quote opened, not
    // the end of the file.
    const Error unterminated = fail("unterminated double-quoted value");
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\n') ++line_;
      if (c != '\\' || pos_ == text_.size()) {
        value += c;
        continue;
      }
      if (const char plain = unescape(text_[pos_])) {
        value += plain;
        ++pos_;
      } else {
        // An unknown escape keeps its backslash, and the next turn handles the character after it:
        // "\d" stays as it is, and a newline after a backslash is still counted.
        value += c;
      }
    }
    return unterminated;
  }

  // After a closing quote only blanks and a comment set off by a blank may follow.
  Status expectLineEnd() const {
    const std::string_view rest = currentLine();
    const std::string_view after = trimLeftBlanks(rest);
    // The sizes differ only if a blank was trimmed, so a "#" touching the closing quote is an
    // error.
    if (after.empty() || (after.front() == '#' && after.size() < rest.size())) return std::nullopt;
    return fail("unexpected text after the closing quote");
  }

  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  EnvPairs pairs_;
};

}  // namespace

Result<EnvPairs> parseDotenv(std::string_view text) {
  return DotenvParser(text).parse();
}

Status loadDotenvFile(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return text.error();
  // Everything is parsed before anything is set, so a syntax error leaves the environment
  // untouched.
  Result<EnvPairs> pairs = parseDotenv(*text);
  if (!pairs) return pairs.error().wrap(path);
  // Walking backwards lets the last assignment of a repeated name win, while
  // anything already in the environment still wins over the file.
  for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
    // A variable that exists but is empty is not null here, so it too keeps its value.
    if (std::getenv(it->first.c_str()) == nullptr)
      ::setenv(it->first.c_str(), it->second.c_str(), 0);
  }
  return std::nullopt;
}

}  // namespace zemlo::platform
