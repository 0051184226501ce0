#!/usr/bin/env bash
# Assembles the sample app bundle from the built sample program:
#   assemble-bundle.sh PROGRAM BUNDLE VERSION
# BUNDLE (e.g. .../Lumafen.app) is made afresh: Contents/MacOS/Lumafen (PROGRAM,
# mode 755), Contents/Info.plist declaring VERSION, a few small resources, and a
# LumafenKit framework with the usual Versions/Current and top-level links.
# Tests may run it too, to make bundles of other versions.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: assemble-bundle.sh PROGRAM BUNDLE VERSION" >&2
  exit 1
fi
program=$1 bundle=$2 version=$3

xml_text() {
  local text=${1//&/&amp;}
  text=${text//</&lt;}
  printf '%s' "${text//>/&gt;}"
}

plist() {  # plist IDENTIFIER EXECUTABLE PACKAGE-TYPE
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>$1</string>
	<key>CFBundleExecutable</key>
	<string>$2</string>
	<key>CFBundlePackageType</key>
	<string>$3</string>
	<key>CFBundleShortVersionString</key>
	<string>$(xml_text "$version")</string>
	<key>CFBundleVersion</key>
	<string>$(xml_text "$version")</string>
</dict>
</plist>
PLIST
}

rm -rf -- "$bundle"
contents=$bundle/Contents
framework=$contents/Frameworks/LumafenKit.framework

mkdir -p "$contents/MacOS" "$contents/Resources" "$framework/Versions/A/Resources"
install -m 755 "$program" "$contents/MacOS/Lumafen"
plist com.lumafen.app Lumafen APPL > "$contents/Info.plist"
printf 'Lumafen sample app, version %s.\n' "$version" > "$contents/Resources/README.txt"
# A 1x1 PNG: a small binary with NUL and high bytes, as real icons have.
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\001\000\000\000\001\010\006\000\000\000\037\025\304\211\000\000\000\015\111\104\101\124\170\234\143\370\337\303\360\037\000\006\244\002\213\033\127\304\073\000\000\000\000\111\105\116\104\256\102\140\202' \
  > "$contents/Resources/AppIcon.png"
chmod 644 "$contents/Resources/README.txt" "$contents/Resources/AppIcon.png"

printf '#!/bin/sh\n# LumafenKit %s stand-in library.\nexit 0\n' "$version" > "$framework/Versions/A/LumafenKit"
chmod 755 "$framework/Versions/A/LumafenKit"
plist com.lumafen.kit LumafenKit FMWK > "$framework/Versions/A/Resources/Info.plist"
ln -s A "$framework/Versions/Current"
ln -s Versions/Current/LumafenKit "$framework/LumafenKit"
ln -s Versions/Current/Resources "$framework/Resources"
