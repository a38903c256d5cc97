#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tinkerholt::sys {

// The text cut at runs of white space (the same Unicode white space that
// `trim` removes), empty words dropped. Invalid UTF-8 bytes count as word
// characters.
std::vector<std::string_view> split_words(std::string_view text);

// The (name, value) pairs among the words of `ps eww` output, in order. A
// word is a pair when its first '=' follows a name of one or more A-Z, 0-9
// or '_'; the value is everything after that '='. Command-line words of that
// shape pass too, and a value that held white space keeps only its first
// word: the listing gives no way to tell otherwise.
std::vector<std::pair<std::string, std::string>> parse_env_words(std::string_view text);

}  // namespace tinkerholt::sys
