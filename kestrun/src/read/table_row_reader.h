// The row reader of a table model, in the two halves a cached read awaits and resumes: the file
// reads (a job that owns its path, run on the blocking pool at the row read) and the conversion of
// what they read, with the reader's Warn and Debug records, sorting and de-duplication, on the
// reading side once the files are in. A read abandoned at the file reads converts nothing and so
// writes no record of the table's rows.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "platform/result.h"

namespace kestrun {

// `convert` is the model's conversion, (path, filter, files) -> rows; an out-of-line function for
// models whose conversion is compiled once elsewhere.
template <class Model, auto convert_files = &api_model::rows_from_table_files<Model>>
struct TableRowReader {
  api_model::FilterOf<Model> filter;

  static auto file_read(const std::filesystem::path& path) {
    return [path] { return api_model::read_table_files<Model>(path); };
  }
  platform::Result<std::vector<typename Model::Row>> convert(
      const std::filesystem::path& path, const api_model::TableFiles& files) const {
    return convert_files(path, filter, files);
  }
};

}  // namespace kestrun
