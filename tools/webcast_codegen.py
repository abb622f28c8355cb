#!/usr/bin/env python3
"""Generates the webcast record types and their decoders from the proto3 schema.

usage: webcast_codegen.py SCHEMA.proto OUT_DIR PARTS

Writes OUT_DIR/webcast/generated/records.hpp (the record structs, one per message) and
OUT_DIR/webcast/generated/records_0.cpp ... records_<PARTS-1>.cpp (one key loop per record that
switches directly on the field number, the decode entry points, equality and the dump text; the
records dealt to the parts in turn, so that they compile side by side), with decoders.hpp, what
the parts share. Only the proto3
subset that the schema uses is read: messages with singular, repeated and map fields of
the types int64, int32, bool, string, bytes and message names.
"""

import os
import re
import sys

SCALARS = {
    "int64": "std::int64_t",
    "int32": "std::int32_t",
    "bool": "bool",
    "string": "std::string",
    "bytes": "std::string",
}
DEFAULTS = {"int64": " = 0", "int32": " = 0", "bool": " = false", "string": "", "bytes": ""}

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not
not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires
return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while xor xor_eq
""".split())


class Field:
    def __init__(self, label, type_name, name, number, key_type=None):
        self.label = label          # "single", "repeated" or "map"
        self.type = type_name       # value type
        self.key_type = key_type    # map key type
        self.name = name            # the schema's name, as error paths print it
        self.number = number
        self.member = name + "_" if name in CPP_KEYWORDS else name

    def is_scalar(self):
        return self.type in SCALARS


def fail(message):
    sys.stderr.write("webcast_codegen: %s\n" % message)
    sys.exit(2)


def parse(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    messages = []
    names = set()
    for match in re.finditer(r"message\s+(\w+)\s*\{([^{}]*)\}", text):
        name, body = match.group(1), match.group(2)
        if name in names:
            fail("duplicate message " + name)
        names.add(name)
        fields = []
        for statement in body.split(";"):
            statement = " ".join(statement.split())
            if not statement or statement.startswith("reserved") or statement.startswith("option"):
                continue
            m = re.fullmatch(r"map\s*<\s*(\w+)\s*,\s*(\w+)\s*>\s+(\w+)\s*=\s*(\d+)", statement)
            if m:
                fields.append(Field("map", m.group(2), m.group(3), int(m.group(4)), m.group(1)))
                continue
            m = re.fullmatch(r"(repeated\s+)?(\w+)\s+(\w+)\s*=\s*(\d+)", statement)
            if not m:
                fail("cannot read field '%s' of %s" % (statement, name))
            fields.append(Field("repeated" if m.group(1) else "single", m.group(2), m.group(3), int(m.group(4))))
        numbers = [f.number for f in fields]
        if len(numbers) != len(set(numbers)):
            fail("duplicate field number in " + name)
        messages.append((name, fields))
    for name, fields in messages:
        for f in fields:
            if not f.is_scalar() and f.type not in names:
                fail("unknown type %s in %s.%s" % (f.type, name, f.name))
            if f.label == "map" and f.key_type not in ("string", "int64", "int32", "bool"):
                fail("unsupported map key type in %s.%s" % (name, f.name))
    return messages


def member_type(f):
    if f.label == "map":
        value = SCALARS.get(f.type, f.type)
        return "std::map<%s, %s>" % (SCALARS[f.key_type], value)
    if f.label == "repeated":
        return "std::vector<%s>" % SCALARS.get(f.type, f.type)
    if f.is_scalar():
        return SCALARS[f.type]
    return "Box<%s>" % f.type


def order_for_definition(messages):
    """Structs must be complete where a list or map holds them by value."""
    by_name = dict(messages)
    done, order, visiting = set(), [], set()

    def visit(name):
        if name in done:
            return
        if name in visiting:
            fail("records hold each other by value: " + name)
        visiting.add(name)
        for f in by_name[name]:
            if f.label in ("repeated", "map") and not f.is_scalar() and f.type != name:
                visit(f.type)
        visiting.discard(name)
        done.add(name)
        order.append(name)

    for name, _ in messages:
        visit(name)
    return [(name, by_name[name]) for name in order]


def generate_header(messages):
    out = []
    w = out.append
    w("// Generated by tools/webcast_codegen.py from the webcast schema. Do not edit.")
    w("#pragma once")
    w("")
    w('#include "webcast/box.hpp"')
    w('#include "webcast/decode_error.hpp"')
    w("")
    w("#include <cstdint>")
    w("#include <expected>")
    w("#include <map>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <vector>")
    w("")
    w("namespace vanto::webcast {")
    w("")
    for name, _ in messages:
        w("struct %s;" % name)
    w("")
    for name, fields in order_for_definition(messages):
        w("struct %s {" % name)
        for f in sorted(fields, key=lambda f: f.number):
            default = DEFAULTS[f.type] if f.label == "single" and f.is_scalar() else ""
            w("    %s %s%s; // %d" % (member_type(f), f.member, default, f.number))
        w("")
        w("    static constexpr std::string_view record_name = \"%s\";" % name)
        w("    bool operator==(%s const&) const;" % name)
        w("};")
        w("")
    w("// Decodes one whole record from its bytes with the full nesting budget.")
    w("template<class Record>")
    w("std::expected<Record, WebcastDecodeError> decode_record(std::string_view bytes);")
    w("")
    for name, _ in messages:
        w("template<> std::expected<%s, WebcastDecodeError> decode_record<%s>(std::string_view bytes);" % (name, name))
    w("")
    w("// One line of canonical text per record: fields in number order, defaults left out.")
    for name, _ in messages:
        w("void append_dump(std::string& out, %s const& record);" % name)
    w("")
    w("}")
    return "\n".join(out) + "\n"


def field_case(record, f):
    path = 'context.fail_at("%s", "%s")' % (record, f.name)
    m = "record." + f.member
    if f.label == "single":
        if f.is_scalar():
            reader = {"int64": "read_int64", "int32": "read_int32", "bool": "read_bool",
                      "string": "read_string", "bytes": "read_bytes"}[f.type]
            call = "%s(reader, wire_type, %s, context)" % (reader, m)
        else:
            call = "read_nested(reader, wire_type, budget, %s, context)" % m
    elif f.label == "repeated":
        if f.type in ("int64", "int32", "bool"):
            call = "append_varints(reader, wire_type, %s, context)" % m
        elif f.type == "string":
            call = "append_string(reader, wire_type, %s, context)" % m
        elif f.type == "bytes":
            call = "append_bytes(reader, wire_type, %s, context)" % m
        else:
            call = "append_record(reader, wire_type, budget, %s, context)" % m
    else:
        call = "read_map_entry(reader, wire_type, budget, %s, context, %s, %s)" % (
            m, entry_reader(f.key_type), entry_reader(f.type))
    return "        case %d:\n            if (!%s) [[unlikely]]\n                return %s;\n            break;" % (
        f.number, call, path)


def entry_reader(type_name):
    if type_name in SCALARS:
        reader = {"int64": "read_int64", "int32": "read_int32", "bool": "read_bool",
                  "string": "read_string", "bytes": "read_bytes"}[type_name]
        return ("[&](Reader& body, WireType type, auto& target, int) { return %s(body, type, target, context); }"
                % reader)
    return ("[&](Reader& body, WireType type, %s& target, int entry_budget) { "
            "return read_value_record(body, type, entry_budget, target, context); }" % type_name)


def dump_value(type_name, expression):
    if type_name in ("int64", "int32"):
        return "out.append(std::to_string(%s));" % expression
    if type_name == "bool":
        return 'out.append(%s ? "true" : "false");' % expression
    if type_name in ("string", "bytes"):
        return "append_quoted(out, %s);" % expression
    return "append_dump(out, %s);" % expression


def generate_decoders_header(messages):
    out = []
    w = out.append
    w("// Generated by tools/webcast_codegen.py from the webcast schema. Do not edit.")
    w("// What the parts of the decoders share: each record's key loop is defined in one part and")
    w("// called from any, since a record's fields name records of other parts.")
    w("#pragma once")
    w("")
    w('#include "webcast/generated/records.hpp"')
    w('#include "webcast/detail/wire.hpp"')
    w('#include "webcast/detail/dump_text.hpp"')
    w("")
    w("namespace vanto::webcast::detail {")
    w("")
    for name, _ in messages:
        w("bool merge_record(%s& record, Reader& reader, std::uint8_t const* limit, int budget, DecodeContext& context);" % name)
    w("")
    w("""template<class T>
