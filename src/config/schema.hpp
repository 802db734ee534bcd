#pragma once
// The newest schema of mirv.db that this build knows: the pages migrate a file up to it
// (PRAGMA user_version). A file of a higher version was written by a newer program; this one
// never writes it and never lowers its version.

namespace mirv {

inline constexpr int database_schema_version = 5;

}  // namespace mirv
