// A stand-in `docker` first on the search path for the sandbox tests: a shell
// script that records every call's arguments and answers each subcommand
// (or subcommand and last argument) from files the test writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_sandbox/test_support.hpp"

namespace korvex_sandbox::testkit {

class FakeDocker {
 public:
  FakeDocker() : path_("PATH", bin_.path().string() + ":/usr/bin:/bin") {
    write_file(bin_.path() / "docker", R"SH(#!/bin/sh
dir=")SH" + bin_.path().string() + R"SH("
for a in "$@"; do printf '%s\037' "$a"; done >> "$dir/calls"
printf '\036' >> "$dir/calls"
for a in "$@"; do last="$a"; done
case "$1" in build|buildx) if [ -f Dockerfile ]; then cp Dockerfile "$dir/Dockerfile.seen"; pwd > "$dir/context.seen"; find . -type f | sort > "$dir/files.seen"; [ -d "$dir/after-build" ] && cp "$dir/after-build/"* "$dir/answers/"; fi;; esac
key="$1"
[ "$1" = image ] || [ "$1" = buildx ] && key="$1-$2"
if [ -f "$dir/answers/$key.$last.rc" ]; then base="$dir/answers/$key.$last"; else base="$dir/answers/$key"; fi
[ -f "$base.out" ] && cat "$base.out"
[ -f "$base.err" ] && cat "$base.err" >&2
[ -f "$base.rc" ] && exit "$(cat "$base.rc")"
exit 0
)SH");
    std::filesystem::permissions(bin_.path() / "docker", std::filesystem::perms::owner_all);
  }

  // What `docker {key}` answers; key is the subcommand ("image-inspect" and
  // "buildx-create" for the two-word ones), optionally ".{last argument}".
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int rc = 0) {
    write_file(bin_.path() / "answers" / (key + ".out"), out);
    write_file(bin_.path() / "answers" / (key + ".err"), err);
    write_file(bin_.path() / "answers" / (key + ".rc"), std::to_string(rc));
  }

  // An answer that takes effect once a build has run.
  void answer_after_build(const std::string& key, const std::string& out, const std::string& err = "", int rc = 0) {
    write_file(bin_.path() / "after-build" / (key + ".out"), out);
    write_file(bin_.path() / "after-build" / (key + ".err"), err);
    write_file(bin_.path() / "after-build" / (key + ".rc"), std::to_string(rc));
  }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(bin_.path() / "calls", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> call;
    std::string arg;
    for (char c : text.str()) {
      if (c == '\037') {
        call.push_back(arg);
        arg.clear();
      } else if (c == '\036') {
        out.push_back(call);
        call.clear();
      } else {
        arg += c;
      }
    }
    return out;
  }

  // The first one or two arguments of every call: "inspect", "rm", ...
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.empty() ? "" : c[0]);
    return out;
  }

  std::filesystem::path seen(const char* name) const { return bin_.path() / name; }

 private:
  TempDir bin_;
  ScopedEnv path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvex_sandbox::testkit
