/*
 * Finds the documentation folders, indexes their Markdown files and answers lookups with Markdown
 * text. ResolveRoots chooses the folders, NewCatalog resolves and scans them, and Find searches
 * the resulting list. Names, titles and resolved paths are fixed at the scan, but a body is read
 * from disk only when Find renders a page. A requested name is compared with the indexed entries
 * and never joined to a path, so what the scan admits bounds what can be read.
 */
#include "products/ostrel/docs/catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/text/text.h"

namespace vantri::ostrel::docs {

namespace fs = std::filesystem;

namespace {

// p resolved (links followed); empty when it does not exist.
fs::path resolved(const fs::path& p) {
  // The error_code form does not throw, and any failure, such as a folder that may not be entered,
  // gives the same empty path as a missing file.
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  return ec ? fs::path() : out;
}

// Compares whole path components, so /a/story2 is not inside /a/story as a string prefix would
// suggest. Both paths must already be resolved, because ".." and links are not interpreted here.
// The root counts as inside itself.
bool isInside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// An empty path is no folder, so the result of resolved can be passed in unchecked.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// At most max bytes of the file.
std::string readFile(const fs::path& p, size_t max) {
  std::ifstream in(p, std::ios::binary);
  std::string out(max, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max));
  // Shrinks the buffer to what was really read; a file that can't be opened gives an empty text.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string titleOf(const std::string& body, const std::string& fallback) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    auto t = text::TrimSpace(line);
    if (t.starts_with("# ")) return std::string(text::TrimSpace(t.substr(2)));
  }
  return fallback;
}

// The Markdown files below dir whose resolved path stays inside root;
// names are the paths below dir less ".md" ("/" between folders).
void scan(const fs::path& root, const fs::path& dir, const std::string& product, std::vector<Document>& out) {
  std::error_code ec;
  std::vector<Document> found;
  // Links to folders are not entered, which is this iterator's default. An error while stepping
  // ends the walk, and the files found so far are kept.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    // The entry itself may be a link, so the check is made on its target and the target is what
    // gets stored.
    const fs::path file = resolved(p);
    std::error_code fec;
    if (file.empty() || !isInside(root, file) || !fs::is_regular_file(file, fec)) continue;
    // The name comes from the entry, not from the link's target: dir/ostrel/chat.md becomes
    // "ostrel/chat".
    std::string name = p.lexically_relative(dir).replace_extension().generic_string();
    if (name.empty() || name.starts_with("..")) continue;
    found.push_back({product, name, "", file.string()});
  }
  // Directory order is unspecified; sorting makes listings the same on every run.
  std::sort(found.begin(), found.end(), [](const Document& a, const Document& b) { return a.name < b.name; });
  for (auto& d : found) {
    // Only the first 4096 bytes are searched for a heading; one further down is missed and the
    // name is used.
    d.title = titleOf(readFile(d.path, 4096), d.name);
    out.push_back(std::move(d));
  }
}

std::string lastSegment(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool contains(const std::string& hay, const std::string& needle) {
  return text::ToLower(hay).find(text::ToLower(needle)) != std::string::npos;
}

// Expects maxKB already clamped by Find, since a negative value would become a huge size in the
// cast.
std::string render(const Document& d, int64_t maxKB) {
  const size_t limit = static_cast<size_t>(maxKB) * 1024;
  // One byte past the limit tells whether the body was cut.
  const std::string body = readFile(d.path, limit + 1);
  std::string out = "# " + d.title + "\n\n> 来源：" + d.product + " / " + d.name + "\n\n";
  if (body.size() <= limit) return out + body;
  out += text::TruncateUtf8(body, limit);
  // The full size is rounded up to whole kilobytes: 307206 bytes, six more than 300 KB, are
  // reported as 301.
  out += "\n\n…（已截断，正文共 " + std::to_string((sizeOf(d.path) + 1023) / 1024) + " KB，仅返回前 " +
         std::to_string(maxKB) + " KB）";
  return out;
}

std::string listing(const std::string& heading, const std::vector<const Document*>& docs) {
  std::string out = heading + "\n\n";
  for (const Document* d : docs) out += "- [" + d->product + "] " + d->name + "：" + d->title + "\n";
  return out;
}

// A variable holding only white space counts as unset.
std::optional<fs::path> envRoot(const char* var) {
  const char* v = std::getenv(var);
  if (!v || text::TrimSpace(v).empty()) return std::nullopt;
  return fs::path(std::string(text::TrimSpace(v)));
}

// dir/docs/<leaf> for dir and up to four folders above it.
fs::path nearby(const std::vector<fs::path>& bases, const std::string& leaf) {
  // All levels of one base are tried before the next base, so a match far above the first beats a
  // near one in the second.
  for (fs::path dir : bases) {
    for (int up = 0; up < 5 && !dir.empty(); ++up) {
      if (fs::path p = dir / "docs" / leaf; isDir(p)) return p;
      // The root folder is its own parent; without this stop the same folder would be tried again.
      if (dir == dir.parent_path()) break;
      dir = dir.parent_path();
    }
  }
  return {};
}

}  // namespace

