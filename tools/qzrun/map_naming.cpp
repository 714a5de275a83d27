// Naming the inputs and outputs of a map: the inputs argument found among
// the call's, a pattern expanded (every page of a file for FILE[*]), a list
// read, the sorted inputs sliced into shards, and each output named from
// its template.
#include "map_naming.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>

#include "file_formats.h"
#include "files.h"
#include "image.h"
#include "usage_error.h"

namespace fs = std::filesystem;

namespace qzrun {
namespace {

bool isPattern(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos || (!text.empty() && text.front() == '@');
}

// The first folder glob could not read, and why.
struct GlobFailure {
  std::string folder;
  int error = 0;
};
thread_local GlobFailure globFailure;

int noteGlobFailure(const char* folder, int error) {
  if (globFailure.error == 0) globFailure = {folder, error};
  return 1;  // stop: a folder left out would drop its files without a word
}

std::vector<std::string> expandGlob(const std::string& pattern) {
  glob_t found{};
  globFailure = GlobFailure();
  const int status = glob(pattern.c_str(), GLOB_ERR | GLOB_NOSORT, noteGlobFailure, &found);
  std::vector<std::string> files;
  if (status == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  if (status == GLOB_ABORTED) {
    const std::string folder = quotedPart(globFailure.folder);
    if (globFailure.error == ENOENT || globFailure.error == ENOTDIR) {
      usageError("no files match " + quotedPart(pattern) + ": the folder " + folder +
                 " does not exist");
    }
    usageError("cannot read the folder " + folder + " of " + quotedPart(pattern) + ": " +
               std::strerror(globFailure.error));
  }
  if (status == GLOB_NOSPACE) throw std::bad_alloc();
  return files;
}

}  // namespace

std::optional<InputsArgument> findInputs(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The prefixes a file takes, before a pattern too: a class, then rgb:
    // ("uint16:rgb:pal/*.png").
    std::string prefix;
    std::string rest = argument;
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos && qz::classFromName(rest.substr(0, colon)) != qzUNKNOWN_CLASS) {
      prefix = rest.substr(0, colon + 1);
      rest.erase(0, colon + 1);
    }
    if (rest.rfind("rgb:", 0) == 0 && isPattern(rest.substr(4))) {
      prefix += "rgb:";
      rest.erase(0, 4);
    }
    if (isPattern(rest)) return InputsArgument{i, prefix, rest};
    if (isPattern(argument)) return InputsArgument{i, "", argument};
  }
  return std::nullopt;
}

// An input as a file and its page: "stack.tif[3]" is stack.tif and "3";
// any other name is the file itself with no page.
std::pair<std::string, std::string> pageOfInput(const std::string& input) {
  try {
    const ImageSource source = imageSourceOf(input);
    if (source.page >= 0) return {source.path, std::to_string(source.page)};
  } catch (const UsageError&) {
    // A name that only looks like a selector is a name.
  }
  return {input, ""};
}

// Inputs in order of their files, and a file's pages by number.
bool inputBefore(const std::string& a, const std::string& b) {
  const auto [fileA, pageA] = pageOfInput(a);
  const auto [fileB, pageB] = pageOfInput(b);
  if (fileA != fileB) return fileA < fileB;
  if (pageA.size() != pageB.size()) return pageA.size() < pageB.size();
  return pageA < pageB;
}

// The files a pattern matches; "FILES[*]", for a format whose pages may be
// chosen, is every page of each file FILES matches. A file whose pages
// cannot be counted is given as it is, for its call to say why.
std::vector<std::string> expandPattern(const std::string& pattern) {
  const std::string everyPage = "[*]";
  const std::string files =
      pattern.substr(0, pattern.size() - std::min(pattern.size(), everyPage.size()));
  const FileFormat* format = formatOf(files);
  if (pattern.size() <= everyPage.size() ||
      pattern.compare(files.size(), everyPage.size(), everyPage) != 0 || format == nullptr ||
      format->pages == nullptr) {
    return expandGlob(pattern);
  }
  std::vector<std::string> pages;
  for (const std::string& file : expandGlob(files)) {
    long count = 0;
    try {
      count = imagePages(file);
    } catch (const UsageError&) {
      count = 0;
    }
    if (count <= 0) pages.push_back(file);
    for (long k = 0; k < count; ++k) pages.push_back(file + "[" + std::to_string(k) + "]");
  }
  return pages;
}

std::vector<std::string> readList(const std::string& list) {
  std::ifstream file;
  std::istream* input = &standardInput();
  if (list != "-") {
    file.open(list);
    if (!file) usageError("cannot open the list of inputs " + quotedPart(list));
    input = &file;
  }
  std::vector<std::string> files;
  bool first = true;
  for (std::string line; std::getline(*input, line); first = false) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A byte-order mark that some editors put before the first line.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.find('\0') != std::string::npos) {
      usageError("the list of inputs " + quotedPart(list) + " holds a NUL byte");
    }
    if (!line.empty()) files.push_back(line);
  }
  if (input->bad()) usageError("cannot read the list of inputs " + quotedPart(list));
  return files;
}

std::vector<std::string> shardOf(const std::vector<std::string>& sorted, std::size_t shard,
                                 std::size_t shards) {
  const std::size_t count = sorted.size();
  // Slice k holds [(k-1)n/N, kn/N): sizes differ by one at most.
  const auto edge = [&](std::size_t k) {
    return static_cast<std::size_t>(static_cast<unsigned long long>(count) * k / shards);
  };
  return std::vector<std::string>(sorted.begin() + static_cast<std::ptrdiff_t>(edge(shard - 1)),
                                  sorted.begin() + static_cast<std::ptrdiff_t>(edge(shard)));
}

std::string outputFor(const std::string& outputTemplate, const std::string& input) {
  const auto [file, page] = pageOfInput(input);
  const fs::path path(file);
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  const std::string folder = path.parent_path().string();
  const std::map<std::string, std::string> fields = {
      {"name", name},
      {"stem", stem},
      {"ext", extension.empty() ? "" : extension.substr(1)},
      {"dir", folder.empty() ? "." : folder},
      {"page", page}};
  std::string output;
  for (std::size_t i = 0; i < outputTemplate.size(); ++i) {
    const char c = outputTemplate[i];
    if ((c == '{' || c == '}') && i + 1 < outputTemplate.size() && outputTemplate[i + 1] == c) {
      output += c;
      ++i;
    } else if (c == '{') {
      const std::size_t close = outputTemplate.find('}', i);
      if (close == std::string::npos) {
        usageError("the output template " + quotedPart(outputTemplate) + " has an unclosed '{'");
      }
      const std::string field = outputTemplate.substr(i + 1, close - i - 1);
      const auto found = fields.find(field);
      if (found == fields.end()) {
        usageError("the output template " + quotedPart(outputTemplate) + " has an unknown field {" +
                   field + "}: use {name}, {stem}, {ext}, {dir} or {page}");
      }
      output += found->second;
      i = close;
    } else if (c == '}') {
      usageError("the output template " + quotedPart(outputTemplate) + " has a '}' without '{'");
    } else {
      output += c;
    }
  }
  return output;
}

}  // namespace qzrun
