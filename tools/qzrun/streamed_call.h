// A call of a module that works element by element on large uncompressed
// TIFF images, run a band of rows at a time from its files to its TIFF
// output, so that neither the images nor the result ever lie whole in
// memory.
#ifndef QZRUN_STREAMED_CALL_H
#define QZRUN_STREAMED_CALL_H

#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "qzembed/embedding.h"
#include "write_options.h"

namespace qzrun {

// The images of a call that may run so: the first `images` arguments, each
// a TIFF file of bands (TiffBands) of one size, together at least a few
// MiB, for a result that goes uncompressed to a TIFF file. Empty when the
// call is one to run whole.
std::vector<std::unique_ptr<TiffBands>> streamableImages(const std::vector<std::string>& arguments,
                                                         std::size_t images,
                                                         const std::string& output,
                                                         const WriteOptions& options);

// What a streamed call did: ran (the result is written to the output, whole,
// under the sync policy, and no band warned), with the module's time and the
// result's class and dimensions (the images' transposes'); or did not, and
// left the output as it was, for the call to run whole.
struct Streamed {
  bool ran = false;
  double seconds = 0;
  qzClassID classID = qzUNKNOWN_CLASS;
  std::vector<qzSize64> dims;
};

// Calls the module a band at a time: each band of rows of every image read
// into memory of its own, the module called on it (the band's elements as
// an n x 1 array, the parameters, inputs[images] on, as they are), and its
// result written as the output's next strips, before the next band is read.
// Each band's memory serves the next band again, so the call faults in no
// fresh memory beyond the output's page cache. The first band that would
// make this call differ from the whole one (an error, a warning, a result
// of another class or size than the catalog tells) stops it, the output
// untouched, and the call runs whole, which gives the user its messages as
// they always are.
// A file that fails while a band is read is a UsageError that names its
// argument, as reading it whole names it.
Streamed callStreamed(qz::Module& module, const std::string& name,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::unique_ptr<TiffBands>>& images,
                      const std::vector<const qzArray*>& inputs, int numResults,
                      const std::string& output, const WriteOptions& options);

}  // namespace qzrun

#endif  // QZRUN_STREAMED_CALL_H
