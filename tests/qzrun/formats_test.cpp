// The table of file formats, seen through what reads it: each extension
// goes to its own reader and writer, holds the classes its row says, takes a
// page selector or refuses one; a name that is no format is a literal as an
// argument and refused as an output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "elementtype.h"
#include "file_error.h"
#include "file_formats.h"
#include "scratch.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;
using qzruntest::sameValues;
using qzruntest::slurp;
using qzruntest::valuesOf;
using qztest::operator<<;

struct FormatRow {
  const char* name;
  const char* file;
  const char* kind;  // "npy", "png" or "tiff": the bytes a file starts with
  qzClassID held;
  qzClassID refused;  // qzUNKNOWN_CLASS: the format holds every class
  bool image;
  bool pages;
};

bool startsAs(const std::string& bytes, const std::string& kind) {
  if (kind == "npy") return bytes.rfind("\x93NUMPY", 0) == 0;
  if (kind == "png") return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  return bytes.rfind(std::string("II*\0", 4), 0) == 0 ||
         bytes.rfind(std::string("MM\0*", 4), 0) == 0;
}

class FormatTable : public qzruntest::ScratchTest, public ::testing::WithParamInterface<FormatRow> {
 protected:
  FormatTable() : ScratchTest("formats") {}
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
};

// 2 x 3 of the class, 1 to 6 in storage order.
qz::ArrayPtr numbered(qzClassID classID) {
  qz::ArrayPtr array = qz::makeArray(classID, {2, 3});
  qzrun::visitElementType(classID, [&](auto element) {
    using T = decltype(element);
    T* data = static_cast<T*>(qzGetData(array.get()));
    for (std::size_t i = 0; i < 6; ++i) data[i] = static_cast<T>(i + 1);
  });
  return array;
}

TEST_P(FormatTable, ReadsWritesAndRefusesByItsRow) {
  const FormatRow& row = GetParam();
  const std::string file = path(row.file);
  const qz::ArrayPtr held = numbered(row.held);
  if (row.image && !QZRUN_IMAGES) {
    try {
      qzrun::writeResult(file, held.get());
      ADD_FAILURE() << "an image was written by a build without images";
    } catch (const qzrun::FileError& error) {
      EXPECT_EQ(error.access(), qzrun::FileAccess::write);
      EXPECT_EQ(error.reason(), "images are not supported in this build");
    }
    EXPECT_TRUE(fs::is_empty(folder_));
    return;
  }
  qzrun::writeResult(file, held.get());
  EXPECT_TRUE(startsAs(slurp(file), row.kind)) << "written by another format's writer";
  const qz::ArrayPtr back = qzrun::loadArgument(file);
  EXPECT_EQ(qzGetClassID(back.get()), row.held);
  EXPECT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{2, 3}));
  EXPECT_TRUE(sameValues(valuesOf(back.get()), {1, 2, 3, 4, 5, 6}));

  // A page selector is taken by a format with pages, refused by the others.
  try {
    const qz::ArrayPtr page = qzrun::loadArgument(file + "[0]");
    EXPECT_TRUE(row.pages) << "a page chosen in a format without pages";
    EXPECT_TRUE(sameValues(valuesOf(page.get()), {1, 2, 3, 4, 5, 6}));
  } catch (const qzrun::FileError& error) {
    EXPECT_FALSE(row.pages) << error.what();
    EXPECT_NE(error.reason().find("have no pages"), std::string::npos) << error.reason();
  }

  if (row.refused == qzUNKNOWN_CLASS) return;
  fs::remove(file);
  const qz::ArrayPtr refused = numbered(row.refused);
  try {
    qzrun::writeResult(file, refused.get());
    ADD_FAILURE() << "a class the format does not hold was written";
  } catch (const qzrun::FileError& error) {
    EXPECT_EQ(error.access(), qzrun::FileAccess::write);
    EXPECT_EQ(error.path(), file);
    EXPECT_NE(error.reason().find(" hold "), std::string::npos) << error.reason();
    EXPECT_NE(error.reason().find(std::string("not ") + qz::className(row.refused) + " 2x3"),
              std::string::npos)
        << error.reason();
  }
  // Refused before a file was made, temporary or not.
  EXPECT_TRUE(fs::is_empty(folder_));
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, FormatTable,
    ::testing::Values(
        FormatRow{"Npy", "a.npy", "npy", qzINT16_CLASS, qzUNKNOWN_CLASS, false, false},
        FormatRow{"NpyInCapitals", "A.NPY", "npy", qzUINT64_CLASS, qzUNKNOWN_CLASS, false, false},
        FormatRow{"Png", "a.png", "png", qzUINT16_CLASS, qzSINGLE_CLASS, true, true},
        FormatRow{"PngEightBit", "a.Png", "png", qzUINT8_CLASS, qzINT8_CLASS, true, true},
        FormatRow{"Tif", "a.tif", "tiff", qzSINGLE_CLASS, qzINT16_CLASS, true, true},
        FormatRow{"Tiff", "a.tiff", "tiff", qzUINT8_CLASS, qzUINT32_CLASS, true, true},
        FormatRow{"TifInCapitals", "A.TIF", "tiff", qzDOUBLE_CLASS, qzLOGICAL_CLASS, true, true}),
    qztest::RowName());

