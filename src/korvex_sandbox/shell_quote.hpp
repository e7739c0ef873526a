// Quoting a text for a POSIX shell command line: one single-quoted word in
// which nothing is expanded, used for every text the image build places into
// the shell commands of its Dockerfile.
#pragma once

#include <string>
#include <string_view>

namespace korvex_sandbox {

// 'text', each ' written as '"'"'; the empty text gives ''.
std::string shell_quote(std::string_view text);

}  // namespace korvex_sandbox
