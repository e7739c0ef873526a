#include "korvex_cli/auth/browser.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvex_cli/helpers/url.hpp"

namespace korvex_cli::auth {

namespace {

// "xdg-open" on PATH, resolved before forking so the child only calls
// async-signal-safe functions.
std::string find_opener() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool is_openable_url(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  if (helpers::starts_with_ignore_case(url, "https://")) return url.size() > 8;
  if (helpers::starts_with_ignore_case(url, "http://")) return helpers::is_loopback_host(url.substr(7));
  return false;
}

bool try_open_browser(std::string_view url) {
  if (!is_openable_url(url)) return false;
  std::string opener = find_opener();
  if (opener.empty()) return false;
  std::string arg(url);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return false;
  }
  char* const argv[] = {opener.data(), arg.data(), nullptr};
  pid_t child = ::fork();
  if (child < 0) {
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process exits at once, so the opener is adopted by init and
    // no zombie is left behind in this (long-lived) process.
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::close(report[0]);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::setsid();
    ::execv(opener.c_str(), argv);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(null_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return forked && n == 0;
}

}  // namespace korvex_cli::auth
