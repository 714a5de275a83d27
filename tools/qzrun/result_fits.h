// What qzrun knows of a call's result before the call, from the catalog:
// enough to refuse an output file that could not hold it.
#ifndef QZRUN_RESULT_FITS_H
#define QZRUN_RESULT_FITS_H

#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qzrun {

// Throws UsageError when the result that the module (its function name)
// returns for these inputs is of a class the format of path cannot hold,
// where the catalog tells that class before the call: pixquot returns the
// class of its first input (double for logical), lutquot, lutprod and
// lutcurve uint16.
void checkResultFits(const std::string& path, const std::string& module,
                     const std::vector<const qzArray*>& inputs);

}  // namespace qzrun

#endif  // QZRUN_RESULT_FITS_H
