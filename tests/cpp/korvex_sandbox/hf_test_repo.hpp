// A bare git repository standing in for a Hub repository: the Hub's address
// is redirected to a temporary folder through git's own configuration
// (url.<base>.insteadOf, given in the environment), so the sandbox's git runs
// reach it unchanged.
#pragma once

#include <string>

#include "korvex_sandbox/test_support.hpp"

namespace korvex_sandbox::testkit {

struct HubRepo {
  TempDir root;
  ScopedEnv count{"GIT_CONFIG_COUNT", "1"};
  ScopedEnv key{"GIT_CONFIG_KEY_0", "url.file://" + root.path().string() + "/hub/.insteadOf"};
  ScopedEnv value{"GIT_CONFIG_VALUE_0", "https://huggingface.co/"};
  std::string first_commit;
  std::string second_commit;

  // org/envs: a first commit with env.py (tags "light", "annotated" and
  // "shadow"), a second on main that adds README.md (also a branch "shadow"
  // at the second commit); org/noenv: one commit without env.py.
  HubRepo() {
    auto work = root.path() / "work";
    std::filesystem::create_directories(work);
    git(work, {"init", "--quiet"});
    write_file(work / "env.py", "ENV = 1\n");
    git(work, {"add", "env.py"});
    git(work, {"commit", "--quiet", "-m", "first"});
    first_commit = git(work, {"rev-parse", "HEAD"});
    git(work, {"tag", "light"});
    git(work, {"tag", "-a", "annotated", "-m", "annotated tag"});
    git(work, {"tag", "shadow"});
    write_file(work / "README.md", "second\n");
    git(work, {"add", "README.md"});
    git(work, {"commit", "--quiet", "-m", "second"});
    second_commit = git(work, {"rev-parse", "HEAD"});
    git(work, {"branch", "shadow"});
    git(root.path(), {"clone", "--quiet", "--bare", work.string(), (root.path() / "hub/org/envs").string()});

    auto noenv = root.path() / "noenv";
    std::filesystem::create_directories(noenv);
    git(noenv, {"init", "--quiet"});
    write_file(noenv / "main.py", "x = 1\n");
    git(noenv, {"add", "main.py"});
    git(noenv, {"commit", "--quiet", "-m", "only"});
    git(root.path(), {"clone", "--quiet", "--bare", noenv.string(), (root.path() / "hub/org/noenv").string()});
  }
};

}  // namespace korvex_sandbox::testkit
