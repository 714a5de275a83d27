// The help texts, each option, format and module written once in its table
// and laid out here.
#include "help.h"

#include <algorithm>
#include <vector>

#include "catalog/catalog.h"
#include "command.h"
#include "file_formats.h"
#include "image.h"
#include "modules.h"
#include "workers/pool.h"

namespace qzrun {
namespace {

// wrapped breaks a line only where it would pass this width, so a line may fill all 80 columns.
// The tables and the literal blocks in generalHelp do not go through wrapped; their line breaks
// are kept by hand.
constexpr std::size_t lineWidth = 80;
// Where an option's text starts: after "  --module-path DIR  ".
constexpr std::size_t textColumn = 21;

// text cut into lines of at most lineWidth, the first starting at column
// `first` of a line already begun, the others indented to `indent`.
std::string wrapped(const std::string& text, std::size_t first, std::size_t indent) {
  // The column is counted rather than measured from out, because the caller has already put
  // `first` characters on the line that this text continues.
  std::string out;
  std::size_t column = first;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    // Splitting is at single spaces, so two spaces in a row give an empty word between them. That
    // keeps a double gap within a line: "MODULE  a module" comes out with both its spaces. A
    // newline inside text is not seen as a break and would leave column wrong.
    const std::string word = text.substr(start, end - start);
    // True for the first word, which needs no space before it and is never moved to a new line,
    // even when it is too long for the rest of this one.
    const bool lineStart = column == first && (out.empty() || out.back() == '\n');
    // The 1 is the space before the word. At column 74 a word of 5 letters ends at 80 and stays;
    // one of 6 would reach 81 and starts a new line. A word is never cut, so a long path may run
    // past the width.
    if (!lineStart && column + 1 + word.size() > lineWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    // After the last word end is text.size(), so start passes it and the loop stops.
    start = end + 1;
  }
  // The newline is added for empty text too, so callers can begin the next line straight after the
  // result, and one more "\n" makes a blank line.
  return out + "\n";
}

std::string optionWords(const OptionInfo& row) {
  std::string words = row.name;
  if (row.value != nullptr) words += std::string(" ") + row.value;
  return words;
}

// The options of the given places, one entry each.
std::string optionLines(unsigned places) {
  std::string text;
  for (const OptionInfo& row : optionTable()) {
    // places is a set of bits: an option is listed when it shares at least one with the mask, and
    // once only even if it shares several.
    if ((row.places & places) == 0) continue;
    std::string head = "  " + optionWords(row);
    if (row.alias != nullptr) {
      head += std::string(", ") + row.alias;
      if (row.value != nullptr) head += std::string(" ") + row.value;
    }
    // The 2 is the smallest gap between an option and its text. "  --module-path DIR" is 19
    // characters, just fits in 21 and shares its line with the text; a head one longer gets a line
    // to itself and the text starts below, at the same column.
    if (head.size() + 2 > textColumn) {
      text += head + "\n" + std::string(textColumn, ' ');
    } else {
      head.resize(textColumn, ' ');
      text += head;
    }
    text += wrapped(row.text, textColumn, textColumn);
  }
  return text;
}

// The table of files: one line per format name (.tif and .tiff together),
// what it holds and whether a page may be chosen.
std::string formatLines() {
  struct Line {
    std::string extensions;
    std::string holds;
    std::string pages;
  };
  std::vector<Line> lines;
  // Runs parallel to lines: names[i] is the format name of lines[i]. Both must grow together,
  // since a position found here is used as an index there.
  std::vector<std::string> names;
  const bool images = imagesSupported();
  for (const FileFormat& format : fileFormats()) {
    const auto seen = std::find(names.begin(), names.end(), format.name);
    if (seen != names.end()) {
      // A later row of the same format adds only its extension. What the line says of classes and
      // pages comes from the first row, so the order of fileFormats() decides which extension the
      // pages example shows.
      lines[static_cast<std::size_t>(seen - names.begin())].extensions +=
          std::string(" ") + format.extension;
      continue;
    }
    names.emplace_back(format.name);
    Line line;
    line.extensions = format.extension;
    if (format.image && !images) {
      line.holds = "not supported in this build";
    } else {
      // An empty class list in the table means no restriction, not that nothing can be held.
      line.holds = format.classes.empty() ? "every class, complex included" : classList(format);
      if (format.imageShapes) line.holds += "; H x W, x 2, x 3, x 4";
    }
    line.pages = format.pages != nullptr ? std::string("FILE") + format.extension + "[N]" : "none";
    lines.push_back(line);
  }
  // The widths start at those of the headings. The resize in row would cut a longer string, so
  // each column must be at least as wide as its widest entry, heading included.
  std::size_t extensions = 9;  // "extension"
  std::size_t holds = 5;       // "holds"
  for (const Line& line : lines) {
    extensions = std::max(extensions, line.extensions.size());
    holds = std::max(holds, line.holds.size());
  }
  // a and b are taken by value because they are padded here; the last column is not padded, which
  // leaves no spaces at the end of a line.
  const auto row = [&](std::string a, std::string b, const std::string& c) {
    a.resize(extensions, ' ');
    b.resize(holds, ' ');
    return "  " + a + "  " + b + "  " + c + "\n";
  };
  std::string text = row("extension", "holds", "pages");
  for (const Line& line : lines) text += row(line.extensions, line.holds, line.pages);
  return text;
}

// Takes two passes over the catalog, the first for the longest name. The summary then starts at 4
// + width: two spaces, the padded name and two more. With a longest name of 10 letters that is
// column 14, where its further lines are indented too.
std::string moduleLines() {
  std::size_t width = 0;
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) {
    width = std::max(width, std::string(info.name).size());
  }
  std::string text;
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) {
    std::string name = info.name;
    name.resize(width, ' ');
    text += "  " + name + "  " + wrapped(info.summary, 4 + width, 4 + width);
  }
  return text;
}

