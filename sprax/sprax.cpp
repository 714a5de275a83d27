// The acceleration-wrapper stand-in. For now it offers no function, so
// every caller takes its own code path.
#include <cstdio>
#include <string>

#include "host/qxsprax.h"
#include "host/zub.h"

QxSprax::QxSprax(int client_tag) : clientTag_(client_tag), offered_(0) {}

QxSprax::~QxSprax() = default;

bool QxSprax::isSpraxEnabled() { return offered_ != 0; }

void* QxSprax::getMethodPointer(const char* /*name*/) const { return nullptr; }

void QxSprax::spraxCheckStatus(IppStatus status) const {
  if (status == 0) return;
  const std::string text = "Image function returned status " + std::to_string(status) + ".";
  if (status < 0) zubErrMsgIdAndTxt("sprax:ipp:error", "%s", text.c_str());
  zubWarnMsgTxt(text.c_str());
}
