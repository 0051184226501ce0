// "ditto -x -k" on entries compressed with each method it decodes (bzip2, LZMA,
// xz, zstd, and deflate with no data at all), against bsdtar's extraction of the
// same archives; damaged data of each; and the methods it refuses, by name.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

// Arguments: the archive, a kind and a fault.
// Kinds "bzip2-zipfile" and "lzma-zipfile" pack the sample with Python's zipfile;
// "bzip2", "lzma", "xz", "zstd", "deflate" and METHOD NUMBER (any data, as
// stored) write the zip records by hand around data packed by Python's bz2 and
// lzma modules or the zstd tool. "deflate" stores the empty file as deflate with
// no data, as some writers do. The sample is a small app: a 700 KB text, 300 KB of
// noise (larger than one read, packed or not), a small file, an empty file and a
// link, stored (bsdtar decodes no other method for a link). With fault "link" the
// archive holds a small file and a link to it, both packed. With another fault
// than "-", it holds one 100 KB text, "data.txt", whose CRC ("crc"), declared
// size ("smaller", "larger") or packed data ("corrupt") is wrong in both headers,
// or (xz and zstd, "memory") whose data asks for a 1 GiB dictionary or window;
// with "cut" the headers declare only its first 99,000 bytes, with their CRC.
constexpr const char* kMethodScript = R"(
import bz2, lzma, random, struct, subprocess, sys, zipfile, zlib
archive, kind, fault = sys.argv[1:4]
FILE, FOLDER, LINK = 0o100644, 0o040755, 0o120777
text = b''.join(b'line %d of a text packed for the tests\n' % i for i in range(18000))
if fault == 'link':
    sample = [('small.txt', FILE, b'small\n'), ('link', LINK, b'small.txt')]
elif fault != '-':
    sample = [('data.txt', FILE, text[:100000])]
else:
    sample = [('Methods.app/', FOLDER, b''), ('Methods.app/Contents/', FOLDER, b''),
              ('Methods.app/Contents/text.txt', FILE, text),
              ('Methods.app/Contents/noise.bin', FILE, random.Random(7).randbytes(300000)),
              ('Methods.app/Contents/small.txt', 0o100755, b'small\n'),
              ('Methods.app/Contents/empty', FILE, b''),
              ('Methods.app/Contents/link', LINK, b'small.txt')]
DATE = (2021, 5, 6, 7, 8, 10)

if kind.endswith('-zipfile'):
    method = zipfile.ZIP_BZIP2 if kind == 'bzip2-zipfile' else zipfile.ZIP_LZMA
    with zipfile.ZipFile(archive, 'w', method) as z:
        for name, mode, data in sample:
            info = zipfile.ZipInfo(name, DATE)
            info.create_system = 3
            info.external_attr = mode << 16 | (0x10 if mode == FOLDER else 0)
            info.compress_type = zipfile.ZIP_STORED if mode in (FOLDER, LINK) else method
            z.writestr(info, data)
    sys.exit(0)

def packed(data):
    if kind == 'bzip2':
        return 12, 0, bz2.compress(data)
    if kind == 'lzma':  # as zipfile writes it: version, properties, raw data, end marker
        filters = [lzma._decode_filter_properties(lzma.FILTER_LZMA1, b'\x5d\x00\x00\x01\x00')]
        props = lzma._encode_filter_properties(filters[0])
        raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
        return 14, 2, struct.pack('<BBH', 9, 4, len(props)) + props + raw
    if kind == 'xz':
        xz = bytearray(lzma.compress(data, format=lzma.FORMAT_XZ))
        if fault == 'memory':  # the block header's LZMA2 dictionary made 1 GiB, its CRC mended
            end = 12 + (xz[12] + 1) * 4 - 4
            assert xz[13:16] == b'\x00\x21\x01'
            xz[16] = 36
            xz[end:end + 4] = struct.pack('<I', zlib.crc32(xz[12:end]))
        return 95, 0, bytes(xz)
    if kind == 'zstd':
        window = ['--long=30'] if fault == 'memory' else []
        return 93, 0, subprocess.run(['zstd', '-q', '-c'] + window, input=data, check=True,
                                     stdout=subprocess.PIPE).stdout
    if kind == 'deflate':
        if not data:
            return 8, 0, b''
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        return 8, 0, z.compress(data) + z.flush()
    return int(kind), 0, data

