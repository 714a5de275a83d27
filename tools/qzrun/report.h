// How qzrun reports a call: as text (the summary on standard output,
// warnings and errors on standard error) or as one line of JSON.
#ifndef QZRUN_REPORT_H
#define QZRUN_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qzrun {

// Exit statuses, worst last so the worst of several is the largest.
enum Status : int { statusOk = 0, statusModuleError = 1, statusUsageError = 2 };

// Everything known about one call once it is over.
struct CallReport {
  std::string module;        // the function name
  std::optional<long> line;  // of the batch file
  Status status = statusOk;
  bool called = false;  // the module was called
  bool ok = false;      // and returned without an error
  double seconds = 0;   // the module call alone, when it was called
  std::string identifier;
  std::string message;
  std::vector<std::string> warnings;
  const qzArray* result = nullptr;
  // The result is the picture's transpose (the module was handed its images
  // so, see loadArgument): reported as the picture, H x W.
  bool transposed = false;
  std::optional<std::string> output;  // the file written
  // Under --sync hand-over (a map's worker): the temporary file that holds
  // the result, whole, and the file it is to be renamed over.
  std::string placingTemporary;
  std::string placingTarget;
  std::string usageError;  // qzrun's own complaint, when status is 2
  std::string hint;        // qzrun's hint after a module's refusal, or ""
  // Which division a pixquot call ran: the wrapper's function name, or
  // "kernel"; unset for other modules and for a call refused before dividing.
  std::optional<std::string> division;
  bool divisionKnown = false;  // the build records the wrapper's calls
  // A call run page by page over a stack ('stack.tif[*]'): the pages
  // written, in order, once the whole output is; the page the module
  // refused, if it refused one; and the first page's result, which result
  // then points to.
  std::optional<std::vector<long>> pages;
  std::optional<long> refusedPage;
  qz::ArrayPtr kept;
  // A call streamed from its files to its output (streamed_call.h) holds no
  // whole result: the class and dimensions of the one it wrote stand for it.
  struct Shape {
    qzClassID classID = qzUNKNOWN_CLASS;
    std::vector<qzSize64> dims;
  };
  std::optional<Shape> streamed;
};

// The JSON line, without its line feed. Texts are the module's bytes,
// escaped; bytes that are not UTF-8 become U+FFFD, which JSON requires. A
// result the summary shows in full (at most summaryElements elements) has
// its elements in "values", in storage order: numbers (logical 0 or 1, char
// its code units), NaN and infinities as "NaN", "Inf", "-Inf", a complex
// element as [real, imaginary].
std::string jsonLine(const CallReport& report);

// The module's warnings and error, and qzrun's hint, as standard error shows
// them: "warning: NAME: TEXT", "error: NAME: TEXT [IDENTIFIER]", then
// "hint: TEXT" or "usage: ...". Each starts with prefix (a batch line's
// "jobs:3: "); the module's texts are left as they are, line feeds and all.
std::string messageLines(const CallReport& report, const std::string& prefix = "");

}  // namespace qzrun

#endif  // QZRUN_REPORT_H
