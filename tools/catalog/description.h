// What a module's description includes: the catalog's types, and the one
// function it defines. The build names that function after the module
// (FOTREL_MODULE_DESCRIPTION), so that one source can describe each of the
// modules built from one folder, told apart by the same definitions as
// their code (lutscale/).
#ifndef CATALOG_DESCRIPTION_H
#define CATALOG_DESCRIPTION_H

#include "catalog/catalog.h"

#ifndef FOTREL_MODULE_DESCRIPTION
#error "a description is compiled by the build, which defines FOTREL_MODULE_DESCRIPTION"
#endif

fotrel::ModuleInfo FOTREL_MODULE_DESCRIPTION();

#endif  // CATALOG_DESCRIPTION_H
