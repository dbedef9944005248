#pragma once
// multipart/form-data forms read as the body arrives: values kept in memory,
// file parts in memory up to a budget and the rest in temporary files;
// parts without a name are skipped, and a file part is one with a non-empty
// filename, as in Go's mime/multipart.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/multipart/media_type.h"
#include "platform/multipart/parser.h"
#include "platform/multipart/spill_file.h"
#include "platform/net/http_server.h"

namespace zemlo::platform::multipart {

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
  // Where spilled parts go; "" for kDefaultTempDir.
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