// Shared by mapHelp and generalHelp. The example command stands between the wrapped paragraphs as
// a line of its own, so that it is never broken and keeps its indent.
std::string mapDescription() {
  return wrapped(
             "map runs MODULE once per input file in parallel worker processes. One ARG names "
             "the inputs: a pattern ('in/*.tif', with an optional CLASS: prefix; quote it, so "
             "that map expands it rather than the shell) or @LIST, a file of names one per line "
             "(@- standard input). TEMPLATE names each output from its input: {stem} (name "
             "without extension), {name}, {ext}, {dir}, {page} (of 'stack.tif[*]', which is "
             "every page of the file); e.g.",
             0, 0) +
         "  qzrun map lutquot 'in/*.tif' 2 -o 'out/{stem}.tif'\n" + optionLines(ofMapOnly) +
         wrapped(
             "Before or after map: " +
                 [] {
                   // Built from the option table when the help is asked for, so an option given
                   // the afterMap place appears here without a change to this text.
                   std::string names;
                   for (const OptionInfo& row : optionTable()) {
                     if ((row.places & afterMap) == 0) continue;
                     names += (names.empty() ? "" : ", ") + optionWords(row);
                   }
                   return names;
                 }() +
                 ". The cores available here: " + std::to_string(workers::availableCores()) +
                 ". A failed file is reported with its name and the others go on; a "
                 "summary ends the run (on standard error with --json, where each file's "
                 "line also has input).",
             0, 0);
}

}  // namespace

// Returned as one line without a newline; mapHelp and generalHelp each wrap it to the column where
// their own prefix ends.
std::string mapUsage() {
  std::string usage = "map";
  for (const OptionInfo& row : optionTable()) {
    // An exact comparison, unlike the bit test in optionLines: an option that has another place
    // besides ofMapOnly is left out of this usage line.
    if (row.places == ofMapOnly) usage += " [" + optionWords(row) + "]";
  }
  return usage + " MODULE ARG ... [-o TEMPLATE]";
}

std::string mapHelp() {
  const std::string usage = "Usage: qzrun [OPTION ...] ";
  // usage.size() tells wrapped how much of the first line is taken, here 26 columns; further lines
  // are indented 4 more, to 30.
  return usage + wrapped(mapUsage(), usage.size(), usage.size() + 4) + "\n" + mapDescription();
}

