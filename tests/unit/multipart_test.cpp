// The multipart parser on a table of bodies, fed whole, split at every byte
// and byte by byte; the Content-Type and Content-Disposition readers; the
// form reader with its memory budget and temporary files.
#include "platform/multipart/form.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace zemlo::platform::multipart {
namespace {

using test::runAwaitable;

// The bare boundary, as the Content-Type header carries it; the bodies below spell out the two
// dashes that precede it on a delimiter line.
constexpr const char* kBoundary = "XyZ";

// What the parser reported, in a form tests compare.
struct Seen {
  std::string name;
  std::string fileName;
  std::string data;
  // Memberwise equality lets EXPECT_EQ compare whole vectors of parts, so order and count are
  // checked along with the contents.
  bool operator==(const Seen&) const = default;
};

// PrintToString escapes control characters, so a stray CR or LF in the data is visible in a
// failure message.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.name << ", " << s.fileName << ", " << testing::PrintToString(s.data) << "}";
}

// Doubles as a check on call order: a part must be opened, filled with non-empty pieces and closed
// before the next one opens. A breach is returned as an Error, while nullopt means success.
class Recorder final : public PartSink {
 public:
  Status partBegin(const PartHeaders& headers) override {
    if (open_) return Error("partBegin inside a part");
    open_ = true;
    // The part is recorded when it opens, so one that is cut off by the end of the body still
    // shows up with the data received so far.
    parts.push_back({headers.formName(), headers.fileName(), {}});
    return std::nullopt;
  }
  Status partData(std::string_view bytes) override {
    if (!open_) return Error("partData outside a part");
    // An empty part has to arrive as partBegin followed directly by partEnd, not as a zero-length
    // piece of data.
    if (bytes.empty()) return Error("empty partData");
    parts.back().data.append(bytes);
    return std::nullopt;
  }
  Status partEnd() override {
    if (!open_) return Error("partEnd outside a part");
    open_ = false;
    return std::nullopt;
  }
  std::vector<Seen> parts;

 private:
  bool open_ = false;
};

struct Outcome {
  std::vector<Seen> parts;
  std::string error;  // "" on success
};

// Feeds the body in the given pieces, then ends it.
Outcome parse(const std::vector<std::string_view>& pieces, std::string boundary = kBoundary) {
  // Parser and recorder are new for each call, so no state leaks from one split of a body to the
  // next.
  Parser parser(std::move(boundary));
  Recorder recorder;
  for (std::string_view piece : pieces) {
    // The first failing piece ends the run. The parts seen until then are copied out with the
    // error text, and finish() isn't called.
    if (auto err = parser.feed(piece, recorder)) return {recorder.parts, err->text()};
  }
  // Only here can a truncated body be told from one that is still arriving, so the "body ends ..."
  // errors come from this call.
  if (auto err = parser.finish()) return {recorder.parts, err->text()};
  return {recorder.parts, ""};
}

Outcome parseWhole(std::string_view body) { return parse({body}); }

// The pieces are views into the caller's body, which has to outlive the call. An empty body gives
// no pieces at all, so finish() alone must report it, whereas parseWhole feeds one empty piece
// first.
Outcome parseBytewise(std::string_view body) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
  return parse(pieces);
}

// Without a file the filename parameter is left out; an empty file string writes filename=""
// instead. Nothing is escaped, so a quote in either argument would end the value early. The line
// break is left to the caller.
std::string disposition(std::string_view name, std::optional<std::string_view> file = {}) {
  std::string s = "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (file) s += "; filename=\"" + std::string(*file) + "\"";
  return s;
}

// The body every split is tried on: a value, a file whose data holds line
// breaks and boundary look-alikes, and an epilogue.
std::string smallBody() {
  // The line break before a delimiter belongs to the delimiter, not to the data. The file
  // therefore ends in "FF\r\n\r\n--XyZ--", of which the first CRLF is data and the second is
  // dropped. "--XyZa" and "--Xy\r" begin like a delimiter but must come through as data.
  return "--XyZ\r\n" + disposition("a") + "\r\n\r\nhello\r\n--XyZ\r\n" +
         disposition("file", "a.wav") +
         "\r\nContent-Type: audio/wav\r\n\r\nRI\r\n--XyZa\r\n--Xy\rFF\r\n\r\n--XyZ--\r\nbye";
}

