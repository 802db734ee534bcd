#include "runtime/ipc.hpp"

#include <limits>

namespace mirv {

std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + dump_compact(v) + "`";
        case json::value_t::string: return "string " + dump_compact(v);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

mirv::error args_reader::invalid(const char* key, const std::string& cause) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.cmd + "`: " + cause);
}

result<const json*> args_reader::find(const char* key) const {
    if (call_.bytes) {
        return invalid(key, "command " + call_.cmd + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    }
    if (call_.args.is_object()) {
        auto it = call_.args.find(key);
        if (it != call_.args.end()) return &*it;
    }
    return invalid(key, "command " + call_.cmd + " missing required key " + key);
}

template <class T>
result<T> args_reader::integer(const char* key, const char* type_name) const {
    auto v = find(key);
    if (!v) return v.err();
    const json& j = **v;
    auto mismatch = [&] { return invalid(key, "invalid type: " + describe_json_value(j) + ", expected " + type_name); };
    auto out_of_range = [&] { return invalid(key, "invalid value: " + describe_json_value(j) + ", expected " + type_name); };
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return out_of_range();
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return out_of_range();
        }
        return static_cast<T>(s);
    }
    return mismatch();
}

result<std::int64_t> args_reader::i64(const char* key) const { return integer<std::int64_t>(key, "i64"); }
result<std::int32_t> args_reader::i32(const char* key) const { return integer<std::int32_t>(key, "i32"); }
result<std::uint32_t> args_reader::u32(const char* key) const { return integer<std::uint32_t>(key, "u32"); }
result<std::uint16_t> args_reader::u16(const char* key) const { return integer<std::uint16_t>(key, "u16"); }

result<bool> args_reader::boolean(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    if (!(*v)->is_boolean()) return invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a boolean");
    return (*v)->get<bool>();
}

result<std::string> args_reader::text(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    if (!(*v)->is_string()) return invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a string");
    return (*v)->get<std::string>();
}

result<std::vector<std::string>> args_reader::text_list(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    const json& j = **v;
    if (!j.is_array()) return invalid(key, "invalid type: " + describe_json_value(j) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        if (!e.is_string()) return invalid(key, "invalid type: " + describe_json_value(e) + ", expected a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace mirv
