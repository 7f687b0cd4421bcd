// Run-time generation of the test CA and the server certificate.
#include "tools/devserver/DevServer.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace devserver {

namespace {

// The deleters tie keys and certificates to unique_ptr, so each early return while the
// certificates are built frees what was made so far. Signing, adding extensions and writing only
// borrow the raw pointers.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns the last OpenSSL error as text, prefixed by what failed.
std::string sslError(const std::string& what) {
  char buf[256] = {0};
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Empties the rest of the thread's error queue, so a later failure can't report a leftover
  // entry. With nothing queued, as when only the folder failed, the caller's text is returned
  // alone.
  ERR_clear_error();
  return what + (code != 0 ? std::string(": ") + buf : std::string());
}

// Adds one v3 extension given in OpenSSL's configuration syntax; returns success.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is read from the issuer, so both
  // certificates must be in the context. For the self-signed CA they are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext appends (-1) a copy, so the extension is freed here whether or not that worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Returns a new certificate for `key` with the common name, valid from an hour
// ago for ten years, not yet signed and without extensions; null on failure.
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit turns a first byte of 0xff into 0x7f. The serial then fits in 16 DER
  // bytes without a leading zero.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero: 2 means X.509 v3, which the extensions added later require.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 315,360,000 seconds from now; leap days aren't counted, so it ends slightly before the tenth
  // anniversary.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  // The name still belongs to the certificate, so adding entries edits it in place and nothing is
  // freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vendrel test"),
                                        -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                        -1, -1, 0) == 1;
  if (!ok) return nullptr;
  return cert;
}

// Writes a certificate in PEM form; returns success.
bool writeCertificate(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose comes first in the expression so the file is closed even after a failed write, and an
  // error in the final flush counts as failure.
  return std::fclose(f) == 0 && ok;
}

// Writes a private key in PEM form, readable by the owner only; returns success.
bool writeKey(const std::string& path, EVP_PKEY* key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a file it creates. An existing server.key keeps its old
  // mode, so it is narrowed before any key bytes are written.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  // No cipher or passphrase is given, so the key is stored unencrypted and loads without a prompt.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Each call makes a new CA and overwrites the files of the previous one. The CA key is never
// written and is freed on return, so nothing more can be signed under that CA afterwards.
bool generateTestCertificates(const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = sslError(what);
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());

  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail("key generation failed");

  X509Ptr ca = newCertificate(caKey.get(), "Vendrel test CA");
  if (!ca) return fail("CA certificate failed");
  // The issuer is its own subject, which makes the CA self-signed. Signing comes last because the
  // signature covers every field and extension set before it.
  if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0)
    return fail("CA certificate failed");

  X509Ptr server = newCertificate(serverKey.get(), "localhost");
  if (!server) return fail("server certificate failed");
  // The CA must be complete by now: its subject becomes the issuer name, and the authority key
  // identifier is taken from its subject key identifier. Clients that check names accept only
  // localhost and 127.0.0.1.
  if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
      !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
    return fail("server certificate failed");

  const std::filesystem::path base(dir);
  // DevServer::start() loads these exact names from the same folder. Writing stops at the first
  // failure, and files already written stay there.
  if (!writeCertificate((base / "ca.pem").string(), ca.get()) ||
      !writeCertificate((base / "server.pem").string(), server.get()) ||
      !writeKey((base / "server.key").string(), serverKey.get()))
    return fail("cannot write the certificates into " + dir + ": " + std::strerror(errno));
  return true;
}

}  // namespace devserver
