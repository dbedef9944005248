#include "platform/multipart/parser.h"

#include <algorithm>

#include "platform/multipart/media_type.h"
#include "platform/text/gotext.h"
#include "platform/text/text.h"

namespace zemlo::platform::multipart {
namespace {

// Bound on the blanks between a boundary and its line break.
constexpr std::size_t kMaxPadding = 1024;

// What Go's filepath.Base gives on Unix.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

// How a boundary line ends after the boundary itself.
struct LineEnd {
  enum Kind { kNeedMore, kCrLf, kLf, kNone } kind;
  std::size_t length = 0;  // blanks and line break
};

LineEnd lineEnd(std::string_view after) {
  std::size_t i = 0;
  while (i < after.size() && isBlank(after[i])) {
    if (++i > kMaxPadding) return {LineEnd::kNone};
  }
  if (i == after.size()) return {LineEnd::kNeedMore};
  if (after[i] == '\n') return {LineEnd::kLf, i + 1};
  if (after[i] != '\r') return {LineEnd::kNone};
  if (i + 1 == after.size()) return {LineEnd::kNeedMore};
  return after[i + 1] == '\n' ? LineEnd{LineEnd::kCrLf, i + 2} : LineEnd{LineEnd::kNone};
}

// After a delimiter found in a body: +1 it ends the part, -1 it is data,
// 0 more bytes are needed to tell (Go's matchAfterPrefix).
int matchAfter(std::string_view after) {
  if (after.empty()) return 0;
  const char c = after.front();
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

// --- part headers -----------------------------------------------------------

std::string PartHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (equalsAsciiFold(k, name)) return v;
  }
  return {};
}

std::string PartHeaders::formName() const {
  MediaType disposition = parseMediaType(get("Content-Disposition"));
  if (disposition.value != "form-data") return {};
  return disposition.param("name").value_or("");
}

std::string PartHeaders::fileName() const {
  MediaType disposition = parseMediaType(get("Content-Disposition"));
  std::string name = disposition.param("filename").value_or("");
  return name.empty() ? name : baseName(name);
}

// --- parser -----------------------------------------------------------------

Parser::Parser(std::string boundary) : dashBoundary_("--" + std::move(boundary)) {}

Status Parser::feed(std::string_view bytes, PartSink& sink) {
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
    buf_.erase(0, pos_);
  }
  pos_ = 0;
  return std::nullopt;
}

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
      pos_ = buf_.size();
      return false;
    }
    pos_ += nl + 1;
    skippingLine_ = false;
    return true;
  }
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
  delimiter_ = (end.kind == LineEnd::kLf ? "\n" : "\r\n") + dashBoundary_;
  pos_ += dashBoundary_.size() + end.length;
  return beginPart();
}

// After a boundary line: the headers of the next part.
Result<bool> Parser::beginPart() {
  if (++parts_ > kMaxParts) {
    return Error("multipart: more than " + std::to_string(kMaxParts) + " parts");
  }
  state_ = State::kHeaders;
  headerBytes_ = 0;
  headers_ = {};
  return true;
}

Result<bool> Parser::stepHeaders(PartSink& sink) {
  std::string_view r = rest();
  auto tooLarge = [] {
    return Error("multipart: headers of a part larger than " + std::to_string(kMaxPartHeaderBytes) +
                 " bytes");
  };
  auto nl = r.find('\n');
  if (nl == std::string_view::npos) {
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
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return Error("multipart: malformed part header line " + lineForError(line));
  }
  headers_.fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  return true;
}

Result<bool> Parser::stepBody(PartSink& sink) {
  std::string_view r = rest();
  auto endPart = [&]() -> Result<bool> {
    state_ = State::kAfterDelimiter;
    bodyStart_ = false;
    if (auto err = sink.partEnd()) return *err;
    return true;
  };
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
    if (auto err = emit(r.size() - keep)) return *err;
    return false;
  }
  int m = matchAfter(r.substr(at + delimiter_.size()));
  if (m == 0) {
    if (auto err = emit(at)) return *err;
    return false;
  }
  if (m < 0) {  // the boundary text followed by more text: data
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
    if (end.kind != LineEnd::kNone) {
      pos_ += end.length;
      return beginPart();
    }
  }
  // Wait for enough of the line that the error reads the same however the
  // body is split into reads.
  if (r.find('\n') == std::string_view::npos && dashBoundary_.size() + r.size() < kShownLine + 2) {
    return false;
  }
  return malformedBoundaryLine(r);
}

Error Parser::malformedBoundaryLine(std::string_view after) const {
  std::string_view line = after.substr(0, after.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Error("multipart: malformed boundary line " + lineForError(dashBoundary_ + std::string(line)));
}

// At the end of the body: what followed the last delimiter, when it can no
// longer become a boundary line.
std::optional<Error> Parser::pendingBoundaryLineError() const {
  std::string_view r = rest();
  if (r.empty() || r == "-") return std::nullopt;
  if (r.front() != '-' && lineEnd(r).kind == LineEnd::kNeedMore) return std::nullopt;
  return malformedBoundaryLine(r);
}

}  // namespace zemlo::platform::multipart
