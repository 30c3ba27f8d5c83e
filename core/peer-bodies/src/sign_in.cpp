// Sign-in request, proof and response.
#include <korvane/peer_bodies/sign_in.hpp>

#include "records.hpp"

namespace korvane::peer_bodies {

using cbor::Item;
using cbor::Writer;
using namespace detail;

namespace {

// Converts sign-in requests and responses between CBOR and their structs. Readers go from
// body_item through map_entries to the field readers of the record or variant, and writers emit
// the same keys in a fixed order. Positions in the name and field tables double as case numbers in
// the readers, so reordering a table changes what is read into which member.
constexpr std::string_view kRequestFields[] = {"proof", "nonce_salt", "platform", "device_key"};
constexpr std::string_view kProofNames[] = {"google_id_token", "google_code"};
constexpr std::string_view kResultNames[] = {"status", "error"};

BodyResult<SignInProof> read_proof(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "internally tagged enum SignInProof"));
  auto tagged = BASE_TRY(split_tagged(entries, "proof", kProofNames, TagKind::text));
  SignInProof p;
  // name_index yields only 0 or 1 for this table, so everything past this branch is google_code.
  if (tagged.variant == 0) {
    SignInProof::GoogleIdToken v;
    BASE_TRY(one_field(tagged.rest, "id_token", [&](const Item& i) -> BodyResult<void> {
      v.id_token = BASE_TRY(read_text(i));
      return {};
    }));
    p.value = std::move(v);
    return p;
  }
  static constexpr std::string_view fields[] = {"code", "code_verifier", "redirect_uri"};
  SignInProof::GoogleCode v;
  auto seen = BASE_TRY(read_fields(tagged.rest, fields, [&](size_t i, const Item& item) -> BodyResult<void> {
    std::string text = BASE_TRY(read_text(item));
    (i == 0 ? v.code : i == 1 ? v.code_verifier : v.redirect_uri) = std::move(text);
    return {};
  }));
  // all_of(3) is 0b111: code, code_verifier and redirect_uri must all be present.
  BASE_TRY(require(seen, fields, all_of(3)));
  p.value = std::move(v);
  return p;
}

}  // namespace

BodyResult<SignInRequest> SignInCodec::read_request(base::ByteView body) {
  auto item = BASE_TRY(body_item(body, kMaxRequest));
  auto entries = BASE_TRY(map_entries(item, "struct SignInRequest"));
  SignInRequest r;
  auto seen = BASE_TRY(read_fields(entries, kRequestFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    switch (i) {
      case 0: r.proof = BASE_TRY(read_proof(v)); break;
      case 1: r.nonce_salt = BASE_TRY(read_text(v)); break;
      case 2: r.platform = BASE_TRY(read_platform(v)); break;
      // An explicit null counts as seen but leaves device_key unset, the same result as leaving
      // the key out.
      case 3: if (!v.is_null()) r.device_key = BASE_TRY(read_text(v)); break;
    }
    return {};
  }));
  // Bits 0 to 2 are required; device_key is bit 3 and stays optional.
  BASE_TRY(require(seen, kRequestFields, all_of(3)));
  return r;
}

BodyResult<SignInResponse> SignInCodec::read_response(base::ByteView body) {
  auto item = BASE_TRY(body_item(body, kMaxResponse));
  auto entries = BASE_TRY(map_entries(item, "internally tagged enum SignInResponse"));
  auto tagged = BASE_TRY(split_tagged(entries, "result", kResultNames, TagKind::text));
  SignInResponse r;
  if (tagged.variant == 0) {
    r.value = BASE_TRY(read_status(tagged.rest));
    return r;
  }
  SignInResponse::Error e;
  BASE_TRY(one_field(tagged.rest, "error", [&](const Item& i) -> BodyResult<void> {
    // The code is taken as any text and is not matched against a list of names here.
    e.code = BASE_TRY(read_text(i));
    return {};
  }));
  r.value = std::move(e);
  return r;
}

base::Bytes SignInCodec::write_request(const SignInRequest& r) {
  base::Bytes out;
  Writer w(out);
  // The header states the entry count in advance, so it must agree with the device_key test at the
  // end.
  w.map(r.device_key ? 4 : 3);
  w.text("proof");
  if (const auto* t = std::get_if<SignInProof::GoogleIdToken>(&r.proof.value)) {
    // This nested map has its own "proof" key, the tag that read_proof splits on, distinct from
    // the outer field of that name.
    w.map(2);
    w.text("proof");
    w.text(kProofNames[0]);
    w.text("id_token");
    w.text(t->id_token);
  } else {
    const auto& c = std::get<SignInProof::GoogleCode>(r.proof.value);
    w.map(4);
    w.text("proof");
    w.text(kProofNames[1]);
    w.text("code");
    w.text(c.code);
    w.text("code_verifier");
    w.text(c.code_verifier);
    w.text("redirect_uri");
    w.text(c.redirect_uri);
  }
  w.text("nonce_salt");
  w.text(r.nonce_salt);
  w.text("platform");
  w.text(name(r.platform));
  if (r.device_key) {
    w.text("device_key");
    w.text(*r.device_key);
  }
  return out;
}

base::Bytes SignInCodec::write_response(const SignInResponse& response) {
  base::Bytes out;
  Writer w(out);
  if (const auto* s = std::get_if<AccountStatus>(&response.value)) {
    // No map header is written on this path before the call, unlike the error path below.
    write_status_after_tag(w, "result", "status", *s);
    return out;
  }
  w.map(2);
  w.text("result");
  // The first "error" is the value of the "result" tag; the second is the key that holds the code.
  w.text("error");
  w.text("error");
  w.text(std::get<SignInResponse::Error>(response.value).code);
  return out;
}

}  // namespace korvane::peer_bodies
