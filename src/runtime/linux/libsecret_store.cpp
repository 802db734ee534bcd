/*
 * Keeps one text secret per key in the desktop keyring through blocking libsecret calls. Each
 * operation rebuilds the schema from schema_name_ and selects the item by its key attribute.
 * Failures become error results with text from take_error.
 */
#include "runtime/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

namespace mirv {

namespace {

// The schema of our items: flags none, so that only items with our schema name match.
SecretSchema schema_of(const std::string& name) {
    // The schema borrows name's buffer, so name must outlive it. The entry with a null name ends
    // the attribute list.
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, static_cast<SecretSchemaAttributeType>(0)};
    return s;
}

// Takes ownership of err and frees it; a null err gives the text without a reason.
std::string take_error(GError* err, const char* what) {
    std::string text = std::string("keyring ") + what + " failed";
    if (err) {
        text += ": ";
        text += err->message;
        g_error_free(err);
    }
    return text;
}

}  // namespace

libsecret_store::libsecret_store(std::string schema_name) : schema_name_(std::move(schema_name)) {}

result<void> libsecret_store::store(const std::string& key, const std::string& label, const std::string& secret) {
    SecretSchema schema = schema_of(schema_name_);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &err, "key", key.c_str(), nullptr);
    if (!ok) return fail(take_error(err, "store"));
    return {};
}

result<std::optional<std::string>> libsecret_store::lookup(const std::string& key) {
    SecretSchema schema = schema_of(schema_name_);
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(&schema, nullptr, &err, "key", key.c_str(), nullptr);
    if (err) return fail(take_error(err, "lookup"));
    // A missing item is a success holding an empty optional, distinct from a failed lookup.
    if (!found) return std::optional<std::string>{};
    std::string value(found);
    secret_password_free(found);  // wipes the keyring's copy
    return std::optional<std::string>{std::move(value)};
}

result<void> libsecret_store::clear(const std::string& key) {
    SecretSchema schema = schema_of(schema_name_);
    GError* err = nullptr;
    // The returned flag is ignored and err alone decides, so clearing an absent key succeeds.
    secret_password_clear_sync(&schema, nullptr, &err, "key", key.c_str(), nullptr);
    if (err) return fail(take_error(err, "clear"));
    return {};
}

}  // namespace mirv
