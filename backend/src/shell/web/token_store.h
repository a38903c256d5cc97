#pragma once

#include <filesystem>
#include <string>

#include "sys/result.h"

namespace tinkerholt::web {

// The token `serve` keeps between starts, so open tabs (whose cookies derive
// from it) reconnect by themselves after a restart.
enum class TokenRenewal { Keep, Renew };

// The kept token's file in a state folder.
std::filesystem::path token_path(const std::filesystem::path& state_dir);

// The token kept in `state_dir`, made (32 random bytes as hex) and stored
// there when there is none, when the stored one is not a token, or with
// Renew. The folder is made 0700 and the file 0600. Fails, with the reason
// in words naming the path, for a folder or file that is a symbolic link,
// is not of its kind, belongs to another user, or that others may read or
// write; such a file is never read.
Result<std::string> kept_token(const std::filesystem::path& state_dir, TokenRenewal renewal);

}  // namespace tinkerholt::web
