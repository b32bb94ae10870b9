// Menu texts as the menu protocol carries them.

#include <gtest/gtest.h>

#include "stridewell_shell/tray.hpp"
#include "tray_host.hpp"

namespace {

TEST(MenuLabel, AmpersandRulesBecomeTheProtocolsUnderscoreRules) {
  struct Case {
    const char* text;   // as the program writes it
    const char* label;  // as it goes over the bus
    const char* shown;  // as a host shows it
  };
  const Case cases[] = {
      {"Open Stridewell", "Open Stridewell", "Open Stridewell"},
      {"Tom && Jerry_x", "Tom & Jerry__x", "Tom & Jerry_x"},
      {"&&&&", "&&", "&&"},
      {"&Open", "_Open", "Open"},
      {"snake_case__name", "snake__case____name", "snake_case__name"},
      {"&_x", "__x", "_x"},
      {"trailing &", "trailing &", "trailing &"},
      {"", "", ""},
      {"Synced 5 min ago \xE2\x80\xA6 &\xC3\xA9t\xC3\xA9", "Synced 5 min ago \xE2\x80\xA6 _\xC3\xA9t\xC3\xA9",
       "Synced 5 min ago \xE2\x80\xA6 \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string label = stridewell_shell::menu_label(c.text);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(swl_tray_test::shown_label(label), c.shown);
  }
}

}  // namespace
