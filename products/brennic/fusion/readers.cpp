/*
 * Reads the records of a source and maps each to a node or an edge. ReadRecords picks the reader
 * by source type: files go through sourceFile, which bounds their size, databases through a
 * connector, and manual records come straight from the settings. A CSV row or JSON array element
 * that cannot be a record is counted in bad_rows and reading goes on, while a failure of the
 * source itself ends the read with an error. MapToFusedEntity then takes one record at a time and
 * gives it the fingerprint by which duplicates within a source are recognised.
 */
#include "products/brennic/fusion/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/connector/connector.h"
#include "platform/crypto/digest.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::fusion {

namespace {

// A file read in pieces, at most kMaxSourceFileBytes in all: a regular
// file, or a named pipe (read as the stream it is, to the same bound).
// Devices, sockets and folders are refused before they are opened, and
// what was opened is judged again.
class sourceFile {
 public:
  // Also closes a file that Open opened and then refused.
  ~sourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& path) {
    path_ = path;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Fail(NewError(std::strerror(errno)));
    VT_CHECK(readable(st));
    // Opening a named pipe for reading blocks until some process opens it for writing.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Fail(NewError(std::strerror(errno)));
    // The path may name something else by the time it is opened, so the descriptor itself is
    // checked.
    if (::fstat(fd_, &st) != 0) return Fail(NewError(std::strerror(errno)));
    return readable(st);
  }
  // The next piece into buf (empty at the end).
  Status Read(std::string& buf) {
    // Grown to the full piece size for the call, then cut to the bytes that arrived. A pipe may
    // deliver short pieces, so only an empty one means the end.
    buf.resize(64 * 1024);
    ssize_t r;
    // A signal can interrupt the call before any data arrives; that is no failure, so the read is
    // repeated.
    do {
      r = ::read(fd_, buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(NewError(std::strerror(errno)));
    buf.resize(static_cast<size_t>(r));
    total_ += r;
    // A file that grows while it is read is held to the bound as well.
    if (total_ > kMaxSourceFileBytes) return Fail(tooBig());
    return {};
  }
  Result<std::string> ReadAll() {
    std::string out, piece;
    do {
      VT_CHECK(Read(piece));
      out += piece;
    } while (!piece.empty());
    return out;
  }

 private:
  // A pipe has no size to check up front, so for it the bound is held by Read alone.
  Status readable(const struct stat& st) const {
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
      return Fail(NewError(fmt::format("路径 {} 不是普通文件", path_)));
    if (S_ISREG(st.st_mode) && st.st_size > kMaxSourceFileBytes) return Fail(tooBig());
    return {};
  }
  Error tooBig() const {
    return NewError(fmt::format("文件 {} 超过 {} MiB 上限", path_, kMaxSourceFileBytes >> 20));
  }
  std::string path_;
  int fd_ = -1;
  int64_t total_ = 0;
};

// ---- CSV

// One CSV record at a time from the whole text: fields split by one byte,
// leading blanks of a field dropped, quotes strict, empty lines skipped.
class CSVReader {
 public:
  // The file is held by reference and must outlive the reader.
  CSVReader(sourceFile& file, char delim) : file_(file), delim_(delim) {}
  // Why the file stopped being read, when it did not end.
  const Error& err() const { return err_; }

  enum class Got { Record, Bad, End };
  // The next record into `out`; Bad leaves the reader after the line where
  // the record went wrong, with the reason in `why`.
  Got Next(std::vector<std::string>& out, std::string& why) {
    out.clear();
    std::string_view line;
    // Only lines of no length are skipped; a line of blanks is a record with one empty field.
    do {
      if (!readLine(line)) return Got::End;
    } while (line.empty());
    std::string field;
    size_t i = 0;
    while (true) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      field.clear();
      // A quote opens a quoted field only as the first character after the dropped blanks. Each
      // pass of the loop below copies the text up to the next quote, then decides by the character
      // after it.
      if (i < line.size() && line[i] == '"') {
        ++i;
        while (true) {
          size_t q = line.find('"', i);
          if (q == std::string_view::npos) {
            // The field goes on past the line.
            field.append(line.substr(i));
            // readLine removed the line ending, so it is put back as "\n", even where the file had
            // "\r\n". The text had to be copied first, because readLine may change the buffer that
            // `line` points into.
            field += '\n';
            // The text ended inside the quotes. If a failed read was the cause, the following call
            // returns End and err() holds the reason.
            if (!readLine(line)) {
              why = "extraneous or missing \" in quoted-field";
              return Got::Bad;
            }
            i = 0;
            continue;
          }
          field.append(line.substr(i, q - i));
          i = q + 1;
          // A doubled quote stands for one quote and the field continues: "a""b" in quotes reads
          // as a"b.
          if (i < line.size() && line[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          if (i == line.size()) {
            out.push_back(field);
            return Got::Record;
          }
          // The outer loop then reads the next field even when nothing follows, so a line ending
          // in the delimiter has an empty last field.
          if (line[i] == delim_) {
            ++i;
            out.push_back(field);
            break;
          }
          // Only the delimiter or the line end may follow a closing quote; even a blank there
          // makes the record bad.
          why = "extraneous or missing \" in quoted-field";
          return Got::Bad;
        }
        continue;
      }
      size_t end = line.find(delim_, i);
      std::string_view raw = line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (raw.find('"') != std::string_view::npos) {
        why = "bare \" in non-quoted-field";
        return Got::Bad;
      }
      out.emplace_back(raw);
      // No further delimiter means this was the last field; otherwise reading goes on just after
      // the delimiter.
      if (end == std::string_view::npos) return Got::Record;
      i = end + 1;
    }
  }

 private:
  // The next physical line without its "\n" or "\r\n"; false at the end
  // and when the file fails (err()).
  bool readLine(std::string_view& line) {
    if (err_) return false;
    size_t nl;
    // Bytes already handed out are dropped before each read, so memory holds the unfinished line
    // and the new piece rather than the whole file.
    while ((nl = buf_.find('\n', pos_)) == std::string::npos && !eof_) {
      buf_.erase(0, pos_);
      pos_ = 0;
      if (auto st = file_.Read(piece_); !st) {
        err_ = st.error();
        return false;
      }
      if (piece_.empty()) eof_ = true;
      buf_ += piece_;
    }
    // A file that ends with a newline yields no extra empty line; one that does not still yields
    // its last line below.
    if (pos_ >= buf_.size()) return false;
    const size_t end = nl == std::string::npos ? buf_.size() : nl;
    line = std::string_view(buf_).substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
    return true;
  }

  sourceFile& file_;
  char delim_;
  std::string buf_, piece_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_{};
};

// A missing field and an empty one both give "", so a caller that must tell them apart has to ask
// the record itself.
std::string fieldStr(const Record& r, const std::string& field) {
  if (!r.is_object()) return "";
  auto it = r.find(field);
  return it == r.end() ? std::string() : AnyToStr(*it);
}

}  // namespace

domain::DataSource ToDataSource(const std::string& name, const ConnectionConfig& settings) {
  domain::DataSource ds{.Name = name, .Type = text::ToUpper(settings.ConnectorType), .ConnectionConfig = {}};
  ds.ConnectionConfig.Host = settings.Host;
  ds.ConnectionConfig.Port = settings.Port;
  ds.ConnectionConfig.User = settings.User;
  ds.ConnectionConfig.Password = settings.Password;
  ds.ConnectionConfig.Database = settings.Database;
  return ds;
}

// The first record names the columns and each later one becomes an object of texts. A bad header
// fails the whole read, since no row could be named without it, while a bad row is only counted.
Result<ReadResult> ReadCSV(const ConnectionConfig& settings) {
  const std::string path(text::TrimSpace(settings.Path));
  if (path.empty()) return Fail(NewError("csv 源缺少 path"));
  VT_CHECK(EnsureFile(path));
  const std::string delim = settings.Delimiter.empty() ? "," : settings.Delimiter;
  // The size is in bytes, as CSVReader splits by one byte, so a single character that takes
  // several bytes in UTF-8 is refused as well.
  if (delim.size() > 1) return Fail(NewError(fmt::format("csv 分隔符须为单字符，当前 {}", text::Quote(delim))));
  sourceFile data;
  if (auto st = data.Open(path); !st)
    return Fail(Wrap(fmt::format("打开 csv 文件 {}: ", text::Quote(path)), st.error()));
  const char d = delim[0];
  // These bytes already have a meaning to the reader as quotes and line ends, so they cannot
  // separate fields.
  if (d == '"' || d == '\r' || d == '\n' || d == '\0')
    return Fail(NewError("读取 csv 表头: invalid field delimiter"));
  CSVReader reader(data, d);
  std::vector<std::string> header, row;
  std::string why;
  switch (reader.Next(header, why)) {
    case CSVReader::Got::End:
      if (reader.err()) return Fail(Wrap("读取 csv 表头: ", reader.err()));
      return Fail(NewError("读取 csv 表头: EOF"));
    case CSVReader::Got::Bad:
      return Fail(NewError("读取 csv 表头: " + why));
    case CSVReader::Got::Record:
      break;
  }
  ReadResult out;
  while (true) {
    auto got = reader.Next(row, why);
    // End stands both for the end of the file and for a failed read; without asking err() a partly
    // read file would pass as complete.
    if (got == CSVReader::Got::End) {
      if (reader.err()) return Fail(Wrap("读取 csv 文件: ", reader.err()));
      break;
    }
    if (got == CSVReader::Got::Bad) {
      ++out.bad_rows;
      continue;
    }
    Record rec = Json::object();
    // A short row leaves its last columns out of the record and surplus fields are dropped: with
    // the header id,name the row 7 gives {"id":"7"}. When a header name repeats, the later column
    // wins.
    for (size_t i = 0; i < row.size() && i < header.size(); ++i) rec[header[i]] = std::move(row[i]);
    out.records.push_back(std::move(rec));
  }
  return out;
}

// Accepts an array of records or one object as a single record. A document of null gives no
// records, and any other scalar is an error.
Result<ReadResult> ReadJSON(const ConnectionConfig& settings) {
  const std::string path(text::TrimSpace(settings.Path));
  if (path.empty()) return Fail(NewError("json 源缺少 path"));
  VT_CHECK(EnsureFile(path));
  sourceFile file;
  if (auto st = file.Open(path); !st)
    return Fail(Wrap(fmt::format("读取 json 文件 {}: ", text::Quote(path)), st.error()));
  auto data = file.ReadAll();
  if (!data) return Fail(Wrap(fmt::format("读取 json 文件 {}: ", text::Quote(path)), data.error()));
  auto doc = json::ParseExact(*data, true);
  if (!doc) return Fail(Wrap("解析 json 数组: ", doc.error()));
  ReadResult out;
  if (doc->is_array()) {
    for (auto& el : *doc) {
      // A null element is kept as a record here and refused later by MapToFusedEntity, so it does
      // not count in bad_rows.
      if (el.is_object() || el.is_null()) {
        out.records.push_back(std::move(el));
      } else {
        ++out.bad_rows;
      }
    }
    return out;
  }
  if (doc->is_object()) {
    out.records.push_back(std::move(*doc));
    return out;
  }
  if (doc->is_null()) return out;
  return Fail(NewError(fmt::format("解析 json 数组: 文档是 {}，既不是数组也不是对象", doc->type_name())));
}

// The query and the host are checked before a connector is created, so a refused source opens no
// connection. The connector is closed both after a failed connect and after the query.
Result<ReadResult> ReadDB(const ctx::Context& c, const IngestionSource& source, const ConnectionConfig& settings,
                          const datasource::ConnectorFactory& factory) {
  if (text::TrimSpace(settings.Query).empty()) return Fail(NewError("database 源缺少 query"));
  VT_CHECK(ValidateReadOnlyQuery(settings.Query));
  VT_CHECK(CheckDBHost(settings.Host, settings.Port));
  if (settings.ConnectorType.empty()) return Fail(NewError("database 源缺少 connector_type"));
  const auto ds = ToDataSource(source.Name, settings);
  auto conn = factory ? factory(ds) : connector::CreateConnector(ds);
  // A factory given by the caller takes the place of the platform's connectors.
  if (!conn) return Fail(Wrap("创建连接器: ", conn.error()));
  auto& cn = **conn;
  if (auto db = cn.Connect(c); !db) {
    (void)cn.Close();
    return Fail(Wrap("连接数据库: ", db.error()));
  }
  // The whole result is held, as the run needs it; nothing is cut silently.
  connector::ReadLimits limits{.keep_rows = 0, .max_bytes = size_t{1} << 30, .max_cell_bytes = 0};
  connector::ReadStats stats;
  auto res = connector::ExecuteReadOnlySQL(cn, c, settings.Query, limits, &stats);
  (void)cn.Close();
  if (!res) return Fail(Wrap("执行查询: ", res.error()));
  // A result cut at the bound is refused as a whole, since importing part of it would look like a
  // full run.
  if (stats.rows_cut_by_size)
    return Fail(NewError(fmt::format("执行查询: 结果超过 {} MiB，请缩小查询范围", limits.max_bytes >> 20)));
  ReadResult out;
  if (!res->Rows) return out;
  out.records.reserve(res->Rows->size());
  for (auto& row : *res->Rows) {
    Record rec = Json::object();
    // Columns with the same name fall into one key and the last value stays, so a query that joins
    // tables needs aliases to keep both.
    for (size_t i = 0; i < res->Columns.size() && i < row.size(); ++i) rec[res->Columns[i]] = std::move(row[i]);
    out.records.push_back(std::move(rec));
  }
  return out;
}

// Manual records are copied from the settings and have no bad rows. An unknown or empty type is an
// error.
Result<ReadResult> ReadRecords(const ctx::Context& c, const IngestionSource& source, const ConnectionConfig& settings,
                               const datasource::ConnectorFactory& factory) {
  if (source.SourceType == kSourceDatabase) return ReadDB(c, source, settings, factory);
  if (source.SourceType == kSourceFileCSV) return ReadCSV(settings);
  if (source.SourceType == kSourceFileJSON) return ReadJSON(settings);
  if (source.SourceType == kSourceManual) return ReadResult{.records = settings.Records, .bad_rows = 0};
  return Fail(NewError(fmt::format("不支持的 source_type {}", text::Quote(source.SourceType))));
}

// The separator keeps the borders between parts: "ab","c" and "a","bc" would otherwise hash alike.
// Stored entities are unique by source and this value, so changing the separator, the order or the
// number of parts would stop new records from matching stored ones.
std::string Fingerprint(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) joined += '\x1f';
    joined.append(p);
    first = false;
  }
  return crypto::Sha256Hex(joined);
}

