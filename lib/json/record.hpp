#pragma once
// Typed reading and writing of records. A record type describes its fields once, in declaration
// order, by specialising `Record`:
//
//   template <> struct json::Record<Promo> {
//     static constexpr std::string_view name = "Promo";
//     static constexpr auto fields = std::tuple{json::field("code", &Promo::code),
//                                               json::field("percent", &Promo::percent)};
//   };
//
// A field of type std::optional<T> may be absent or null; every other field is required. A
// record is read from an object by key (unknown keys skipped, a key twice refused, the first
// missing required field named) or from an array by position, and written as a compact object
// with every field in declaration order (none as null).
//
// A record whose Record sets `lenient = true` is read as a file the user may have edited: its
// fields are std::optional of a string or a boolean; anything but an object gives every field
// none, a member of another type leaves its field none, and a key given twice keeps its last
// value. Only the JSON itself (its syntax, trailing text) can be refused.
//
// A std::variant of described records is externally tagged, each alternative known by its
// record's name. An alternative without fields is written as its name, a string, and read from
// that string or from {"Name":null}; any other is written and read as an object whose one member
// is its name with the record as its value. An unknown name, a second member, a record given by
// its name alone, or anything but null for one without fields is refused.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/json/document.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"

namespace tarnwick::json {

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T>
struct Record;

template <class T>
concept Described = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

// ---- reading ---------------------------------------------------------------------------------

inline bool read_value(Reader& r, bool& out) { return r.read(out); }
inline bool read_value(Reader& r, std::int64_t& out) { return r.read(out); }
inline bool read_value(Reader& r, std::uint64_t& out) { return r.read(out); }
inline bool read_value(Reader& r, double& out) { return r.read(out); }
inline bool read_value(Reader& r, std::string& out) { return r.read(out); }
inline bool read_value(Reader& r, nlohmann::json& out) { return r.read(out); }
inline bool read_value(Reader& r, Ignored& out) { return r.read(out); }
template <Described T>
bool read_value(Reader& r, T& out);
template <Described... T>
bool read_value(Reader& r, std::variant<T...>& out);

// JSON null is none; any other value must be a valid T.
template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
  if (r.peek().kind == Kind::null) {
    r.next();
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(r, value)) return false;
  out = std::move(value);
  return true;
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, std::size_t... I>
constexpr std::size_t index_of(std::string_view key, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  (void)((std::get<I>(Record<T>::fields).key == key ? (found = I, true) : false) || ...);
  return found;
}

template <class T>
concept Lenient = requires {
  requires Record<T>::lenient;
};

template <class V>
bool has_kind(Kind kind) {
  if constexpr (std::is_same_v<V, std::string>) {
    return kind == Kind::string;
  } else {
    static_assert(std::is_same_v<V, bool>, "a lenient record holds texts and booleans");
    return kind == Kind::boolean;
  }
}

// A member's value when it has the field's kind; any other value is read and dropped. Either way
// the member replaces what an earlier one with its key gave.
template <class V>
bool read_if_kind(Reader& r, std::optional<V>& slot) {
  slot.reset();
  if (has_kind<V>(r.peek().kind)) return read_value(r, slot);
  Ignored dropped;
  return r.read(dropped);
}

template <class T, class M>
bool read_member(Reader& r, M& slot) {
  if constexpr (Lenient<T>) {
    return read_if_kind(r, slot);
  } else {
    return read_value(r, slot);
  }
}

template <class T, std::size_t... I>
bool read_field(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_member<T>(r, out.*(std::get<I>(Record<T>::fields).member)), true)
                     : false) ||
         ...);
  return ok;
}

template <class T, std::size_t... I>
std::optional<std::string_view> first_missing(const std::array<bool, sizeof...(I)>& seen,
                                              std::index_sequence<I...>) {
  std::optional<std::string_view> missing;
  (void)((!seen[I] && !is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*
                                                                (std::get<I>(Record<T>::fields).member))>>
              ? (missing = std::get<I>(Record<T>::fields).key, true)
              : false) ||
         ...);
  return missing;
}

}  // namespace detail

