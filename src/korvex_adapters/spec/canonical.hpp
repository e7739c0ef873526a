// The canonical JSON text of the adapter documents: a fixed member order per
// record, dicts in key order, defaults left out where the form allows, kept
// keys carried through, one number and string layout. Equal documents give
// identical bytes.
#pragma once

#include <string>

#include "korvex_adapters/spec/document.hpp"

namespace korvex_adapters::spec {

// {"input":...,"output":...} with no white space. Cannot fail.
std::string write_model_spec(const ModelSpec& spec);
// {"observation":...,"action":...} with no white space. Cannot fail.
std::string write_env_tags(const EnvTags& tags);

}  // namespace korvex_adapters::spec
