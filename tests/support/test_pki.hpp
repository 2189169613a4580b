#pragma once
// Certificates made at test time with OpenSSL: a test CA, a server certificate
// it signs for 127.0.0.1 / ::1 / localhost, one it signs for another name only,
// and a self-signed certificate nobody trusts.

#include <filesystem>
#include <string>

namespace bench::testing {

struct TestPki {
  std::filesystem::path dir;
  std::string ca_file;        // trust this through SSL_CERT_FILE
  std::string server_cert;    // chain for 127.0.0.1, ::1 and localhost
  std::string server_key;
  std::string other_cert;     // signed by the CA for "elsewhere.invalid" only
  std::string other_key;
  std::string rogue_cert;     // self-signed for 127.0.0.1, not trusted
  std::string rogue_key;
};

// Writes the PEM files into `dir` (created if missing). Throws on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace bench::testing