template <Described T>
bool read_value(Reader& r, T& out) {
  constexpr std::size_t count = detail::field_count<T>;
  constexpr auto indices = std::make_index_sequence<count>{};
  const std::string name = "struct " + std::string(Record<T>::name);
  if constexpr (detail::Lenient<T>) {
    if (r.peek().kind != Kind::begin_object) {
      Ignored dropped;
      return r.read(dropped);
    }
  }
  const Token& first = r.next();
  if (first.kind == Kind::begin_object) {
    std::array<bool, count> seen{};
    for (;;) {
      const Token& t = r.next();
      if (t.kind == Kind::fault) return r.fail_syntax(t);
      if (t.kind == Kind::end_object) {
        if (auto missing = detail::first_missing<T>(seen, indices)) {
          return r.fail("missing field `" + std::string(*missing) + "`", t.end);
        }
        return true;
      }
      const std::size_t index = detail::index_of<T>(t.text, indices);
      if (index == count) {
        Ignored skipped;
        if (!r.read(skipped)) return false;
        continue;
      }
      if (seen[index] && !detail::Lenient<T>)
        return r.fail("duplicate field `" + quoted_part(t.text) + "`", t.end);
      seen[index] = true;
      if (!detail::read_field(r, out, index, indices)) return false;
    }
  }
  if (first.kind == Kind::begin_array) {
    for (std::size_t i = 0; i < count; ++i) {
      if (r.peek().kind == Kind::end_array) {
        return r.fail("invalid length " + std::to_string(i) + ", expected " + name + " with " +
                          std::to_string(count) + (count == 1 ? " element" : " elements"),
                      r.next().end);
      }
      if (!detail::read_field(r, out, i, indices)) return false;
    }
    const Token& t = r.next();
    if (t.kind == Kind::fault) return r.fail_syntax(t);
    if (t.kind != Kind::end_array) return r.fail("trailing characters", t.start + 1);
    return true;
  }
  return r.invalid_type(first, name);
}

namespace detail {

// Calls `f` with the type of the alternative named `name`; false when none is named so.
template <class... T, class F>
bool with_alternative(std::string_view name, F&& f) {
  return ((Record<T>::name == name ? (f(std::type_identity<T>{}), true) : false) || ...);
}

}  // namespace detail

template <Described... T>
bool read_value(Reader& r, std::variant<T...>& out) {
  const Token& first = r.next();
  bool ok = false;
  if (first.kind == Kind::string) {
    const bool named = detail::with_alternative<T...>(first.text, [&]<class A>(std::type_identity<A>) {
      if constexpr (detail::field_count<A> == 0) {
        out.template emplace<A>();
        ok = true;
      } else {
        ok = r.fail("invalid type: unit variant, expected struct variant", first.end);
      }
    });
    return named ? ok : r.fail("unknown variant `" + quoted_part(first.text) + "`", first.end);
  }
  if (first.kind != Kind::begin_object) return r.invalid_type(first, "a variant");
  const Token& tag = r.next();
  if (tag.kind == Kind::fault) return r.fail_syntax(tag);
  if (tag.kind != Kind::key) return r.fail("invalid length 0, expected a variant", tag.end);
  const bool named = detail::with_alternative<T...>(tag.text, [&]<class A>(std::type_identity<A>) {
    if constexpr (detail::field_count<A> == 0) {
      const Token& value = r.next();
      ok = value.kind == Kind::null ? (out.template emplace<A>(), true)
                                    : r.invalid_type(value, "unit variant");
    } else {
      A value{};
      ok = read_value(r, value) && (out.template emplace<A>(std::move(value)), true);
    }
  });
  if (!named) return r.fail("unknown variant `" + quoted_part(tag.text) + "`", tag.end);
  if (!ok) return false;
  const Token& close = r.next();
  if (close.kind == Kind::fault) return r.fail_syntax(close);
  if (close.kind != Kind::end_object)
    return r.fail("a variant has one member, found `" + quoted_part(close.text) + "`", close.end);
  return true;
}

// Reads one whole JSON text as a T: the value, then nothing but white space.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  const Document document(text);
  Reader reader(document);
  T out{};
  if (!read_value(reader, out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

// ---- writing ---------------------------------------------------------------------------------

inline void write_value(std::string& out, bool value) { append_bool(out, value); }
inline void write_value(std::string& out, std::int64_t value) { append_integer(out, value); }
inline void write_value(std::string& out, std::uint64_t value) { append_unsigned(out, value); }
inline void write_value(std::string& out, double value) { append_double(out, value); }
inline void write_value(std::string& out, const std::string& value) { append_string(out, value); }
template <Described T>
void write_value(std::string& out, const T& value);
template <Described... T>
void write_value(std::string& out, const std::variant<T...>& value);

template <class T>
void write_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out += "null";
  }
}

template <Described T>
void write_value(std::string& out, const T& value) {
  out += '{';
  std::apply(
      [&](const auto&... fields) {
        bool first = true;
        ((out += first ? "" : ",", first = false, append_string(out, fields.key), out += ':',
          write_value(out, value.*(fields.member))),
         ...);
      },
      Record<T>::fields);
  out += '}';
}

template <Described... T>
void write_value(std::string& out, const std::variant<T...>& value) {
  std::visit(
      [&]<class A>(const A& alternative) {
        if constexpr (detail::field_count<A> == 0) {
          append_string(out, Record<A>::name);
        } else {
          out += '{';
          append_string(out, Record<A>::name);
          out += ':';
          write_value(out, alternative);
          out += '}';
        }
      },
      value);
}

// The compact JSON text of a value.
template <class T>
std::string write(const T& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace tarnwick::json