const std::vector<Seen> kSmallBodyParts = {
    {"a", "", "hello"},
    {"file", "a.wav", "RI\r\n--XyZa\r\n--Xy\rFF\r\n"},
};

// An empty error means the body must parse. The parts are compared just in that case; beside an
// error they only document what the body holds.
struct BodyCase {
  std::string name;
  std::string body;
  std::vector<Seen> parts;
  std::string error;
};

std::vector<BodyCase> bodyCases() {
  // Both prefixes end with the blank line that closes the headers, so whatever a case appends next
  // is already part data.
  const std::string a = disposition("a") + "\r\n\r\n";
  const std::string f = disposition("file", "x.mp3") + "\r\n\r\n";
  // How much text is data depends on what follows the boundary. One dash and more text
  // ("1\r\n--XyZ-2") is data, spaces and tabs are padding, and a space followed by text is an
  // error, except in the preamble, where such a line is skipped. Of "abc\r\r\n--XyZ--" one CRLF
  // goes to the delimiter and "abc\r" remains. Quoted lines in errors are cut at 64 characters:
  // "--XyZ " is 6, which leaves 58 of the 70 y's before the dots.
  std::vector<BodyCase> cases = {
      {"crlf", smallBody(), kSmallBodyParts, ""},
      {"lf only", "--XyZ\n" + disposition("a") + "\n\nhello\n--XyZ\n" + disposition("file", "b") +
                      "\n\nx\r\ny\n--XyZ--\n",
       {{"a", "", "hello"}, {"file", "b", "x\r\ny"}}, ""},
      {"preamble and epilogue",
       "preamble\r\n--XyZ-not\r\n--XyZ not either\r\n--XyZ\r\n" + a + "v\r\n--XyZ--\r\n--XyZ\r\n",
       {{"a", "", "v"}}, ""},
      {"data ending in CR", "--XyZ\r\n" + f + "abc\r\r\n--XyZ--", {{"file", "x.mp3", "abc\r"}}, ""},
      {"blank lines in data", "--XyZ\r\n" + f + "\r\n\r\n\r\n\r\n--XyZ--",
       {{"file", "x.mp3", "\r\n\r\n\r\n"}}, ""},
      {"boundary inside a line", "--XyZ\r\n" + f + "x--XyZ\r\n--XyZ--", {{"file", "x.mp3", "x--XyZ"}},
       ""},
      {"boundary followed by one dash", "--XyZ\r\n" + f + "1\r\n--XyZ-2\r\n--XyZ--",
       {{"file", "x.mp3", "1\r\n--XyZ-2"}}, ""},
      {"empty part", "--XyZ\r\n" + f + "\r\n--XyZ--\r\n", {{"file", "x.mp3", ""}}, ""},
      {"boundary right after the headers", "--XyZ\r\n" + f + "--XyZ--\r\n", {{"file", "x.mp3", ""}},
       ""},
      {"transport padding", "--XyZ \t\r\n" + a + "v\r\n--XyZ  \r\n" + a + "w\r\n--XyZ--  \r\n",
       {{"a", "", "v"}, {"a", "", "w"}}, ""},
      {"lf line after a crlf body", "--XyZ\r\n" + a + "v\r\n--XyZ\n" + a + "w\r\n--XyZ--",
       {{"a", "", "v"}, {"a", "", "w"}}, ""},
      {"folded and lower-case header",
       "--XyZ\r\ncontent-disposition: form-data;\r\n\tname=\"a\"\r\n\r\nv\r\n--XyZ--",
       {{"a", "", "v"}}, ""},
      {"closing boundary only", "--XyZ--\r\n", {}, ""},
      {"closing boundary without line break", "--XyZ\r\n" + a + "v\r\n--XyZ--", {{"a", "", "v"}}, ""},
      {"missing closing boundary", "--XyZ\r\n" + f + "data", {{"file", "x.mp3", "data"}},
       "multipart: body ends before the closing boundary"},
      {"ends with a delimiter", "--XyZ\r\n" + f + "data\r\n--XyZ", {{"file", "x.mp3", "data"}},
       "multipart: body ends before the closing boundary"},
      {"ends after a boundary line", "--XyZ\r\n" + f + "data\r\n--XyZ\r\n",
       {{"file", "x.mp3", "data"}}, "multipart: body ends before the closing boundary"},
      {"ends inside headers", "--XyZ\r\nContent-Disp", {},
       "multipart: body ends inside the headers of a part"},
      {"ends after the headers", "--XyZ\r\n" + f, {{"file", "x.mp3", ""}},
       "multipart: body ends before the closing boundary"},
      {"no boundary line", "just some text\r\n", {}, "multipart: no boundary line \"--XyZ\" in the body"},
      {"CR alone after the boundary", "--XyZ\rContent-Disposition: x\r\n\r\n", {},
       "multipart: no boundary line \"--XyZ\" in the body"},
      {"empty body", "", {}, "multipart: empty body"},
      {"header line without colon", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", {},
       "multipart: malformed part header line \"no colon here\""},
      {"header name with a space", "--XyZ\r\nBad Name: x\r\n\r\nv\r\n--XyZ--", {},
       "multipart: malformed part header line \"Bad Name: x\""},
      {"continuation first", "--XyZ\r\n  folded\r\n\r\nv\r\n--XyZ--", {},
       "multipart: malformed part header line \"  folded\""},
      {"text after a boundary", "--XyZ\r\n" + a + "v\r\n--XyZ x\r\n" + a + "w\r\n--XyZ--",
       {{"a", "", "v"}}, "multipart: malformed boundary line \"--XyZ x\""},
      {"text after the last boundary", "--XyZ\r\n" + a + "v\r\n--XyZ x", {{"a", "", "v"}},
       "multipart: malformed boundary line \"--XyZ x\""},
      {"long text after a boundary", "--XyZ\r\n" + a + "v\r\n--XyZ " + std::string(70, 'y') + "\r\n",
       {{"a", "", "v"}}, "multipart: malformed boundary line \"--XyZ " + std::string(58, 'y') + "\"..."},
      {"header block too large",
       "--XyZ\r\n" + disposition("a") + "\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'h') +
           "\r\n\r\nv\r\n--XyZ--",
       {}, "multipart: headers of a part larger than 16384 bytes"},
  };
  std::string many;
  // The loop bound is inclusive, giving one part more than allowed: 1001 with the limit of 1000
  // named in the message. The expected list holds the 1000 parts accepted before the failure.
  for (std::size_t i = 0; i <= kMaxParts; ++i) many += "--XyZ\r\n" + a + "v\r\n";
  cases.push_back({"too many parts", many + "--XyZ--", std::vector<Seen>(kMaxParts, {"a", "", "v"}),
                   "multipart: more than 1000 parts"});
  return cases;
}

