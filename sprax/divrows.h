// The images of one division call, as the checked entry points hand them to
// the per-target kernels.
#ifndef SPRAX_DIVROWS_H
#define SPRAX_DIVROWS_H

#include <cstddef>

namespace sprax {

// Row starts are byte addresses; each image advances by its own step.
struct DivisionRows {
  const void* divisor;
  int divisorStep;
  const void* dividend;
  int dividendStep;
  void* quotient;
  int quotientStep;
  int width;   // > 0
  int height;  // > 0
  int scaleFactor;
};

// Row y of an image whose rows lie step bytes apart.
template <typename T>
inline const T* sourceRow(const void* first, int step, int y) {
  return reinterpret_cast<const T*>(static_cast<const unsigned char*>(first) +
                                    static_cast<std::ptrdiff_t>(step) * y);
}
template <typename T>
inline T* destinationRow(void* first, int step, int y) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(first) +
                              static_cast<std::ptrdiff_t>(step) * y);
}

}  // namespace sprax

#endif  // SPRAX_DIVROWS_H
