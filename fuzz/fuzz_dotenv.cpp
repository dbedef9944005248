// The dotenv reader on any file content. Checks: a parse either fails with
// a line-numbered error or gives valid names; what it gives, written out
// again in double quotes, reads back the same; CRLF line endings and a
// leading byte order mark change nothing.
#include "check.h"
#include "platform/sys/dotenv.h"

using zemlo::platform::EnvPairs;
using zemlo::platform::parseDotenv;
namespace fz = zemlo::fuzz;

namespace {

bool isValidName(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool later = (c >= '0' && c <= '9') || c == '.';
    if (!letter && !(i > 0 && later)) return false;
  }
  return true;
}

// One double-quoted assignment per pair, using only the escapes the reader
// knows, so no raw line break is left in a value.
std::string writeOut(const EnvPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += name + "=\"";
    for (char c : value) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

std::string withCrlf(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string describe(const zemlo::Result<EnvPairs>& r) {
  if (!r.ok()) return "error " + r.error().text();
  return "pairs " + fz::shown(writeOut(*r));
}

bool same(const zemlo::Result<EnvPairs>& a, const zemlo::Result<EnvPairs>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().text() == b.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fz::asText(data, size);
  const auto got = parseDotenv(in);

  if (in.find('\r') == std::string_view::npos) {
    const auto crlf = parseDotenv(withCrlf(in));
    FUZZ_CHECK(same(got, crlf), describe(got) + " but with CRLF " + describe(crlf));
  }
  if (!fz::startsWithBom(in)) {
    const auto bom = parseDotenv("\xEF\xBB\xBF" + std::string(in));
    FUZZ_CHECK(same(got, bom), describe(got) + " but after a BOM " + describe(bom));
  }

  if (!got.ok()) {
    FUZZ_CHECK(got.error().text().starts_with("line "), got.error().text());
    return 0;
  }
  for (const auto& [name, value] : *got) {
    FUZZ_CHECK(isValidName(name), "name " + fz::shown(name));
  }
  const std::string written = writeOut(*got);
  const auto again = parseDotenv(written);
  FUZZ_CHECK(again.ok() && *again == *got,
             describe(got) + " written out as " + fz::shown(written) + " read back as " +
                 describe(again));
  return 0;
}
