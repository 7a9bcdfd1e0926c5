// A test certificate authority and one server certificate it signs, made at
// test time with the openssl program, for https fronts under test. Test code
// only; free of any test framework.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "netns_support.h"

namespace tq::e2e {

struct testCertificate {
  std::string ca;    // the authority's certificate (PEM), for clients that trust it
  std::string cert;  // the server's certificate (PEM)
  std::string key;   // the server's private key (PEM)
  // Base64 of the SHA-256 of the server key's SubjectPublicKeyInfo, as
  // Chromium's --ignore-certificate-errors-spki-list takes it.
  std::string spki;
};

// Makes a fresh authority and a server certificate for the DNS name `host`
// and the address 127.0.0.1 in `dir` (which must exist). Nothing when the
// openssl program failed.
inline std::optional<testCertificate> makeTestCertificate(const std::string& dir, const std::string& host) {
  testCertificate c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", ""};
  const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext",
                    spki = dir + "/server.spki";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd = fmt::format(
      "set -e; exec 2>{dir}/openssl.log;"
      "openssl req -x509 {ec} -keyout {caKey} -out {ca} -days 2 -subj '/CN=tq test authority';"
      "openssl req {ec} -keyout {key} -out {csr} -subj '/CN={host}';"
      "printf 'subjectAltName=DNS:{host},IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' >{ext};"
      "openssl x509 -req -in {csr} -CA {ca} -CAkey {caKey} -CAcreateserial -days 2 -extfile {ext} -out {cert};"
      "openssl pkey -in {key} -pubout -outform der | openssl dgst -sha256 -binary | openssl base64 -A >{spki}",
      fmt::arg("dir", dir), fmt::arg("ec", ec), fmt::arg("caKey", caKey), fmt::arg("ca", c.ca),
      fmt::arg("key", c.key), fmt::arg("csr", csr), fmt::arg("host", host), fmt::arg("ext", ext),
      fmt::arg("cert", c.cert), fmt::arg("spki", spki));
  if (sh(cmd) != 0) return std::nullopt;
  c.spki = tq::testing::readText(spki);
  if (c.spki.empty()) return std::nullopt;
  return c;
}

}  // namespace tq::e2e
