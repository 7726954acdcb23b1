// One-pass placeholder filling for the scripts the daemon writes (re-registration, self-update).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Replaces every occurrence of each name by its value in one pass over `text`, so a value never has another
// placeholder replaced inside it. At a position where several names match, the first in the list wins.
std::string FillTemplate(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);
