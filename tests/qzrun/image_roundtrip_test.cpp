// Images as arrays: round trips of every format, depth and shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "moduletest.h"
#include "rows.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::Dims;
using qzimagetest::numbered;
using qzimagetest::sameArray;
using qzimagetest::tempPath;
using qzruntest::RowName;

struct RoundTrip {
  const char* name;
  const char* extension;
  qzClassID classID;
  Dims dims;
};

class ImageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ImageRoundTrip, ReadsBackWhatItWrote) {
  const RoundTrip& c = GetParam();
  const std::string path = tempPath(std::string(c.name) + c.extension);
  qz::ArrayPtr written = numbered(c.classID, c.dims);
  qzrun::writeImage(path, written.get());
  qz::ArrayPtr read = qzrun::readImage(path);
  EXPECT_TRUE(sameArray(written.get(), read.get()));
}

// 300 rows cross the reordering blocks of 256 rows and the strips.
INSTANTIATE_TEST_SUITE_P(
    FormatsDepthsShapes, ImageRoundTrip,
    ::testing::Values(RoundTrip{"png8gray", ".png", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"png8rgb", ".png", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"png16gray", ".png", qzUINT16_CLASS, {300, 5}},
                      RoundTrip{"png16rgb", ".png", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"png1x1", ".png", qzUINT8_CLASS, {1, 1}},
                      RoundTrip{"tif8gray", ".tif", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"tif8rgb", ".tiff", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"tif16gray", ".tif", qzUINT16_CLASS, {300, 5}},
                      RoundTrip{"tif16rgb", ".TIF", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"tifSingleGray", ".tif", qzSINGLE_CLASS, {4, 6}},
                      RoundTrip{"tifSingleRgb", ".tif", qzSINGLE_CLASS, {4, 6, 3}},
                      RoundTrip{"tifDoubleGray", ".tif", qzDOUBLE_CLASS, {6, 4}}),
    RowName());

}  // namespace
