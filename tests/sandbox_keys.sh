#!/bin/sh
# Makes FILE: COUNT RSA-2048 private keys (PEM, one after another) that the sandbox servers the
# tests start hand out instead of generating their own (TAVI_SANDBOX_KEY_FILE). Generating keys
# was most of the suite's CPU; here they are made once, with the openssl command line, and the
# file is kept for the next run (and for other builds that name it). Nothing to do when FILE
# already holds COUNT keys.
set -eu
umask 077  # private keys, if only a test server's
out=$1
count=${2:-256}
if [ -f "$out" ] && [ "$(grep -c -- '-----BEGIN PRIVATE KEY-----' "$out")" -ge "$count" ]; then
  exit 0
fi
dir=$(dirname "$out")
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.sandbox-keys.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
seq "$count" | xargs -P "$(nproc)" -I{} \
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/{}.pem"
cat "$tmp"/*.pem > "$tmp/keys"
mv "$tmp/keys" "$out"  # whole or not at all: a run beside this one never reads half a file
echo "$count keys in $out"