// A name no row claims: as an argument it is a literal (and not a number),
// as an output it is refused before anything is written.
struct NoFormat {
  const char* name;
  const char* file;
};

class NoFormatTest : public ::testing::TestWithParam<NoFormat> {};

TEST_P(NoFormatTest, IsALiteralAsAnArgumentAndRefusedAsAnOutput) {
  const std::string file = GetParam().file;
  EXPECT_EQ(qzrun::formatOf(file), nullptr);
  EXPECT_EQ(qzrun::filePartOf(file), std::string::npos);
  try {
    qzrun::loadArgument(file);
    ADD_FAILURE() << "read as something";
  } catch (const qzrun::FileError& error) {
    ADD_FAILURE() << "read as a file: " << error.what();
  } catch (const qzrun::UsageError& error) {
    EXPECT_NE(std::string(error.what()).find("nor a .npy, .png, .tif or .tiff file"),
              std::string::npos)
        << error.what();
  }
  try {
    qzrun::checkOutputPath(file);
    ADD_FAILURE() << "accepted as an output";
  } catch (const qzrun::FileError& error) {
    EXPECT_EQ(error.access(), qzrun::FileAccess::write);
    EXPECT_EQ(error.reason(), "the name does not tell the format; use .npy, .png, .tif or .tiff");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NoFormatTest,
                         ::testing::Values(NoFormat{"Empty", ""}, NoFormat{"NoExtension", "out"},
                                           NoFormat{"OtherExtension", "out.txt"},
                                           NoFormat{"Compressed", "out.npy.gz"},
                                           NoFormat{"DotInTheFolder", "in.npy/out"},
                                           NoFormat{"OnlyADot", "out."}),
                         qztest::RowName());

// Page selectors: the page of a format with pages, or a refusal that says
// why; anything else is not a selector at all.
struct Selector {
  const char* name;
  const char* argument;
  const char* path;  // "" when refused
  long page;
  const char* refusal;  // part of the reason, when refused
};

class SelectorTest : public ::testing::TestWithParam<Selector> {};

TEST_P(SelectorTest, ChoosesAPageOrSaysWhyNot) {
  const Selector& row = GetParam();
  try {
    const qzrun::ImageSource source = qzrun::imageSourceOf(row.argument);
    EXPECT_EQ(source.path, row.path);
    EXPECT_EQ(source.page, row.page);
  } catch (const qzrun::FileError& error) {
    EXPECT_EQ(std::string(row.path), "") << error.what();
    EXPECT_EQ(error.path(), row.argument);
    EXPECT_NE(error.reason().find(row.refusal), std::string::npos) << error.reason();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SelectorTest,
    ::testing::Values(Selector{"Page", "scan.tif[2]", "scan.tif", 2, ""},
                      Selector{"PageOfTiff", "scan.TIFF[0]", "scan.TIFF", 0, ""},
                      Selector{"LargestPage", "s.tif[999999999]", "s.tif", 999999999, ""},
                      Selector{"WholeFile", "scan.tif", "scan.tif", -1, ""},
                      Selector{"BracketsInTheName", "a[1].tif", "a[1].tif", -1, ""},
                      Selector{"Literal", "[1 2]", "[1 2]", -1, ""},
                      Selector{"NoFormatBefore", "x[1]", "x[1]", -1, ""},
                      Selector{"NotANumber", "scan.tif[two]", "", 0,
                               "scan.tif[N], N a page number"},
                      Selector{"Empty", "scan.tif[]", "", 0, "counted from 0"},
                      Selector{"Negative", "scan.tif[-1]", "", 0, "counted from 0"},
                      Selector{"TooLong", "scan.tif[1234567890]", "", 0, "counted from 0"},
                      Selector{"FrameOfPng", "a.png[1]", "a.png", 1, ""},
                      Selector{"NpyHasNoPages", "a.npy[0]", "", 0, ".npy files have no pages"}),
    qztest::RowName());

}  // namespace