TEST(MultipartParser, TableOfBodiesWholeAndBytewise) {
  for (const auto& c : bodyCases()) {
    for (bool bytewise : {false, true}) {
      // Bounds the time of the byte-by-byte run. The longest body in the table is "too many
      // parts": 1001 parts of 54 bytes plus a closing line of 7 make 54061, so it is still fed
      // both ways.
      if (bytewise && c.body.size() > 100000) continue;
      Outcome got = bytewise ? parseBytewise(c.body) : parseWhole(c.body);
      const char* how = bytewise ? " (byte by byte)" : " (whole)";
      // The error text is compared for both ways of feeding, so a message may not depend on where
      // the input was cut, including the line quoted in it.
      EXPECT_EQ(got.error, c.error) << c.name << how;
      // After a failure, what was reported before it depends on the pieces.
      if (c.error.empty()) {
        EXPECT_EQ(got.parts, c.parts) << c.name << how;
      }
    }
  }
}

TEST(MultipartParser, BoundarySplitAtEveryBytePosition) {
  const std::string body = smallBody();
  // Both ends are included, so the first or the second piece is empty once; feeding nothing must
  // leave the parser's state as it was.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::string_view all(body);
    Outcome got = parse({all.substr(0, i), all.substr(i)});
    EXPECT_EQ(got.error, "") << "split at " << i;
    EXPECT_EQ(got.parts, kSmallBodyParts) << "split at " << i;
  }
  // Every pair of split points: a delimiter can straddle three reads.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    // Starting at i also covers an empty middle piece between two halves of a delimiter.
    for (std::size_t j = i; j <= body.size(); ++j) {
      std::string_view all(body);
      Outcome got = parse({all.substr(0, i), all.substr(i, j - i), all.substr(j)});
      // An assertion rather than an expectation, since the number of pairs grows with the square
      // of the body length and one broken split would likely fail in many of them.
      ASSERT_EQ(got.parts, kSmallBodyParts) << "split at " << i << " and " << j;
    }
  }
}

