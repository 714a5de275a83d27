// A result class that the output's format cannot hold, refused before the
// call where the catalog tells the class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "result_fits.h"
#include "usage_error.h"
#include "values.h"

namespace {

// Each row names an output file, a module and the class of a single 2 x 2 input. The test hands
// these to checkResultFits without running any module, then compares the text of the UsageError it
// catches, or the lack of one, with the row's refusal.
struct Fits {
  const char* name;
  const char* output;
  const char* module;
  qzClassID firstInput;  // qzUNKNOWN_CLASS: no inputs
  const char* refusal;   // part of the message, "" when the result fits
  bool needsImages = true;
};

class QzrunResultFitsTest : public ::testing::TestWithParam<Fits> {};

TEST_P(QzrunResultFitsTest, RefusesOnlyWhatTheFormatCannotHold) {
  const Fits& row = GetParam();
  std::vector<qz::ArrayPtr> inputs;
  std::vector<const qzArray*> handles;
  if (row.firstInput != qzUNKNOWN_CLASS) {
    inputs.push_back(qz::makeArray(row.firstInput, {2, 2}));
    // The handles only borrow the arrays, so inputs has to stay alive until the check returns.
    handles.push_back(inputs.back().get());
  }
  std::string message;
  try {
    qzrun::checkResultFits(row.output, row.module, handles);
  } catch (const qzrun::UsageError& error) {
    message = error.what();
  }
  // An empty refusal needs its own branch, because find("") matches at position 0 of any message
  // and would let an unexpected refusal pass.
  if (std::string(row.refusal).empty()) {
    EXPECT_EQ(message, "");
  } else {
    EXPECT_NE(message.find(row.refusal), std::string::npos) << message;
  }
}

// The rows this build can run: those that need images only with them.
std::vector<Fits> runnableHere(const std::vector<Fits>& rows) {
  std::vector<Fits> runnable;
  for (const Fits& row : rows) {
    // With QZRUN_IMAGES 0, NpyHoldsAll is the one row of the nine that stays.
    if (!row.needsImages || QZRUN_IMAGES) runnable.push_back(row);
  }
  return runnable;
}

// The out.TIFF row expects the TIFF refusal for an upper-case extension too. UnknownModule and
// NoInputs expect no refusal, though int8 from pixquot to the same out.png is refused.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunResultFitsTest,
    ::testing::ValuesIn(runnableHere(
        {Fits{"LogicalDividesToDouble", "out.png", "pixquot", qzLOGICAL_CLASS,
              "cannot write: the result of pixquot is double here, and PNG images hold uint8 or "
              "uint16 (.npy files hold every class)"},
         Fits{"Int8ToPng", "out.png", "pixquot", qzINT8_CLASS, "pixquot is int8 here"},
         Fits{"SingleToTiff", "out.tif", "pixquot", qzSINGLE_CLASS, ""},
         Fits{"Int16ToTiff", "out.TIFF", "pixquot", qzINT16_CLASS,
              "TIFF images hold uint8, uint16, single or double"},
         Fits{"Uint16ToPng", "out.png", "pixquot", qzUINT16_CLASS, ""},
         Fits{"TablesGiveUint16", "out.png", "lutcurve", qzDOUBLE_CLASS, ""},
         Fits{"NpyHoldsAll", "out.npy", "pixquot", qzINT8_CLASS, "", false},
         Fits{"UnknownModule", "out.png", "qzecho", qzINT8_CLASS, ""},
         Fits{"NoInputs", "out.png", "pixquot", qzUNKNOWN_CLASS, ""}})),
    qzruntest::RowName());

}  // namespace
