// What the tests of the content coder share: the valid values of every arm, the raw writer for
// hand-made inputs, and the coder's entry points and error type under short names.
#pragma once

#include "application_fixtures.hpp"
#include "support.hpp"

#include <korvane/protocol/application_wire.hpp>

namespace korvane::test::content {

using application_wire::decode_content;
using application_wire::encode_content;
using E = protocol::ApplicationWireError;
using test::Raw;

}  // namespace korvane::test::content
