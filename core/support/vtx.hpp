// Helpers shared by every module of the core, one header per section, in the
// order they build on each other. Header-only: each extension module compiles
// its own copy, and everything has internal linkage (an anonymous namespace in
// each header; the module's own state is vtx::module_state, see binding.hpp),
// so no two modules share it.
#pragma once

#include "support/arguments.hpp"
#include "support/binding.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/module.hpp"
#include "support/objects.hpp"
#include "support/paths.hpp"
#include "support/types.hpp"