TEST(MultipartParser, LongBoundaryAndBinaryData) {
  const std::string boundary(70, 'b');
  // The fixed seed makes data and piece sizes the same on each run, because the standard defines
  // the output of mt19937.
  std::mt19937 rng(7);
  std::string data(200000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Likely delimiter starts inside the data.
  data.replace(1000, 6, "\r\n--bb");
  const std::string body = "--" + boundary + "\r\n" + disposition("file", "r.bin") + "\r\n\r\n" +
                           data + "\r\n--" + boundary + "--\r\n";
  std::vector<std::string_view> pieces;
  std::string_view all(body);
  for (std::size_t at = 0; at < all.size();) {
    // Pieces are 1 to 5000 bytes long, the last one cut to what is left, so the loop ends exactly
    // at the end of the body.
    std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 5000);
    pieces.push_back(all.substr(at, n));
    at += n;
  }
  Outcome got = parse(pieces, boundary);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.parts.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 200000 random bytes.
  EXPECT_TRUE(got.parts[0].data == data);
}

TEST(MultipartParser, IgnoresInputAfterTheClosingBoundary) {
  Parser parser(kBoundary);
  Recorder recorder;
  EXPECT_FALSE(parser.feed("--XyZ--", recorder).has_value());
  // The two dashes are enough to finish the body; the parser doesn't wait for a line break that
  // may not come.
  EXPECT_TRUE(parser.done());
  // A well-formed delimiter line after the end must not start a new part, and the text behind it
  // must not be read as a malformed header.
  EXPECT_FALSE(parser.feed("\r\n--XyZ\r\nanything at all", recorder).has_value());
  EXPECT_FALSE(parser.finish().has_value());
  EXPECT_TRUE(recorder.parts.empty());
}

TEST(MultipartContentType, BoundaryParameter) {
  struct Case {
    std::string contentType, boundary, error;
  };
  // Also the answer to a header whose parameters can't be parsed: an empty unquoted value, a
  // repeated boundary or an unclosed quote. A quoted empty value does parse, so it gets as far as
  // the length check and its own message.
  const std::string notMultipart = "request Content-Type isn't multipart/form-data";
  const std::string noBoundary = "no multipart boundary param in Content-Type";
  // The 257 x's are one more than the longest boundary accepted. A backslash in a quoted value is
  // removed, so q\"x is read as q"x.
  const Case cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ", ""},
      {"multipart/form-data; boundary=\"a b:c?\"", "a b:c?", ""},
      {"Multipart/Form-Data; BOUNDARY=XyZ; charset=utf-8", "XyZ", ""},
      {"multipart/form-data;boundary=XyZ;", "XyZ", ""},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x", ""},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW", ""},
      {"application/json", "", notMultipart},
      {"multipart/mixed; boundary=x", "", notMultipart},
      {"", "", notMultipart},
      {"multipart/form-data; boundary=", "", notMultipart},
      {"multipart/form-data; boundary=a; boundary=b", "", notMultipart},
      {"multipart/form-data; boundary=\"open", "", notMultipart},
      {"multipart/form-data", "", noBoundary},
      {"multipart/form-data; charset=utf-8", "", noBoundary},
      {"multipart/form-data; boundary=\"\"", "", "invalid multipart boundary \"\" (1 to 256 characters)"},
      {"multipart/form-data; boundary=" + std::string(257, 'x'), "",
       "invalid multipart boundary \"" + std::string(257, 'x') + "\" (1 to 256 characters)"},
  };
  for (const auto& c : cases) {
    auto got = formBoundary(c.contentType);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.contentType << ": " << got.error().text();
      EXPECT_EQ(*got, c.boundary) << c.contentType;
    } else {
      ASSERT_FALSE(got.ok()) << c.contentType;
      EXPECT_EQ(got.error().text(), c.error) << c.contentType;
    }
  }
}

