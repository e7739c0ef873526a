// Effective specs built by hand for the docker step tests: a Gymnasium source
// with a package-index requirement, and a Hugging Face source with a wheel.
#pragma once

#include <string>

#include "korvex_sandbox/effective_spec.hpp"

namespace korvex_sandbox::testkit {

inline EffectiveSandboxSpec gym_spec() {
  EffectiveSandboxSpec s;
  s.base_image = "python:3.11-slim";
  s.source = EnvironmentSourceRef{GymSource{"CartPole-v1"}};
  s.resolved = ResolvedEnvironmentSourceRef{GymSource{"CartPole-v1"}};
  s.korvex_package = ResolvedKorvexPackage{PipPackage{"korvex==0.1.0rc10"}};
  s.build_hash = std::string(64, 'a');
  return s;
}

inline EffectiveSandboxSpec hf_spec() {
  EffectiveSandboxSpec s = gym_spec();
  s.source = EnvironmentSourceRef{HfSource{"org/repo", std::string(40, 'c'), "suite", std::nullopt}};
  s.resolved = ResolvedEnvironmentSourceRef{ResolvedHfSource{"org/repo", std::string(40, 'c'), "suite", std::nullopt}};
  s.korvex_package = ResolvedKorvexPackage{
      WheelPackage{"/host/dist/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl",
                   "/opt/korvex/packages/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl", std::string(64, 'b')}};
  return s;
}

}  // namespace korvex_sandbox::testkit
