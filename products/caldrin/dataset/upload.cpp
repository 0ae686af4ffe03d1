// Uploads: CSV (a strict RFC 4180 reader of ours) and JSON files into a new
// dataset, with a kept copy of the file.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/number.h"
#include "platform/util/uuid.h"
#include "products/caldrin/dataset/csv.h"
#include "products/caldrin/dataset/dataset.h"

namespace vantri::caldrin::dataset {

namespace {

Error invalid(std::string d) { return ierr::NewInvalidRequestError(std::move(d)); }

// Dividing the limit instead of multiplying rows by columns avoids size_t overflow, and the zero
// test keeps the division defined. Rounding loses nothing: with a limit of 10 and 3 columns, 10 /
// 3 is 3, so 3 rows (9 cells) pass and 4 rows (12 cells) fail.
Status checkCells(size_t rows, size_t columns) {
  if (columns != 0 && rows > kMaxUploadCells / columns)
    return Fail(invalid("上传数据单元格数超过上限（行数 × 列数 ≤ " + std::to_string(kMaxUploadCells) + "）"));
  return {};
}

Status checkRows(size_t rows) {
  if (rows > kMaxUploadRows) return Fail(invalid("上传数据行数超过上限（≤ " + std::to_string(kMaxUploadRows) + " 行）"));
  return {};
}

Status checkColumns(size_t columns) {
  if (columns > kMaxUploadColumns)
    return Fail(invalid("上传数据列数超过上限（≤ " + std::to_string(kMaxUploadColumns) + " 列）"));
  return {};
}

Status checkCellBytes(size_t bytes) {
  if (bytes > kMaxUploadCellBytes)
    return Fail(invalid("上传数据单元格超过上限（≤ " + std::to_string(kMaxUploadCellBytes) + " 字节）"));
  return {};
}

// Hands rows on in batches of kUploadBatchRows; the last, shorter one too.
class batcher {
 public:
  explicit batcher(const std::function<Status(std::vector<Row>&)>& each) : each_(each) {}
  Status Add(Row row) {
    batch_.push_back(std::move(row));
    if (batch_.size() < kUploadBatchRows) return {};
    return Flush();
  }
  // Must be called once after the last Add, or a short final batch is lost. An empty batch never
  // reaches the callback, so a table with no rows makes no call at all.
  Status Flush() {
    if (batch_.empty()) return {};
    VT_CHECK(each_(batch_));
    batch_.clear();
    return {};
  }

