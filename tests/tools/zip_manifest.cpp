#include "zip_manifest.h"

#include <sstream>
#include <stdexcept>

#include "support/run_program.h"

namespace lumafen::test {

namespace {

constexpr const char* kScript = R"(
import hashlib, os, stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
infos = sorted(z.infolist(), key=lambda i: i.header_offset)
print(os.path.getsize(sys.argv[1]), hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())
for n, i in enumerate(infos):
    end = infos[n + 1].header_offset if n + 1 < len(infos) else z.start_dir
    mode = i.external_attr >> 16
    kind = 'folder' if i.is_dir() else 'link' if stat.S_ISLNK(mode) else 'file'
    data = b'' if kind == 'folder' else z.read(i)
    digest = hashlib.sha256(data).hexdigest() if kind != 'folder' else '-'
    print(kind, oct(mode & 0o7777)[2:], len(data), digest, i.compress_type, i.CRC, i.header_offset,
          end - i.header_offset, i.filename.rstrip('/'), sep='\t')
)";

}  // namespace

Manifest manifestOfZip(const std::filesystem::path& archive) {
  const ProgramResult result = runProgram("python3", {"-c", kScript, archive.string()});
  if (result.status != 0) throw std::runtime_error("python3 could not read " + archive.string() + ": " + result.err);
  std::istringstream lines(result.out);
  Manifest manifest;
  lines >> manifest.archiveSize >> manifest.archiveSha256;
  lines.ignore(1);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ManifestEntry entry;
    std::string kind, mode, digest;
    fields >> kind >> mode >> entry.size >> digest >> entry.method >> entry.crc32 >> entry.offset >> entry.length;
    fields.ignore(1);
    std::getline(fields, entry.path);
    entry.kind = kind == "folder" ? ManifestEntry::Kind::folder
                 : kind == "link" ? ManifestEntry::Kind::link
                                  : ManifestEntry::Kind::file;
    entry.mode = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
    if (digest != "-") entry.sha256 = digest;
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

}  // namespace lumafen::test
