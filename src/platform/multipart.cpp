/*
 * Turns a multipart/form-data body, read in chunks, into a Form. readForm takes the boundary from
 * the Content-Type and feeds the chunks to Parser, a state machine that buffers what it can't
 * decide yet and reports parts to a PartSink as partBegin, partData and partEnd. FormBuilder is
 * that sink: it gathers plain values as strings and files as FileContent, which moves from memory
 * blocks to a temporary file once the memory budget would be passed. finish() has to follow the
 * last feed(), because only it can tell a complete body from one that was cut off.
 */
#include "platform/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/net_error.h"
#include "platform/text.h"

namespace zemlo::platform::multipart {
namespace {

// Bound on the blanks between a boundary and its line break.
constexpr std::size_t kMaxPadding = 1024;
// What follows the closing boundary is read and dropped up to this much, so
// that the whole body has been read; the server handles anything beyond.
constexpr std::size_t kMaxEpilogue = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Visible ASCII from 0x21 to 0x7e without the specials, so blanks, control bytes and bytes from
// 0x80 up end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}


// Takes the longest run of token characters off the front of v. When there is none, v stays as it
// was and the result is empty, which callers test for.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. A backslash escapes only a special character;
// before anything else it is a literal one (full Windows paths as some
// browsers send them). none when there is no value.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view token = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      // v moves past the quoted string only here, on success; the failing returns leave it at the
      // opening quote.
      v.remove_prefix(i + 1);
      return out;
    }
    // So a\"b gives a"b, while in C:\temp the backslash stays because "t" is no special character.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// RFC 2231: charset'language'percent-encoded, UTF-8 and US-ASCII only.
std::optional<std::string> decode2231(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped: utf-8'en'a%20b is decoded from "a%20b" on.
  std::string charset = toLowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(second + 1));
}

// What Go's filepath.Base gives on Unix.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop leaves one slash of a path made of slashes alone; the search below would turn it into
  // an empty name.
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // An empty path gives ".", which is why fileName tests for an empty name before it calls this.
  return path.empty() ? "." : std::string(path);
}

