#pragma once
// The watch-list comparison of plate texts.
#include <string>

namespace vt::history {

// The normal form of an upper-cased text: every blank (U+0020) and hyphen-minus removed.
std::string normal_form(const std::string& upper_text);

// Two normal forms match when they are equal or one contains the other. An empty normal form
// matches nothing: it would otherwise be contained in every plate and alert on all of them.
bool normal_forms_match(const std::string& detected, const std::string& entry);

}  // namespace vt::history
