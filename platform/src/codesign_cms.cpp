/*
 * Signs a byte string as a detached CMS message and checks such a message against one trusted
 * certificate. Signing reads the leaf certificate, further chain certificates and the private key
 * from PEM files and returns DER bytes. Checking takes those bytes, the same content and a store
 * such as loadTrustAnchor builds, and hands back the signer's certificate. Failed OpenSSL calls
 * leave entries in a per-thread error queue, so the failure paths that follow them clear it before
 * returning.
 */
#include "codesign_cms.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>

namespace plovane::platform::codesign {

namespace {

// The BIO reads straight from the caller's memory without a copy, so the viewed bytes must outlive
// it. The length parameter is an int, and a negative one would make OpenSSL look for a terminating
// NUL, hence the size check before the cast.
BioPtr memoryReader(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM file, in file order.
Result<X509StackPtr> readCertificates(const std::string& path) {
  BioPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) return Error::fixed("cannot read certificate file: " + path);
  X509StackPtr certificates(sk_X509_new_null());
  if (!certificates) return Error::fixed("out of memory");
  // A file that holds no certificate yields an empty stack, not an error, so both callers that
  // need a leaf or an anchor check the count themselves.
  while (X509* raw = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    X509Ptr certificate(raw);
    if (!sk_X509_push(certificates.get(), certificate.get())) return Error::fixed("out of memory");
    certificate.release();  // now owned by the stack
  }
  ERR_clear_error();  // the end of the file reads as an error
  return certificates;
}

}  // namespace

Result<X509StorePtr> loadTrustAnchor(const std::string& path) {
  const Error missing = Error::fixed("trust anchor is missing or unreadable");
  if (path.empty()) return missing;
  auto certificates = readCertificates(path);
  if (!certificates || sk_X509_num(certificates->get()) < 1) return missing;
  X509StorePtr store(X509_STORE_new());
  // The store takes its own reference to the certificate, so it stays valid after the stack is
  // freed on return.
  if (!store || X509_STORE_add_cert(store.get(), sk_X509_value(certificates->get(), 0)) != 1) {
    ERR_clear_error();
    return missing;
  }
  return store;
}

Result<std::string> makeSignature(std::string_view content, const SigningIdentity& identity) {
  auto certificates = readCertificates(identity.certificatePemPath);
  if (!certificates) return certificates.error();
  if (sk_X509_num(certificates->get()) < 1) {
    return Error::fixed("no certificate in " + identity.certificatePemPath);
  }
  // Shifting removes the first certificate and passes its ownership to leaf; whatever followed it
  // in the file becomes the start of the chain.
  X509Ptr leaf(sk_X509_shift(certificates->get()));
  X509StackPtr chain = std::move(*certificates);
  if (!identity.chainPemPath.empty()) {
    auto extra = readCertificates(identity.chainPemPath);
    if (!extra) return extra.error();
    while (sk_X509_num(extra->get()) > 0) {
      X509Ptr certificate(sk_X509_shift(extra->get()));
      // The certificate is held by its own pointer until the push succeeds, so a failed push still
      // frees it; releasing earlier would leak it.
      if (!sk_X509_push(chain.get(), certificate.get())) return Error::fixed("out of memory");
      certificate.release();
    }
  }

  BioPtr keyFile(BIO_new_file(identity.privateKeyPemPath.c_str(), "r"));
  EvpPkeyPtr key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Error::fixed("cannot read private key: " + identity.privateKeyPemPath);
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::fixed("private key does not match the certificate");
  }

  BioPtr data = memoryReader(content);
  if (!data) return Error::fixed("out of memory");
  // Detached keeps the content out of the message, so the verifier must supply the same bytes.
  // Binary stops OpenSSL from converting line endings, which would change what is signed.
  CmsPtr cms(CMS_sign(leaf.get(), key.get(), chain.get(), data.get(),
                      CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) {
    ERR_clear_error();
    return Error::fixed("cannot create the CMS signature");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    ERR_clear_error();
    return Error::fixed("cannot encode the CMS signature");
  }
  // The pointer refers to the buffer inside the BIO, so the bytes are copied into the string
  // before the BIO is destroyed.
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  if (length <= 0 || !bytes) return Error::fixed("cannot encode the CMS signature");
  return std::string(bytes, static_cast<std::size_t>(length));
}

Result<X509Ptr> verifySignature(std::string_view signature, std::string_view content,
                                X509_STORE* anchor) {
  const Error invalid = Error::fixed("signature is invalid");
  BioPtr input = memoryReader(signature);
  BioPtr data = memoryReader(content);
  if (!input || !data) return Error::fixed("out of memory");
  CmsPtr cms(d2i_CMS_bio(input.get(), nullptr));
  // Requiring exactly one signer leaves no doubt about whose certificate is checked and returned
  // below.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    ERR_clear_error();
    return Error::fixed("signature is malformed");
  }
  // The signature over the content first; the chain below, against our anchor only.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return invalid;
  }
  // The signers are known only after CMS_verify has succeeded. The stack is ours but its
  // certificates still belong to the message, so the leaf gets an extra reference to outlive it.
  X509BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return invalid;
  X509* signer = sk_X509_value(signers.get(), 0);
  if (X509_up_ref(signer) != 1) return Error::fixed("out of memory");
  X509Ptr leaf(signer);

  // Certificates carried in the message may help to build the path from the leaf, but they are
  // never a place for it to end: that takes the store in anchor.
  X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), anchor, leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return Error::fixed("out of memory");
  }
  if (X509_verify_cert(context.get()) != 1) {
    ERR_clear_error();
    return Error::fixed("certificate chain does not reach the trust anchor");
  }
  return leaf;
}

}  // namespace plovane::platform::codesign
