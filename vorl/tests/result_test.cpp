// The engine's error texts, fixed output that users see, and the checked sides of Result.
#include "vorl/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fatal_text.h"

namespace vorl {
namespace {

// Both texts are compared whole, so a change in a single quote or space fails the test. Code that
// alters an error's wording has to alter the matching case here.
TEST(DbErrorText, DisplayAndDebugOfEveryVariant) {
  struct Case {
    DbError error;
    std::string display;
    std::string debug;
  };
  // A collection name is printed as byte values, so "ab" gives 97 and 98. Quotes and newlines pass
  // through display() unchanged, while debug() escapes them. An OS error shows its code and the
  // kind derived from it; a custom one shows the kind and text it was given.
  Case cases[] = {
      {DbError::collection_not_found(SharedBytes(std::string_view("ab"))), "Collection [97, 98] does not exist",
       "CollectionNotFound([97, 98])"},
      {DbError::unsupported("you are not able to free the first couple pages, which are allocated for system "
                            "internal purposes"),
       "Unsupported: you are not able to free the first couple pages, which are allocated for system internal "
       "purposes",
       "Unsupported(\"you are not able to free the first couple pages, which are allocated for system internal "
       "purposes\")"},
      {DbError::reportable_bug("failed to retrieve META page which should always be present"),
       "Unexpected bug has happened: failed to retrieve META page which should always be present. PLEASE REPORT "
       "THIS BUG!",
       "ReportableBug(\"failed to retrieve META page which should always be present\")"},
      {DbError::unsupported("say \"no\"\n"), "Unsupported: say \"no\"\n", "Unsupported(\"say \\\"no\\\"\\n\")"},
      {DbError::io(IoError::os(ENOENT)), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {DbError::io(IoError::custom(IoErrorKind::Other, "encountered torn segment")),
       "IO error: encountered torn segment", "Io(Custom { kind: Other, error: \"encountered torn segment\" })"},
      {DbError::corruption(), "Read corrupted data at file offset None backtrace ()",
       "Corruption { at: None, bt: () }"},
      {DbError::corruption(DiskPtr::inline_at(4096)), "Read corrupted data at file offset Some(Inline(4096)) backtrace ()",
       "Corruption { at: Some(Inline(4096)), bt: () }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // A copy means the same, except that an I/O error's copy displays the original's debug form.
    const DbError copy = c.error.clone();
    // I/O errors take their own branch because their copies do not keep the display text.
    if (const auto* io = c.error.get_if<DbError::Io>()) {
      // Stops the test here, since the next lines dereference this pointer.
      ASSERT_NE(copy.get_if<DbError::Io>(), nullptr);
      // The kind survives copying, so code that branches on it treats a copy like the original.
      // Only the text differs: a copy of the ENOENT error no longer displays the plain system
      // message.
      EXPECT_EQ(copy.get_if<DbError::Io>()->error.kind(), io->error.kind());
      EXPECT_EQ(copy.display(), "IO error: " + io->error.debug());
    } else {
      EXPECT_EQ(copy.display(), c.display);
      EXPECT_EQ(copy.debug(), c.debug);
    }
  }
}

// Several codes may share one kind: EACCES and EPERM both become PermissionDenied. EIO is expected
// to come out as Other.
TEST(DbErrorText, IoErrorKindsFollowTheOperatingSystemCode) {
  const std::pair<int, IoErrorKind> cases[] = {
      {ENOENT, IoErrorKind::NotFound},   {EACCES, IoErrorKind::PermissionDenied}, {EPERM, IoErrorKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists}, {EAGAIN, IoErrorKind::WouldBlock},     {EINVAL, IoErrorKind::InvalidInput},
      {EINTR, IoErrorKind::Interrupted}, {ENOMEM, IoErrorKind::OutOfMemory},      {EIO, IoErrorKind::Other},
  };
  for (const auto& [code, kind] : cases) {
    const IoError e = IoError::os(code);
    EXPECT_EQ(e.kind(), kind) << code;
    // The raw code is kept beside the kind, so codes that share a kind can still be told apart.
    EXPECT_EQ(e.os_code(), code);
  }
  EXPECT_EQ(IoError::os(EIO).display(), "Input/output error (os error 5)");
}

TEST(ResultSides, AskingForTheMissingSideIsAFatalError) {
  Result<int> failed = DbError::reportable_bug("lost");
  Result<int> held = 5;
  // A default-constructed Result<void> is a success.
  Result<void> done;
  Result<void> not_done = DbError::corruption();
  // The message carries the debug form of the held error, so the original cause is not lost when
  // value() is called by mistake.
  const std::string value_of_error = "called value() on an error: ReportableBug(\"lost\")";
  // The plain, const and rvalue calls may each pick a different overload, so each is checked, as
  // is operator*.
  EXPECT_EQ(testing::fatal_text([&] { (void)failed.value(); }), value_of_error);
  EXPECT_EQ(testing::fatal_text([&] { (void)std::as_const(failed).value(); }), value_of_error);
  // std::move is only a cast, and the call fails before taking anything out, so failed still holds
  // its error for the next check.
  EXPECT_EQ(testing::fatal_text([&] { (void)std::move(failed).value(); }), value_of_error);
  EXPECT_EQ(testing::fatal_text([&] { (void)*failed; }), value_of_error);
  EXPECT_EQ(testing::fatal_text([&] { (void)held.error(); }), "called error() on a value");
  // This failed call must leave the value in place too: held is read again below and must still be
  // 5.
  EXPECT_EQ(testing::fatal_text([&] { (void)std::move(held).error(); }), "called error() on a value");
  EXPECT_EQ(testing::fatal_text([&] { (void)done.error(); }), "called error() on a value");
  EXPECT_EQ(testing::fatal_text([&] { (void)std::as_const(done).error(); }), "called error() on a value");
  // The sides that are there are handed out as before.
  EXPECT_EQ(held.value(), 5);
  EXPECT_TRUE(not_done.error().is<DbError::Corruption>());
}

}  // namespace
}  // namespace vorl
