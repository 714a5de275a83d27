// Images refused: files that hold what qzrun cannot read, arrays a format
// cannot hold, and damaged files, each refusal saying what it met.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "moduletest.h"
#include "rows.h"
#include "usage_error.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::Dims;
using qzimagetest::floating;
using qzimagetest::numbered;
using qzimagetest::PngFixture;
using qzimagetest::pngOf;
using qzimagetest::refusalOf;
using qzimagetest::tempPath;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::writeLibraryPng;
using qzimagetest::writeLibraryTiff;
using qzruntest::RowName;

// The name is the file's name with its extension, and the extension decides which format is
// expected: the same text is "not a PNG file" as text.png and "not a TIFF file" as text.tif.
struct Refusal {
  std::string name;
  std::function<void(const std::string&)> write;
  std::string says;
};

class RefusedImage : public ::testing::TestWithParam<Refusal> {};

// Looks for the expected words anywhere in the message, so a case can give just the part that
// matters to it.
TEST_P(RefusedImage, IsAUsageErrorThatSaysWhatTheFileHolds) {
  const Refusal& c = GetParam();
  const std::string path = tempPath(c.name);
  c.write(path);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

// The fixture is captured by value because the returned function runs later, in the test body,
// when the parameter f is long gone.
std::function<void(const std::string&)> tiff(TiffFixture f) {
  return [=](const std::string& path) { writeLibraryTiff(path, {f}); };
}

// A 2 x 3 image whose sample format and photometric meaning are set apart from its bit depth, to
// make combinations that are valid TIFF but not readable here.
TiffFixture tiffWith(std::uint16_t samples, std::uint16_t bits, std::uint16_t format,
                     std::uint16_t photometric) {
  TiffFixture f = tiffOf(2, 3, samples, bits);
  f.format = format;
  f.photometric = photometric;
  // One zero for each sample of the 6 pixels, so 5 samples a pixel make 30 values. The 6 has to
  // follow the size given to tiffOf.
  f.values.assign(6 * samples, 0);
  return f;
}

// Only the pointer is captured, so the text must outlive the table, as a string literal does. The
// temporary stream closes at the end of its statement, which leaves the file complete before it is
// read.
std::function<void(const std::string&)> text(const char* contents) {
  return [=](const std::string& path) { std::ofstream(path) << contents; };
}

// Extra samples are those beyond what the photometric needs: 5 with RGB leave 2, and 3 with a
// palette also leave 2. The missing files have a writer that does nothing, so their paths must not
// exist beforehand.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImage,
    ::testing::Values(
        Refusal{"int32.tif", tiff(tiffWith(1, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK)),
                "32-bit signed integer grayscale TIFF"},
        Refusal{"uint32.tif", tiff(tiffWith(1, 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK)),
                "32-bit unsigned integer grayscale TIFF"},
        Refusal{"half.tif", tiff(tiffWith(1, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK)),
                "16-bit floating-point grayscale TIFF"},
        Refusal{"complex.tif",
                tiff(tiffWith(1, 64, SAMPLEFORMAT_COMPLEXIEEEFP, PHOTOMETRIC_MINISBLACK)),
                "64-bit complex floating-point (two 32-bit parts) grayscale TIFF"},
        Refusal{"complexint.tif",
                tiff(tiffWith(1, 32, SAMPLEFORMAT_COMPLEXINT, PHOTOMETRIC_MINISBLACK)),
                "32-bit complex integer (two 16-bit parts) grayscale TIFF"},
        Refusal{"rgbextras.tif", tiff(tiffWith(5, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB)),
                "RGB with 2 extra samples (5 samples per pixel)"},
        Refusal{"palettesamples.tif", tiff(tiffWith(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE)),
                "palette (indexed-colour) with 2 extra samples (3 samples per pixel)"},
        Refusal{"whitealpha.tif", tiff(tiffWith(2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE)),
                "min-is-white grayscale with an extra sample"},
        Refusal{"mask.tif", tiff(tiffWith(1, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MASK)),
                "transparency-mask TIFF"},
        Refusal{"whitefloat.tif",
                tiff(tiffWith(1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISWHITE)),
                "min-is-white floating-point TIFF"},
        Refusal{"text.png", text("not an image"), "not a PNG file"},
        Refusal{"text.tif", text("not an image"), "not a TIFF file"},
        Refusal{"missing.png", [](const std::string&) {}, "cannot open"},
        Refusal{"missing.tif", [](const std::string&) {}, "cannot open"}),
    [](const auto& row) {
      std::string name = row.param.name;
      // GoogleTest takes only letters, digits and underscores in these names, so int32.tif becomes
      // int32tif. Keeping the extension's letters tells text.png from text.tif. A name without a
      // dot would make erase throw std::out_of_range.
      name.erase(name.find('.'), 1);
      return name;
    });