// Carries the errno value as an error code besides the text, so callers can tell a full disk from
// other failures without reading words.
Error writeError(const std::string& path, int err) {
  return Error("write " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
}

Status writeAllTo(int fd, const std::string& path, std::string_view bytes) {
  if (int err = writeAll(fd, bytes)) return writeError(path, err);
  return std::nullopt;
}

// How a boundary line ends after the boundary itself.
struct LineEnd {
  // kNeedMore means the bytes so far could still become a line end; kNone means they can't,
  // whatever follows.
  enum Kind { kNeedMore, kCrLf, kLf, kNone } kind;
  std::size_t length = 0;  // blanks and line break
};

LineEnd lineEnd(std::string_view after) {
  std::size_t i = 0;
  while (i < after.size() && isBlank(after[i])) {
    // Without this bound a long run of blanks would keep asking for more bytes and the parser's
    // buffer would grow with it.
    if (++i > kMaxPadding) return {LineEnd::kNone};
  }
  if (i == after.size()) return {LineEnd::kNeedMore};
  if (after[i] == '\n') return {LineEnd::kLf, i + 1};
  if (after[i] != '\r') return {LineEnd::kNone};
  // A "\r" in last place may be the first half of a CRLF split between two reads. For two blanks
  // and a CRLF the length is 4.
  if (i + 1 == after.size()) return {LineEnd::kNeedMore};
  return after[i + 1] == '\n' ? LineEnd{LineEnd::kCrLf, i + 2} : LineEnd{LineEnd::kNone};
}

// After a delimiter found in a body: +1 it ends the part, -1 it is data,
// 0 more bytes are needed to tell (Go's matchAfterPrefix).
int matchAfter(std::string_view after) {
  if (after.empty()) return 0;
  const char c = after.front();
  // One byte is enough to end the part. Whether the rest of the line is well formed is left to
  // stepAfterDelimiter, so "\r" followed by "x" ends the part and then fails there.
  if (isBlank(c) || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (after.size() < 2) return 0;
  return after[1] == '-' ? 1 : -1;
}

// How much of a bad line an error shows.
constexpr std::size_t kShownLine = 64;

std::string lineForError(std::string_view line) {
  return quote(line.substr(0, kShownLine)) + (line.size() > kShownLine ? "..." : "");
}

}  // namespace

// --- media types ------------------------------------------------------------

std::optional<std::string> MediaType::param(std::string_view key) const {
  // The comparison is exact and parseMediaType stores names in lower case, so key must be lower
  // case too.
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Parses "type; name=value; ..." in two passes: the first collects parameters, the second joins
// the RFC 2231 pieces into whole values. A bad type leaves value empty; a bad parameter keeps
// value but drops the parameters. Both clear paramsValid.
MediaType parseMediaType(std::string_view text) {
  MediaType out;
  const auto semi = text.find(';');
  std::string_view base = trimBlanks(text.substr(0, semi));
  {
    std::string_view rest = base;
    std::string_view major = consumeToken(rest);
    bool valid = !major.empty();
    // The slash is optional, since Content-Disposition has a bare word such as "form-data". After
    // a slash one token must follow and nothing else, so "text/" and "a/b/c" are refused.
    if (valid && !rest.empty()) {
      valid = rest.front() == '/';
      rest.remove_prefix(1);
      valid = valid && !consumeToken(rest).empty() && rest.empty();
    }
    if (!valid) {
      out.paramsValid = false;
      return out;
    }
    out.value = toLowerAscii(base);
  }
  if (semi == std::string_view::npos) return out;

  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<std::string, std::string>> pieces;  // base name -> "name*..." -> value
  std::string_view v = text.substr(semi);
  auto invalid = [&out] {
    out.paramsValid = false;
    out.params.clear();
    return out;
  };
  for (;;) {
    v = trimLeftAsciiSpace(v);
    if (v.empty()) break;
    // Kept so that a failed parameter can be told from a lone semicolon at the end, after v has
    // moved on.
    std::string_view start = v;
    std::optional<std::string> value;
    std::string key;
    // A round takes one ";", name, "=" and value. Text after a value that doesn't start with ";"
    // leaves value unset and makes the parameters invalid.
    if (v.front() == ';') {
      v.remove_prefix(1);
      v = trimLeftAsciiSpace(v);
      key = toLowerAscii(consumeToken(v));
      v = trimLeftAsciiSpace(v);
      if (!key.empty() && !v.empty() && v.front() == '=') {
        v.remove_prefix(1);
        v = trimLeftAsciiSpace(v);
        value = consumeValue(v);
      }
    }
    if (!value) {
      if (trimBlanks(start) == ";") break;  // a trailing semicolon
      return invalid();
    }
    // "filename*0*" goes to the group "filename" under its full key, so the second pass can see
    // both its number and its encoding mark.
    auto star = key.find('*');
    auto& into = star == std::string::npos ? plain : pieces[key.substr(0, star)];
    // Names are lower case by now, so "a=1; A=2" is a duplicate as well.
    if (!into.emplace(key, std::move(*value)).second) return invalid();  // duplicate
  }
  for (auto& [name, parts] : pieces) {
    // The unnumbered "name*" form beats numbered pieces and, when it decodes, replaces a plain
    // "name".
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto decoded = decode2231(single->second)) plain[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces join by number, not by their order in the text, up to the first gap: *1=cd and *0=ab
    // give "abcd", and a *3 without a *2 is left out.
    for (int n = 0;; ++n) {
      const std::string simple = name + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      any = true;
      // Only piece 0 carries the charset and language; later ones are bare percent-encoded text.
      auto decoded = n == 0 ? decode2231(it->second) : percentDecode(it->second);
      if (decoded) joined += *decoded;
    }
    // Without piece 0 nothing was joined, and a plain parameter of the same name must not be
    // overwritten with "".
    if (any) plain[name] = std::move(joined);
  }
  out.params.assign(plain.begin(), plain.end());
  return out;
}

Result<std::string> formBoundary(std::string_view contentType) {
  MediaType type = parseMediaType(contentType);
  if (!type.paramsValid || type.value != "multipart/form-data") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  auto boundary = type.param("boundary");
  if (!boundary) return Error("no multipart boundary param in Content-Type");
  // An empty boundary would make a bare "--" the marker, and the upper bound limits how much the
  // parser must hold back while it looks for a delimiter.
  if (boundary->empty() || boundary->size() > kMaxBoundary) {
    return Error("invalid multipart boundary " + quote(*boundary) + " (1 to " +
                 std::to_string(kMaxBoundary) + " characters)");
  }
  return *boundary;
}

// --- part headers -----------------------------------------------------------

std::string PartHeaders::get(std::string_view name) const {
  // The first field of that name wins, and a missing field reads the same as an empty one.
  for (const auto& [k, v] : fields) {
    if (equalsAsciiFold(k, name)) return v;
  }
  return {};
}

std::string PartHeaders::formName() const {
  MediaType disposition = parseMediaType(get("Content-Disposition"));
  // A part without the header ends here too, as its empty type is not "form-data"; FormBuilder
  // then skips the part.
  if (disposition.value != "form-data") return {};
  return disposition.param("name").value_or("");
}

std::string PartHeaders::fileName() const {
  MediaType disposition = parseMediaType(get("Content-Disposition"));
  std::string name = disposition.param("filename").value_or("");
  // Directories sent by the client are dropped: "dir/a.txt" gives "a.txt". An empty name stays
  // empty, which makes FormBuilder take the part for a plain value.
  return name.empty() ? name : baseName(name);
}

// --- parser -----------------------------------------------------------------

Parser::Parser(std::string boundary) : dashBoundary_("--" + std::move(boundary)) {}

// Appends the bytes and runs steps until one returns false, which means it needs more input. The
// split into calls doesn't matter, since an undecided rest stays in buf_ for the next call.
Status Parser::feed(std::string_view bytes, PartSink& sink) {
  // Input after the end or after a failure is ignored without an error; finish() still reports the
  // failure.
  if (state_ == State::kDone || state_ == State::kFailed) return std::nullopt;
  if (!bytes.empty()) sawInput_ = true;
  buf_.append(bytes);
  for (;;) {
    auto progressed = step(sink);
    if (!progressed.ok()) {
      state_ = State::kFailed;
      buf_.clear();
      pos_ = 0;
      return progressed.error();
    }
    if (!*progressed) break;
  }
  if (state_ == State::kDone) {
    buf_.clear();
  } else {
    // Consumed bytes go once, after the loop. The steps hold views into buf_, which erasing in
    // between would spoil, and many small parts in one chunk would shift the rest down again and
    // again.
    buf_.erase(0, pos_);
  }
  pos_ = 0;
  return std::nullopt;
}

// Succeeds only when the closing boundary was seen; otherwise the state decides which error
// describes the cut best.
Status Parser::finish() {
  switch (state_) {
    case State::kDone:
      return std::nullopt;
    case State::kFailed:
      return Error("multipart: the body was malformed");
    case State::kPreamble:
      if (!sawInput_) return Error("multipart: empty body");
      return Error("multipart: no boundary line " + quote(dashBoundary_) + " in the body");
    case State::kHeaders:
      // headerBytes_ counts the whole lines taken and rest() holds a line begun. With neither, the
      // body stopped right after a boundary line and gets the general error below.
      if (headerBytes_ > 0 || !rest().empty()) {
        return Error("multipart: body ends inside the headers of a part");
      }
      break;
    case State::kAfterDelimiter:
      if (auto err = pendingBoundaryLineError()) return *err;
      break;
    case State::kBody:
      break;
  }
  return Error("multipart: body ends before the closing boundary");
}

Result<bool> Parser::step(PartSink& sink) {
  switch (state_) {
    case State::kPreamble:
      return stepPreamble();
    case State::kHeaders:
      return stepHeaders(sink);
    case State::kBody:
      return stepBody(sink);
    case State::kAfterDelimiter:
      return stepAfterDelimiter();
    case State::kDone:
    case State::kFailed:
      break;
  }
  return false;
}

// Lines before the first boundary line are skipped; that line fixes whether
// lines end in CRLF or (as some clients send) in LF alone.
Result<bool> Parser::stepPreamble() {
  std::string_view r = rest();
  if (skippingLine_) {
    auto nl = r.find('\n');
    if (nl == std::string_view::npos) {
      // Text of a skipped line is dropped as it comes, so a long preamble is not buffered;
      // skippingLine_ carries the skip over to the next feed.
      pos_ = buf_.size();
      return false;
    }
    pos_ += nl + 1;
    skippingLine_ = false;
    return true;
  }
  // Compares as many bytes as there are. For the marker "--ab", a buffered "--" waits for more
  // while "-x" is skipped at once.
  const std::size_t n = std::min(r.size(), dashBoundary_.size());
  if (r.substr(0, n) != std::string_view(dashBoundary_).substr(0, n)) {
    skippingLine_ = true;
    return true;
  }
  if (r.size() < dashBoundary_.size()) return false;
  std::string_view after = r.substr(dashBoundary_.size());
  if (after.empty()) return false;
  if (after.front() == '-') {
    if (after.size() < 2) return false;
    if (after[1] == '-') {  // a closing boundary first: a form without parts
      state_ = State::kDone;
      // Whatever is left in the buffer belongs to the epilogue.
      pos_ = buf_.size();
      return true;
    }
    skippingLine_ = true;
    return true;
  }
  LineEnd end = lineEnd(after);
  if (end.kind == LineEnd::kNeedMore) return false;
  if (end.kind == LineEnd::kNone) {
    skippingLine_ = true;
    return true;
  }
  // The line break before the dashes is part of the delimiter, so it doesn't end up in the data of
  // the part before it.
  delimiter_ = (end.kind == LineEnd::kLf ? "\n" : "\r\n") + dashBoundary_;
  pos_ += dashBoundary_.size() + end.length;
  return beginPart();
}

// After a boundary line: the headers of the next part.
Result<bool> Parser::beginPart() {
  // Counted before the check, so exactly kMaxParts parts are still allowed.
  if (++parts_ > kMaxParts) {
    return Error("multipart: more than " + std::to_string(kMaxParts) + " parts");
  }
  state_ = State::kHeaders;
  headerBytes_ = 0;
  headers_ = {};
  return true;
}

// Handles one header line a step; an empty line ends the headers and opens the body.
Result<bool> Parser::stepHeaders(PartSink& sink) {
  std::string_view r = rest();
  auto tooLarge = [] {
    return Error("multipart: headers of a part larger than " + std::to_string(kMaxPartHeaderBytes) +
                 " bytes");
  };
  auto nl = r.find('\n');
  if (nl == std::string_view::npos) {
    // The unfinished line is checked but not added to headerBytes_, because the same bytes are
    // seen again on the next feed and would count twice.
    if (headerBytes_ + r.size() > kMaxPartHeaderBytes) return tooLarge();
    return false;
  }
  headerBytes_ += nl + 1;
  if (headerBytes_ > kMaxPartHeaderBytes) return tooLarge();
  std::string_view line = r.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ += nl + 1;
  if (line.empty()) {
    state_ = State::kBody;
    bodyStart_ = true;
    if (auto err = sink.partBegin(headers_)) return *err;
    return true;
  }
  // The lines "A: b" and "  c" give the value "b c".
  if (isBlank(line.front())) {  // a folded continuation of the previous field
    if (headers_.fields.empty()) {
      return Error("multipart: malformed part header line " + lineForError(line));
    }
    std::string_view more = trimBlanks(line);
    std::string& value = headers_.fields.back().second;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return true;
  }
  auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  // A blank is no token character, so "Name : x" is refused too.
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return Error("multipart: malformed part header line " + lineForError(line));
  }
  // Only the first colon splits, so "A: b:c" has the value "b:c".
  headers_.fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  return true;
}

// Sends data on as soon as it can't belong to a delimiter, so a large part is never held whole in
// buf_.
Result<bool> Parser::stepBody(PartSink& sink) {
  std::string_view r = rest();
  // The caller must have moved pos_ past the delimiter already; stepAfterDelimiter goes on from
  // there.
  auto endPart = [&]() -> Result<bool> {
    state_ = State::kAfterDelimiter;
    bodyStart_ = false;
    if (auto err = sink.partEnd()) return *err;
    return true;
  };
  // Hands the first n bytes of r to the sink and skips empty calls. Moving pos_ leaves r intact,
  // since buf_ itself doesn't change during a step.
  auto emit = [&](std::size_t n) -> Status {
    if (n == 0) return std::nullopt;
    pos_ += n;
    bodyStart_ = false;
    return sink.partData(r.substr(0, n));
  };
  if (bodyStart_) {
    // Right after the headers the boundary may come without its line
    // break: the blank line took it (Go reads it the same way).
    const std::size_t n = std::min(r.size(), dashBoundary_.size());
    if (r.substr(0, n) == std::string_view(dashBoundary_).substr(0, n)) {
      // bodyStart_ stays set while this is undecided, so the next feed makes the same test again.
      if (r.size() < dashBoundary_.size()) return false;
      int m = matchAfter(r.substr(dashBoundary_.size()));
      if (m == 0) return false;
      if (m > 0) {
        pos_ += dashBoundary_.size();
        return endPart();
      }
    }
    bodyStart_ = false;
  }
  auto at = r.find(delimiter_);
  if (at == std::string_view::npos) {
    // Keep back only what could be the start of a delimiter.
    const std::size_t keep = std::min(r.size(), delimiter_.size() - 1);
    // With the delimiter "\r\n--ab" of 6 bytes and 100 bytes buffered, 95 go out and 5 wait.
    // delimiter_ can't be empty here, because stepPreamble sets it before the first part.
    if (auto err = emit(r.size() - keep)) return *err;
    return false;
  }
  int m = matchAfter(r.substr(at + delimiter_.size()));
  if (m == 0) {
    // The data before the delimiter can go out now. The delimiter stays, and the next feed finds
    // it at offset 0.
    if (auto err = emit(at)) return *err;
    return false;
  }
  if (m < 0) {  // the boundary text followed by more text: data
    // Taking one byte of the false match keeps find from stopping at the same place again, and a
    // real delimiter further on is still found.
    if (auto err = emit(at + 1)) return *err;
    return true;
  }
  if (auto err = emit(at)) return *err;
  pos_ += delimiter_.size();
  return endPart();
}

Result<bool> Parser::stepAfterDelimiter() {
  std::string_view r = rest();
  if (r.empty()) return false;
  if (r.front() == '-') {
    if (r.size() < 2) return false;
    if (r[1] == '-') {
      state_ = State::kDone;
      pos_ = buf_.size();
      return true;
    }
  } else {
    LineEnd end = lineEnd(r);
    if (end.kind == LineEnd::kNeedMore) return false;
    // Either line ending will do here, whichever one the first boundary line had.
    if (end.kind != LineEnd::kNone) {
      pos_ += end.length;
      return beginPart();
    }
  }
  // Wait for enough of the line that the error reads the same however the
  // body is split into reads.
  if (r.find('\n') == std::string_view::npos && dashBoundary_.size() + r.size() < kShownLine + 2) {
    // Of the two extra bytes one proves the line longer than kShownLine, so "..." is shown, and
    // the other may be a "\r" that the error strips: 66 bytes leave at least 65.
    return false;
  }
  return malformedBoundaryLine(r);
}

// after starts behind the boundary, which is put back in front so that the error shows the line
// from its beginning.
Error Parser::malformedBoundaryLine(std::string_view after) const {
  std::string_view line = after.substr(0, after.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Error("multipart: malformed boundary line " + lineForError(dashBoundary_ + std::string(line)));
}

// At the end of the body: what followed the last delimiter, when it can no
// longer become a boundary line.
std::optional<Error> Parser::pendingBoundaryLineError() const {
  std::string_view r = rest();
  // Nothing, a single "-", or blanks with perhaps a "\r" could still have become a boundary line,
  // so finish() reports a cut body instead.
  if (r.empty() || r == "-") return std::nullopt;
  if (r.front() != '-' && lineEnd(r).kind == LineEnd::kNeedMore) return std::nullopt;
  return malformedBoundaryLine(r);
}

// --- temporary files and file contents --------------------------------------

std::string TempFile::systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Makes a file that has no name any more when it is returned; the open descriptor is what keeps it
// alive.
Result<TempFile> TempFile::create(const std::string& dir) {
  std::string prefix = dir.empty() ? systemTempDir() : dir;
  if (prefix.back() != '/') prefix += '/';
  prefix += "zemlo-multipart-";
  std::string path = prefix + "XXXXXX";
  // mkstemp writes the chosen name over the X's, so path must be a writable string of its own.
  int fd = ::mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    // Saved first, as building the message may change errno.
    int err = errno;
    return Error("createtemp " + prefix + "*: " + errnoText(err),
                 std::error_code(err, std::generic_category()));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Removing the name at once lets the system free the space when the descriptor closes, even if
  // the process dies. path_ serves for error texts from then on.
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    return Error("remove " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
  }
  TempFile file;
  file.fd_ = fd;
  file.path_ = std::move(path);
  return file;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so the descriptor is closed once, by its new owner.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileContent FileContent::fromString(std::string_view bytes) {
  FileContent content;
  // A fresh content lives in memory, so the failure here is a refused mapping, reported like other
  // failed allocations.
  if (auto err = content.append(bytes)) throw std::bad_alloc();
  return content;
}

Result<FileContent> FileContent::fromFile(TempFile file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    return Error("stat " + file.path() + ": " + errnoText(errno));
  }
  FileContent content;
  // The size comes from the file itself and must be read before the descriptor moves into content.
  content.size_ = static_cast<std::uint64_t>(st.st_size);
  content.file_ = std::move(file);
  return content;
}

void FileContent::Unmap::operator()(char* block) const { ::munmap(block, kBlock); }

// Fills memory blocks, or writes to the file once there is one. Blocks are added and not regrown,
// so earlier bytes are not copied again.
Status FileContent::append(std::string_view bytes) {
  if (onDisk()) {
    if (auto err = writeAllTo(file_.fd(), file_.path(), bytes)) return err;
    // Counted after the whole write, so a failed one leaves size_ as it was.
    size_ += bytes.size();
    return std::nullopt;
  }
  while (!bytes.empty()) {
    const std::size_t used = size_ % kBlock;
    // A block is mapped only when size_ stands on a block edge with no block behind it: at 2 *
    // kBlock with two blocks, a third is added.
    if (used == 0 && size_ / kBlock == blocks_.size()) {
      void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) {
        int err = errno;
        return Error("hold file part in memory: " + errnoText(err),
                     std::error_code(err, std::generic_category()));
      }
      blocks_.emplace_back(static_cast<char*>(block));
    }
    const std::size_t n = std::min(bytes.size(), kBlock - used);
    std::memcpy(blocks_[size_ / kBlock].get() + used, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
  return std::nullopt;
}

// Moves the content to a temporary file in dir; does nothing when it is there already.
Status FileContent::spill(const std::string& dir) {
  if (onDisk()) return std::nullopt;
  auto file = TempFile::create(dir);
  if (!file.ok()) return file.error();
  for (std::uint64_t done = 0; done < size_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - done));
    // On a failed write the content is still whole in memory, as blocks_ and file_ change only
    // after the loop, and the new file closes itself.
    if (auto err = writeAllTo(file->fd(), file->path(), {blocks_[done / kBlock].get(), n})) return err;
    done += n;
  }
  // Dropping the blocks unmaps them, which gives their memory back to the system right away.
  blocks_.clear();
  blocks_.shrink_to_fit();
  file_ = std::move(*file);
  return std::nullopt;
}

Error FileContent::failRead(Error e) const {
  // The first failure is kept, even from this const method, and later ones don't replace it.
  if (!readFailure_) readFailure_ = e;
  return e;
}

Result<std::size_t> FileContent::readAt(std::uint64_t offset, std::span<char> out) const {
  // Reading at or past the end gives 0 bytes and no error; it also keeps size_ - offset below from
  // wrapping around.
  if (offset >= size_) return std::size_t{0};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t got = 0;
  if (!onDisk()) {
    while (got < want) {
      const std::uint64_t at = offset + got;
      const std::size_t in = static_cast<std::size_t>(at % kBlock);
      // A read across a block edge is copied in pieces, as neighbouring blocks need not be
      // adjacent in memory.
      const std::size_t n = std::min(want - got, kBlock - in);
      std::memcpy(out.data() + got, blocks_[at / kBlock].get() + in, n);
      got += n;
    }
    return got;
  }
  while (got < want) {
    // pread takes its own offset and leaves alone the descriptor's position, where append writes.
    ssize_t n = ::pread(file_.fd(), out.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return failRead(Error("read " + file_.path() + ": " + errnoText(err),
                            std::error_code(err, std::generic_category())));
    }
    // want was cut to size_, so an early end means the file is shorter than recorded.
    if (n == 0) return failRead(Error("read " + file_.path() + ": unexpected EOF"));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// --- forms ------------------------------------------------------------------

Result<FilePart*> Form::file(std::string_view field) {
  // The first file of a repeated field wins. The pointer leads into files and the form keeps
  // ownership.
  for (auto& [name, part] : files) {
    if (name == field) return &part;
  }
  return Error("http: no such file");
}

bool Form::hasFile(std::string_view field) const {
  return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == field; });
}

namespace {

// partBegin picks the kind of the part, partData acts on it and partEnd clears it. options is held
// by reference and must outlive the builder; in readForm it is the coroutine's own parameter.
class FormBuilder final : public PartSink {
 public:
  explicit FormBuilder(const FormOptions& options) : options_(options) {}

  Status partBegin(const PartHeaders& headers) override {
    // Set first, so that the early returns below leave the part's data to be dropped.
    kind_ = Kind::kSkip;
    std::string name = headers.formName();
    if (name.empty()) return std::nullopt;  // not form-data, or no name: skipped
    std::string fileName = headers.fileName();
    if (fileName.empty()) {
      kind_ = Kind::kValue;
      // Added before its data, so a field with an empty value still appears in the form.
      form_.values.emplace_back(std::move(name), std::string());
      return std::nullopt;
    }
    // keepFile sees the form as built so far, so it can judge only by fields that came earlier in
    // the body.
    if (options_.keepFile && !options_.keepFile(name, form_)) return std::nullopt;
    kind_ = Kind::kFile;
    form_.files.emplace_back(std::move(name), FilePart{std::move(fileName), headers, {}});
    return std::nullopt;
  }

  Status partData(std::string_view bytes) override {
    switch (kind_) {
      case Kind::kSkip:
        return std::nullopt;
      case Kind::kValue:
        // The limit is for the values of the whole form together, and it is checked before the
        // bytes are stored.
        valueBytes_ += bytes.size();
        if (valueBytes_ > options_.maxValueBytes) return Error("multipart: message too large");
        form_.values.back().second.append(bytes);
        return std::nullopt;
      case Kind::kFile: {
        FileContent& content = form_.files.back().second.content;
        // memoryUsed_ holds the finished files in memory. With a budget of 10, 6 used, 3 in this
        // file and 2 arriving, 11 is too much, so the 3 move to disk and the 2 follow.
        if (!content.onDisk() && memoryUsed_ + content.size() + bytes.size() > options_.memoryBudget) {
          if (auto err = content.spill(options_.tempDir)) return err;
        }
        return content.append(bytes);
      }
    }
    return std::nullopt;
  }

  Status partEnd() override {
    if (kind_ == Kind::kFile) {
      const FileContent& content = form_.files.back().second.content;
      // A spilled file adds nothing, which leaves its share of the budget to later files.
      if (!content.onDisk()) memoryUsed_ += content.size();
    }
    kind_ = Kind::kSkip;
    return std::nullopt;
  }

  Form take() { return std::move(form_); }

 private:
  enum class Kind { kSkip, kValue, kFile };
  const FormOptions& options_;
  Form form_;
  Kind kind_ = Kind::kSkip;
  std::uint64_t memoryUsed_ = 0;
  std::uint64_t valueBytes_ = 0;
};

}  // namespace

boost::asio::awaitable<Result<Form>> readForm(std::string_view contentType, http::BodySource* body,
                                              FormOptions options) {
  auto boundary = formBoundary(contentType);
  if (!boundary.ok()) co_return boundary.error();
  Parser parser(std::move(*boundary));
  FormBuilder builder(options);
  // Left uninitialised, since read fills it before use, and kept on the heap so the coroutine
  // frame stays small.
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  // A null body skips the loop, and finish() reports it as an empty body.
  while (body != nullptr) {
    auto got = co_await body->read({chunk.get(), kReadChunk});
    if (!got.ok()) co_return got.error();
    if (*got == 0) break;
    if (auto err = parser.feed({chunk.get(), *got}, builder)) co_return *err;
    if (!parser.done()) continue;
    // The epilogue: read so that the body is over, within a bound.
    for (std::size_t dropped = 0; dropped <= kMaxEpilogue;) {
      auto more = co_await body->read({chunk.get(), kReadChunk});
      // The form is complete by now, so a read error here doesn't fail it.
      if (!more.ok() || *more == 0) break;
      dropped += *more;
    }
    break;
  }
  // Must come before take(): a body that stopped early gives an error and not a partial form.
  if (auto err = parser.finish()) co_return *err;
  co_return builder.take();
}

boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormOptions options) {
  // The other overload takes a view, so the copy lives in this coroutine's frame until the inner
  // one is done.
  std::string contentType(r.header("Content-Type"));
  co_return co_await readForm(contentType, r.body, std::move(options));
}

}  // namespace zemlo::platform::multipart