TEST(MultipartPartHeaders, NameAndFileName) {
  struct Case {
    std::string disposition, name, fileName;
  };
  // Only the last component after a slash is kept of a file name, while backslashes are left
  // alone. The filename* form is percent-decoded and wins over a plain filename, and name*0 and
  // name*1 are joined. A type other than form-data hides the form name but not the file name, and
  // one broken parameter empties both.
  const Case cases[] = {
      {"form-data; name=\"file\"; filename=\"a.mp3\"", "file", "a.mp3"},
      {"form-data; name=file; filename=a.mp3", "file", "a.mp3"},
      {"Form-Data; NAME=\"file\"", "file", ""},
      {"form-data; name=\"file\"; filename=\"\"", "file", ""},
      {"form-data; name=\"file\"; filename=\"../up/a.wav\"", "file", "a.wav"},
      {"form-data; name=\"file\"; filename=\"C:\\dir\\a.wav\"", "file", "C:\\dir\\a.wav"},
      {"form-data; name=\"file\"; filename*=UTF-8''%E4%BD%A0.wav", "file", "你.wav"},
      {"form-data; name=\"file\"; filename=\"old\"; filename*=utf-8''new", "file", "new"},
      {"form-data; name*0=fi; name*1=le", "file", ""},
      {"attachment; name=\"file\"; filename=\"a\"", "", "a"},
      {"form-data; filename=\"a\"", "", "a"},
      {"form-data; name=\"file\"; broken", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    PartHeaders h;
    // The field is added directly, under a lower-case name, without going through the parser. The
    // empty case adds no field, so it tests a part that lacks the header.
    if (!c.disposition.empty()) h.fields.emplace_back("content-disposition", c.disposition);
    EXPECT_EQ(h.formName(), c.name) << c.disposition;
    EXPECT_EQ(h.fileName(), c.fileName) << c.disposition;
  }
}

// --- the form reader ---------------------------------------------------------

// Hands the body out a few bytes at a time, then an optional failure.
class PieceBody final : public http::BodySource {
 public:
  PieceBody(std::string data, std::size_t piece, std::optional<Error> failAtEnd = {})
      : data_(std::move(data)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {}
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> out) override {
    // The failure comes only after all data has been handed out, and again on each later read.
    // Without one, the read returns 0, which marks the end of the body.
    if (offset_ == data_.size() && failAtEnd_) co_return *failAtEnd_;
    // The smallest of the caller's room, the piece size and the rest. A piece size of 0 would look
    // like the end of the body.
    std::size_t n = std::min({out.size(), piece_, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }
  bool exhausted() const { return offset_ == data_.size(); }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<Error> failAtEnd_;
  std::size_t offset_ = 0;
};

// Must name the same boundary as the literal delimiters in part() and in the tests below.
constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

// Leaves the form open: a caller appends "--XyZ--" to end it, or leaves that out to get a
// truncated body. The final line break counts as the start of the next delimiter, not as data.
std::string part(std::string_view name, std::optional<std::string_view> file, std::string_view data) {
  return "--XyZ\r\n" + disposition(name, file) + "\r\n\r\n" + std::string(data) + "\r\n";
}

// The small default piece makes delimiters and headers arrive cut up. The source is a local passed
// by pointer, which works because runAwaitable hands back the finished result before this function
// returns.
Result<Form> read(const std::string& body, FormOptions options = {}, std::size_t piece = 7) {
  PieceBody source(body, piece);
  return runAwaitable(readForm(kFormType, &source, std::move(options)));
}

std::string contentOf(const FileContent& c) {
  // Sized in advance, so bytes that a short read didn't fill stay zero and show up when the caller
  // compares the content.
  std::string out(c.size(), '\0');
  auto got = c.readAt(0, out);
  EXPECT_TRUE(got.ok()) << got.error().text();
  return out;
}

// Descriptors of this process that name a file in dir (deleted or not).
std::vector<std::string> openFilesIn(const std::string& dir) {
  std::vector<std::string> found;
#ifdef __linux__
  // Each entry is a symlink to the open file. For an unlinked file Linux still gives the old path,
  // with " (deleted)" appended, so matching on the start finds it. On other systems the list stays
  // empty, so tests expecting an entry are limited to Linux.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor may be closed before its link is read, so errors are skipped. The added slash
    // keeps out a sibling directory whose name merely begins with dir.
    if (!ec && target.string().starts_with(dir + "/")) found.push_back(target.string());
  }
#endif
  return found;
}

bool isEmptyDir(const std::string& dir) {
  return std::filesystem::is_empty(std::filesystem::path(dir));
}

TEST(MultipartForm, ValuesAndFilesInBodyOrder) {
  auto form = read(part("a", {}, "1") + part("file", "x.wav", "RIFF") + part("a", {}, "2") +
                   "--XyZ--\r\n");
  ASSERT_TRUE(form.ok()) << form.error().text();
  // A repeated field keeps both values in body order, undisturbed by the file part between them.
  EXPECT_EQ(form->values, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "2"}}));
  auto file = form->file("file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->fileName, "x.wav");
  EXPECT_EQ(contentOf((*file)->content), "RIFF");
  EXPECT_FALSE((*file)->content.onDisk());
}