 private:
  const std::function<Status(std::vector<Row>&)>& each_;
  std::vector<Row> batch_;
};

// A finite decimal or hexadecimal floating-point literal, read whole.
std::optional<double> parseFiniteNumber(std::string_view s) {
  const auto d = text::ParseFloat(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

}  // namespace

// The match is exact: "true" is bool, "True" is text, and "1" is a number, not a bool. The caller
// trims the cell first.
std::string_view inferTypeFromString(std::string_view cell) {
  if (cell == "true" || cell == "false") return "bool";
  // Infinity and not-a-number read as text: they are no values a table keeps.
  if (parseFiniteNumber(cell)) return "number";
  return "text";
}

// A cell that does not fit its type falls through to plain text. For columns typed by parseCSV
// this happens only under "text", because its first pass gave bool or number only where every
// non-blank cell agreed. A "12" in a text column therefore stays the string "12".
Json convertStringValue(std::string_view cell, std::string_view type) {
  if (type == "bool") {
    if (cell == "true") return true;
    if (cell == "false") return false;
  } else if (type == "number") {
    if (auto d = parseFiniteNumber(cell)) return *d;
  }
  return std::string(cell);
}

// Two passes over the text, neither holding its records: the first checks
// the bounds and sets the types, the second (forEachBatch) makes the rows.
Result<parsedTable> parseCSV(std::string_view data) {
  auto csvError = [](const Error& e) { return Fail(invalid("CSV 解析失败: " + ErrorText(e))); };
  // One field above the limit is kept so that checkColumns can see a header that is too wide;
  // keeping exactly the limit would cut it to an allowed width unnoticed.
  csv::Reader reader(data, kMaxUploadColumns + 1);
  csv::Record rec;
  auto got = reader.Next(rec);
  if (!got) return csvError(got.error());
  if (!*got) return Fail(invalid("CSV 缺少表头行"));
  VT_CHECK(checkColumns(rec.size()));
  parsedTable out;
  std::set<std::string> seen;
  for (const auto& raw : rec) {
    std::string_view cell = raw;
    // The byte order mark goes before the name is trimmed and checked, so a header that starts
    // with one yields "id" and not a name with three hidden bytes.
    if (cell.starts_with("\xEF\xBB\xBF")) cell.remove_prefix(3);
    std::string name(text::TrimSpace(cell));
    VT_CHECK(validateColumnName(name));
    if (!seen.insert(name).second)
      return Fail(ierr::New(ierr::ErrValidation, "CSV 表头列名重复: " + text::Quote(name)));
    out.columns.push_back({.Name = name, .Type = "", .Nullable = true});
  }
  const size_t width = out.columns.size();
  // Cells past the header's width are dropped unread.
  reader.KeepFields(width);
  std::vector<bool> fixed(width, false);
  for (;;) {
    got = reader.Next(rec);
    if (!got) return csvError(got.error());
    if (!*got) break;
    ++out.rowCount;
    VT_CHECK(checkRows(out.rowCount));
    VT_CHECK(checkCells(out.rowCount, width));
    // A record may be shorter than the header, so the loop follows the record; KeepFields bounds
    // it by the width, which keeps the indexes into fixed and columns in range.
    for (size_t i = 0; i < rec.size(); ++i) {
      // The untrimmed size is checked before the shortcut for settled columns; after it, a huge
      // cell in such a column would pass.
      VT_CHECK(checkCellBytes(rec[i].size()));
      if (fixed[i]) continue;
      auto cell = text::TrimSpace(rec[i]);
      // Blank cells say nothing about the type: "1", "", "2" gives number, while "1", "true" goes
      // from number to text.
      if (cell.empty()) continue;
      auto t = inferTypeFromString(cell);
      auto& type = out.columns[i].Type;
      if (type.empty()) type = std::string(t);
      else if (type != t) {
        type = "text";
        fixed[i] = true;
      }
    }
  }
  for (auto& c : out.columns)
    if (c.Type.empty()) c.Type = "text";
  // The lambda holds only a view of the file's bytes, so the caller's buffer must live until the
  // last batch is read; Upload runs it within its own call. The columns are copied, so the lambda
  // does not depend on the local table, which is returned.
  out.forEachBatch = [data, columns = out.columns](const std::function<Status(std::vector<Row>&)>& each) -> Status {
    csv::Reader again(data, columns.size());
    csv::Record r;
    VT_CHECK(again.Next(r));  // the header
    batcher rows(each);
    for (;;) {
      VT_TRY(bool more, again.Next(r));
      if (!more) break;
      // The row always has the header's width. Blank cells, and those a short record lacks, keep
      // the default value of a new cell.
      Row row(columns.size());
      for (size_t i = 0; i < r.size(); ++i) {
        auto cell = text::TrimSpace(r[i]);
        if (!cell.empty()) row[i] = convertStringValue(cell, columns[i].Type);
      }
      VT_CHECK(rows.Add(std::move(row)));
    }
    return rows.Flush();
  };
  return out;
}

namespace {

// Numbers of an uploaded JSON file are 64-bit floating point values.
void numbersToDouble(Json& v) {
  // Integers nested in arrays and objects are converted too. Above 2^53 neighbours can share one
  // value: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer()) v = v.get<double>();
  else if (v.is_structured())
    for (auto& e : v) numbersToDouble(e);
}

std::string_view jsonKind(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_structured()) return "json";
  return "text";
}

// Null elements are let through and later become blank rows. An empty array passes here as well
// and is refused by parseJSON with its own message.
bool arrayOfObjects(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_object() && !e.is_null()) return false;
  return true;
}

}  // namespace

// The decoded document is held; its rows are made batch by batch.
Result<parsedTable> parseJSON(std::string_view data) {
  auto parsed = json::Parse(data);
  const Json* arr = nullptr;
  std::string first_err;
  if (!parsed) first_err = ErrorText(parsed.error());
  else if (arrayOfObjects(*parsed)) arr = &*parsed;
  else {
    first_err = parsed->is_array() ? "json: cannot unmarshal array element into object"
                                   : "json: cannot unmarshal " + std::string(parsed->type_name()) + " into array";
    if (parsed->is_object()) {
      auto it = parsed->find("rows");
      if (it != parsed->end() && arrayOfObjects(*it)) arr = &*it;
    }
  }
  if (!arr)
    return Fail(invalid("JSON 解析失败：须为对象数组 [{...}] 或 {\"rows\": [...]}, " + first_err));
  if (arr->empty()) return Fail(invalid("JSON 数据为空数组，无法推断 schema"));
  VT_CHECK(checkRows(arr->size()));
  // The set fixes the column order: names come out sorted, not in the order of the file, so
  // [{"b":1},{"a":2}] gives the columns a, b.
  std::set<std::string> keys;
  for (const auto& obj : *arr) {
    if (!obj.is_object()) continue;
    for (const auto& [k, v] : obj.items()) {
      (void)v;
      if (keys.count(k)) continue;
      VT_CHECK(validateColumnName(k));
      keys.insert(k);
      VT_CHECK(checkColumns(keys.size()));
    }
  }
  if (keys.empty()) return Fail(invalid("JSON 对象无键，无法推断 schema"));
  VT_CHECK(checkCells(arr->size(), keys.size()));
  parsedTable out;
  out.rowCount = arr->size();
  for (const auto& k : keys) out.columns.push_back({.Name = k, .Type = "", .Nullable = true});
  std::vector<bool> fixed(keys.size(), false);
  for (const auto& obj : *arr) {
    if (!obj.is_object()) continue;
    for (size_t i = 0; i < out.columns.size(); ++i) {
      auto it = obj.find(out.columns[i].Name);
      if (it == obj.end() || it->is_null()) continue;
      // Strings are measured by their raw bytes, arrays and objects by their written JSON. The
      // check stands before the test of fixed, so settled columns are covered as well.
      if (it->is_string()) VT_CHECK(checkCellBytes(it->get_ref<const std::string&>().size()));
      else if (it->is_structured()) VT_CHECK(checkCellBytes(json::Write(*it).size()));
      auto kind = jsonKind(*it);
      auto& type = out.columns[i].Type;
      if (fixed[i]) continue;
      if (type.empty()) type = std::string(kind);
      else if (type != kind) {
        type = "text";
        fixed[i] = true;
      }
    }
  }
  for (auto& c : out.columns)
    if (c.Type.empty()) c.Type = "text";
  // Moving the document leaves arr pointing into a moved-from value, so the row array is looked up
  // again in its new home. Shared ownership keeps that address valid for every copy of the
  // function.
  auto doc = std::make_shared<Json>(std::move(*parsed));
  const Json* rows_of = arrayOfObjects(*doc) ? doc.get() : &(*doc)["rows"];
  out.forEachBatch = [doc, rows_of, columns = out.columns](const std::function<Status(std::vector<Row>&)>& each) -> Status {
    batcher rows(each);
    for (const auto& obj : *rows_of) {
      Row row(columns.size());
      // A null element still adds a blank row, so the rows handed on match rowCount.
      if (obj.is_object()) {
        for (size_t i = 0; i < columns.size(); ++i) {
          auto it = obj.find(columns[i].Name);
          if (it == obj.end() || it->is_null()) continue;
          Json v = *it;
          numbersToDouble(v);
          row[i] = std::move(v);
        }
      }
      VT_CHECK(rows.Add(std::move(row)));
    }
    return rows.Flush();
  };
  return out;
}

// Handles both separators and a drive prefix on whatever platform: "C:\data\sales.csv" and
// "C:sales.csv" both give "sales.csv". A name ending in a separator gives an empty string.
std::string BaseFileName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    name.remove_prefix(2);
  size_t p = name.find_last_of("/\\");
  if (p != std::string_view::npos) name.remove_prefix(p + 1);
  return std::string(name);
}

