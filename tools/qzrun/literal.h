// Literal input arguments: numbers and bracketed matrices, with an optional
// class prefix ("uint16:[1 2 3]"), turned into host arrays.
#ifndef QZRUN_LITERAL_H
#define QZRUN_LITERAL_H

#include <string_view>

#include "qzembed/embedding.h"

namespace qzrun {

// The array a literal stands for; throws UsageError for anything that is not
// a literal, and for values its class cannot hold exactly.
qz::ArrayPtr parseLiteral(std::string_view text);

}  // namespace qzrun

#endif  // QZRUN_LITERAL_H
