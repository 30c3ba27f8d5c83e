// The bodies of "/korvane/sign-in/1": a device proves a Google sign-in to the account service,
// which answers with the account's status or an error code.
//
// The request is a plain map of "proof", "nonce_salt", "platform" and, only when a device key
// is given, "device_key" (a null under that key reads as absent); the proof is a map tagged by
// its own key "proof". The response is tagged by "result": "status" with the account status in
// the same map, or "error" with the service's code as text. An error code the daemon does not
// know is not a decoding failure: it reads as an Error with that text.
#pragma once

#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/error.hpp>

#include <optional>
#include <string>
#include <variant>

namespace korvane::peer_bodies {

struct SignInProof {
  struct GoogleIdToken {
    std::string id_token;
    friend bool operator==(const GoogleIdToken&, const GoogleIdToken&) = default;
  };
  struct GoogleCode {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
    friend bool operator==(const GoogleCode&, const GoogleCode&) = default;
  };
  std::variant<GoogleIdToken, GoogleCode> value;
  friend bool operator==(const SignInProof&, const SignInProof&) = default;
};

struct SignInRequest {
  SignInProof proof;
  std::string nonce_salt;  // 32 lower-case hexadecimal characters from the daemon
  DevicePlatform platform = DevicePlatform::other;
  std::optional<std::string> device_key;  // 64 lower-case hexadecimal characters, when there is one
  friend bool operator==(const SignInRequest&, const SignInRequest&) = default;
};

struct SignInResponse {
  struct Error {
    std::string code;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<AccountStatus, Error> value;
  friend bool operator==(const SignInResponse&, const SignInResponse&) = default;
};

struct SignInCodec {
  static constexpr size_t kMaxRequest = 8192;
  static constexpr size_t kMaxResponse = 65536;
  static BodyResult<SignInRequest> read_request(base::ByteView body);
  static BodyResult<SignInResponse> read_response(base::ByteView body);
  static base::Bytes write_request(const SignInRequest& request);
  static base::Bytes write_response(const SignInResponse& response);
};

}  // namespace korvane::peer_bodies
