// Errors of the MLS library: one enumeration, each member with a fixed text, wrapped in
// base::Error so that a lower layer's failure can travel as the cause.
#pragma once

#include <base/result.hpp>

#include <string_view>

namespace mls {

enum class ErrorKind {
  malformed,                 // bytes that do not decode as the expected structure
  encode_overflow,           // a vector longer than the variable-length header can carry
  unsupported_cipher_suite,  // any suite but 0x0003
  unsupported_version,       // a protocol version other than mls10
  invalid_argument,          // a caller-supplied value outside what the operation accepts
  crypto_failed,             // a primitive failed (bad key, low-order point, bad length)
  random_failed,             // the random source failed
  bad_signature,             // a signature that does not verify
  decrypt_failed,            // AEAD or HPKE authentication failed
  invalid_tree,              // a ratchet tree that breaks a structural rule
  tree_hash_mismatch,        // a tree whose hash is not the one it was announced with
  parent_hash_invalid,       // a parent node not covered by a valid parent-hash chain
  invalid_leaf_node,         // a leaf node that fails validation
  invalid_key_package,       // a key package that fails validation
  invalid_update_path,       // an UpdatePath that does not fit the tree or does not decrypt
  invalid_message,           // a framed message that fails a semantic check
  wrong_group,               // a message for another group
  epoch_ahead,               // a message from an epoch later than the current one
  epoch_unknown,             // a message from an epoch whose secrets are no longer kept
  generation_ahead,          // a generation beyond the forward window of the sender's ratchet
  generation_stale,          // a generation behind the window, or whose key was already used
  confirmation_mismatch,     // a confirmation tag that does not match
};

std::string_view error_text(ErrorKind k);

using Error = base::Error<ErrorKind>;

template <class T>
using Result = base::Result<T, Error>;

// The three classes of failure that a receiver of protected messages acts on differently.
enum class ErrorClass {
  failed,  // malformed, failed to decrypt or verify, or otherwise invalid: drop it
  ahead,   // from a later epoch or too far ahead in the ratchet: may become readable later
  stale,   // behind the kept window, from a dropped epoch, or already read: a replay or late copy
};

ErrorClass error_class(ErrorKind k);

}  // namespace mls
