/*
 * Checks the result type with small functions that succeed or fail on a flag. free_blocks() is the
 * source of the value or error; save() wraps its error in another kind, while check() passes it on
 * unchanged. The tests then look at values, error kinds and rendered messages, and at the
 * combinators.
 */
#include <base/result.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class DiskError { full, gone };
// Supplies the text that message() renders for this error kind; the overload for SaveError
// supplies the outer part of a wrapped message.
constexpr std::string_view error_text(DiskError e) {
  switch (e) {
    case DiskError::full: return "disk is full";
    case DiskError::gone: return "disk is gone";
  }
  // Reached for a value outside the enumerators, which an enum class can hold through a cast.
  return "unknown";
}
enum class SaveError { write_failed };
constexpr std::string_view error_text(SaveError) { return "save failed"; }

base::Result<int, base::Error<DiskError>> free_blocks(bool ok) {
  if (!ok) return base::unexpected(DiskError::full);
  return 42;
}

base::Result<std::string, base::Error<SaveError>> save(bool ok) {
  // On success n is 42; on failure the macro returns from save() at once, keeping the disk error's
  // text as the cause.
  int n = BASE_TRY_WRAP(free_blocks(ok), SaveError::write_failed);
  return std::to_string(n);
}

base::Result<void, base::Error<DiskError>> check(bool ok) {
  int n = BASE_TRY(free_blocks(ok));
  (void)n;
  return {};
}

TEST(Result, ValueAndErrorSides) {
  auto r = free_blocks(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  auto e = free_blocks(false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), DiskError::full);
  EXPECT_EQ(e.value_or(7), 7);
}

TEST(Result, WrappingRendersTextColonCause) {
  auto r = save(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SaveError::write_failed);
  EXPECT_EQ(r.error().message(), "save failed: disk is full");
  EXPECT_EQ(*save(true), "42");
}

TEST(Result, TryPropagatesIntoVoidResult) {
  EXPECT_TRUE(check(true));
  auto r = check(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk is full");
}

TEST(Result, MoveOnlyValuesAndCombinators) {
  base::Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(5));
  auto doubled = std::move(r).transform([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(*doubled, 10);
  base::Result<int, std::string> bad = base::unexpected(std::string("no"));
  // The mapped error is the length of "no", hence 2, so the error type changes from string to
  // size.
  auto mapped = std::move(bad).transform_error([](std::string s) { return s.size(); });
  EXPECT_EQ(mapped.error(), 2u);
  // A value type that equals the error type still picks the right side.
  base::Result<std::string, std::string> same = base::unexpected(std::string("err"));
  EXPECT_FALSE(same);
  EXPECT_EQ(same.error(), "err");
}

}  // namespace
