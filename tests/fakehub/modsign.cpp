/*
 * Builds the text that stands for a module, signs it with a seed and can put the signature into a
 * JSON manifest. sign_manifest reads the five fields and hands them to sign_module, which signs
 * exactly what module_message returns.
 */
#include "fakehub/modsign.h"

#include <fmt/format.h>

#include "fakehub/fakehub.h"

namespace fakehub {

std::string module_message(std::string_view id, std::string_view version, std::string_view os,
                           std::string_view arch, std::string_view sha256) {
  return fmt::format("kor-module-v1\n{}\n{}\n{}-{}\n{}", id, version, os, arch, sha256);
}

Result<std::string> sign_module(std::string_view id, std::string_view version, std::string_view os,
                                std::string_view arch, std::string_view sha256,
                                std::string_view seed) {
  return sign(seed, module_message(id, version, os, arch, sha256));
}

Result<void> sign_manifest(nlohmann::json& manifest, std::string_view seed) {
  try {
    // A missing key or a value that is not text throws here and becomes a failed Result below,
    // before "sig" is touched.
    auto text = [&](const char* key) { return manifest.at(key).get<std::string>(); };
    auto sig =
        sign_module(text("id"), text("version"), text("os"), text("arch"), text("sha256"), seed);
    if (!sig) return fail(sig.error());
    manifest["sig"] = *sig;
    return {};
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace fakehub
