// The certificates a TLS client trusts: OpenSSL's default trust store.
//
// OpenSSL names a bundle file and a hashed certificate directory, each of
// which the variables SSL_CERT_FILE and SSL_CERT_DIR replace when set. A TLS
// client verifies servers against both. Thread-safe.
#pragma once

#include <string>

namespace platform {

struct TlsTrust {
  std::string ca_file;  // a PEM bundle; may not exist
  std::string ca_dir;   // a directory of hashed certificates; may not exist
};

TlsTrust system_tls_trust();

}  // namespace platform
