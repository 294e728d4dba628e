#!/usr/bin/env bash
# Signs a compact EdDSA JWT over the given claims JSON with an Ed25519 private key.
#   scripts/sign-token.sh '<claims json>' [private-key.pem]
# Without a key file the development key of the tests is used; it signs tokens for local test clouds
# only and must never sign anything a release build accepts.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
claims="$1"
key="${2:-$here/kestrun/tests/fixtures/development_ed25519_private_key.pem}"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
header='{"alg":"EdDSA","typ":"JWT"}'
signing_input="$(printf '%s' "$header" | b64url).$(printf '%s' "$claims" | b64url)"
tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
printf '%s' "$signing_input" >"$tmp"
signature="$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$tmp" | b64url)"
printf '%s.%s\n' "$signing_input" "$signature"