dos_time = DATE[3] << 11 | DATE[4] << 5 | DATE[5] // 2
dos_date = (DATE[0] - 1980) << 9 | DATE[1] << 5 | DATE[2]
local, central = b'', b''
for name, mode, data in sample:
    method, flags, body = (0, 0, data) if mode in (FOLDER, LINK) and fault != 'link' else packed(data)
    crc, size = zlib.crc32(data), len(data)
    if fault == 'crc': crc ^= 1
    if fault == 'smaller': size -= 1
    if fault == 'larger': size += 1
    if fault == 'cut': size, crc = 99000, zlib.crc32(data[:99000])
    if fault == 'corrupt':
        body = bytearray(body)
        body[len(body) // 2] ^= 0x55
        body = bytes(body)
    fixed = struct.pack('<HHHHIII', flags, method, dos_time, dos_date, crc, len(body), size)
    encoded = name.encode()
    external = mode << 16 | (0x10 if mode == FOLDER else 0)
    central += (struct.pack('<IHH', 0x02014b50, 0x0314, 63) + fixed +
                struct.pack('<HHHHHII', len(encoded), 0, 0, 0, 0, external, len(local)) + encoded)
    local += struct.pack('<IH', 0x04034b50, 63) + fixed + struct.pack('<HH', len(encoded), 0) + encoded + body
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(sample), len(sample), len(central), len(local), 0)
with open(archive, 'wb') as f:
    f.write(local + central + end)
)";

void writeMethodZip(const fs::path& archive, const std::string& kind, const std::string& fault = "-") {
  ProgramResult result =
      runProgram("/usr/bin/python3", {"-c", kMethodScript, archive.string(), kind, fault});
  ASSERT_EQ(result.status, 0) << result.err;
}

// The sample as files, for Info-ZIP to pack.
void writeSampleFolder(const fs::path& root) {
  std::string text;
  for (int i = 0; i < 18000; ++i) text += "line " + std::to_string(i) + " of a text packed for the tests\n";
  writeFile(root / "Methods.app/Contents/text.txt", text);
  std::string noise(300000, '\0');
  std::uint32_t state = 7;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  writeFile(root / "Methods.app/Contents/noise.bin", noise);
  writeFile(root / "Methods.app/Contents/small.txt", "small\n");
  writeFile(root / "Methods.app/Contents/empty", "");
  fs::create_symlink("small.txt", root / "Methods.app/Contents/link");
  ASSERT_EQ(runProgram("touch", {"-h", "-d", "2021-05-06 07:08:10", (root / "Methods.app").string(),
                                 (root / "Methods.app/Contents").string(),
                                 (root / "Methods.app/Contents/text.txt").string(),
                                 (root / "Methods.app/Contents/link").string()})
                .status,
            0);
}

ProgramResult extract(const fs::path& archive, const fs::path& folder, const std::string& jobs = "4") {
  return runProgram(helperProgram("ditto"), {"-x", "-k", archive.string(), folder.string()},
                    {"LUMAFEN_DITTO_JOBS=" + jobs});
}

// Each archive extracts as bsdtar extracts it: the same entries, contents,
// modes, links and times, with one worker and with several.
TEST(DittoMethods, ExtractLikeBsdtar) {
  struct Case {
    const char* label;
    const char* kind;  // a kind of the script; "info-zip" packs with zip -Z bzip2; "fixture" is checked in
  };
  for (const Case& c : {Case{"bzip2, Info-ZIP", "info-zip"}, Case{"bzip2, zipfile", "bzip2-zipfile"},
                        Case{"LZMA with end marker, zipfile", "lzma-zipfile"},
                        Case{"LZMA without end marker", "fixture"}, Case{"xz", "xz"},
                        Case{"zstd", "zstd"}, Case{"empty file as deflate without data", "deflate"}}) {
    SCOPED_TRACE(c.label);
    TempFolder temp;
    fs::path archive = temp / "a.zip";
    if (std::string(c.kind) == "fixture") {
      archive = fs::path(LUMAFEN_SOURCE_DIR) / "tests/tools/fixtures/lzma_without_end_marker.zip";
    } else if (std::string(c.kind) == "info-zip") {
      writeSampleFolder(temp / "source");
      ProgramResult zip = runProgram("zip", {"-q", "-y", "-r", "-Z", "bzip2", archive.string(), "."},
                                     {}, temp / "source");
      ASSERT_EQ(zip.status, 0) << zip.err;
    } else {
      writeMethodZip(archive, c.kind);
    }
    fs::create_directory(temp / "bsdtar");
    ProgramResult peer = runProgram("bsdtar", {"-x", "-p", "-f", archive.string(), "-C", (temp / "bsdtar").string()});
    ASSERT_EQ(peer.status, 0) << peer.err;
    const TreeSnapshot expected = snapshotTree(temp / "bsdtar", true);
    ASSERT_FALSE(expected.empty());

    for (const char* jobs : {"1", "4"}) {
      const fs::path out = temp / (std::string("ditto-") + jobs);
      ProgramResult result = extract(archive, out, jobs);
      ASSERT_EQ(result.status, 0) << jobs << " jobs: " << result.err;
      EXPECT_EQ(snapshotTree(out, true), expected) << jobs << " jobs";
    }
  }
}

