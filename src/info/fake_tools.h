// Test support: small stand-ins for the macOS tools, shell scripts in a temporary folder that
// answer given argument lists with recorded outputs and log every call. The agent's PATH is
// pointed at that folder alone, so no tool of this machine is reached by mistake; the scripts
// set their own PATH for cat.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fake {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One answer of a fake tool: for exactly these arguments (joined by one space), print out and
// exit with status, or die by SIGKILL.
struct Answer {
  std::string args;
  std::string out;
  int status = 0;
  bool killed = false;
};

class Mac {
 public:
  Mac() {
    char tmpl[] = "/tmp/kor-info-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    root_ = made ? fs::path(made) : fs::path();
    fs::create_directories(bin());
    fs::create_directories(data());
    write_file(log(), "");
  }
  ~Mac() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  fs::path root() const { return root_; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path data() const { return root_ / "data"; }
  fs::path log() const { return root_ / "calls.log"; }

  // Writes (or rewrites) the tool; arguments it was not given answer status 64.
  void tool(const std::string& name, const std::vector<Answer>& answers) {
    std::string script = fmt::format(
        "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"{} $*\" >> '{}'\ncase \"$*\" in\n", name,
        log().string());
    for (size_t i = 0; i < answers.size(); ++i) {
      const Answer& a = answers[i];
      fs::path out = data() / fmt::format("{}.{}", name, i);
      write_file(out, a.out);
      script += fmt::format("  '{}') cat '{}'; ", a.args, out.string());
      script += a.killed ? "kill -KILL $$;;\n" : fmt::format("exit {};;\n", a.status);
    }
    script += fmt::format("esac\necho \"{}: unexpected arguments: $*\" >&2\nexit 64\n", name);
    // Written aside and renamed, so no writer of the file is open when it is run.
    fs::path tmp = bin() / ("." + name);
    write_file(tmp, script);
    ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
    fs::rename(tmp, bin() / name);
  }
  // A tool that prints out and exits 0 for these arguments.
  void ok(const std::string& name, const std::string& args, const std::string& out) {
    tool(name, {{args, out}});
  }
  void failing(const std::string& name, const std::string& args, const std::string& out = "") {
    tool(name, {{args, out, 1}});
  }
  void remove(const std::string& name) { fs::remove(bin() / name); }

  // Every call so far, as "tool arg arg".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t count(const std::string& call) const {
    auto all = calls();
    return static_cast<size_t>(std::count(all.begin(), all.end(), call));
  }

 private:
  fs::path root_;
};

// Sets PATH for the test's life and puts the old one back.
class Path {
 public:
  explicit Path(const std::string& value) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~Path() { setenv("PATH", old_.c_str(), 1); }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

 private:
  std::string old_;
};

// Real outputs of the tools on an Apple-silicon MacBook Pro with one external display.

inline const char* kHardwareM2 = R"J({
  "SPHardwareDataType" : [
    {
      "_name" : "hardware_overview",
      "activation_lock_status" : "activation_lock_disabled",
      "boot_rom_version" : "10151.121.1",
      "chip_type" : "Apple M2 Pro",
      "machine_model" : "Mac14,10",
      "machine_name" : "MacBook Pro",
      "model_number" : "MPHE3LL/A",
      "number_processors" : "proc 12:8:4",
      "os_loader_version" : "10151.121.1",
      "physical_memory" : "16 GB",
      "platform_UUID" : "8E7D3C2B-1A4F-5E6D-9C8B-7A6F5E4D3C2B",
      "provisioning_UDID" : "00006020-001A2B3C4D5E6F7A",
      "serial_number" : "C02XK1ABJGH5"
    }
  ]
}
)J";

inline const char* kHardwareIntel = R"J({
  "SPHardwareDataType" : [
    {
      "_name" : "hardware_overview",
      "boot_rom_version" : "1968.120.12.0.0 (iBridge: 21.16.5077.0.0,0)",
                  "cpu_type" : "Quad-Core Intel Core i7",
                  "current_processor_speed" : "2.3 GHz",
                  "l2_cache_core" : "512 KB",
                  "l3_cache" : "8 MB",
                  "machine_model" : "MacBookPro16,2",
                  "machine_name" : "MacBook Pro",
                  "number_processors" : 4,
                  "packages" : 1,
                  "physical_memory" : "16 GB",
                  "platform_UUID" : "5F2E1D0C-9B8A-4736-A5B4-C3D2E1F0A9B8",
                  "serial_number" : "C02D1234MD6T"
}
  ]
  }
)J";

