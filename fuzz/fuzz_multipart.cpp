// The multipart parser on any body, fed whole and in pieces of sizes chosen
// by the input (the first two bytes seed them). Checks: the pieces change
// nothing (the same error, or the same parts with the same bytes); the sink
// sees begin, data, end in order and never an empty piece of data; the
// Content-Type reader on the body's first line gives a usable boundary or
// an error.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/multipart/form.h"

namespace mp = zemlo::platform::multipart;
namespace fz = zemlo::fuzz;

namespace {

constexpr const char* kBoundary = "XyZ";

struct Seen {
  std::string name, fileName, data;
  bool operator==(const Seen&) const = default;
};

class Recorder final : public mp::PartSink {
 public:
  zemlo::Status partBegin(const mp::PartHeaders& headers) override {
    FUZZ_CHECK(!open_, "partBegin inside a part");
    open_ = true;
    parts.push_back({headers.formName(), headers.fileName(), {}});
    return std::nullopt;
  }
  zemlo::Status partData(std::string_view bytes) override {
    FUZZ_CHECK(open_, "partData outside a part");
    FUZZ_CHECK(!bytes.empty(), "empty partData");
    parts.back().data.append(bytes);
    return std::nullopt;
  }
  zemlo::Status partEnd() override {
    FUZZ_CHECK(open_, "partEnd outside a part");
    open_ = false;
    return std::nullopt;
  }
  std::vector<Seen> parts;

 private:
  bool open_ = false;
};

struct Outcome {
  std::vector<Seen> parts;
  std::string error;
};

Outcome parse(std::string_view body, std::uint32_t seed) {
  mp::Parser parser(kBoundary);
  Recorder recorder;
  while (!body.empty()) {
    std::size_t n = body.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
    }
    if (auto err = parser.feed(body.substr(0, n), recorder)) return {recorder.parts, err->text()};
    body.remove_prefix(n);
  }
  if (auto err = parser.finish()) return {recorder.parts, err->text()};
  return {recorder.parts, ""};
}

void checkContentType(std::string_view body) {
  std::string_view line = body.substr(0, std::min<std::size_t>(body.find('\n'), 512));
  auto boundary = mp::formBoundary(line);
  if (!boundary.ok()) {
    FUZZ_CHECK(!boundary.error().text().empty(), line);
    return;
  }
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= mp::kMaxBoundary, line);
  mp::parseMediaType(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = (std::uint32_t{data[0]} << 8 | data[1]) + 1;
  const std::string_view body = fz::asText(data + 2, size - 2);
  checkContentType(body);
  const Outcome whole = parse(body, 0);
  const Outcome pieces = parse(body, seed);
  FUZZ_CHECK(whole.error == pieces.error, whole.error + " | " + pieces.error);
  if (whole.error.empty()) FUZZ_CHECK(whole.parts == pieces.parts, fz::shown(std::string(body)));
  return 0;
}
