#pragma once
// The CMS signature over a code directory, and the trust anchor it must chain to.

#include <string>
#include <string_view>

#include "codesign_openssl.h"
#include "plovane/common/result.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/codesign_signing.h"

namespace plovane::platform::codesign {

// A store that trusts only the first certificate of the PEM file at `path`.
Result<X509StorePtr> loadTrustAnchor(const std::string& path);

// Detached CMS SignedData (DER) over `content`, signed with the identity's key, carrying its
// leaf certificate, any further certificates of the leaf file and those of the chain file.
Result<std::string> makeSignature(std::string_view content, const SigningIdentity& identity);

// Checks that `signature` is one intact CMS signature over `content` whose signer chains
// to the anchor in `anchor`; returns the signer's (leaf) certificate.
Result<X509Ptr> verifySignature(std::string_view signature, std::string_view content,
                                X509_STORE* anchor);

}  // namespace plovane::platform::codesign