inline const char* kDisplaysM2 = R"J({
  "SPDisplaysDataType" : [
    {
      "_name" : "Apple M2 Pro",
      "spdisplays_mtlgpufamilysupport" : "spdisplays_metal3",
      "spdisplays_ndrvs" : [
        {
          "_name" : "Color LCD",
          "_spdisplays_display-product-id" : "a050",
          "_spdisplays_display-serial-number" : "fd626d62",
          "_spdisplays_display-vendor-id" : "610",
          "_spdisplays_display-week" : "0",
          "_spdisplays_display-year" : "0",
          "_spdisplays_displayID" : "1",
          "_spdisplays_pixels" : "3024 x 1964",
          "_spdisplays_resolution" : "1512 x 982 @ 120.00Hz",
          "spdisplays_ambient_brightness" : "spdisplays_yes",
          "spdisplays_connection_type" : "spdisplays_internal",
          "spdisplays_display_type" : "spdisplays_built-in-liquid-retina-xdr",
          "spdisplays_main" : "spdisplays_yes",
          "spdisplays_mirror" : "spdisplays_off",
          "spdisplays_online" : "spdisplays_yes",
          "spdisplays_pixelresolution" : "spdisplays_3024x1964Retina"
        },
        {
          "_name" : "DELL U2720Q",
          "_spdisplays_display-product-id" : "a0c4",
          "_spdisplays_display-serial-number" : "4c4b3441",
          "_spdisplays_display-vendor-id" : "10ac",
          "_spdisplays_display-week" : "38",
          "_spdisplays_display-year" : "2021",
          "_spdisplays_displayID" : "2",
          "_spdisplays_pixels" : "3840 x 2160",
          "_spdisplays_resolution" : "1920 x 1080 @ 60.00Hz",
          "spdisplays_mirror" : "spdisplays_off",
          "spdisplays_online" : "spdisplays_yes",
          "spdisplays_pixelresolution" : "spdisplays_3840x2160",
          "spdisplays_resolution" : "1920 x 1080 @ 60.00Hz",
          "spdisplays_rotation" : "spdisplays_supported"
        }
      ],
      "spdisplays_vendor" : "sppci_vendor_Apple",
      "sppci_bus" : "spdisplays_builtin",
      "sppci_cores" : "19",
      "sppci_device_type" : "spdisplays_gpu",
      "sppci_model" : "Apple M2 Pro"
    }
  ]
}
)J";

// An Intel MacBook Pro: the built-in panel on the Intel GPU, two external displays on the AMD one.
inline const char* kDisplaysTwoGpus = R"J({
  "SPDisplaysDataType" : [
    {
      "_name" : "kHW_IntelUHDGraphics630Item",
      "spdisplays_automatic_graphics_switching" : "spdisplays_supported",
      "spdisplays_device-id" : "0x3e9b",
      "spdisplays_gmux-version" : "5.0.0",
      "spdisplays_metalfamily" : "spdisplays_mtlgpufamilymac2",
      "spdisplays_ndrvs" : [
        {
          "_name" : "Color LCD",
          "_spdisplays_displayID" : "4280a80",
          "_spdisplays_pixels" : "3072 x 1920",
          "_spdisplays_resolution" : "1536 x 960 @ 60.00Hz",
          "spdisplays_connection_type" : "spdisplays_internal",
          "spdisplays_display_type" : "spdisplays_built-in_retinaLCD",
          "spdisplays_main" : "spdisplays_yes",
          "spdisplays_mirror" : "spdisplays_off",
          "spdisplays_online" : "spdisplays_yes"
        }
      ],
      "spdisplays_revision-id" : "0x0002",
      "spdisplays_vendor" : "Intel",
      "spdisplays_vram_shared" : "1536 MB",
      "sppci_bus" : "spdisplays_builtin",
      "sppci_device_type" : "spdisplays_gpu",
      "sppci_model" : "Intel UHD Graphics 630"
    },
    {
      "_name" : "kHW_AMDRadeonPro5500MItem",
      "spdisplays_device-id" : "0x7340",
      "spdisplays_efi-version" : "01.01.190",
      "spdisplays_ndrvs" : [
        {
          "_name" : "LG HDR 4K",
          "_spdisplays_displayID" : "3c4b2a1f",
          "_spdisplays_pixels" : "3840 x 2160",
          "_spdisplays_resolution" : "1920 x 1080 @ 60.00Hz",
          "spdisplays_mirror" : "spdisplays_off",
          "spdisplays_online" : "spdisplays_yes"
        },
        {
          "_name" : "DELL P2419H",
          "_spdisplays_displayID" : "3c4b2a20",
          "_spdisplays_pixels" : "1920 x 1080",
          "_spdisplays_resolution" : "1920 x 1080 @ 60.00Hz",
          "spdisplays_mirror" : "spdisplays_off",
          "spdisplays_online" : "spdisplays_yes"
        }
      ],
      "spdisplays_pcie_device_type" : "spdisplays_gpu",
      "spdisplays_revision-id" : "0x0040",
      "spdisplays_vendor" : "sppci_vendor_amd",
      "spdisplays_vram" : "4 GB",
      "sppci_bus" : "spdisplays_pcie_device",
      "sppci_device_type" : "spdisplays_gpu",
      "sppci_model" : "AMD Radeon Pro 5500M"
    }
  ]
}
)J";

