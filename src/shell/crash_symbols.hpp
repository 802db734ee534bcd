#pragma once
// Names the frames of the crash records that the fatal-signal writer left (crash_signal.hpp):
// each frame "module(+0xoffset) [0xaddress]" becomes "module(function+0xoffset) [0xaddress]"
// with the function's name demangled, read from the module's own file (its symbol table, or
// the one of its separate debug file under /usr/lib/debug/.build-id) when that file still has
// the build id the record names; the message names the function that faulted. A frame that
// cannot be named keeps its module and offset. The record keeps its keys and their order.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirv {

// The record's text with its frames named, or the text unchanged when it is no fatal-signal
// record waiting to be named (or is no record at all).
std::string name_fault_record(std::string_view record);

// Once at start, before this run writes records: names every record of the folder that waits
// to be named (each replaced whole), and removes the ".part" files that a fault while the
// frames were written left beside a record ("crash-….json.part"). Nothing else is touched.
void tidy_crash_dir(const std::filesystem::path& dir);

}  // namespace mirv
