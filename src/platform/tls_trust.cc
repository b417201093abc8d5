/*
 * Takes the trust store paths from OpenSSL's environment variables, or else its built-in defaults,
 * without opening them.
 */
#include "platform/tls_trust.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace platform {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  if (v != nullptr && *v != '\0') return v;
  return fallback != nullptr ? fallback : "";
}

}  // namespace

TlsTrust system_tls_trust() {
  TlsTrust t;
  t.ca_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  t.ca_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  return t;
}

}  // namespace platform
