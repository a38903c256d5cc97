#pragma once

namespace tinkerholt {

// Loads the module `name` (beside the executable in a build tree, or in the
// installed module folder) for good and returns its exported `symbol`.
// Nothing when it cannot, after one line on standard error saying why.
void* load_module_symbol(const char* name, const char* symbol, const char* what);

// The same without a word when it cannot.
void* find_module_symbol(const char* name, const char* symbol);

}  // namespace tinkerholt
