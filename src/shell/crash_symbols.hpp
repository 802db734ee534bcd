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

// Once at start, before this run writes records: makes each ".part" that a writer left when the
// process ended while it wrote ("crash-….json.part") the record of its name, told as cut short
// (record_of_cut_part), and names every record of the folder that waits to be named (each
// replaced whole). Nothing else is touched.
void tidy_crash_dir(const std::filesystem::path& dir);

// The last line of the message of a record cut short.
inline constexpr const char* record_cut_short = "(record cut short: the process ended while it was written)";

// The record that a ".part" left under `name` stands for: the record the .part holds where it is
// whole (the process ended between its write and its rename). Else it was cut short: its fields
// as far as they are whole; for the rest those of the record that stands under the name (an
// earlier version of the same record, written whole) where there is one (`standing`); then, of
// the value it is cut short in, what there is of it (of the context whole lines only); the
// instant of the name where nothing tells the time; and the message ends in a line of
// record_cut_short.
std::string record_of_cut_part(std::string_view part, const std::string* standing, std::string_view name);

}  // namespace mirv
