// The monitor's status file: any bytes give a record without throwing; the texts are valid UTF-8
// of at most 200 characters, the message without control characters and without white space at
// either end; bytes that are not one JSON object give the empty record; and the file reader gives
// the same record for the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "modules/modules.h"
#include "platform/base/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const modules::MonitorStatus st = modules::monitor_status_of(text);
  FUZZ_CHECK(base::utf8_valid(st.who) && base::utf8_valid(st.message));
  FUZZ_CHECK(fuzz::code_points(st.who) <= 200 && fuzz::code_points(st.message) <= 200);
  for (unsigned char c : st.message) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  if (!st.message.empty()) {
    FUZZ_CHECK(st.message.front() != ' ' && st.message.back() != ' ');
  }
  nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(text), nullptr, false);
  if (!j.is_object()) FUZZ_CHECK(!st.collecting && st.who.empty() && st.message.empty());

  static const std::string file =
      "/tmp/fuzz-monitor-status-" + std::to_string(::getpid()) + "/status.json";
  static const bool made = [] {
    std::string dir = file.substr(0, file.rfind('/'));
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
  }();
  if (made) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
    const modules::MonitorStatus read = modules::read_monitor_status(file);
    FUZZ_CHECK(read.mtime.has_value());
    FUZZ_CHECK(read.collecting == st.collecting && read.who == st.who &&
               read.message == st.message);
  }
  return 0;
}
