// qzrun's help, made from its tables: the options, the file formats with
// their pages, the modules the catalog describes and the limits the parsers
// enforce, so that no usage line or option is written twice.
#ifndef QZRUN_HELP_H
#define QZRUN_HELP_H

#include <string>

namespace qzrun {

// qzrun --help.
std::string generalHelp();

// The map form's usage line after "qzrun [OPTION ...] ", from map's options:
// "map [-j N] ... MODULE ARG ... [-o TEMPLATE]".
std::string mapUsage();

// qzrun help map, qzrun map --help.
std::string mapHelp();

// The help of a module by its name or file: the usage of a module the
// catalog knows, map's help for "map", else the general form.
std::string helpOfModule(const std::string& module);

}  // namespace qzrun

#endif  // QZRUN_HELP_H
