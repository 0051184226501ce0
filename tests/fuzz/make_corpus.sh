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
indexes="$here/corpus/fuzz_zip_index"
streams="$here/corpus/fuzz_decoders"
manifests="$here/corpus/fuzz_manifest"
rm -rf "$answers" "$zips" "$indexes" "$streams" "$manifests"
mkdir -p "$answers" "$zips" "$indexes" "$streams" "$manifests"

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

# Signed assets: the protocol document's worked example (its key is the one the
# fuzz target trusts), a signature that is no base64, one of the wrong length and
# one that is not a text.
doc_sha=38491397e8732b8d9582fa90e7b65e3cb5f3c524479dce51954ed4004fc5fe57
doc_sig=mqILKmzzXaPrKeok56ee9fjBmU/YPunpklyiJ4GMw0l4c9XxVtf2ww+IfE7wtiqUEV9XFpYW3R3SntGxKlHcDw==
signed() {  # signed ARCH SIGNATURE-JSON
  printf '{"os":"macos","arch":"%s","package":"app-zip","url":"/a.zip","sha256":"%s","signature":%s}' \
    "$1" "$doc_sha" "$2"
}
answer "$(signed arm64 "\"$doc_sig\""),$(signed x64 "\"$doc_sig\"")" >"$answers/signed.json"
answer "$(signed arm64 '"not base64!"'),$(signed x64 '"QUJD"')" >"$answers/signature_malformed.json"
answer "$(signed arm64 7),$(signed x64 null)" >"$answers/signature_not_text.json"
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

