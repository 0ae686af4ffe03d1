/*
 * Remembers in the database which build last migrated it, so the same build can skip the work. The
 * build is known by the id the linker left in the executable, read once from the program's loaded
 * headers. MigrateUnlessCurrent compares that text with the program's row, runs the migration when
 * they differ and then replaces the row. The comparison and the write are separate steps, so
 * callers need a lock around the whole call.
 */
#include "platform/startup/migration_mark.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/db/record.h"

namespace vantri::startup {
namespace {

struct MigrationMark {
  std::string Program;
  std::string Fingerprint;
  Time MigratedAt{};
};

// `program` is the primary key, so each program has one mark and a new build replaces the old one.
const db::Table<MigrationMark>& markTable() {
  using T = MigrationMark;
  static const auto t = db::Table<T>("vantri_migration_marks")
                            .Column("program", &T::Program, {.size = 64, .primary_key = true})
                            .Column("fingerprint", &T::Fingerprint, {.size = 128, .not_null = true})
                            .Column("migrated_at", &T::MigratedAt, {.set_at_write = true});
  return t;
}

// The build id note of the main program, the first object listed.
int readBuildID(dl_phdr_info* info, size_t, void* out) {
  auto& id = *static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // p_vaddr is the address the program was linked for; dlpi_addr adds the offset at which it was
    // loaded.
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are padded to four bytes: a size of 5 takes 8, a size of 4 stays 4.
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      // A note that would run past the segment ends the walk of this segment before its contents
      // are read.
      if (desc + note->n_descsz > end) break;
      // The size 4 counts the NUL after "GNU", and memcmp compares it too.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        static const char* hex = "0123456789abcdef";
        for (unsigned k = 0; k < note->n_descsz; ++k) {
          // The unsigned type keeps the shift from extending a sign: byte 0xab gives "ab". A
          // 20-byte id gives 40 characters.
          const auto b = static_cast<unsigned char>(desc[k]);
          id += hex[b >> 4];
          id += hex[b & 15];
        }
        return 1;
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the main program
}

}  // namespace

const std::string& BuildFingerprint() {
  static const std::string id = [] {
    std::string out;
    dl_iterate_phdr(readBuildID, &out);
    return out;
  }();
  return id;
}

Result<bool> MigrateUnlessCurrent(const ctx::Context& c, const db::Database& db, std::string_view program,
                                  const std::string& fingerprint, const std::function<Status()>& migrate) {
  const std::string name(program);
  if (!fingerprint.empty()) {
    // A missing table or any failed read: not known to be current.
    auto mark = db::First<MigrationMark>(c, db, "program = ?", {name}, {}, markTable());
    // Tests for equality, not age: with "build-2" marked, "build-1" migrates again.
    if (mark && *mark && (*mark)->Fingerprint == fingerprint) return false;
  }
  VT_CHECK(migrate());
  if (fingerprint.empty()) return true;
  VT_CHECK(db::Migrate(c, db, markTable()));
  // Delete and insert share a transaction, so a failure between them leaves the earlier mark in
  // place.
  VT_CHECK(db.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<MigrationMark>(c, tx, "program = ?", {name}, markTable()));
    MigrationMark row{.Program = name, .Fingerprint = fingerprint};
    return db::Insert(c, tx, row, markTable());
  }));
  return true;
}

}  // namespace vantri::startup
