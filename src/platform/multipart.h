#pragma once
// multipart/form-data, read as the body arrives: a push parser that takes
// the body in pieces of any size (a boundary may be split across them), and
// a form reader on top that keeps values in memory and file parts in memory
// up to a budget, spilling the rest to temporary files. Beast has no parser
// of its own; the behaviour follows Go's mime/multipart where a client could
// tell the difference (LF-only bodies, preamble, transport padding, parts
// without a name skipped, a file part is one with a non-empty filename).
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http_server.h"

namespace zemlo::platform::multipart {

// Longest boundary accepted (RFC 2046 allows 70; some clients use more).
inline constexpr std::size_t kMaxBoundary = 256;
// Bound on the header block of one part, and on the parts of one body.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxParts = 1000;

// The "boundary" parameter of a multipart/form-data Content-Type; the
// errors read as Go's ("request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type").
Result<std::string> formBoundary(std::string_view contentType);

// A media type or disposition with its parameters (keys lower-cased,
// RFC 2231 "*" forms decoded), as Go's mime.ParseMediaType reads them. On a
// malformed parameter list the value is still set and params is empty.
struct MediaType {
  std::string value;  // lower-cased, e.g. "form-data"
  std::vector<std::pair<std::string, std::string>> params;
  bool paramsValid = true;

  // The parameter's value, none when absent.
  std::optional<std::string> param(std::string_view key) const;
};
MediaType parseMediaType(std::string_view text);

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

// A temporary file made with mkstemp (mode 0600) and unlinked at once, so
// that it disappears with its descriptor on every path, a crash included.
class TempFile {
 public:
  // In dir, or in $TMPDIR (/tmp when unset or empty) when dir is "".
  static Result<TempFile> create(const std::string& dir = {});
  // The directory create() uses for "".
  static std::string systemTempDir();

  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  int fd() const { return fd_; }
  // The name it was created under (no longer in the directory).
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The bytes of one file part: in memory (in fixed-size blocks, so a growing
// part is never copied; each block mapped on its own, so that it goes back
// to the system when freed instead of staying with the allocator) or in a
// temporary file.
class FileContent {
 public:
  FileContent() = default;
  // In memory; out of memory throws std::bad_alloc, as a string would.
  static FileContent fromString(std::string_view bytes);
  // Takes an open file as it is (its size from fstat), for tests.
  static Result<FileContent> fromFile(TempFile file);

  std::uint64_t size() const { return size_; }
  bool onDisk() const { return file_.fd() >= 0; }
  // The descriptor of the temporary file, -1 in memory.
  int fd() const { return file_.fd(); }

  Status append(std::string_view bytes);
  // Moves the bytes into a new temporary file (see TempFile::create).
  Status spill(const std::string& dir);

  // Up to out.size() bytes from offset; 0 at or past the end. A file that
  // ends before size() is an error ("unexpected EOF").
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const;
  // The first failure of readAt, for a caller that reads through others.
  const std::optional<Error>& readFailure() const { return readFailure_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  struct Unmap {
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char, Unmap>;
  Error failRead(Error e) const;
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
  TempFile file_;
  mutable std::optional<Error> readFailure_;
};

struct FilePart {
  std::string fileName;
  PartHeaders headers;
  FileContent content;
};

struct Form {
  std::vector<std::pair<std::string, std::string>> values;  // in body order
  std::vector<std::pair<std::string, FilePart>> files;      // in body order

  // The first file of the field; "http: no such file" when there is none
  // (a plain value of that name does not count).
  Result<FilePart*> file(std::string_view field);
  bool hasFile(std::string_view field) const;
};

struct FormOptions {
  // File bytes held in memory over all parts; a part that would pass it
  // goes to a temporary file whole. No limit on the upload's size.
  std::uint64_t memoryBudget = 50ull << 20;
  // Plain values together; beyond it "multipart: message too large".
  std::uint64_t maxValueBytes = 10ull << 20;
  // Where spilled parts go; "" for TempFile::systemTempDir().
  std::string tempDir;
  // Whether to keep a file part of this field, given the form so far;
  // parts not kept are read and dropped. Null keeps every file part.
  std::function<bool(std::string_view field, const Form& form)> keepFile;
};

// Reads the whole body of r as a multipart form (the epilogue up to a small
// bound). Errors are the causes a "parse form: " reply carries.
boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormOptions options = {});
boost::asio::awaitable<Result<Form>> readForm(std::string_view contentType, http::BodySource* body,
                                              FormOptions options = {});

}  // namespace zemlo::platform::multipart
