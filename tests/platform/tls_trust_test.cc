/*
 * Checks that SSL_CERT_FILE and SSL_CERT_DIR override the default certificate locations, and that
 * an empty file variable falls back to the default. The environment belongs to the whole process,
 * so the fixture saves both variables before a test and puts them back after it.
 */
#include "platform/tls_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

class TlsTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = getenv(name);
      // Unset is kept as nullopt, apart from empty, so TearDown can unset the variable again. The
      // value is copied because a later setenv may invalidate getenv's pointer.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TlsTrustTest, TheVariablesReplaceOpenSslDefaults) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  TlsTrust defaults = system_tls_trust();
  EXPECT_FALSE(defaults.ca_file.empty());
  EXPECT_FALSE(defaults.ca_dir.empty());

  setenv("SSL_CERT_FILE", "/etc/custom/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/etc/custom/certs", 1);
  TlsTrust custom = system_tls_trust();
  EXPECT_EQ(custom.ca_file, "/etc/custom/bundle.pem");
  EXPECT_EQ(custom.ca_dir, "/etc/custom/certs");

  // Empty counts as unset.
  setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(system_tls_trust().ca_file, defaults.ca_file);
}

}  // namespace
}  // namespace platform