// Data that lies about itself is refused with a sentence and leaves nothing,
// whatever its method: the method's own checks or the declared CRC and size
// catch it, and no more than the declared size is ever written.
TEST(DittoMethods, DamagedDataIsRefused) {
  struct Fault {
    const char* name;
    std::vector<const char*> messages;  // one of them
  };
  const Fault faults[] = {
      {"corrupt", {"the data of the entry \"data.txt\" is damaged", "fails its CRC check",
                   "holds more than the 100000 bytes its header declares"}},
      {"crc", {"the entry \"data.txt\" fails its CRC check"}},
      // LZMA data may lack an end marker, so its decoding ends at the declared
      // size; the CRC then finds the entry cut short.
      {"smaller", {"holds more than the 99999 bytes its header declares", "fails its CRC check"}},
      {"larger", {"the data of the entry \"data.txt\" is damaged"}},
      // Data that goes on past its declared size, whose first part holds up.
      {"cut", {"the entry \"data.txt\" holds more than the 99000 bytes its header declares"}},
  };
  TempFolder temp;
  for (const char* kind : {"bzip2", "lzma", "xz", "zstd", "deflate"}) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(kind) + ", " + fault.name);
      const fs::path archive = temp / (std::string(kind) + "-" + fault.name + ".zip");
      writeMethodZip(archive, kind, fault.name);

      ProgramResult result = extract(archive, temp / "new/out");

      expectOneLineFailure(result, "ditto", "can't extract " + archive.string());
      bool named = false;
      for (const char* message : fault.messages) named = named || result.err.find(message) != std::string::npos;
      EXPECT_TRUE(named) << result.err;
      EXPECT_FALSE(fs::exists(temp / "new"));
    }
  }
}

// An xz stream or a zstd frame that asks for more than 128 MiB (a 1 GiB
// dictionary or window) is refused rather than given that memory.
TEST(DittoMethods, DataAskingForTooMuchMemoryIsRefused) {
  TempFolder temp;
  for (const char* kind : {"xz", "zstd"}) {
    SCOPED_TRACE(kind);
    const fs::path archive = temp / (std::string(kind) + ".zip");
    writeMethodZip(archive, kind, "memory");

    ProgramResult result = extract(archive, temp / "new/out");

    expectOneLineFailure(result, "ditto",
                         "the entry \"data.txt\" needs more than 128 MiB of memory to decompress");
    EXPECT_FALSE(fs::exists(temp / "new"));
  }
}

// LZMA archives for the memory rules. Arguments: the archive, then "many" (eight
// entries of 40 MiB of zeros, each in its folder, whose 64 MiB dictionaries are
// cut to 40 MiB, all of which the data uses) or "huge" (one entry declaring
// 200 MiB with a 256 MiB dictionary).
constexpr const char* kLzmaMemoryScript = R"(
import lzma, struct, sys, zlib
archive, kind = sys.argv[1:3]
dictionary, size = (64 << 20, 40 << 20) if kind == 'many' else (256 << 20, 200 << 20)
data = bytes(size) if kind == 'many' else b'x'
props = b'\x5d' + struct.pack('<I', dictionary)
filters = [lzma._decode_filter_properties(lzma.FILTER_LZMA1, props)]
body = struct.pack('<BBH', 9, 4, 5) + props + lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
crc = zlib.crc32(data)
local, central = b'', b''
for i in range(8 if kind == 'many' else 1):
    name = b'%d/zeros' % i
    fixed = struct.pack('<HHHHIII', 2, 14, 0, 0x52a6, crc, len(body), size)
    central += (struct.pack('<IHH', 0x02014b50, 0x0314, 63) + fixed +
                struct.pack('<HHHHHII', len(name), 0, 0, 0, 0, 0o100644 << 16, len(local)) + name)
    local += struct.pack('<IH', 0x04034b50, 63) + fixed + struct.pack('<HH', len(name), 0) + name + body
count = 8 if kind == 'many' else 1
with open(archive, 'wb') as f:
    f.write(local + central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), len(local), 0))
)";

