// The one form of a file error as qzrun prints it: "argument N, file 'X':
// REASON" and "output 'X': cannot write: REASON", each file named once and
// as the user wrote it (page selector included, class prefix left out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qztest::operator<<;

// One command line and the error it must end in. The test compares the start of the error output,
// so an expected text may stop early: the NotTiff row has no line feed at its end and leaves the
// rest of that message open, while a row ending in a line feed fixes the whole first line.
struct FileErrorRow {
  const char* name;
  // The first word is the module, so the N of "argument N" is the index in this list: in
  // {"{echo}", "1", "bad.npy"} the file is argument 2.
  std::vector<std::string> words;
  const char* file;  // named once, quoted
  const char* withImages;
  // Differs where an image would have to be read or written. A malformed page selector is refused
  // alike in both builds, so PageThatIsNoNumber needs no second text.
  const char* withoutImages;  // nullptr: the same as withImages
};

class QzrunFileErrorTest : public QzrunTest, public ::testing::WithParamInterface<FileErrorRow> {
 protected:
  void SetUp() override {
    // gtest calls only this override, so the base set-up has to be called from here.
    QzrunTest::SetUp();
    // These two files exist and open, so their rows get past "cannot open" and fail on the
    // content. The scan.tif rows rely on that file not being there.
    write("text.png", "not an image");
    write("text.tif", "not an image");
    // Shape () means one element, here the 8 little-endian bytes of a double NaN. The length 8 is
    // needed: without it the string would end at the first zero byte and be empty.
    write("nan.npy", qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                                        std::string("\0\0\0\0\0\0\xf8\x7f", 8)));
  }
};

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_P(QzrunFileErrorTest, NamesTheFileOnceInTheOneForm) {
  const FileErrorRow& row = GetParam();
  // The condition groups as (images built in, or no second text), so a null withoutImages is never
  // chosen.
  const char* expected =
      QZRUN_IMAGES || row.withoutImages == nullptr ? row.withImages : row.withoutImages;
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, 2);
  // With start position 0, rfind can match only at the very beginning; it returns 0 for a prefix
  // and npos otherwise.
  EXPECT_EQ(outcome.err.rfind(std::string("qzrun: ") + expected, 0), 0u) << outcome.err;
  // The quotes belong to the searched text. For the file out, a bare search would also hit the
  // word "output", and for the empty name they leave '' to look for instead of an empty string.
  EXPECT_EQ(occurrences(outcome.err, std::string("'") + row.file + "'"), 1u) << outcome.err;
  // A failed run prints nothing on standard output, even when only the output name was at fault.
  EXPECT_EQ(outcome.out, "");
}

// Rows about outputs pass a valid literal as input, so the error can only come from the name after
// -o. A leading "1" in the other rows moves the file to argument 2, which checks that the number
// follows the position.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunFileErrorTest,
    ::testing::Values(
        FileErrorRow{"MissingNpy",
                     {"{echo}", "missing.npy"},
                     "missing.npy",
                     "argument 1, file 'missing.npy': cannot open: No such file or directory\n",
                     nullptr},
        FileErrorRow{"NotNpy",
                     {"{echo}", "1", "bad.npy"},
                     "bad.npy",
                     "argument 2, file 'bad.npy': not a .npy file (no NumPy magic string at the "
                     "start)\n",
                     nullptr},
        FileErrorRow{"NotPng",
                     {"{echo}", "text.png"},
                     "text.png",
                     "argument 1, file 'text.png': not a PNG file\n",
                     "argument 1, file 'text.png': images are not supported in this build\n"},
        FileErrorRow{"NotTiff",
                     {"{echo}", "text.tif"},
                     "text.tif",
                     "argument 1, file 'text.tif': not a TIFF file, or a damaged one",
                     "argument 1, file 'text.tif': images are not supported in this build\n"},
        // The reader opens scan.tif; the message names what the user wrote.
        FileErrorRow{"PageOfAMissingFile",
                     {"{echo}", "scan.tif[2]"},
                     "scan.tif[2]",
                     "argument 1, file 'scan.tif[2]': cannot open: No such file or directory\n",
                     "argument 1, file 'scan.tif[2]': images are not supported in this build\n"},
        FileErrorRow{"PageAfterAClassPrefix",
                     {"{echo}", "1", "uint16:scan.tiff[0]"},
                     "scan.tiff[0]",
                     "argument 2, file 'scan.tiff[0]': cannot open: No such file or directory\n",
                     "argument 2, file 'scan.tiff[0]': images are not supported in this build\n"},
        FileErrorRow{"PageThatIsNoNumber",
                     {"{echo}", "scan.tif[two]"},
                     "scan.tif[two]",
                     "argument 1, file 'scan.tif[two]': the page of TIFF images is chosen as "
                     "scan.tif[N], N a page number counted from 0\n",
                     nullptr},
        // A page of a PNG is a frame of an animated one.
        FileErrorRow{"PageOfAPng",
                     {"{echo}", "text.png[1]"},
                     "text.png[1]",
                     "argument 1, file 'text.png[1]': not a PNG file\n",
                     "argument 1, file 'text.png[1]': images are not supported in this build\n"},
        FileErrorRow{"Conversion",
                     {"{echo}", "logical:nan.npy"},
                     "nan.npy",
                     "argument 1, file 'nan.npy': NaN cannot be converted to logical\n",
                     nullptr},
        FileErrorRow{"EmptyOutputName",
                     {"{echo}", "1", "-o", ""},
                     "",
                     "output '': cannot write: the name does not tell the format; use .npy, "
                     ".png, .tif or .tiff\n",
                     nullptr},
        FileErrorRow{"OutputWithoutExtension",
                     {"{echo}", "1", "-o", "out"},
                     "out",
                     "output 'out': cannot write: the name does not tell the format; use .npy, "
                     ".png, .tif or .tiff\n",
                     nullptr},
        FileErrorRow{
            "OutputFolderMissing",
            {"{echo}", "1", "-o", "no/such/out.npy"},
            "no/such/out.npy",
            "output 'no/such/out.npy': cannot write: the folder 'no/such' does not exist\n",
            nullptr},
        FileErrorRow{"OutputClass",
                     {"{echo}", "int8:[1 2]", "-o", "out.png"},
                     "out.png",
                     "output 'out.png': cannot write: PNG images hold uint8 or uint16 arrays of H "
                     "x W, H x W x 2, 3 or 4, not int8 1x2 (.npy files hold every class)\n",
                     "output 'out.png': cannot write: images are not supported in this build\n"}),
    qztest::RowName());

}  // namespace
