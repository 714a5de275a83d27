// Naming the inputs and outputs of a map: globs, pages, lists, shards and
// output templates, all worked out before any call is made.
#ifndef QZRUN_MAP_NAMING_H
#define QZRUN_MAP_NAMING_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

namespace qzrun {

// The input argument's parts: an optional class prefix and the pattern or
// @LIST after it.
struct InputsArgument {
  std::size_t index = 0;  // among the call's arguments
  std::string prefix;     // "uint16:" or ""
  std::string pattern;
};

// The first argument that names the inputs: a pattern (with * or ?) or
// @LIST, with or without a CLASS: prefix.
std::optional<InputsArgument> findInputs(const std::vector<std::string>& arguments);

// An input as a file and its page: "stack.tif[3]" is stack.tif and "3";
// any other name is the file itself with no page.
std::pair<std::string, std::string> pageOfInput(const std::string& input);

// Inputs in order of their files, and a file's pages by number.
bool inputBefore(const std::string& a, const std::string& b);

// The files a pattern matches; "FILES[*]", for a format whose pages may be
// chosen, is every page of each file FILES matches. A file whose pages
// cannot be counted is given as it is, for its call to say why. Throws
// UsageError for a folder that cannot be read.
std::vector<std::string> expandPattern(const std::string& pattern);

// The names in a list file ("-": standard input), one a line.
std::vector<std::string> readList(const std::string& list);

// Files by identity, each with a name to show: a path may be spelt in many
// ways, and a file that exists may have several paths (hard links).
class Files {
 public:
  Files() = default;
  explicit Files(const std::vector<std::string>& names) {
    for (const std::string& name : names) add(identityOf(name), name);
  }
  void add(const FileIdentity& identity, const std::string& name) {
    byPath_.emplace(identity.path, name);
    if (identity.exists) byInode_.emplace(std::make_pair(identity.device, identity.inode), name);
  }
  std::optional<std::string> find(const FileIdentity& identity) const {
    if (const auto found = byPath_.find(identity.path); found != byPath_.end()) {
      return found->second;
    }
    if (!identity.exists) return std::nullopt;
    const auto found = byInode_.find(std::make_pair(identity.device, identity.inode));
    if (found != byInode_.end()) return found->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> byPath_;
  std::map<std::pair<unsigned long long, unsigned long long>, std::string> byInode_;
};

// The Kth of N disjoint, contiguous slices of the sorted list (K from 1);
// the N slices together hold every element exactly once.
std::vector<std::string> shardOf(const std::vector<std::string>& sorted, std::size_t shard,
                                 std::size_t shards);

// The output name for an input from a template: {name} the input's file
// name, {stem} that name without its last extension, {ext} the extension
// without its dot, {dir} the input's folder ("." for none), {page} the
// input's page ("" for none), {{ and }} a brace. Throws UsageError for an
// unknown or unclosed field.
std::string outputFor(const std::string& outputTemplate, const std::string& input);

}  // namespace qzrun

#endif  // QZRUN_MAP_NAMING_H