// An array that the writer must turn down. The extension includes its dot and picks the format;
// the name has none, as it is joined to the extension to form the path.
struct WriteRefusal {
  std::string name;
  const char* extension;
  qzClassID classID;
  Dims dims;
  qzComplexity complexity;
  std::string says;
};

class RefusedWrite : public ::testing::TestWithParam<WriteRefusal> {};

// The array is built without trouble, so the refusal has to come from writeImage. The message must
// describe the array it was given as well as what the format takes.
TEST_P(RefusedWrite, SaysWhatTheFormatTakes) {
  const WriteRefusal& c = GetParam();
  const std::string path = tempPath("refused-" + c.name + c.extension);
  qz::ArrayPtr array = qz::makeArray(c.classID, c.dims, c.complexity);
  const std::string refusal = refusalOf([&] { qzrun::writeImage(path, array.get()); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

// Each case breaks one rule: the class, the number of planes, the number of dimensions, an empty
// side or complexity. NoRows has a class and shape that PNG takes, so only its height of 0 is left
// to refuse.
INSTANTIATE_TEST_SUITE_P(
    Arrays, RefusedWrite,
    ::testing::Values(
        WriteRefusal{"SingleAsPng",
                     ".png",
                     qzSINGLE_CLASS,
                     {2, 2},
                     qzREAL,
                     "cannot write: PNG images hold uint8 or uint16 arrays of H x W, H x W x 2, 3 "
                     "or 4, not single 2x2"},
        WriteRefusal{"Int16AsTiff",
                     ".tif",
                     qzINT16_CLASS,
                     {2, 2},
                     qzREAL,
                     "TIFF images hold uint8, uint16, single or double arrays of H x W, "
                     "H x W x 2, 3 or 4, not int16 2x2"},
        WriteRefusal{"FivePlanes", ".png", qzUINT8_CLASS, {2, 2, 5}, qzREAL, "uint8 2x2x5"},
        WriteRefusal{
            "FourDimensions", ".tif", qzUINT8_CLASS, {2, 2, 3, 2}, qzREAL, "uint8 2x2x3x2"},
        WriteRefusal{"NoRows",
                     ".png",
                     qzUINT8_CLASS,
                     {0, 3},
                     qzREAL,
                     "each side must be 1 to 2147483647 pixels"},
        WriteRefusal{
            "Complex", ".tif", qzUINT16_CLASS, {2, 2}, qzCOMPLEX, "not complex uint16 2x2"}),
    RowName());

// Every prefix of a good file, and the file with bytes of its data
// overwritten, is refused: never a crash, never a silently short image.
TEST(ImageFiles, TruncatedAndCorruptFilesAreUsageErrors) {
  for (const char* extension : {".png", ".tif"}) {
    const std::string good = tempPath(std::string("good") + extension);
    qzrun::writeImage(good, numbered(qzUINT16_CLASS, {16, 16, 3}).get());
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string damaged = tempPath(std::string("damaged") + extension);
    // Five lengths stand for all the prefixes: an empty file, the first 8 bytes (just the
    // signature of a PNG, just the header of a TIFF), a quarter, a half, and all but the last
    // byte.
    for (std::size_t length :
         {std::size_t{0}, std::size_t{8}, bytes.size() / 4, bytes.size() / 2, bytes.size() - 1}) {
      // Opening the stream drops what the previous round wrote, and the temporary closes at the
      // semicolon, so the bytes are in the file before readImage opens it.
      std::ofstream(damaged, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(length));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "")
          << extension << " cut to " << length << " bytes";
    }
    // PNG only, since each of its chunks carries a CRC that shows the change. TIFF has no such
    // checksum, and altered samples can still be a valid image.
    if (std::string(extension) == ".png") {
      std::string corrupt = bytes;
      // XOR with a nonzero value changes every one of the 16 bytes, whatever they held, and keeps
      // the file's length, so the damage cannot pass for truncation. In a file of 1000 bytes these
      // are bytes 500 to 515.
      for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] ^= 0x5A;
      std::ofstream(damaged, std::ios::binary)
          .write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "") << "corrupt PNG data";
    }
  }
}

}  // namespace
