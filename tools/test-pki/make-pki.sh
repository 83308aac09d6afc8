#!/usr/bin/env bash
# Makes a throw-away code-signing PKI in OUTDIR for the tests and the demo. Never commit its output.
#
#   root.pem / root.key                 the trust anchor (point PLOVANE_TRUST_ANCHOR at root.pem)
#   intermediate.pem / intermediate.key signing CA below the root; it signs every leaf below
#   leaf-team.pem / .key       OU=ABCDE12345, with the Developer ID Application marker
#   leaf-other.pem / .key      OU=ZZZZZ99999, with the marker
#   leaf-nomarker.pem / .key   OU=ABCDE12345, without the marker
#   leaf-outside.pem / .key    OU=ABCDE12345, with the marker, issued by an unrelated root
#
# Each leaf-*.pem holds the leaf certificate followed by its issuing CA certificate, so that
# `plovane-codesign sign --cert leaf-team.pem --key leaf-team.key PATH` embeds the whole chain.
#
# Idempotent: does nothing when OUTDIR/root.pem exists. Safe to run concurrently: one run holds a
# lock on OUTDIR while it generates, and root.pem is moved into place last.
set -euo pipefail

if (($# != 1)); then
  echo "usage: make-pki.sh OUTDIR" >&2
  exit 2
fi
outdir=$1
[[ -f "$outdir/root.pem" ]] && exit 0

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
exec 9<"$outdir"
flock 9
[[ -f "$outdir/root.pem" ]] && exit 0

work=$(mktemp -d "$outdir/.pki-XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
cd "$work"

marker_oid=1.2.840.113635.100.6.1.13
days=3650

cat >ext.cnf <<EOF
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[leaf_marker]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
$marker_oid = ASN1:NULL

[leaf_plain]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# self_signed NAME SUBJECT
self_signed() {
  newkey "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -signkey "$1.key" -days "$days" -sha256 \
    -extfile ext.cnf -extensions ca -out "$1.cert" 2>/dev/null
}

# issue NAME SUBJECT ISSUER EXTENSIONS
issue() {
  newkey "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.cert" -CAkey "$3.key" -CAcreateserial -days "$days" \
    -sha256 -extfile ext.cnf -extensions "$4" -out "$1.cert" 2>/dev/null
}

self_signed root "/C=US/O=Plovane Test PKI/CN=Plovane Test Root CA"
issue intermediate "/C=US/O=Plovane Test PKI/CN=Plovane Test Code Signing CA" root ca
self_signed outside-root "/C=US/O=Unrelated Test PKI/CN=Unrelated Root CA"

issue leaf-team "/C=US/O=Plovane Test/OU=ABCDE12345/CN=Plovane Test Signer (ABCDE12345)" intermediate leaf_marker
issue leaf-other "/C=US/O=Other Test/OU=ZZZZZ99999/CN=Other Test Signer (ZZZZZ99999)" intermediate leaf_marker
issue leaf-nomarker "/C=US/O=Plovane Test/OU=ABCDE12345/CN=Plovane Test Plain Signer (ABCDE12345)" intermediate leaf_plain
issue leaf-outside "/C=US/O=Plovane Test/OU=ABCDE12345/CN=Plovane Test Signer (ABCDE12345)" outside-root leaf_marker

for leaf in leaf-team leaf-other leaf-nomarker; do
  cat "$leaf.cert" intermediate.cert >"$leaf.pem"
done
cat leaf-outside.cert outside-root.cert >leaf-outside.pem
cp intermediate.cert intermediate.pem
cp root.cert root.pem
chmod 644 ./*.pem

for name in intermediate leaf-team leaf-other leaf-nomarker leaf-outside; do
  mv -f "$name.key" "$name.pem" "$outdir/"
done
mv -f root.key "$outdir/"
mv -f root.pem "$outdir/root.pem"
