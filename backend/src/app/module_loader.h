#pragma once

#include "sys/result.h"

namespace tinkerholt {

// Loads the module `name` (beside the executable in a build tree, or in the
// installed module folder) for good and returns its exported `symbol`, or
// why it cannot.
Result<void*> load_module_symbol(const char* name, const char* symbol);

// The same without a word when it cannot.
void* find_module_symbol(const char* name, const char* symbol);

}  // namespace tinkerholt