std::string DatasetService::UploadPath(std::string_view uri, std::string_view base_name) const {
  return (std::filesystem::path(data_dir_) / FileSafeName(uri) / FileSafeName(base_name)).string();
}

Status DatasetService::saveUploadFile(std::string_view uri, std::string_view base_name, std::string_view data) const {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(data_dir_) / FileSafeName(uri);
  std::string safe = FileSafeName(base_name);
  // "." and ".." are file-safe names too; neither names a file.
  if (safe.empty() || safe == "." || safe == "..") return Fail(NewError("上传文件名落盘路径为空"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(NewError("create " + dir.string() + ": " + ec.message()));
  fs::permissions(dir, fs::perms(0755), ec);
  fs::path file = dir / safe;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(NewError("open " + file.string() + ": cannot write"));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return Fail(NewError("write " + file.string() + ": failed"));
  }
  fs::permissions(file, fs::perms(0644), ec);
  return {};
}

// The name, the extension and the whole file are checked before the transaction opens, so an
// upload refused there touches neither the database nor the disk.
Result<Dataset> DatasetService::Upload(const ctx::Context& ctx, std::string_view name, std::string_view data,
                                       std::string_view filename, std::string_view user_id) const {
  std::string ds_name(text::TrimSpace(name));
  std::string base = BaseFileName(text::TrimSpace(filename));
  if (ds_name.empty()) {
    const std::string& b = base;
    size_t dot = b.rfind('.');
    // The test dot > 0 keeps a name such as ".csv" whole instead of emptying it. "sales.q1.csv"
    // loses only its last extension and gives "sales.q1".
    ds_name = (dot != std::string::npos && dot > 0) ? b.substr(0, dot) : b;
    ds_name = std::string(text::TrimSpace(ds_name));
  }
  if (ds_name.empty()) return Fail(invalid("数据集名称不能为空（且无法从文件名推导）"));
  VT_CHECK(validateDatasetName(ds_name));
  if (data.empty()) return Fail(invalid("上传文件内容为空"));
  if (base.empty()) return Fail(invalid("文件名 filename 不能为空"));
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : text::ToLower(base.substr(dot));
  Result<parsedTable> parsed = Fail(NewError("unparsed"));
  if (ext == ".csv") parsed = parseCSV(data);
  else if (ext == ".json") parsed = parseJSON(data);
  else if (ext == ".xls" || ext == ".xlsx")
    return Fail(invalid("暂不支持 XLSX/XLS 电子表格：当前版本未内置表格读取组件，上传仅支持 CSV 与 JSON，"
                        "请将文件另存为 CSV 后重新上传"));
  else
    return Fail(invalid("不支持的文件类型 " + ext + "（仅支持 .csv/.json；XLSX 已降级跳过）"));
  if (!parsed) return Fail(parsed.error());

  Dataset d;
  d.ID = util::NewUUID();
  d.RID = util::NewUUID();
  // The table name and the upload directory both derive from this URI, and the URI from the new
  // RID, so two uploads of one file do not share them.
  d.URI = DatasetURI(d.RID);
  d.Name = ds_name;
  d.SourceType = SourceUpload;
  d.Status = "active";
  d.Owner = ownerOr(user_id, "system");
  d.SourceRef = SourceRef{.Filename = base}.Encode();
  d.SchemaJSON = encodeColumnsJSON(parsed->columns);
  d.SizeBytes = static_cast<int64_t>(data.size());
  std::string table = RowTableName(d.URI);
  // The row table, its rows and the record commit together or not at all; a
  // kept copy whose record did not commit is removed.
  bool saved = false;
  auto stored = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(createRowTable(ctx, tx, table, parsed->columns));
    // The count starts from zero each time the body starts, then adds up what writeRows reports
    // for each batch.
    d.RowCount = 0;
    VT_CHECK(parsed->forEachBatch([&](std::vector<Row>& batch) -> Status {
      VT_TRY(auto st, writeRows(ctx, tx, table, parsed->columns, batch));
      d.RowCount += st.rows;
      return {};
    }));
    // The file is written after the rows, so a failure in them leaves no file to remove. The flag
    // saved turns true only when this call succeeds, and it drives the cleanup below.
    if (auto s = saveUploadFile(d.URI, base, data); !s)
      return Fail(ierr::New(ierr::ErrInternalServer, "上传文件落盘失败", s.error()));
    saved = true;
    if (auto s = db::Insert(ctx, tx, d); !s)
      return Fail(ierr::New(ierr::ErrInternalServer, "创建数据集记录失败", s.error()));
    return {};
  });
  // Also reached when the body succeeded and the commit failed, which is why the flag is needed.
  // The directory is named by this upload's own URI, so it is removed whole.
  if (!stored) {
    if (saved) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(data_dir_) / FileSafeName(d.URI), ec);
    }
    if (ierr::AsQuendel(stored.error())) return Fail(stored.error());
    return Fail(ierr::New(ierr::ErrInternalServer, "创建数据集记录失败", stored.error()));
  }
  // The uploaded file is a source node named by its base name.
  recordLineage(ctx, "source", base, d.RID);
  logger_.Info("数据集已上传", {{"id", d.ID},
                                {"rid", d.RID},
                                {"name", d.Name},
                                {"rows", d.RowCount},
                                {"cols", static_cast<int64_t>(parsed->columns.size())},
                                {"bytes", static_cast<int64_t>(data.size())}});
  return d;
}

}  // namespace vantri::caldrin::dataset