Result<Roots> ResolveRoots() {
  std::vector<fs::path> bases;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) bases.push_back(cwd);
  // This link exists on Linux; where it can't be read, only the working folder is searched.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) bases.push_back(exe.parent_path());
  auto pick = [&](const char* var, const std::string& leaf) -> std::string {
    // A path set in the environment is taken as it is, even when no such folder exists. NewCatalog
    // then reports it, instead of another folder being used silently.
    if (auto p = envRoot(var)) return p->string();
    return nearby(bases, leaf).string();
  };
  Roots r{pick("VANTRI_ACTION_STORY_DIR", "story"), pick("VANTRI_ACTION_MANUALS_DIR", "manuals"),
          pick("VANTRI_ACTION_FRONTEND_DOC_DIR", "frontend")};
  if (r.story.empty())
    return Fail(NewError("未找到 story 文档目录：请设置 VANTRI_ACTION_STORY_DIR（须为含各产品子目录的目录）"));
  if (r.manuals.empty())
    return Fail(NewError("未找到 manuals 文档目录：请设置 VANTRI_ACTION_MANUALS_DIR（须为含 .md 角色使用手册的目录）"));
  return r;
}

Result<Catalog> NewCatalog(const std::string& storyRoot, const std::string& manualsRoot,
                           const std::string& frontendRoot) {
  // The roots are resolved first because isInside compares them with resolved files; a root
  // reached through a link would otherwise contain nothing.
  const fs::path story = resolved(storyRoot);
  if (!isDir(story))
    return Fail(NewError("story 根目录不存在：" + storyRoot + "（须为含各产品子目录的目录，如 ostrel/caldrin/...）"));
  const fs::path manuals = resolved(manualsRoot);
  if (!isDir(manuals)) return Fail(NewError("manuals 根目录不存在：" + manualsRoot + "（须为含 .md 角色使用手册的目录）"));
  Catalog cat;
  std::vector<fs::path> productDirs;
  std::error_code ec;
  for (fs::directory_iterator it(story, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = resolved(it->path());
    const std::string name = it->path().filename().string();
    // "frontend" and "manuals" are source names of their own, so a product folder so named would
    // mix its documents with theirs. A folder linked from outside the story root is left out too.
    if (!isDir(dir) || !isInside(story, dir) || name.starts_with(".") || name == "frontend" || name == "manuals")
      continue;
    // The unresolved path is kept, so that a linked product goes by the name of its link.
    productDirs.push_back(it->path());
  }
  std::sort(productDirs.begin(), productDirs.end());
  for (const auto& dir : productDirs) {
    cat.products_.push_back(dir.filename().string());
    // The boundary is the story root, not the product folder, so a product may link to a file of
    // another product.
    scan(story, dir, dir.filename().string(), cat.docs_);
  }
  scan(manuals, manuals, "manuals", cat.docs_);
  if (!frontendRoot.empty()) {
    // A front-end folder that is missing adds nothing and is no error, unlike the other two.
    if (const fs::path frontend = resolved(frontendRoot); isDir(frontend)) scan(frontend, frontend, "frontend", cat.docs_);
  }
  return cat;
}

// With no name it lists one source, or all sources with their counts; with a name it gives the
// page, a list of candidates or a note that nothing matched. Unknown sources and names are
// answered in text, not as errors.
Result<std::string> Catalog::Find(const std::string& product_in, const std::string& name_in, int64_t maxKB) const {
  const std::string product(text::TrimSpace(product_in));
  const std::string name(text::TrimSpace(name_in));
  // 0 gives 50, 10 gives 30 and 500 gives 100.
  maxKB = maxKB > 0 ? std::clamp<int64_t>(maxKB, 30, 100) : 50;
  std::vector<std::string> sources = products_;
  sources.push_back("frontend");
  sources.push_back("manuals");
  const bool known = product.empty() || std::find(sources.begin(), sources.end(), product) != sources.end();
  std::vector<const Document*> pool;
  // The pool points into docs_, which stays put during this const call.
  for (const auto& d : docs_)
    if (product.empty() || d.product == product) pool.push_back(&d);
  if (name.empty()) {
    if (!known)
      return "文档来源 " + product + " 不存在。可用来源：" + text::Join(sources, "、") + "\n";
    if (!product.empty()) return listing("# " + product + " 文档列表（共 " + std::to_string(pool.size()) + " 篇）", pool);
    std::string out = "# Vantri Action Platform 文档总览\n\n";
    for (const auto& s : sources) {
      const auto n = std::count_if(docs_.begin(), docs_.end(), [&](const Document& d) { return d.product == s; });
      out += "- " + s + "（" + std::to_string(n) + " 篇）\n";
    }
    out += "\n以 product 与 name 查阅具体文档；name 支持短名子串匹配。\n";
    return out;
  }
  std::vector<const Document*> exact, partial;
  for (const Document* d : pool) {
    // An exact hit on the name, its last segment or the title hides the partial ones, so "chat"
    // opens "ostrel/chat" even if another name merely contains the word. The exact title
    // comparison minds case, the others do not.
    if (text::EqualFold(d->name, name) || text::EqualFold(lastSegment(d->name), name) || d->title == name)
      exact.push_back(d);
    else if (contains(d->name, name) || contains(d->title, name))
      partial.push_back(d);
  }
  const auto& hits = exact.empty() ? partial : exact;
  if (hits.size() == 1) return render(*hits.front(), maxKB);
  if (hits.size() > 1) return listing("# 找到多篇匹配「" + name + "」的文档，请指定更完整的名称", hits);
  return "# 未找到文档「" + name + "」\n\n" + (product.empty() ? std::string() : "来源：" + product + "\n") +
         "可用来源：" + text::Join(sources, "、") + "。name 为空时列出该来源的全部文档。\n";
}

}  // namespace vantri::ostrel::docs
