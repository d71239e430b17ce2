/*
 * Guards the model information and server help texts by newline counts and a few exact fragments,
 * so an added or lost line fails even where its wording is not compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/info_commands.hpp"
#include "cli/server_help.hpp"

TEST(ModelInfo, SixtySixLines) {
  const std::string text = vt::cli::model_info_text("2.1.0");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 66);
  const std::string title = "\nVantrel ANPR v2.1.0 \u2014 Model Info\n";
  EXPECT_EQ(text.substr(0, title.size()), title);
  EXPECT_NE(text.find("\n    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n    univ     Universal (default)\n"), std::string::npos);
}

TEST(ServerHelp, FortyOneLinesAndEpilog) {
  const auto help = vt::cli::kServerHelp;
  // The last line has no newline, hence 40 newlines for 41 lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 40);
  EXPECT_EQ(vt::cli::server_help_epilog().substr(0, 19), "\n\nServer lifecycle:");
}
