/*
 * Holds the names and version numbers of the program as compile-time constants; `version` repeats
 * the three numeric parts as text, so the four change together.
 */
#pragma once
// The product's identity, compiled in.

namespace mirv::identity {

inline constexpr const char* product_name = "岚 Mirv";
inline constexpr const char* version = "0.31.1";
inline constexpr int version_major = 0;
inline constexpr int version_minor = 31;
inline constexpr int version_patch = 1;
inline constexpr const char* identifier = "com.volenix.mirv";
inline constexpr const char* authors = "Volen";
inline constexpr const char* description = "岚 Mirv — 本地优先日程应用（Windows）";
inline constexpr const char* package_name = "mirv";

}  // namespace mirv::identity
