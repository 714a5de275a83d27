// Call reports as JSON and as text.
#include "report.h"

#include <nlohmann/json.hpp>

#include "summary.h"

namespace qzrun {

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
    line["dims"] = qz::dimsOf(report.result);
  } else {
    line["class"] = "";
    line["complex"] = false;
    line["dims"] = nlohmann::ordered_json::array();
  }
  line["output"] = report.output ? nlohmann::ordered_json(*report.output) : nullptr;
  line["usage_error"] = report.usageError;
  line["seconds"] = report.called ? nlohmann::ordered_json(report.seconds) : nullptr;
  line["hint"] = report.hint;
  if (report.divisionKnown && report.module == "pixquot") {
    line["division"] = report.division ? nlohmann::ordered_json(*report.division) : nullptr;
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string messageLines(const CallReport& report, const std::string& prefix) {
  std::string text;
  for (const std::string& warning : report.warnings) {
    text += prefix + "warning: " + report.module + ": " + warning + "\n";
  }
  if (report.called && !report.ok) {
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
