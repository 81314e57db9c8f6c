#include "platform/keychain/keychain.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

#include "platform/build.h"

namespace keychain {
namespace {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

const std::string& service_name() {
  static const std::string name(build::kIdentifier);
  return name;
}

// Our items carry the schema name as well ("xdg:schema"), so a lookup or a replace never touches
// an item some other program filed under the same two attributes.
const SecretSchema* schema() {
  static const std::string name = service_name() + ".Password";
  static const SecretSchema s = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// The caller's text for a failed call. Every failure that comes from the bus or the service says
// "keychain" so the store can tell the person that the keychain is unavailable.
std::string describe(GError* e, std::string_view what) {
  if (e == nullptr) return fmt::format("keychain: {}: the request was dismissed", what);
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  const std::string msg = e->message != nullptr ? e->message : "unknown failure";
  std::string_view kind;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    kind = "the keyring is locked";
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    kind = "the keyring collection is missing";
  } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
    kind = "access was refused";
  } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
             g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    kind = "the Secret Service is not available";
  } else if (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR) {
    kind = "the session bus is not reachable";
  } else {
    kind = "the Secret Service failed";
  }
  return fmt::format("keychain: {}: {} ({})", what, kind, msg);
}

Result<ServicePtr> open_service() {
  GError* raw = nullptr;
  // A proxy of our own rather than libsecret's process-wide one: that one would keep talking to
  // the bus it first met, and we want every call to use the bus the environment names now.
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (s == nullptr) return fail(describe(err.get(), "open"));
  ServicePtr service(s);
  // The shared bus connection would otherwise end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(s)), FALSE);
  return service;
}

// The attributes of the account's item; the table borrows both texts, which must outlive it.
TablePtr attributes(const std::string& account) {
  TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"),
                      const_cast<char*>(service_name().c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

}  // namespace

bool valid_account(std::string_view account) {
  return account.find('\0') == std::string_view::npos &&
         g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr);
}

Result<std::optional<std::string>> read(std::string_view account) {
  if (!valid_account(account)) return fail("invalid account name");
  auto service = open_service();
  if (!service) return fail(service.error());
  const std::string name(account);
  auto attrs = attributes(name);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(service->get(), schema(), attrs.get(), nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return fail(describe(err.get(), "read"));
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  return std::optional<std::string>(std::string(data, len));
}

Result<void> write(std::string_view account, std::string_view value) {
  if (!valid_account(account)) return fail("invalid account name");
  auto service = open_service();
  if (!service) return fail(service.error());
  const std::string name(account);
  auto attrs = attributes(name);
  const std::string label = fmt::format("{}: {}", service_name(), name);
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  // The service replaces an item with the same schema and attributes in one step.
  const gboolean ok =
      secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), secret.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok || err) return fail(describe(err.get(), "write"));
  return {};
}

Result<bool> remove(std::string_view account) {
  if (!valid_account(account)) return fail("invalid account name");
  auto service = open_service();
  if (!service) return fail(service.error());
  const std::string name(account);
  auto attrs = attributes(name);
  GError* raw = nullptr;
  const gboolean removed =
      secret_service_clear_sync(service->get(), schema(), attrs.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return fail(describe(err.get(), "delete"));
  return removed != FALSE;
}

}  // namespace keychain
