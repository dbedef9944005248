/*
 * Normalises paths purely as text. cleanPath walks the input once, element by element, and builds
 * the result in CleanState, from which applyDotDot removes elements again. joinPath and dirName
 * glue or cut text and leave the rest to cleanPath.
 */
#include "platform/sys/paths.h"

#include <algorithm>

namespace zemlo::platform {
namespace {

bool isSeparator(std::string_view path, std::size_t i) {
  return i == path.size() || path[i] == '/';
}

bool isDotElement(std::string_view path, std::size_t r) {
  return path[r] == '.' && isSeparator(path, r + 1);
}

// "..." fails here, since its third dot is no separator, and is copied as an ordinary name.
bool isDotDotElement(std::string_view path, std::size_t r) {
  return path.substr(r, 2) == ".." && isSeparator(path, r + 2);
}

// The cleaned text being built, plus how far ".." may back up: past the root
// of a rooted path, or past leading ".." of a relative one, it may not.
struct CleanState {
  std::string out;
  std::size_t backLimit = 0;
  bool rooted = false;
};

void applyDotDot(CleanState& s) {
  if (s.out.size() > s.backLimit) {
    // Cuts the last element and its slash: "a/b" becomes "a", while "/a" stops at backLimit 1 and
    // keeps "/".
    std::size_t w = s.out.size() - 1;
    while (w > s.backLimit && s.out[w] != '/') --w;
    s.out.resize(w);
  } else if (!s.rooted) {
    if (!s.out.empty()) s.out += '/';
    s.out += "..";
    // A later ".." must not remove this one: "../.." stays "../..".
    s.backLimit = s.out.size();
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  CleanState s;
  s.rooted = path[0] == '/';
  if (s.rooted) {
    s.out = "/";
    s.backLimit = 1;
  }
  std::size_t r = 0;
  while (r < path.size()) {
    if (path[r] == '/') {
      ++r;
    } else if (isDotElement(path, r)) {
      ++r;
    } else if (isDotDotElement(path, r)) {
      r += 2;
      applyDotDot(s);
    } else {
      // The root already ends in a slash, so the first element after it needs none.
      if (s.out.size() != (s.rooted ? 1U : 0U)) s.out += '/';
      const std::size_t end = std::min(path.find('/', r), path.size());
      s.out.append(path.substr(r, end - r));
      r = end;
    }
  }
  return s.out.empty() ? "." : s.out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Keeping the slash lets "/a" give "/"; without it the empty rest would become ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

}  // namespace zemlo::platform
