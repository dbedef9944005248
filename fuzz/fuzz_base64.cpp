// Base64 on client audio and on any bytes. Checks: whatever decodes is
// whole padded groups once line breaks are left out, its re-encoding has
// that length and decodes to the same bytes; any bytes survive encoding,
// encoding in pieces and decoding with line breaks put anywhere.
#include "check.h"
#include "platform/text/base64.h"

namespace fz = zemlo::fuzz;
namespace pf = zemlo::platform;

namespace {

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void checkDecoded(std::string_view in) {
  const auto got = pf::base64Decode(in);
  if (!got.ok()) {
    FUZZ_CHECK(got.error().text().starts_with("illegal base64 data at input byte "),
               got.error().text());
    return;
  }
  const std::string plain = withoutLineBreaks(in);
  FUZZ_CHECK(plain.size() % 4 == 0, "accepted a partial group: " + fz::shown(in));
  const std::string encoded = pf::base64Encode(*got);
  FUZZ_CHECK(encoded.size() == plain.size(), fz::shown(in) + " re-encoded as " + encoded);
  // The re-encoding differs at most in bits below the last whole byte.
  const auto again = pf::base64Decode(encoded);
  FUZZ_CHECK(again.ok() && *again == *got, "re-encoding of " + fz::shown(in));
}

// Any bytes: encoded at once and in pieces cut at places the input picks,
// then decoded with line breaks inserted at other places.
void checkRoundTrip(std::string_view bytes, std::uint8_t cutSeed) {
  const std::string encoded = pf::base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4, "length of " + encoded);

  pf::Base64Encoder encoder;
  std::string pieces;
  const std::size_t step = 1 + cutSeed % 7;
  for (std::size_t from = 0; from < bytes.size(); from += step) {
    encoder.update(bytes.substr(from, step), pieces);
    FUZZ_CHECK(pieces.size() % 4 == 0, "partial group written");
  }
  encoder.finish(pieces);
  FUZZ_CHECK(pieces == encoded, "in pieces of " + std::to_string(step) + ": " + pieces);

  std::string broken;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if ((i + cutSeed) % 5 == 0) broken += (cutSeed & 1) ? "\r\n" : "\n";
    broken += encoded[i];
  }
  for (const std::string& text : {encoded, broken}) {
    const auto decoded = pf::base64Decode(text);
    FUZZ_CHECK(decoded.ok() && *decoded == bytes, "round trip of " + fz::shown(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fz::asText(data, size);
  checkDecoded(in);
  checkRoundTrip(in, size > 0 ? data[0] : 0);
  return 0;
}
