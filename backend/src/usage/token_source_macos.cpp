#include "usage/token_source.h"

namespace tinkerholt {

std::unique_ptr<TokenSource> make_default_token_source() { return make_keychain_token_source(); }

}  // namespace tinkerholt
