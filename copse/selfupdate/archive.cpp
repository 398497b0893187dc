// Reading the program out of a release archive (gzip-compressed tar only)
// with libarchive, entirely in memory, unpacking at most kMaxUnpacked bytes.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "copse/selfupdate/selfupdate.hpp"

namespace copse::selfupdate {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

Error ArchiveError(struct archive* a) {
  const char* why = archive_error_string(a);
  return Error(why ? why : "archive read error");
}

// The entry is the program when its last name element is app and it lies in
// exactly one top-level folder ("tamarin_v0.1.8_linux_amd64/tamarin").
bool IsProgram(std::string_view name, std::string_view app) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t slashes = 0;
  for (char c : name) slashes += c == '/';
  return base == app && slashes == 1;
}

}  // namespace

Result<std::string> extract(std::string_view archive, const std::string& app) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get()));
  }
  // libarchive reads uncompressed data as well, and chains filters (a gzip
  // of a gzip); a release is a tar compressed once with gzip.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Fail("archive: not in gzip format");
  }
  const Error too_much(fmt::format("archive: more than {} bytes unpacked", kMaxUnpacked));
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(ArchiveError(a.get()));
    // Unpacked so far, and what this entry announces: an entry that would
    // take the work past the bound is refused before any of it is read or
    // skipped (skipping means unpacking it all the same).
    const la_int64_t done = archive_filter_bytes(a.get(), 0);
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (done > kMaxUnpacked || size > kMaxUnpacked - done) return Fail(too_much);
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !IsProgram(name, app)) continue;
    std::string out;
    out.reserve(std::min(static_cast<std::size_t>(std::max<la_int64_t>(size, 0)), kMaxProgram));
    char buf[kReadChunk];
    while (out.size() < kMaxProgram) {
      const la_ssize_t n = archive_read_data(a.get(), buf, std::min(sizeof buf, kMaxProgram - out.size()));
      if (n < 0) return Fail(ArchiveError(a.get()));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  return Fail(fmt::format("no {} inside the archive", app));
}

}  // namespace copse::selfupdate