# --- zip indexes -----------------------------------------------------------------
# Every archive above, and hand-made bytes for each rule of the index: records
# that share bytes or disagree with their local headers, zip64 end records (old
# fields 0xFFFF), a stub in front, padding behind, names and paths at the
# system's limits, data descriptors, a directory out of the headers' order.
cp "$zips"/*.zip "$indexes"/
python3 - "$indexes" <<'PY'
import os, struct, sys, zlib

out = sys.argv[1]

def build(name, entries, stub=b"", padding=b"", zip64_end=False, reverse=False):
    """entries: dicts with name, data, mode, method, local_name, local_method,
    beyond (extra declared compressed bytes), share (index of the entry whose
    header the record points at), zip64, descriptor."""
    body, offsets = b"", []
    for e in entries:
        if "share" in e:
            offsets.append(offsets[e["share"]])
            continue
        data = e.get("data", b"")
        csize = len(data) + e.get("beyond", 0)
        wide, desc = e.get("zip64", False), e.get("descriptor", False)
        lname = e.get("local_name", e["name"])
        extra = struct.pack("<HHQQ", 1, 16, len(data), csize) if wide else b""
        crc = zlib.crc32(data)
        offsets.append(len(body))
        body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 45 if wide else 20, 8 if desc else 0,
                            e.get("local_method", e.get("method", 0)), 0x3c00, 0x52a6,
                            0 if desc else crc, 0 if desc else (0xffffffff if wide else csize),
                            0 if desc else (0xffffffff if wide else len(data)), len(lname), len(extra))
        body += lname + extra + data
        if desc:
            body += struct.pack("<IIII", 0x08074b50, crc, csize, len(data))
    directory = b""
    order = range(len(entries) - 1, -1, -1) if reverse else range(len(entries))
    for i in order:
        e = entries[i]
        data = e.get("data", b"")
        csize = len(data) + e.get("beyond", 0)
        wide = e.get("zip64", False)
        extra = struct.pack("<HHQQQ", 1, 24, len(data), csize, offsets[i]) if wide else b""
        w = 0xffffffff
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x032d, 45 if wide else 20,
                                 8 if e.get("descriptor") else 0, e.get("method", 0), 0x3c00, 0x52a6,
                                 zlib.crc32(data), w if wide else csize, w if wide else len(data),
                                 len(e["name"]), len(extra), 0, 0, 0, e.get("mode", 0o100644) << 16,
                                 w if wide else offsets[i])
        directory += e["name"] + extra
    n, at = len(entries), len(body)
    end = b""
    if zip64_end:
        record = at + len(directory)
        end += struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 0x032d, 45, 0, 0, n, n, len(directory), at)
        end += struct.pack("<IIQI", 0x07064b50, 0, record, 1)
        end += struct.pack("<IHHHHIIH", 0x06054b50, 0xffff, 0xffff, 0xffff, 0xffff, w, w, 0)
    else:
        end += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, n, n, len(directory), at, 0)
    with open(os.path.join(out, name), "wb") as f:
        f.write(stub + body + directory + end + padding)

def f(name, data=b"data", **more):
    return dict(name=name, data=data, **more)

plain = [f(b"app/"), f(b"app/run", b"#!/bin/sh\n", mode=0o100755), f(b"app/link", b"run", mode=0o120777)]
plain[0]["mode"] = 0o040755
build("rule_plain.zip", plain)
build("rule_overlap.zip", [f(b"a", b"one", beyond=4), f(b"b")])
build("rule_shared_header.zip", [f(b"a"), dict(name=b"a", share=0)])
build("rule_points_elsewhere.zip", [f(b"a"), dict(name=b"b", share=0)])
build("rule_local_name.zip", [f(b"a", local_name=b"../a")])
build("rule_local_method.zip", [f(b"a", method=8, local_method=0)])
build("rule_into_directory.zip", [f(b"a"), f(b"b", beyond=3)])
build("rule_out_of_order.zip", [f(b"a"), f(b"b", beyond=1), f(b"c")], reverse=True)
build("rule_zip64.zip", [f(b"a", zip64=True), f(b"b", descriptor=True, zip64=True)], zip64_end=True)
build("rule_stub.zip", plain, stub=b"#!/bin/sh\nexit 0\n")
build("rule_stub_zip64.zip", [f(b"a", zip64=True)], stub=b"s" * 300, zip64_end=True)
build("rule_padding.zip", plain, padding=bytes(512))
build("rule_descriptors.zip", [f(b"a", descriptor=True), f(b"b", b"", descriptor=True)])
build("rule_name_256.zip", [f(b"d/" + b"n" * 256)])
build("rule_path_4096.zip", [f(b"abc/" * 1023 + b"abcd")])
build("rule_deep.zip", [f(b"a/" * 8000 + b"f")])
build("rule_link_4096.zip", [f(b"l", b"t" * 4096, mode=0o120777)])
PY

# --- entry manifests -------------------------------------------------------------
python3 - "$manifests" <<'PY'
import json, sys
out = sys.argv[1]
empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
def folder(path, offset):
    return {"path": path, "kind": "folder", "mode": 0o755, "size": 0, "method": 0, "crc32": 0,
            "offset": offset, "length": 31 + len(path)}
def good():
    entries = [folder("Lumafen.app", 0), folder("Lumafen.app/Contents", 42), folder("Lumafen.app/Contents/MacOS", 93),
               {"path": "Lumafen.app/Contents/MacOS/Lumafen", "kind": "file", "mode": 0o755, "size": 100,
                "sha256": "b" * 64, "method": 8, "crc32": 4294967295, "offset": 150, "length": 300},
               {"path": "Lumafen.app/Contents/Current", "kind": "link", "mode": 0o777, "size": 5, "sha256": "c" * 64,
                "method": 0, "crc32": 7, "offset": 450, "length": 63},
               {"path": "Lumafen.app/Contents/empty", "kind": "file", "mode": 0o644, "size": 0, "sha256": empty,
                "method": 0, "crc32": 0, "offset": 513, "length": 487}]
    return {"format": 1, "archive": {"size": 1000, "sha256": "a" * 64}, "entries": entries}
def write(name, manifest, **dump):
    with open(f"{out}/{name}.json", "w") as f:
        f.write(manifest if isinstance(manifest, str) else json.dumps(manifest, **dump))
write("good", good())
write("good_indented", good(), indent=1)
m = good(); m["entries"][4]["offset"] = 449; write("overlap", m)
m = good(); m["entries"][5]["path"] = "Lumafen.app/Contents/Current/x"; write("under_link", m)
m = good(); m["entries"][3]["path"] = "Lumafen.app/../x"; write("dot_dot", m)
m = good(); m["format"] = 2; write("format_2", m)
write("duplicate_member", '{"format":1,"format":1,"archive":{"size":0,"sha256":"%s"},"entries":[]}' % ("a" * 64))
files = [{"path": "f%d" % i, "kind": "file", "mode": 0o644, "size": 0, "sha256": empty, "method": 0, "crc32": 0,
          "offset": 40 * i, "length": 40} for i in range(100)]
write("hundred_files", {"format": 1, "archive": {"size": 4000, "sha256": "a" * 64}, "entries": files})
PY
