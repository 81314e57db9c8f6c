// The attendance.json reader: an accepted record is saved and loaded back unchanged, and the
// saved text is exactly the one-line form with the keys state, last_active, last_step.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "attendance/attendance.h"
#include "check.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto a = attendance::parse(text);
  if (!a) return 0;

  const std::string line =
      fmt::format(R"({{"state":"{}","last_active":{},"last_step":{}}})",
                  a->state == attendance::State::In ? "In" : "Out", a->last_active, a->last_step);
  FUZZ_CHECK(attendance::text(*a) == line);
  auto back = attendance::parse(line);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *a);

  const auto file = fuzz::scratch() / "attendance.json";
  attendance::save(file, *a);
  std::ifstream in(file, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  FUZZ_CHECK(saved == line);
  FUZZ_CHECK(attendance::load(file) == *a);
  return 0;
}
