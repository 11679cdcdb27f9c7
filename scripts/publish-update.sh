#!/usr/bin/env bash
# Publishes a version of the bridge into a folder that any static HTTP server can serve:
#   <repo>/<version>/<image name>        the executable image
#   <repo>/<version>/<image name>.sig    its Ed25519 signature for <version> (kst-sign)
#   <repo>/version.json                  the version record naming the image's URL
# Usage: publish-update.sh <repo-folder> <repo-base-url> <version> <image> <secret-key-file>
#   <repo-base-url> is the URL under which <repo-folder> is served, e.g.
#   http://updates.example/rovovu (the stations' version-record URL is then
#   http://updates.example/rovovu/version.json).
# The signer is $KST_SIGN, else kst-sign from the build folder or the PATH.
set -euo pipefail

if [ $# -ne 5 ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
repo=$1 base=${2%/} version=$3 image=$4 secret=$5

here=$(cd "$(dirname "$0")/.." && pwd)
signer=${KST_SIGN:-}
if [ -z "$signer" ]; then
  if [ -x "$here/build/kst-sign" ]; then signer="$here/build/kst-sign"; else signer=kst-sign; fi
fi

# The record is written by hand, so refuse what would need JSON escaping, and anything
# that does not belong in a folder or URL segment.
for value in "$version" "$base"; do
  if [[ "$value" =~ [\"\\[:cntrl:][:space:]] ]]; then
    echo "publish-update: refusing '$value' (quotes, backslashes, blanks or control characters)" >&2
    exit 1
  fi
done
if [[ ! "$version" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "publish-update: the version may hold letters, digits, '.', '_' and '-' only" >&2
  exit 1
fi
name=$(basename "$image")
if [[ ! "$name" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "publish-update: the image name may hold letters, digits, '.', '_' and '-' only" >&2
  exit 1
fi

dest="$repo/$version"
mkdir -p "$dest"
cp -- "$image" "$dest/$name.tmp"
# The signature covers the version text exactly as the record below carries it.
"$signer" sign "$secret" "$version" "$dest/$name.tmp" "$dest/$name.sig.tmp"
# Check the signature with the public half, as a station will.
"$signer" verify "$("$signer" pubkey "$secret")" "$version" "$dest/$name.tmp" "$dest/$name.sig.tmp" >/dev/null
mv -f -- "$dest/$name.tmp" "$dest/$name"
mv -f -- "$dest/$name.sig.tmp" "$dest/$name.sig"

# The record goes last, so a station never sees a version whose image is not there yet.
build_date=$(date -u +%Y-%m-%dT%H:%M:%S)
cat >"$repo/version.json.tmp" <<JSON
{
    "build_date": "$build_date",
    "os_type": "windows",
    "version": "$version",
    "path": "$base/$version/$name"
}
JSON
mv -f -- "$repo/version.json.tmp" "$repo/version.json"
echo "published $version: $base/version.json -> $base/$version/$name"