TEST(MultipartForm, PlainFileValueIsNoFile) {
  // The filename parameter is what makes a part a file; this one has none, so it lands in values
  // even though the field is called "file".
  auto form = read(part("file", {}, "not a file") + "--XyZ--\r\n");
  ASSERT_TRUE(form.ok()) << form.error().text();
  auto file = form->file("file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "http: no such file");
  EXPECT_EQ(form->values.at(0).second, "not a file");
}

TEST(MultipartForm, TwoFilePartsTheFirstIsTaken) {
  const std::string body =
      part("file", {}, "value first") + part("file", "one.wav", "first") +
      part("file", "two.wav", "second") + "--XyZ--\r\n";
  auto all = read(body);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->files.size(), 2u);
  EXPECT_EQ(contentOf((*all->file("file"))->content), "first");

  FormOptions firstOnly;
  // The callback sees the form as read so far. For "one.wav" there is no file yet, so it is kept;
  // for "two.wav" there is one, so it is dropped. The plain value under the same name doesn't
  // count, or "one.wav" would be dropped too.
  firstOnly.keepFile = [](std::string_view field, const Form& f) { return !f.hasFile(field); };
  auto kept = read(body, firstOnly);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_EQ((*kept->file("file"))->fileName, "one.wav");
  EXPECT_EQ(contentOf((*kept->file("file"))->content), "first");
}

