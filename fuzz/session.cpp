// The session reader: an accepted session is written and read back unchanged, as text with
// exactly the keys token, expires_at and person in that order and through the (file) secure
// store; its texts are the ones the JSON text holds.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "check.h"
#include "scratch.h"
#include "signin/signin.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto s = signin::parse_session(text);
  if (!s) {
    FUZZ_CHECK(s.error().find("struct Session") != std::string::npos);
    return 0;
  }
  // A repeated key is refused, so the library's reading (last value wins) is the same.
  const auto given = nlohmann::json::parse(text);
  FUZZ_CHECK(given.is_object());
  FUZZ_CHECK(given.at("token") == s->token);
  FUZZ_CHECK(given.at("expires_at") == s->expires_at);
  FUZZ_CHECK(given.at("person") == s->person);

  const std::string written = signin::session_json(*s);
  auto back = signin::parse_session(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *s);
  const auto ordered = nlohmann::ordered_json::parse(written);
  const char* keys[] = {"token", "expires_at", "person"};
  FUZZ_CHECK(ordered.size() == 3);
  int k = 0;
  for (const auto& [key, value] : ordered.items()) FUZZ_CHECK(key == keys[k++]);
  FUZZ_CHECK(written.find_first_of(" \n") == std::string::npos ||
             s->token.find_first_of(" \n") != std::string::npos ||
             s->expires_at.find_first_of(" \n") != std::string::npos ||
             s->person.find_first_of(" \n") != std::string::npos);

  static const std::string store = (fuzz::scratch() / "item").string();
  setenv("KOR_STORE_FILE", store.c_str(), 1);
  FUZZ_CHECK(store::put("session", written).has_value());
  FUZZ_CHECK(signin::load_session() == s.value());
  store::del("session");
  FUZZ_CHECK(!signin::load_session().has_value());
  return 0;
}
