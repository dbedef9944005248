/*
 * Builds a Form from a request body in one pass over the stream. readForm pulls chunks from the
 * body source and feeds them to a Parser, which calls back into FormBuilder as it finds parts. The
 * builder settles at the start of a part whether it is a value, a file or dropped, and later bytes
 * go to the last entry of the matching list. The form is handed out only after the parser's
 * finish() accepts where the body ended.
 */
#include "platform/multipart/form.h"

#include <algorithm>

#include "platform/multipart/media_type.h"
#include "platform/multipart/parser.h"

namespace zemlo::platform::multipart {
namespace {

// What follows the closing boundary is read and dropped up to this much, so
// that the whole body has been read; the server handles anything beyond.
constexpr std::size_t kMaxEpilogue = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// --- forms ------------------------------------------------------------------

Result<FilePart*> Form::file(std::string_view field) {
  // The pointer refers into files, so adding entries to that vector may invalidate it.
  for (auto& [name, part] : files) {
    if (name == field) return &part;
  }
  return Error("http: no such file");
}

bool Form::hasFile(std::string_view field) const {
  return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == field; });
}

namespace {

class FormBuilder final : public PartSink {
 public:
  explicit FormBuilder(const FormOptions& options) : options_(options) {}

  Status partBegin(const PartHeaders& headers) override {
    // Set first so that each early return below that leaves it alone drops the part's data.
    kind_ = Kind::kSkip;
    std::string name = headers.formName();
    if (name.empty()) return std::nullopt;  // not form-data, or no name: skipped
    std::string fileName = headers.fileName();
    if (fileName.empty()) {
      kind_ = Kind::kValue;
      form_.values.emplace_back(std::move(name), std::string());
      return std::nullopt;
    }
    // The part is not in the form yet, so a filter can use hasFile to keep only the first file of
    // a field.
    if (options_.keepFile && !options_.keepFile(name, form_)) return std::nullopt;
    kind_ = Kind::kFile;
    // Headers are copied because the parser resets its own set for the next part.
    form_.files.emplace_back(std::move(name), FilePart{std::move(fileName), headers, {}});
    return std::nullopt;
  }

  Status partData(std::string_view bytes) override {
    switch (kind_) {
      case Kind::kSkip:
        return std::nullopt;
      case Kind::kValue:
        valueBytes_ += bytes.size();
        if (valueBytes_ > options_.maxValueBytes) return Error("multipart: message too large");
        form_.values.back().second.append(bytes);
        return std::nullopt;
      case Kind::kFile: {
        FileContent& content = form_.files.back().second.content;
        // memoryUsed_ covers finished parts only, and content.size() adds the current one. With a
        // 50 MiB budget and 30 MiB in finished parts, a part may reach 20 MiB; one more byte
        // spills it.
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
      if (!content.onDisk()) memoryUsed_ += content.size();
    }
    kind_ = Kind::kSkip;
    return std::nullopt;
  }

  Form take() { return std::move(form_); }

 private:
  enum class Kind { kSkip, kValue, kFile };
  // Must outlive the builder; readForm's by-value parameter does, living in the coroutine frame.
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
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  // A null body skips the loop, and finish() then reports an empty body.
  while (body != nullptr) {
    auto got = co_await body->read({chunk.get(), kReadChunk});
    if (!got.ok()) co_return got.error();
    if (*got == 0) break;
    if (auto err = parser.feed({chunk.get(), *got}, builder)) co_return *err;
    if (!parser.done()) continue;
    // The epilogue: read so that the body is over, within a bound.
    for (std::size_t dropped = 0; dropped <= kMaxEpilogue;) {
      auto more = co_await body->read({chunk.get(), kReadChunk});
      // A read failure here does not fail the form, since the closing boundary was already seen.
      if (!more.ok() || *more == 0) break;
      dropped += *more;
    }
    break;
  }
  if (auto err = parser.finish()) co_return *err;
  co_return builder.take();
}

boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormOptions options) {
  // Held in this coroutine's frame because the inner readForm takes only a view.
  std::string contentType(r.header("Content-Type"));
  co_return co_await readForm(contentType, r.body, std::move(options));
}

}  // namespace zemlo::platform::multipart