TEST(MultipartForm, PartsBeyondTheBudgetSpillToAnUnlinkedPrivateFile) {
  test::TempDir dir;
  const std::string big(100, 'B');
  FormOptions options;
  // The first file takes 10 of the 16 bytes. The next, of 100, doesn't fit and moves to disk,
  // which frees its share, so the last one, of 6, fills the budget exactly and stays in memory.
  options.memoryBudget = 16;
  options.tempDir = dir.path();
  {
    auto form = read(part("small", "s", "0123456789") + part("file", "big.wav", big) +
                         part("exact", "e", "012345") + "--XyZ--\r\n",
                     options, 5);
    ASSERT_TRUE(form.ok()) << form.error().text();
    // These references point into the form and are valid only inside this block, whose end
    // destroys the form and closes the spill file.
    const FileContent& small = (*form->file("small"))->content;
    const FileContent& spilled = (*form->file("file"))->content;
    const FileContent& exact = (*form->file("exact"))->content;
    EXPECT_FALSE(small.onDisk());
    EXPECT_FALSE(exact.onDisk()) << "10 + 6 bytes fit a budget of 16";
    ASSERT_TRUE(spilled.onDisk());
    EXPECT_EQ(contentOf(spilled), big);

    struct stat st;
    // The file has no name left, so its mode and link count can be read only through the
    // descriptor.
    ASSERT_EQ(::fstat(spilled.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "unlinked as soon as it was made";
    EXPECT_TRUE(isEmptyDir(dir.path()));
#ifdef __linux__
    auto open = openFilesIn(dir.path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].find("/zemlo-multipart-"), std::string::npos) << open[0];
#endif
  }
  EXPECT_TRUE(openFilesIn(dir.path()).empty()) << "closed with the form";
  EXPECT_TRUE(isEmptyDir(dir.path()));
}

// TMPDIR is a setting of zemlo's, handed in as tempDir; the form itself
// never reads the environment.
TEST(MultipartForm, SpillGoesToTheDefaultTempDirWhenNoneIsGiven) {
  // Other files of this process may be open there too.
  auto spills = [] {
    auto open = openFilesIn(std::string(kDefaultTempDir));
    // Filtering by name separates spill files from anything else open in the shared directory. The
    // exact counts below still need every earlier form in this process to be gone.
    return std::count_if(open.begin(), open.end(), [](const std::string& path) {
      return path.find("/zemlo-multipart-") != std::string::npos;
    });
  };
  FormOptions options;
  options.memoryBudget = 4;
  {
    auto form = read(part("file", "f", "more than four") + "--XyZ--\r\n", options);
    ASSERT_TRUE(form.ok()) << form.error().text();
    EXPECT_TRUE((*form->file("file"))->content.onDisk());
#ifdef __linux__
    EXPECT_EQ(spills(), 1);
#endif
  }
  EXPECT_EQ(spills(), 0);
}

TEST(MultipartForm, FailuresLeaveNoTemporaryFile) {
  test::TempDir dir;
  FormOptions options;
  options.memoryBudget = 4;
  options.tempDir = dir.path();
  // The 50 bytes exceed the budget of 4, so a temporary file is already in use when the missing
  // closing boundary is noticed; the error path has to close it.
  auto truncated = read("--XyZ\r\n" + disposition("file", "f") + "\r\n\r\n" + std::string(50, 'x'),
                        options);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().text(), "multipart: body ends before the closing boundary");
  EXPECT_TRUE(openFilesIn(dir.path()).empty());

  // The directory doesn't exist, so creating the file fails. The message shows a "*" in place of
  // the random part of the name, which keeps the text predictable.
  options.tempDir = dir.file("missing");
  auto cannotSpill = read(part("file", "f", "more than four") + "--XyZ--\r\n", options);
  ASSERT_FALSE(cannotSpill.ok());
  EXPECT_EQ(cannotSpill.error().text(),
            "createtemp " + dir.file("missing") + "/zemlo-multipart-*: no such file or directory");
}

TEST(MultipartForm, BodyErrorsAndLimits) {
  // The body also lacks its closing boundary, but the source's own error must come through
  // unchanged, not the parser's complaint about an early end.
  PieceBody failing(part("a", {}, "v"), 3, Error("read request body: unexpected EOF"));
  auto broken = runAwaitable(readForm(kFormType, &failing, {}));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "read request body: unexpected EOF");

  FormOptions small;
  // The limit applies to the values together: 5 and 4 bytes each fit in 8, but their sum of 9
  // doesn't.
  small.maxValueBytes = 8;
  auto large = read(part("a", {}, "12345") + part("b", {}, "6789") + "--XyZ--", small);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().text(), "multipart: message too large");

  PieceBody json("{\"file\":\"x\"}", 100);
  auto notForm = runAwaitable(readForm("application/json", &json, {}));
  ASSERT_FALSE(notForm.ok());
  EXPECT_EQ(notForm.error().text(), "request Content-Type isn't multipart/form-data");
}

