// The development module signing key and a signer for module manifests. The seed is a throwaway
// made for tests and the development hub; its public half is the key a development build pins
// (KOR_MODULE_KEY in the dev preset). Release builds pin another key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/base.h"

namespace fakehub {

// Base64 of the 32-byte Ed25519 seed, and of its public key.
inline constexpr std::string_view kModuleSeed = "eX8EPOcZw2/rMU7eddfEa2aqB19zenSDSJbrfNfB1x8=";
inline constexpr std::string_view kModulePublicKey = "kfak3pOiF8HPzXZDw/KuxaUYk9p1mGRmduBr0t9uJx4=";

// The text a module signature covers: "kor-module-v1", id, version, "{os}-{arch}" and sha256,
// one per line, with no line feed at the end.
std::string module_message(std::string_view id, std::string_view version, std::string_view os,
                           std::string_view arch, std::string_view sha256);

// Base64 signature of module_message under seed (the development seed by default).
Result<std::string> sign_module(std::string_view id, std::string_view version, std::string_view os,
                                std::string_view arch, std::string_view sha256,
                                std::string_view seed = kModuleSeed);

// Sets "sig" of a manifest object from its "id", "version", "os", "arch" and "sha256".
Result<void> sign_manifest(nlohmann::json& manifest, std::string_view seed = kModuleSeed);

}  // namespace fakehub