bool read_nested(Reader& reader, WireType wire_type, int budget, Box<T>& box, DecodeContext& context)
{
    return read_body(reader, wire_type, budget, context, [&](Reader& body, std::uint8_t const* limit, int inner_budget) {
        if (!box) {
            if (!context.charge(sizeof(T)))
                return false;
            box.ensure();
        }
        return merge_record(*box, body, limit, inner_budget, context);
    });
}

template<class T>
bool read_value_record(Reader& reader, WireType wire_type, int budget, T& value, DecodeContext& context)
{
    return read_body(reader, wire_type, budget, context, [&](Reader& body, std::uint8_t const* limit, int inner_budget) {
        return merge_record(value, body, limit, inner_budget, context);
    });
}

template<class T>
bool append_record(Reader& reader, WireType wire_type, int budget, std::vector<T>& list, DecodeContext& context)
{
    return read_body(reader, wire_type, budget, context, [&](Reader& body, std::uint8_t const* limit, int inner_budget) {
        return reserve_next(list, context) && merge_record(list.emplace_back(), body, limit, inner_budget, context);
    });
}
""")
    w("}")
    return "\n".join(out) + "\n"


def generate_part(messages, part, parts):
    """The decoders, equality and dump of every `parts`-th record from `part` on; part 0 also
    holds the registry of every record's codec."""
    out = []
    w = out.append
    w("// Generated by tools/webcast_codegen.py from the webcast schema. Do not edit.")
    w('#include "webcast/generated/decoders.hpp"')
    if part == 0:
        w('#include "webcast/record_registry.hpp"')
    w("")
    w("namespace vanto::webcast {")
    w("")
    w("using namespace detail;")
    w("")
    for name, fields in messages[part::parts]:
        w("bool detail::merge_record(%s& record, Reader& reader, std::uint8_t const* limit, int budget, DecodeContext& context)" % name)
        w("{")
        if not fields:
            w("    (void)record;")
        w("    while (reader.cur < limit) {")
        w("        std::uint32_t field;")
        w("        WireType wire_type;")
        w("        if (!read_key(reader, field, wire_type, context)) [[unlikely]]")
        w("            return false;")
        if fields:
            w("        switch (field) {")
            for f in sorted(fields, key=lambda f: f.number):
                w(field_case(name, f))
            w("        default:")
            w("            if (!skip_field(reader, field, wire_type, budget, context)) [[unlikely]]")
            w("                return false;")
            w("            break;")
            w("        }")
        else:
            w("        if (!skip_field(reader, field, wire_type, budget, context)) [[unlikely]]")
            w("            return false;")
        w("    }")
        w("    return true;")
        w("}")
        w("")
        w("template<> std::expected<%s, WebcastDecodeError> decode_record<%s>(std::string_view bytes)" % (name, name))
        w("{")
        w("    DecodeContext context;")
        w("    context.memory_left = decode_memory_limit(bytes.size());")
        w("    auto const* begin = reinterpret_cast<std::uint8_t const*>(bytes.data());")
        w("    Reader reader { begin, begin + bytes.size() };")
        w("    %s record;" % name)
        w("    if (!merge_record(record, reader, reader.end, FULL_BUDGET, context))")
        w("        return std::unexpected(std::move(context.error));")
        w("    return record;")
        w("}")
        w("")
        # Spelled out rather than defaulted: a defaulted comparison of a record that lists
        # itself (UserIdentity.top_fans) crashes some clang versions.
        members = [f.member for f in sorted(fields, key=lambda f: f.number)]
        if members:
            w("bool %s::operator==(%s const& other) const" % (name, name))
            w("{")
            w("    return " + "\n        && ".join("%s == other.%s" % (m, m) for m in members) + ";")
            w("}")
        else:
            w("bool %s::operator==(%s const&) const" % (name, name))
            w("{")
            w("    return true;")
            w("}")
        w("")
        w("void append_dump(std::string& out, %s const& record)" % name)
        w("{")
        if not fields:
            w("    (void)record;")
        w('    out.push_back(\'{\');')
        w("    bool first = true;")
        w("    (void)first;")
        for f in sorted(fields, key=lambda f: f.number):
            m = "record." + f.member
            sep = '        if (!first) out.append(", ");\n        first = false;\n        out.append("%s: ");' % f.name
            if f.label == "single":
                if f.is_scalar():
                    cond = {"int64": "%s != 0", "int32": "%s != 0", "bool": "%s",
                            "string": "!%s.empty()", "bytes": "!%s.empty()"}[f.type] % m
                    w("    if (%s) {\n%s\n        %s\n    }" % (cond, sep, dump_value(f.type, m)))
                else:
                    w("    if (%s) {\n%s\n        %s\n    }" % (m, sep, dump_value(f.type, "*" + m)))
            elif f.label == "repeated":
                w("    if (!%s.empty()) {\n%s\n        out.push_back('[');\n"
                  "        for (std::size_t index = 0; index < %s.size(); ++index) {\n"
                  "            if (index != 0) out.append(\", \");\n            %s\n        }\n"
                  "        out.push_back(']');\n    }" % (m, sep, m, dump_value(f.type, m + "[index]")))
            else:
                w("    if (!%s.empty()) {\n%s\n        out.push_back('{');\n        bool first_entry = true;\n"
                  "        for (auto const& [key, value] : %s) {\n"
                  "            if (!first_entry) out.append(\", \");\n            first_entry = false;\n"
                  "            %s\n            out.append(\": \");\n            %s\n        }\n"
                  "        out.push_back('}');\n    }" % (m, sep, m, dump_value(f.key_type, "key"), dump_value(f.type, "value")))
        w("    out.push_back('}');")
        w("}")
        w("")
    if part != 0:
        w("}")
        return "\n".join(out) + "\n"
    w("template<class T>")
    w("static std::expected<std::string, WebcastDecodeError> decode_and_dump(std::string_view bytes)")
    w("{")
    w("    auto record = decode_record<T>(bytes);")
    w("    if (!record)")
    w("        return std::unexpected(std::move(record).error());")
    w("    std::string text;")
    w("    append_dump(text, *record);")
    w("    return text;")
    w("}")
    w("")
    w("std::span<RecordCodec const> record_codecs()")
    w("{")
    w("    static constexpr RecordCodec codecs[] = {")
    for name, _ in sorted(messages):
        w('        { "%s", &decode_and_dump<%s> },' % (name, name))
    w("    };")
    w("    return codecs;")
    w("}")
    w("")
    w("}")
    return "\n".join(out) + "\n"


def write_if_changed(path, content):
    try:
        if open(path, encoding="utf-8").read() == content:
            return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(content)


def main():
    if len(sys.argv) != 4 or not sys.argv[3].isdigit() or int(sys.argv[3]) < 1:
        fail("usage: webcast_codegen.py SCHEMA.proto OUT_DIR PARTS")
    messages = parse(sys.argv[1])
    parts = int(sys.argv[3])
    base = os.path.join(sys.argv[2], "webcast", "generated")
    write_if_changed(os.path.join(base, "records.hpp"), generate_header(messages))
    write_if_changed(os.path.join(base, "decoders.hpp"), generate_decoders_header(messages))
    for part in range(parts):
        write_if_changed(os.path.join(base, "records_%d.cpp" % part), generate_part(messages, part, parts))


if __name__ == "__main__":
    main()