TEST(MultipartForm, ReadsTheEpilogueSoTheBodyIsOver) {
  // The closing boundary ends at byte 61 of 1063, so a first read of 64 can already complete the
  // form. The reader must still go on to the end of the source.
  PieceBody source(part("a", {}, "v") + "--XyZ--\r\n" + std::string(1000, 'e'), 64);
  auto form = runAwaitable(readForm(kFormType, &source, {}));
  ASSERT_TRUE(form.ok()) << form.error().text();
  EXPECT_TRUE(source.exhausted());
}

TEST(MultipartFileContent, BlocksSpillAndReadsAtAnyOffset) {
  std::mt19937 rng(3);
  // Two MiB and 12345 bytes, so the content runs past two 1 MiB marks, and appends of up to 300000
  // bytes are likely to straddle them.
  std::string data(2 * (1 << 20) + 12345, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  FileContent content;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 300000);
    ASSERT_FALSE(content.append(std::string_view(data).substr(at, n)).has_value());
    at += n;
  }
  // Captures by reference, so the last call sees the data with its tail added. A failed ASSERT
  // inside leaves only the lambda, not the test.
  auto check = [&](const char* where) {
    ASSERT_EQ(content.size(), data.size()) << where;
    // The offsets lie at the start, just before and exactly on the 1 MiB marks, and 5 bytes from
    // the end. Starting 3 bytes before a mark, one read of 70000 has to cross it.
    for (std::uint64_t offset : {0ull, 1ull, (1ull << 20) - 3, 1ull << 20, 2ull << 20,
                                 static_cast<unsigned long long>(data.size() - 5)}) {
      std::string out(70000, '\0');
      auto got = content.readAt(offset, out);
      ASSERT_TRUE(got.ok()) << where << ": " << got.error().text();
      // Near the end the read is short without being an error: at size - 5 it returns 5, and at
      // the size itself it returns 0.
      std::size_t want = std::min<std::size_t>(out.size(), data.size() - offset);
      ASSERT_EQ(*got, want) << where << " at " << offset;
      EXPECT_TRUE(out.compare(0, want, data, offset, want) == 0) << where << " at " << offset;
    }
    std::string past(10, '\0');
    EXPECT_EQ(*content.readAt(data.size(), past), 0u) << where;
  };
  check("in memory");
  test::TempDir dir;
  ASSERT_FALSE(content.spill(dir.path()).has_value());
  ASSERT_TRUE(content.onDisk());
  check("on disk");
  // After the spill an append must extend the file. The check at size - 5 then reads one old byte
  // and the four of "tail" together.
  ASSERT_FALSE(content.append("tail").has_value());
  data += "tail";
  check("appended on disk");
}

TEST(MultipartFileContent, FileShorterThanItsSizeIsAReadFailure) {
  test::TempDir dir;
  auto file = TempFile::create(dir.path());
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_EQ(::write(file->fd(), "abcdef", 6), 6);
  // Takes over the temporary file and its present size of 6, which later reads are measured
  // against.
  auto content = FileContent::fromFile(std::move(*file));
  ASSERT_TRUE(content.ok()) << content.error().text();
  ASSERT_EQ(content->size(), 6u);
  // Shrinks the file behind the object's back. Of the 6 bytes promised only 2 can be read, and
  // that must be a failure, not a short count as at the real end.
  ASSERT_EQ(::ftruncate(content->fd(), 2), 0);
  std::string out(6, '\0');
  auto got = content->readAt(0, out);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("/zemlo-multipart-"), std::string::npos) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(": unexpected EOF")) << got.error().text();
  // The failure is also kept in the object, so code that didn't make the read itself can still
  // learn of it.
  ASSERT_TRUE(content->readFailure().has_value());
  EXPECT_EQ(content->readFailure()->text(), got.error().text());
}

}  // namespace
}  // namespace zemlo::platform::multipart
