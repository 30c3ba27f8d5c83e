// The field lists of the records the command model borrows from the wire protocol, and the type
// traits the reader and the writer share.
#pragma once

#include <korvane/core/command.hpp>

#include <map>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::daemon::forms {

using core::field;
namespace form = core::form;

template <class T>
struct ExternalRecord : std::false_type {};

template <>
struct ExternalRecord<protocol::ProtocolVersion> : std::true_type {
  static constexpr auto fields() {
    using V = protocol::ProtocolVersion;
    return std::tuple{field("major", &V::major), field("minor", &V::minor)};
  }
};
template <>
struct ExternalRecord<wire::ReplayMetadata> : std::true_type {
  static constexpr auto fields() {
    using R = wire::ReplayMetadata;
    return std::tuple{field<form::byte_array>("nonce", &R::nonce), field("sequence", &R::sequence)};
  }
};
// The envelope's members in the declaration order of its JSON form.
template <>
struct ExternalRecord<wire::EnvelopeV1> : std::true_type {
  static constexpr auto fields() {
    using E = wire::EnvelopeV1;
    return std::tuple{field("id", &E::id),
                      field("version", &E::version),
                      field("sender", &E::sender),
                      field("recipient", &E::recipient),
                      field("route_class", &E::route_class),
                      field("content_type", &E::content_type),
                      field("created_at_ms", &E::created_at_ms),
                      field("expires_at_ms", &E::expires_at_ms),
                      field("ciphertext", &E::ciphertext),
                      field("replay", &E::replay),
                      field<form::with_default>("optional", &E::optional)};
  }
};

template <class T>
concept OwnFields = requires { T::fields(); };
template <class T>
concept Record = OwnFields<T> || ExternalRecord<T>::value;

template <Record T>
constexpr auto record_fields() {
  if constexpr (OwnFields<T>)
    return T::fields();
  else
    return ExternalRecord<T>::fields();
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { core::EnumInfo<T>::count; };
template <class T>
concept Unsigned = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                   std::is_same_v<T, uint64_t>;

}  // namespace korvane::daemon::forms
