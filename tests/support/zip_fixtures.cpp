/*
 * Makes archives by running outside tools through runProgram. Hand-made entries are flattened into
 * arguments for an embedded Python script, which writes the archive with zipfile and then patches
 * any declared sizes into the finished bytes. Real folders go to zip or bsdtar instead. Both
 * routes pass through runChecked, so a failing tool becomes an exception.
 */
#include "support/zip_fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "support/run_program.h"

namespace lumafen::test {
namespace {

// Arguments: the archive, then for each entry its name, octal mode, content,
// count of zeros, declared size ("-" for the true one) and "1" for a data
// descriptor. Declared sizes are written over both headers once the archive is
// complete; the central directory lists the entries in archive order.
constexpr const char* kCraftScript = R"(
import struct, sys, zipfile
args = sys.argv[2:]
declared = []
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    for i in range(0, len(args), 6):
        name, mode, content, zeros, size, descriptor = args[i:i + 6]
        info = zipfile.ZipInfo(name, (2021, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.external_attr = int(mode, 8) << 16
        # zipfile writes a data descriptor exactly when it cannot seek back.
        archive._seekable = descriptor != '1'
        if int(zeros):
            info.compress_type = zipfile.ZIP_DEFLATED
            with archive.open(info, 'w') as out:
                block = bytes(1 << 20)
                left = int(zeros)
                while left:
                    out.write(block[:min(left, len(block))])
                    left -= min(left, len(block))
        else:
            archive.writestr(info, content.encode('utf-8', 'surrogateescape'))
        archive._seekable = True
        declared.append((info.header_offset, None if size == '-' else int(size)))
with open(sys.argv[1], 'r+b') as f:
    data = bytearray(f.read())
    end = data.rfind(b'PK\x05\x06')
    at = struct.unpack_from('<I', data, end + 16)[0]
    for offset, size in declared:
        if size is not None:
            if struct.unpack_from('<I', data, offset + 22)[0]:
                struct.pack_into('<I', data, offset + 22, size)
            struct.pack_into('<I', data, at + 24, size)
        at += 46 + sum(struct.unpack_from('<HHH', data, at + 28))
    f.seek(0)
    f.write(data)
)";

// Turns a nonzero status into std::runtime_error with the tool's error output, so a broken fixture
// stops the test at its cause. A program that cannot start already raises from runProgram.
void runChecked(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& workingFolder = {}) {
  ProgramResult result = runProgram(program, args, {}, workingFolder);
  if (result.status != 0)
    throw std::runtime_error(program + " failed (" + std::to_string(result.status) +
                             "): " + result.err);
}

}  // namespace

void writeCraftedZip(const std::filesystem::path& archive,
                     const std::vector<ZipEntrySpec>& entries) {
  // With -c, Python puts "-c" in sys.argv[0], so the archive is argv[1] and the entries begin at
  // argv[2].
  std::vector<std::string> args{"-c", kCraftScript, archive.string()};
  for (const auto& entry : entries) {
    char mode[16];
    // Octal without a prefix, as the script's int(mode, 8) reads it: 0100644 becomes "100644".
    std::snprintf(mode, sizeof mode, "%o", entry.mode);
    // Six values per entry, in the order the script unpacks them. A default entry "a" with content
    // "hi" gives a, 100644, hi, 0, -, 0. Names and content travel as C strings, so they must hold
    // no NUL byte.
    args.insert(args.end(), {entry.name, mode, entry.content, std::to_string(entry.zeros),
                             entry.declaredSize ? std::to_string(*entry.declaredSize) : "-",
                             entry.dataDescriptor ? "1" : "0"});
  }
  // The system's Python starts fastest; version managers' shims cost much more.
  runChecked(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", args);
}

void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive,
               ZipTool tool) {
  // Made absolute because zip runs inside `folder`, where a relative archive path would lead
  // somewhere else.
  const std::string target = std::filesystem::absolute(archive).string();
  // zip gets its relative names from the working folder, bsdtar from -C; both then pack ".".
  // Without -y, zip would store what links point to instead of the links.
  if (tool == ZipTool::InfoZip)
    runChecked("zip", {"-q", "-y", "-r", target, "."}, folder);
  else
    runChecked("bsdtar", {"-c", "--format", "zip", "-f", target, "-C", folder.string(), "."});
}

}  // namespace lumafen::test
