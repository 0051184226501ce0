#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets: store answers and small zip archives
# like those the tests use (hostile ones included). Deterministic, so running it
# again changes nothing; the output is committed under corpus/.
#   tests/fuzz/make_corpus.sh
set -euo pipefail
export TZ=UTC
here="$(cd "$(dirname "$0")" && pwd)"
answers="$here/corpus/fuzz_store_answer"
zips="$here/corpus/fuzz_extract"
streams="$here/corpus/fuzz_decoders"
rm -rf "$answers" "$zips" "$streams"
mkdir -p "$answers" "$zips" "$streams"

# --- store answers -------------------------------------------------------------
sha=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
asset() {  # asset OS ARCH PACKAGE URL SHA256
  printf '{"os":"%s","arch":"%s","package":"%s","url":"%s","sha256":"%s"}' "$@"
}
arm=$(asset macos arm64 app-zip https://cdn.example/Lumafen-arm64.zip "$sha")
x64=$(asset macos x64 app-zip /downloads/Lumafen-x64.zip "$sha")
win=$(asset windows x64 installer https://cdn.example/Lumafen.exe "$sha")
answer() { printf '{"currentVersion":"2.4.1","assets":[%s]}' "$1"; }

answer "$arm,$x64" >"$answers/valid.json"
printf '{"success":true,"payload":%s}' "$(answer "$x64")" >"$answers/payload.json"
printf '{"payload":{"downloadsPaused":true,"currentVersion":"2.4.1","assets":[%s]}}' "$arm" \
  >"$answers/paused.json"
answer "$(asset macos x64 app-zip https://cdn.example/a.zip "${sha:1}")" >"$answers/short_sha256.json"
answer "$(asset macos arm64 app-zip https://cdn.example/a.zip "${sha^^}")" >"$answers/upper_sha256.json"
answer "$(asset macos x64 app-zip https://cdn.example/a.zip "${sha:4}€€€€")" >"$answers/unicode_sha256.json"
answer "$win,$(asset macos arm64 dmg https://cdn.example/a.dmg "$sha"),$arm,$x64" >"$answers/list.json"
answer "$arm,\"x\",7,null" >"$answers/list_not_all_objects.json"
answer "$(asset macos x64 app-zip http://cdn.example/plain.zip "$sha")" >"$answers/plain_http.json"
printf '{"currentVersion":7,"downloadsPaused":"yes","assets":{"os":"macos"},"payload":[1]}' \
  >"$answers/wrong_types.json"
printf '[{"assets":[]}]' >"$answers/array.json"
printf '{"assets":[{"os":"macos","arch":"x64","package":"app-zip","url":"/a\\u0000b","sha256":"%s"}]' \
  "$sha" >"$answers/truncated.json"

# --- zip archives ------------------------------------------------------------------
# Hand-made entries with Python's zipfile, as the tests' fixtures make them: stored,
# made on Unix, one fixed date. An entry is NAME MODE [CONTENT]; 0o120777 is a link
# whose content is its target. Absolute entries aim at /tmp/lumafen-fuzz-escape,
# which the extraction target checks after every run.
python3 -W ignore::UserWarning - "$zips" <<'PY'
import os, sys, zipfile

out = sys.argv[1]
FILE, FOLDER, LINK, EXEC = 0o100644, 0o040755, 0o120777, 0o100755

def crafted(name, entries, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(os.path.join(out, name), "w", compression) as z:
        for entry_name, mode, content in entries:
            info = zipfile.ZipInfo(entry_name, date_time=(2021, 5, 6, 7, 8, 10))
            info.create_system = 3
            info.external_attr = mode << 16
            if mode == FOLDER:
                info.external_attr |= 0x10
            info.compress_type = compression
            z.writestr(info, content)

app = [("Lumafen.app/", FOLDER, ""),
       ("Lumafen.app/Contents/", FOLDER, ""),
       ("Lumafen.app/Contents/Info.plist", FILE, "<plist><dict/></plist>\n"),
       ("Lumafen.app/Contents/MacOS/Lumafen", EXEC, "#!/bin/sh\necho launched\n"),
       ("Lumafen.app/Contents/Frameworks/Core.framework/Versions/A/Core", FILE, "core"),
       ("Lumafen.app/Contents/Frameworks/Core.framework/Versions/Current", LINK, "A"),
       ("Lumafen.app/Contents/Frameworks/Core.framework/Core", LINK, "Versions/Current/Core")]
crafted("app_tree.zip", app)
crafted("app_tree_deflated.zip", app + [("Lumafen.app/Contents/Resources/notes.txt", FILE, "lumafen " * 200)],
        zipfile.ZIP_DEFLATED)
crafted("link_out.zip", [("out", LINK, "../canary")])
crafted("dotdot.zip", [("a/", FOLDER, ""), ("a/../../canary/x", FILE, "escaped")])
crafted("dotdot_plain.zip", [("../escaped", FILE, "escaped")])
crafted("absolute.zip", [("/tmp/lumafen-fuzz-escape/x", FILE, "escaped")])
crafted("link_then_file.zip", [("dir", LINK, "../canary"), ("dir/x", FILE, "through the link")])
crafted("link_absolute_then_file.zip", [("dir", LINK, "/tmp/lumafen-fuzz-escape"), ("dir/x", FILE, "x")])
crafted("file_then_folder.zip", [("a", FILE, "file"), ("a/b", FILE, "beneath a file")])
crafted("same_name_twice.zip", [("a", FILE, "one"), ("a", LINK, "../canary")])
crafted("unusual_modes.zip", [("setuid", 0o104755, "x"), ("fifo", 0o010644, ""), ("device", 0o020644, "")])
crafted("locked_folder.zip", [("locked/", 0o040000, ""), ("locked/file", 0o100000, "x")])
crafted("resource_forks.zip", [("__MACOSX/", FOLDER, ""), ("__MACOSX/._a", FILE, "fork"), ("a", FILE, "data")])
crafted("empty.zip", [])
crafted("app_tree_bzip2.zip", app, zipfile.ZIP_BZIP2)
crafted("app_tree_lzma.zip", app, zipfile.ZIP_LZMA)
PY

# --- compressed streams ---------------------------------------------------------------
# For the decoders' target: the method (0 stored, 1 deflate, 2 bzip2, 3 LZMA as zip
# stores it, 4 zstd, 5 xz), the declared size (3 bytes), a split, then the data:
# each method's stream of a short text, cut into pieces of 62 bytes (split 1) or
# whole (split 0), and one text large enough to fill many output buffers.
python3 - "$streams" <<'PY'
import bz2, lzma, os, struct, subprocess, sys, zlib

out = sys.argv[1]
def deflated(data):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()
def zip_lzma(data):
    filters = [lzma._decode_filter_properties(lzma.FILTER_LZMA1, b"\x5d\x00\x00\x01\x00")]
    props = lzma._encode_filter_properties(filters[0])
    return struct.pack("<BBH", 9, 4, len(props)) + props + lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, check=True, stdout=subprocess.PIPE).stdout
methods = [("stored", lambda d: d), ("deflate", deflated), ("bzip2", bz2.compress), ("lzma", zip_lzma),
           ("zstd", zstd), ("xz", lambda d: lzma.compress(d, format=lzma.FORMAT_XZ))]
short = b"Lumafen.app/Contents/MacOS/Lumafen " * 20
long = b"".join(b"line %d of a longer text\n" % i for i in range(2000))
for number, (name, pack) in enumerate(methods):
    for label, text, split in (("short", short, 1), ("whole", short, 0), ("long", long, 3)):
        header = bytes([number]) + struct.pack("<I", len(text))[:3] + bytes([split])
        with open(os.path.join(out, f"{name}_{label}.bin"), "wb") as f:
            f.write(header + pack(text))
PY

# A real folder packed by Info-ZIP, links kept as links (-y), extra fields left out
# (-X) so that the archive stays the same from run to run.
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Lumafen.app/Contents/MacOS" "$tree/Lumafen.app/Contents/Resources"
printf '#!/bin/sh\n' >"$tree/Lumafen.app/Contents/MacOS/Lumafen"
chmod 755 "$tree/Lumafen.app/Contents/MacOS/Lumafen"
printf 'icon' >"$tree/Lumafen.app/Contents/Resources/icon.icns"
ln -s MacOS/Lumafen "$tree/Lumafen.app/Contents/Launcher"
find "$tree" -exec touch -h -d '2021-05-06 07:08:10' {} +
(cd "$tree" && zip -q -X -y -r "$zips/info_zip_tree.zip" Lumafen.app)
