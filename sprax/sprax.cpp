// QxSprax, the acceleration wrapper's object: decides which image functions
// it hands out, and turns their status codes into host errors and warnings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/ippidiv.h"
#include "host/qxsprax.h"
#include "host/zub.h"
#include "sprax/callrecord.h"

namespace {

struct Method {
  const char* name;
  void* address;
};

// An entry of the offer. The address is taken as the type callers convert it
// back to, so a name paired with a function of another signature, or a
// definition that drifted from the shared declaration, does not compile.
template <typename Function>
Method method(const char* name, Function address) {
  return {name, reinterpret_cast<void*>(address)};
}

// Everything this wrapper can offer; bit i of the offer stands for entry i.
const Method methods[] = {
    method<Div8uFunction>("ippiDiv_8u_C1RSfs", &ippiDiv_8u_C1RSfs),
    method<Div16uFunction>("ippiDiv_16u_C1RSfs", &ippiDiv_16u_C1RSfs),
    method<Div16sFunction>("ippiDiv_16s_C1RSfs", &ippiDiv_16s_C1RSfs),
    method<Div32fFunction>("ippiDiv_32f_C1R", &ippiDiv_32f_C1R),
};
constexpr std::size_t methodCount = sizeof(methods) / sizeof(methods[0]);
constexpr std::uint32_t allMethods = (1u << methodCount) - 1;

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::uint32_t methodBit(const std::string& name) {
  for (std::size_t i = 0; i < methodCount; ++i) {
    if (name == methods[i].name) return 1u << i;
  }
  return 0;  // unknown names are ignored
}

// The offer: every function unless SPRAX_OFFER says otherwise, with "all",
// "none" or a comma-separated list of names (spaces around a name allowed). A
// value that is set but names nothing known offers nothing.
std::uint32_t offerFromEnvironment() {
  const char* setting = std::getenv("SPRAX_OFFER");
  if (setting == nullptr) return allMethods;
  const std::string value = trimmed(setting);
  if (value == "all") return allMethods;
  if (value == "none") return 0;
  std::uint32_t offer = 0;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    offer |= methodBit(trimmed(value.substr(start, comma - start)));
    start = comma + 1;
  }
  return offer;
}

// The names of the statuses the image functions return.
const char* statusName(IppStatus status) {
  switch (status) {
    case ippStsNoErr: return "ippStsNoErr";
    case ippStsDivByZero: return "ippStsDivByZero";
    case ippStsSizeErr: return "ippStsSizeErr";
    case ippStsNullPtrErr: return "ippStsNullPtrErr";
    case ippStsStepErr: return "ippStsStepErr";
    default: return nullptr;
  }
}

const char* errorIdentifier(IppStatus status) {
  switch (status) {
    case ippStsSizeErr: return "sprax:ipp:sizeErr";
    case ippStsNullPtrErr: return "sprax:ipp:nullPtrErr";
    case ippStsStepErr: return "sprax:ipp:stepErr";
    default: return "sprax:ipp:error";
  }
}

// "Image function returned ippStsSizeErr (-6)." or, for a code without a
// name, "Image function returned unknown error status (-3)."
std::string statusText(IppStatus status) {
  const char* name = statusName(status);
  std::string described = name != nullptr ? std::string(name)
                          : status < 0    ? std::string("unknown error status")
                                          : std::string("unknown warning status");
  return "Image function returned " + described + " (" + std::to_string(status) + ").";
}

}  // namespace

QxSprax::QxSprax(int client_tag) : clientTag_(client_tag), offered_(offerFromEnvironment()) {}

QxSprax::~QxSprax() = default;

bool QxSprax::isSpraxEnabled() { return offered_ != 0; }

void* QxSprax::getMethodPointer(const char* name) const {
  if (name == nullptr) return nullptr;
  for (std::size_t i = 0; i < methodCount; ++i) {
    if ((offered_ & (1u << i)) != 0 && std::strcmp(name, methods[i].name) == 0) {
      sprax::noteHandedOut(methods[i].name);
      return methods[i].address;
    }
  }
  return nullptr;
}

void QxSprax::spraxCheckStatus(IppStatus status) const {
  if (status == ippStsNoErr) return;
  const std::string text = statusText(status);
  if (status < 0) zubErrMsgIdAndTxt(errorIdentifier(status), "%s", text.c_str());
  zubWarnMsgTxt(text.c_str());
}
