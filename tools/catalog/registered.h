// The descriptions the build registered (addModule's DESCRIPTION), in the
// order it registered them, each named as the build named its module. The
// build generates the definition (registered.cpp in the build tree).
#ifndef CATALOG_REGISTERED_H
#define CATALOG_REGISTERED_H

#include <vector>

#include "catalog/catalog.h"

namespace fotrel {

std::vector<ModuleInfo> registeredModules();

}  // namespace fotrel

#endif  // CATALOG_REGISTERED_H
