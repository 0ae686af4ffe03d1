// Time and peak memory of uploads of hostile files, each in a process of
// its own (the probe), so that the figures of one do not blur the next:
//
//   knowledge_hostile_bench PROBE [PROBE...]
//
// Each probe is a knowledge_upload_probe program (ours; one built from an
// earlier tree gives the "before" figures). Files:
//  1. DOCX of 0.5 KB: one row of 4,000 cells, then 4,000 rows of one cell.
//  2. DOCX of ~50 KB whose main part unpacks to 48 MiB of text.
//  3. PDF of 3 pages that share one content stream of 200 MiB of no-op
//     operators (about 200 KB on disk).
//  4. The 100-page PDF of knowledge_bench, for scale.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "products/ostrel/knowledge/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace vantri::ostrel::knowledge;

struct Run {
  double seconds = 0, cpu = 0;
  long max_rss_kb = 0;
  int status = 0;
};

Run probe(const std::string& exe, const std::string& format, const fs::path& file, const fs::path& dir) {
  Run out;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), format.c_str(), file.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  rusage ru{};
  ::wait4(pid, &out.status, 0, &ru);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The probe with the children it waited for (the PDF reader).
  out.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  out.max_rss_kb = ru.ru_maxrss;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: knowledge_hostile_bench PROBE [PROBE...]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("hostile-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct File {
    const char* name;
    const char* format;
    std::string bytes;
  };
  const std::vector<File> files = {
      {"docx wide row", "docx", testing::MakeZip({{"word/document.xml", testing::WideThenNarrowTableXML(4000)}})},
      {"docx 48 MiB text", "docx",
       testing::MakeZip({{"word/document.xml", testing::DocumentXML(testing::Para(std::string(48u << 20, 'a')))}})},
      {"pdf 3 pages, 200 MiB stream", "pdf", testing::MakeInflatingPDF(3, size_t{200} << 20)},
      {"pdf 100 pages", "pdf", testing::HundredPagePDF()},
  };
  std::printf("%-28s %10s  %-40s %9s %9s %10s\n", "file", "bytes", "probe", "wall s", "cpu s", "peak MiB");
  for (const auto& f : files) {
    const fs::path path = dir / (std::string("f.") + f.format);
    std::ofstream(path, std::ios::binary) << f.bytes;
    for (int i = 1; i < argc; ++i) {
      const fs::path work = dir / ("w" + std::to_string(i));
      fs::remove_all(work);
      Run r = probe(argv[i], f.format, path, work);
      std::printf("%-28s %10zu  %-40s %9.2f %9.2f %10.1f%s\n", f.name, f.bytes.size(),
                  fs::path(argv[i]).parent_path().filename().c_str(), r.seconds, r.cpu, r.max_rss_kb / 1024.0,
                  WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? "" : "  (probe failed)");
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