inline const char* kDfData =
    "Filesystem     1024-blocks      Used Available Capacity iused      ifree %iused  Mounted on\n"
    "/dev/disk3s5     482797652 301345624 163459068    65% 1839521 1634590680    0%   "
    "/System/Volumes/Data\n";

inline const char* kDfRoot =
    "Filesystem     1024-blocks      Used Available Capacity iused      ifree %iused  Mounted on\n"
    "/dev/disk3s1s1  1953514584  10145332 843220460     2%  403799 4293881640    0%   /\n";

inline const char* kIfconfig =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000 \n"
    "\tinet6 ::1 prefixlen 128 \n"
    "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1 \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "gif0: flags=8010<POINTOPOINT,MULTICAST> mtu 1280\n"
    "stf0: flags=0<> mtu 1280\n"
    "anpi0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=400<CHANNEL_IO>\n"
    "\tether 5e:0a:2c:91:3b:7e \n"
    "\tinet6 fe80::5c0a:2cff:fe91:3b7e%anpi0 prefixlen 64 scopeid 0x4 \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: none\n"
    "\tstatus: inactive\n"
    "en1: flags=8963<UP,BROADCAST,SMART,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=460<TSO4,TSO6,CHANNEL_IO>\n"
    "\tether 36:8f:2c:a1:b0:40 \n"
    "\tmedia: autoselect <full-duplex>\n"
    "\tstatus: inactive\n"
    "bridge0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=63<RXCSUM,TXCSUM,TSO4,TSO6>\n"
    "\tether 36:8f:2c:a1:b0:40 \n"
    "\tConfiguration:\n"
    "\t\tid 0:0:0:0:0:0 priority 0 hellotime 0 fwddelay 0\n"
    "\t\tmaxage 0 holdcnt 0 proto stp maxaddr 100 timeout 1200\n"
    "\tmember: en1 flags=3<LEARNING,DISCOVER>\n"
    "\t        ifmaxaddr 0 port 9 priority 0 path cost 0\n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: <unknown type>\n"
    "\tstatus: inactive\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
    "\tether 3c:22:fb:9a:11:0e \n"
    "\tinet6 fe80::1c7e:5a2b:9f1:3d20%en0 prefixlen 64 secured scopeid 0xb \n"
    "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n"
    "awdl0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
    "\tether 1a:2b:3c:4d:5e:6f \n"
    "\tinet6 fe80::182b:3cff:fe4d:5e6f%awdl0 prefixlen 64 scopeid 0xc \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n"
    "utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet6 fe80::d1c2:b3a4:9586:7f60%utun0 prefixlen 64 scopeid 0xf \n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n";

inline const char* kWifiOn = "Current Wi-Fi Network: OfficeNet\n";
inline const char* kWifiOff = "You are not associated with an AirPort network.\n";

// Every tool the specs use, answering as the Mac above.
inline void good_mac(Mac& m) {
  m.tool("system_profiler",
         {{"SPHardwareDataType -json", kHardwareM2}, {"SPDisplaysDataType -json", kDisplaysM2}});
  m.ok("df", "-k /System/Volumes/Data", kDfData);
  m.ok("sysctl", "-n hw.memsize", "17179869184\n");
  m.ok("ifconfig", "-a", kIfconfig);
  m.ok("scutil", "--get LocalHostName", "Anas-MacBook-Pro\n");
  m.ok("sw_vers", "-productVersion", "14.5\n");
  m.ok("networksetup", "-getairportnetwork en0", kWifiOn);
}

}  // namespace fake
