/*
 * Checks the text that the helper's small query commands print, from values passed in directly, so
 * no audio device or permission is needed.
 */
#include "BrimlowHelper/ToolCommands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimlow {
namespace {

using nlohmann::json;

TEST(ToolCommands, InputRowsMarkSilencedDefaultAndAutomatic) {
  std::vector<AudioInput> inputs = {
      {1, "usb", "USB Mic", 0.0f, true},
      {2, "built-in", "Built-in", 0.6f, false},
      {3, "line", "Line \xFF In", std::nullopt, false},
  };
  // The second argument picks the automatic row. A volume of 0 means silenced, an unknown volume
  // does not, and the invalid byte \xFF becomes U+FFFD, which keeps the output valid JSON.
  json rows = json::parse(ToolCommands::inputsJSON(inputs, inputs[1]));
  EXPECT_EQ(rows, json::parse(R"([
      {"id": "usb", "label": "USB Mic", "silenced": true, "isDefault": true, "automatic": false},
      {"id": "built-in", "label": "Built-in", "silenced": false, "isDefault": false,
       "automatic": true},
      {"id": "line", "label": "Line \ufffd In", "silenced": false, "isDefault": false,
       "automatic": false}])"));
  EXPECT_EQ(ToolCommands::inputsJSON({}, std::nullopt), "[]");
  // With no automatic input, no row may be marked.
  EXPECT_EQ(ToolCommands::inputsJSON(inputs, std::nullopt).find("\"automatic\":true"),
            std::string::npos);
}

TEST(ToolCommands, PermissionLines) {
  EXPECT_EQ(ToolCommands::permissionsText("none", "authorized", 42),
            "bundle id: none\nmicrophone: authorized\nclock ns: 42\n");
}

}  // namespace
}  // namespace brimlow
