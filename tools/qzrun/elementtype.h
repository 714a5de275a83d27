// The element type of each class that qzrun reads, converts and prints: one
// switch, so the class list cannot drift between its users.
#ifndef QZRUN_ELEMENTTYPE_H
#define QZRUN_ELEMENTTYPE_H

#include <cstdint>

#include "qzembed/embedding.h"

namespace qzrun {

// Calls visit(T{}) with the type a class stores its elements as (logical one
// byte, char one 16-bit unit); false, without a call, for a class that has
// no such elements.
template <typename Visit>
bool visitElementType(qzClassID classID, Visit&& visit) {
  switch (classID) {
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: visit(std::uint8_t{}); return true;
    case qzINT8_CLASS: visit(std::int8_t{}); return true;
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: visit(std::uint16_t{}); return true;
    case qzINT16_CLASS: visit(std::int16_t{}); return true;
    case qzUINT32_CLASS: visit(std::uint32_t{}); return true;
    case qzINT32_CLASS: visit(std::int32_t{}); return true;
    case qzUINT64_CLASS: visit(std::uint64_t{}); return true;
    case qzINT64_CLASS: visit(std::int64_t{}); return true;
    case qzSINGLE_CLASS: visit(float{}); return true;
    case qzDOUBLE_CLASS: visit(double{}); return true;
    default: return false;
  }
}

}  // namespace qzrun

#endif  // QZRUN_ELEMENTTYPE_H
