#pragma once
// Task rows written straight as JSON text, byte for byte as dump_wire / dump_indented write the
// objects task_row_to_json builds (keys in ascending byte order), without building them: the
// answer of list_tasks is produced in one pass over the rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirv::agent {

// One row of the task columns, in column order; the texts point into the statement's row.
struct task_row {
    std::int64_t id = 0;
    std::string_view title, note;
    std::int64_t due_at = 0, start_at = 0;
    bool all_day = false;
    std::int64_t priority = 0;
    std::string_view category;
    std::int64_t category_id = 0;
    bool done = false;
    std::int64_t done_at = 0, parent_id = 0, created_at = 0, updated_at = 0;
};

// Writes an array of task rows two ways at once: the compact text (dump_wire) into one buffer,
// and the indented text (dump_indented) already escaped as the contents of a JSON string into
// another. Texts that are not UTF-8 get replacement characters as dump_wire gives them.
class task_list_writer {
public:
    // `indented_escaped` may already hold text; the rows are appended to it.
    task_list_writer(std::string& compact, std::string& indented_escaped, std::size_t expected_rows);
    void add(const task_row& row);
    // Closes both arrays.
    void finish();
    std::size_t rows() const { return rows_; }

private:
    std::string& compact_;
    std::string& indented_;
    std::size_t rows_ = 0;
};

}  // namespace mirv::agent
