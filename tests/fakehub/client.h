// A client of the test hub for the hub's own tests.
#pragma once

#include <httplib.h>

#include <memory>

#include "fakehub/fakehub.h"

namespace fakehub {

// An HTTPS client of the hub on 127.0.0.1 that trusts the hub's own CA only and gives up a read
// after 10 s.
inline std::unique_ptr<httplib::SSLClient> trusted_client(const Hub& hub) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", hub.port());
  c->set_ca_cert_path(hub.ca_path().c_str());
  c->enable_server_certificate_verification(true);
  c->set_read_timeout(10, 0);
  return c;
}

}  // namespace fakehub