// Builds an entity in memory and leaves ID and ResolvedEntityID unset. An error concerns this one
// record only.
Result<FusedEntity> MapToFusedEntity(uint64_t source_id, uint64_t batch_id, const MappingConfig& m,
                                     const Record& record) {
  if (!record.is_object()) return Fail(NewError("空记录"));
  FusedEntity e;
  e.SourceID = source_id;
  e.BatchID = batch_id;
  e.Raw = ToJSONSorted(record);
  Json props = Json::object();
  for (const auto& f : m.PropertyFields)
    if (auto it = record.find(f); it != record.end()) props[f] = *it;
  // An edge needs all three settings; if any is empty the record is mapped as a node, even when an
  // edge type is given.
  if (!m.EdgeType.empty() && !m.SourceField.empty() && !m.TargetField.empty()) {
    const std::string src = fieldStr(record, m.SourceField);
    const std::string dst = fieldStr(record, m.TargetField);
    if (!record.contains(m.SourceField) || !record.contains(m.TargetField) || src.empty() || dst.empty())
      return Fail(NewError(fmt::format("边映射缺 source_field={} / target_field={} 有效值", text::Quote(m.SourceField),
                                       text::Quote(m.TargetField))));
    // Written after the property fields, so these replace a mapped property of the same name, as
    // the label does for a node.
    props["source"] = src;
    props["target"] = dst;
    if (!m.TargetType.empty()) props["target_type"] = m.TargetType;
    // Direction counts: 7 to 9 and 9 to 7 are two edges, with the external IDs "7->9" and "9->7".
    // The target type and the other properties are left out, so records that differ only there are
    // duplicates.
    e.Fingerprint = Fingerprint({src, dst, m.EdgeType});
    e.ExternalID = src + "->" + dst;
    e.EntityType = m.EdgeType;
    e.SchemaType = "edge";
  } else {
    if (!record.contains(m.IDField))
      return Fail(NewError(fmt::format("节点映射缺 id_field={}", text::Quote(m.IDField))));
    const std::string id = fieldStr(record, m.IDField);
    if (id.empty()) return Fail(NewError(fmt::format("节点映射 id_field={} 为空", text::Quote(m.IDField))));
    if (!m.LabelField.empty())
      if (auto it = record.find(m.LabelField); it != record.end()) props["label"] = *it;
    // The type is part of the identity, so one id under two node types gives two entities.
    e.Fingerprint = Fingerprint({id, m.NodeType});
    e.ExternalID = id;
    e.EntityType = m.NodeType;
    e.SchemaType = "node";
  }
  // Serialised last, once the endpoints or the label are in place.
  e.Properties = ToJSONSorted(props);
  e.Status = "pending";
  return e;
}

}  // namespace vantri::brennic::fusion
