// The result class the catalog tells before a call, against the output's
// format.
#include "result_fits.h"

#include "arguments.h"
#include "catalog/catalog.h"

namespace qzrun {

void checkResultFits(const std::string& path, const std::string& module,
                     const std::vector<const qzArray*>& inputs) {
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(module);
  if (info == nullptr) return;
  const std::string first = inputs.empty() ? "" : qz::className(qzGetClassID(inputs.front()));
  const std::string result = fotrel::resultClassName(*info, first);
  if (!result.empty()) checkOutputHolds(path, module, qz::classFromName(result));
}

}  // namespace qzrun
