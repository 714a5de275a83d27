// The host maker's acceleration wrapper (library sprax): hands out optimised
// image functions by name and judges the status codes they return.
#ifndef QZ_HOST_QXSPRAX_H
#define QZ_HOST_QXSPRAX_H

#include <cstdint>

#include "ippidiv.h"

class SPRAX_API QxSprax {
 public:
  explicit QxSprax(int client_tag);
  QxSprax(const QxSprax&) = delete;
  QxSprax& operator=(const QxSprax&) = delete;

  // The address of the named function, or null when it is not offered. An
  // address stays callable for as long as this object lives.
  void* getMethodPointer(const char* name) const;

  // Returns for 0; raises a host error for a negative status and a host
  // warning for a positive one.
  void spraxCheckStatus(IppStatus status) const;

 protected:
  virtual bool isSpraxEnabled();

 public:
  virtual ~QxSprax();

 private:
  // Kept for the object's layout and for a wrapper that tells clients apart;
  // the stand-in serves every client alike.
  [[maybe_unused]] int clientTag_;
  std::uint32_t offered_;  // one bit per function this object hands out
};

#endif  // QZ_HOST_QXSPRAX_H
