#pragma once
// Why the store refused a statement or an open: its kind (the code a refusal carries in its
// result, runtime/result.hpp), and its words as the pages and the agent's clients read them, for
// a write and for a read. Callers decide by the kind, never by the words.

#include <string>

#include "runtime/result.hpp"

namespace mirv {

// The refusal of a write, as the pages and the agent's clients read it.
inline constexpr const char* read_only_refusal = "数据库文件只读，改动无法保存";
inline constexpr const char* damaged_refusal = "数据库文件已损坏，改动无法保存";
inline constexpr const char* unchecked_refusal = "数据库文件未能完成检查，改动无法保存";
inline constexpr const char* replaced_refusal = "数据库文件已被移走或替换，改动无法保存";
// Another program holds the file (a lock kept past the busy timeout): nothing was written.
inline constexpr const char* busy_refusal = "另一个程序正在使用数据库文件，改动没有保存，请稍后重试";
// Another program is writing the file now (a copy over it under way): nothing was written.
inline constexpr const char* rewriting_refusal = "另一个程序正在改写数据库文件，改动没有保存，请稍后重试";
// The disk has no room for the change.
inline constexpr const char* full_refusal = "磁盘空间不足，改动没有保存";
// The same causes, for a read that could not be made.
inline constexpr const char* damaged_read_refusal = "数据库文件已损坏，无法读取";
inline constexpr const char* replaced_read_refusal = "数据库文件已被移走或替换，无法读取";
inline constexpr const char* busy_read_refusal = "另一个程序正在使用数据库文件，暂时无法读取，请稍后重试";
inline constexpr const char* rewriting_read_refusal = "另一个程序正在改写数据库文件，暂时无法读取，请稍后重试";
// The store could not be opened at all (SQLite's or the system's words follow).
inline constexpr const char* unopened_refusal = "数据库文件无法打开";
// The file at the store's place lacks the tables or columns every store of the program has
// (another database put there, or a file cut short).
inline constexpr const char* schema_refusal = "数据库文件里没有岚 Mirv 的表或列，改动没有保存";
inline constexpr const char* schema_read_refusal = "数据库文件里没有岚 Mirv 的表或列，无法读取";

enum class store_refusal : int {
    none = 0,
    read_only,  // the file cannot be written
    damaged,    // SQLite's word of damage about a file that held still
    unchecked,  // the integrity check could not run
    replaced,   // moved away, deleted, or another store in its place
    busy,       // another program holds a lock past the busy timeout
    rewriting,  // another program is writing the file now
    full,       // the disk has no room
    unopened,   // it could not be opened at all
    schema,     // no tables or columns of the program's
};

// The kind of the refusal whose words (for a write or a read) are `text`, by which of the
// constants above it is (the very pointer, not its words); none for anything else.
inline store_refusal store_refusal_of_constant(const char* text) {
    struct pair {
        const char* write;
        const char* read;
        store_refusal kind;
    };
    static constexpr pair pairs[] = {
        {read_only_refusal, read_only_refusal, store_refusal::read_only},
        {damaged_refusal, damaged_read_refusal, store_refusal::damaged},
        {unchecked_refusal, unchecked_refusal, store_refusal::unchecked},
        {replaced_refusal, replaced_read_refusal, store_refusal::replaced},
        {busy_refusal, busy_read_refusal, store_refusal::busy},
        {rewriting_refusal, rewriting_read_refusal, store_refusal::rewriting},
        {full_refusal, full_refusal, store_refusal::full},
        {unopened_refusal, unopened_refusal, store_refusal::unopened},
        {schema_refusal, schema_read_refusal, store_refusal::schema},
    };
    for (const pair& p : pairs)
        if (text == p.write || text == p.read) return p.kind;
    return store_refusal::none;
}

// A failure of that kind with those words (and what follows them).
inline error store_fail(store_refusal kind, std::string text) { return fail(std::move(text), static_cast<int>(kind)); }
inline error store_fail(const char* refusal, const std::string& more = {}) {
    return store_fail(store_refusal_of_constant(refusal), std::string(refusal) + more);
}

inline bool is_refusal(int code, store_refusal kind) { return code == static_cast<int>(kind); }

}  // namespace mirv