// The fixed 26 and 30 below belong to the literal before them: "       qzrun [OPTION ...] " is 26
// characters long, and a change to it must change both. In the MODULE paragraph the indent of 8 is
// likewise the length of "MODULE  ".
std::string generalHelp() {
  return "Usage: qzrun [OPTION ...] MODULE [ARG ...] [-o OUT]\n"
         "       qzrun [OPTION ...] --batch FILE        (FILE may be - for standard input)\n"
         "       qzrun [OPTION ...] " +
         wrapped(mapUsage(), 26, 30) +
         "       qzrun --list | help MODULE | MODULE --help | --help | --version\n"
         "\n" +
         wrapped(
             "Loads a host module, calls its zubFunction with the ARGs as input arguments, "
             "and prints a summary of the result or writes it to OUT.",
             0, 0) +
         "\n" +
         wrapped(
             "MODULE  a module file (a path containing '/' or ending in .so), or a function "
             "name NAME, looked up as NAME.so in each --module-path DIR, then in each "
             "folder of QZ_MODULE_PATH (colon-separated), then in the modules folder beside "
             "this qzrun (" +
                 buildModuleDirectory() +
                 "). qzrun --list shows what is found; qzrun help MODULE what a module "
                 "takes. This project's modules:",
             0, 8) +
         moduleLines() +
         "\n"
         "ARG     FILE             a file of the table below: .npy (bool, float64, float32,\n"
         "                         int8 to int64, uint8 to uint64, complex128, complex64;\n"
         "                         C or Fortran order; 0-d is 1 x 1, 1-d of n is 1 x n) or\n"
         "                         an image as displayed (TIFF orientation applied): H x W\n"
         "                         grayscale or palette indices (rgb:FILE: their colours),\n"
         "                         H x W x 3 (R, G, B), x 2 and x 4 with alpha\n"
         "        FILE[N]          page N, counted from 0, of a file whose format has pages\n"
         "                         (a TIFF's pages, an animated PNG's frames); a file of\n"
         "                         several pages is refused without it\n"
         "        FILE.tif[*]      every page: the call runs page by page into one\n"
         "                         multi-page TIFF, -o OUT.tif, written whole or not at all\n"
         "        CLASS:FILE       a file converted to CLASS, e.g. uint16:raw.png\n"
         "                         single:raw16.png double:a.npy: to an integer class\n"
         "                         rounded half away from zero and saturated, NaN to 0;\n"
         "                         to logical nonzero is 1\n"
         "        2  -0.5  1e6  nan  inf  -inf  -0          a 1 x 1 double\n"
         "        [1 2 3]  [1;2;3]  [1 2; 3 4]  [1,2]  []    a matrix; [] is 0 x 0\n"
         "        CLASS:LITERAL    e.g. uint16:[1 2 3]  single:0.5  logical:[1 0]  int8:-5\n"
         "                         CLASS: logical double single int8 uint8 int16 uint16\n"
         "                         int32 uint32 int64 uint64 char; integer classes and\n"
         "                         logical take only integral values in their range\n"
         "\n"
         "Files, by extension (read as arguments, written by -o):\n" +
         formatLines() +
         "\n"
         "Options (-o, --nargout, --json and --help may also come anywhere after MODULE):\n" +
         optionLines(beforeModule | afterModule) + "\n" + mapDescription() +
         "\n"
         "Results without -o: a matrix of up to 10 x 10 in full, row by row; anything\n"
         "larger as class, dimensions, minimum, maximum and the first elements.\n"
         "Without --json, module warnings and errors go to standard error as\n"
         "  warning: MODULE: TEXT\n"
         "  error: MODULE: TEXT [IDENTIFIER]\n"
         "followed, where qzrun can tell why, by a 'hint:' or 'usage:' line of its own.\n"
         "\n"
         "Exit status: 0 every call succeeded; 1 at least one module call raised an error;\n"
         "2 a usage or I/O error.\n";
}

// Tries the word map first, then the catalog, and last a general answer, so an unknown name still
// gets a usage line and not an error.
std::string helpOfModule(const std::string& module) {
  const std::string name = qz::functionName(module);
  // Compares the word as given, not the name derived from it, and comes before the catalog lookup,
  // so map's help wins over a catalog entry of that name.
  if (module == "map") return mapHelp();
  if (const fotrel::ModuleInfo* info = fotrel::findModuleInfo(name)) {
    return fotrel::moduleHelp(*info);
  }
  std::vector<std::string> names;
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) names.emplace_back(info.name);
  const std::string nearest = qz::nearestName(name, names);
  // The usage line repeats module as the user gave it, so that it can be typed again, while the
  // sentence below uses the derived name. An empty nearest drops the suggestion line altogether.
  return "Usage: qzrun " + module + " [ARG ...] [-o OUT]\n\n" + name +
         " is not one of this project's modules; qzrun passes its ARGs as the input\n"
         "arguments (see qzrun --help) and cannot say what it takes.\n" +
         (nearest.empty() ? "" : "Did you mean " + nearest + "? qzrun help " + nearest + "\n");
}

}  // namespace qzrun