// Runs the program and arguments it is given and prints their peak memory in
// KiB. (A small process of its own: a child's peak counts its parent's before exec.)
constexpr const char* kPeakMemoryScript = R"(
import resource, subprocess, sys
run = subprocess.run(sys.argv[1:], stderr=subprocess.PIPE)
sys.stderr.buffer.write(run.stderr)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(run.returncode)
)";

// An LZMA dictionary is cut to its entry, a decoder asking for more than
// 128 MiB is refused as xz and zstd ones are, and the dictionaries of all eight
// workers together stay within 128 MiB: eight entries that each need 40 MiB
// unpack within 200 MiB (320 MiB if the workers took theirs at once).
TEST(DittoMethods, LzmaDictionariesAreCappedAloneAndTogether) {
  TempFolder temp;
  // Freed memory goes back at once under the address sanitizer too.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asan = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":quarantine_size_mb=0";
  auto run = [&](const char* kind) {
    const std::string archive = (temp / kind).string() + ".zip";
    const ProgramResult made = runProgram("/usr/bin/python3", {"-c", kLzmaMemoryScript, archive, kind});
    EXPECT_EQ(made.status, 0) << made.err;
    return runProgram("/usr/bin/python3",
                      {"-c", kPeakMemoryScript, helperProgram("ditto"), "-x", "-k", archive,
                       (temp / kind).string()},
                      {"LUMAFEN_DITTO_JOBS=8", asan});
  };

  ProgramResult many = run("many");
  ASSERT_EQ(many.status, 0) << many.err;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fs::file_size(temp / "many" / std::to_string(i) / "zeros"), 40u << 20);
  // ThreadSanitizer's shadow memory grows with what the program touches, so the
  // peak says nothing of the dictionaries there.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(std::stoul(many.out), 200ul << 10) << "KiB at the peak";
#endif

  ProgramResult huge = run("huge");
  expectOneLineFailure(huge, "ditto", "the entry \"0/zeros\" needs more than 128 MiB of memory to decompress");
  EXPECT_FALSE(fs::exists(temp / "huge"));
}

// A link's target goes through the same decoders as a file's data (bsdtar
// decodes only stored and deflated targets).
TEST(DittoMethods, LinkTargetsAreDecodedToo) {
  TempFolder temp;
  for (const char* kind : {"bzip2", "lzma", "xz", "zstd"}) {
    SCOPED_TRACE(kind);
    const fs::path archive = temp / (std::string(kind) + ".zip");
    writeMethodZip(archive, kind, "link");
    const fs::path out = temp / kind;

    ProgramResult result = extract(archive, out);

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::read_symlink(out / "link"), "small.txt");
    EXPECT_EQ(readFile(out / "link"), "small\n");
  }
}

// Methods without a decoder, and encryption, are refused before anything is
// written, naming the entry at fault and its method, though other entries use
// methods that are decoded.
TEST(DittoMethods, UndecodedMethodsAreRefusedByName) {
  struct Case {
    const char* kind;
    const char* message;
  };
  for (const Case& c : {Case{"1", "is compressed with Shrink (method 1)"},
                        Case{"3", "is compressed with Reduce (method 3)"},
                        Case{"6", "is compressed with Implode (method 6)"},
                        Case{"9", "is compressed with Deflate64 (method 9)"},
                        Case{"98", "is compressed with PPMd (method 98)"},
                        Case{"77", "is compressed with an unknown method (method 77)"},
                        Case{"99", "is encrypted with AES"}}) {
    SCOPED_TRACE(c.kind);
    TempFolder temp;
    // A file and a link packed with LZMA, the link changed to the method at fault.
    writeMethodZip(temp / "a.zip", "lzma", "link");
    std::string zip = readFile(temp / "a.zip");
    const std::string name = "link";
    const std::size_t record = zip.rfind(name) - 46;
    ASSERT_EQ(zip.compare(record, 4, "PK\x01\x02"), 0);
    const int method = std::stoi(c.kind);
    zip[record + 10] = static_cast<char>(method & 0xff);
    zip[record + 11] = static_cast<char>(method >> 8);
    writeFile(temp / "a.zip", zip);

    ProgramResult result = extract(temp / "a.zip", temp / "new/out");

    expectOneLineFailure(result, "ditto",
                         "the entry \"" + name + "\" " + c.message + ", which is not supported");
    EXPECT_FALSE(fs::exists(temp / "new"));
  }
}

}  // namespace
}  // namespace lumafen::test
