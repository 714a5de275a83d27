// Call reports as JSON and as text.
#include "report.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "catalog/catalog.h"
#include "elementtype.h"
#include "summary.h"

namespace qzrun {
namespace {

using Json = nlohmann::ordered_json;

// A number as JSON has it; NaN and the infinities, which JSON cannot hold,
// as the strings "NaN", "Inf" and "-Inf". single values are given as the
// double of the same value, so they read back exactly.
template <typename T>
Json number(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    return static_cast<double>(value);
  } else {
    return value;
  }
}

// Every element in storage order; a complex one as [real, imaginary].
template <typename T>
Json elements(const qzArray* array) {
  const T* real = qz::dataOf<T>(array);
  const T* imag = qz::imagOf<T>(array);
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  Json values = Json::array();
  for (qzSize64 i = 0; i < count; ++i) {
    values.push_back(imag != nullptr ? Json::array({number(real[i]), number(imag[i])})
                                     : number(real[i]));
  }
  return values;
}

// The values of a result small enough for the summary to show in full.
std::optional<Json> valuesOf(const qzArray* array) {
  if (qzGetNumberOfElements_w64(array) > summaryElements) return std::nullopt;
  std::optional<Json> values;
  visitElementType(qzGetClassID(array),
                   [&](auto element) { values = elements<decltype(element)>(array); });
  return values;
}

}  // namespace

std::string jsonLine(const CallReport& report) {
  // ordered_json keeps the fields in the documented order.
  nlohmann::ordered_json line;
  line["module"] = report.module;
  if (report.line) line["line"] = *report.line;
  line["ok"] = report.ok;
  line["status"] = static_cast<int>(report.status);
  line["identifier"] = report.identifier;
  line["message"] = report.message;
  line["warnings"] = report.warnings;
  if (report.result != nullptr) {
    line["class"] = qz::className(qzGetClassID(report.result));
    line["complex"] = qzIsComplex(report.result);
    std::vector<qzSize64> dims = qz::dimsOf(report.result);
    std::optional<Json> values = valuesOf(report.result);
    if (report.transposed && dims.size() >= 2) {
      // Element (i, j, c) of the picture is element (j, i, c) of the result.
      std::swap(dims[0], dims[1]);
      if (values) {
        Json shown = Json::array();
        const qzSize64 plane = dims[0] * dims[1];
        for (qzSize64 k = 0; k < values->size(); ++k) {
          const qzSize64 i = k % dims[0];
          const qzSize64 j = k % plane / dims[0];
          shown.push_back(
              (*values)[static_cast<std::size_t>(k - i - j * dims[0] + j + i * dims[1])]);
        }
        values = shown;
      }
    }
    line["dims"] = dims;
    if (values) line["values"] = *values;
  } else if (report.streamed) {
    // Far larger than any result whose values are shown, and never complex.
    line["class"] = qz::className(report.streamed->classID);
    line["complex"] = false;
    std::vector<qzSize64> dims = report.streamed->dims;
    if (report.transposed && dims.size() >= 2) std::swap(dims[0], dims[1]);
    line["dims"] = dims;
  } else {
    line["class"] = "";
    line["complex"] = false;
    line["dims"] = nlohmann::ordered_json::array();
  }
  line["output"] = report.output ? nlohmann::ordered_json(*report.output) : nullptr;
  if (report.pages) line["pages"] = *report.pages;
  if (report.refusedPage) line["page"] = *report.refusedPage;
  line["usage_error"] = report.usageError;
  if (!report.placingTemporary.empty()) {
    line["placing"] = {{"temporary", report.placingTemporary}, {"target", report.placingTarget}};
  }
  line["seconds"] = report.called ? nlohmann::ordered_json(report.seconds) : nullptr;
  line["hint"] = report.hint;
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(report.module);
  if (report.divisionKnown && info != nullptr && info->reportsDivision) {
    line["division"] = report.division ? nlohmann::ordered_json(*report.division) : nullptr;
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string messageLines(const CallReport& report, const std::string& prefix) {
  std::string text;
  for (const std::string& warning : report.warnings) {
    text += prefix + "warning: " + report.module + ": " + warning + "\n";
  }
  if (report.called && report.status == statusModuleError) {
    text += prefix + "error: " + report.module + ": " + report.message;
    if (!report.identifier.empty()) text += " [" + report.identifier + "]";
    text += "\n";
  }
  if (!report.hint.empty()) {
    // A usage line speaks for itself; anything else is marked as qzrun's.
    const bool usage = report.hint.rfind("usage: ", 0) == 0;
    text += prefix + (usage ? "" : "hint: ") + report.hint + "\n";
  }
  return text;
}

}  // namespace qzrun
