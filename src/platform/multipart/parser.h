#pragma once
// multipart bodies, read as they arrive: a push parser that takes the body
// in pieces of any size (a boundary may be split across them). Beast has no
// parser of its own; the behaviour follows Go's mime/multipart where a
// client could tell the difference (LF-only bodies, preamble, transport
// padding).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zemlo::platform::multipart {

// Bound on the header block of one part, and on the parts of one body.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxParts = 1000;

struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order

  // The first value, "" when absent (names compare case-insensitively).
  std::string get(std::string_view name) const;
  // Content-Disposition "form-data" with its "name", else "".
  std::string formName() const;
  // The last path element of the "filename" parameter, "" when there is none.
  std::string fileName() const;
};

// Receives the parts of a body as the parser finds them. An error ends the
// parse with that error.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Status partBegin(const PartHeaders& headers) = 0;
  virtual Status partData(std::string_view bytes) = 0;
  virtual Status partEnd() = 0;
};

class Parser {
 public:
  explicit Parser(std::string boundary);

  // The next bytes of the body. Fails on a malformed body; after a failure
  // or the closing boundary further bytes are ignored.
  Status feed(std::string_view bytes, PartSink& sink);
  // The end of the body: fails unless the closing boundary was seen.
  Status finish();
  // The closing boundary was seen (what follows it is the epilogue).
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kAfterDelimiter, kDone, kFailed };
  // One step on the unconsumed input; false when it needs more bytes.
  Result<bool> step(PartSink& sink);
  Result<bool> stepPreamble();
  Result<bool> stepHeaders(PartSink& sink);
  Result<bool> stepBody(PartSink& sink);
  Result<bool> stepAfterDelimiter();
  Result<bool> beginPart();
  Error malformedBoundaryLine(std::string_view after) const;
  std::optional<Error> pendingBoundaryLineError() const;
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

  State state_ = State::kPreamble;
  const std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;           // line break + dashBoundary_, fixed by the first boundary line
  std::string buf_;                 // input not yet consumed, from pos_
  std::size_t pos_ = 0;
  bool sawInput_ = false;
  bool skippingLine_ = false;  // in the preamble: inside a line that is no boundary line
  bool bodyStart_ = false;     // no byte of the current part's body consumed yet
  std::size_t headerBytes_ = 0;
  std::size_t parts_ = 0;
  PartHeaders headers_;
};

}  // namespace zemlo::platform::multipart
