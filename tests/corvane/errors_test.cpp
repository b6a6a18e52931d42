/*
 * Pins down how failures are reported: the bracketed text, the ordered record and the stable type
 * names. Foreign exceptions enter through from_com, or through ensure_kompas_error, which hands an
 * existing CorvaneError back with its code and details kept. The wrapped errors carry the
 * operation name in the message and in the details, and the other details are filled only from
 * what the exception holds.
 */
#include "corvane/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/com/com_error.hpp"

using corvane::CorvaneError;
using corvane::ErrorDetails;
using nlohmann::ordered_json;

namespace {
// The other five fields stay empty, so a test shows the effect of just the one it sets afterwards.
ErrorDetails only(std::string operation) {
  return ErrorDetails{std::move(operation), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}
}  // namespace

TEST(CorvaneError, TextWithoutDetailsIsBracketedCodeAndMessage) {
  EXPECT_STREQ(CorvaneError("not_connected", "Сначала вызовите kompas_connect.").what(),
               "[not_connected] Сначала вызовите kompas_connect.");
  // Details without an HRESULT add nothing to the text.
  CorvaneError with_details("x", "Сообщение", false, only("op"));
  EXPECT_EQ(with_details.text(), "[x] Сообщение");
}

TEST(CorvaneError, TextWithHresultHasUnsignedUpperHexSuffix) {
  auto details = only("connect");
  // As an unsigned 32-bit number this is 4294967296 - 2147221021 = 2147746275, which is
  // 0x800401E3.
  details.hresult = -2147221021;
  CorvaneError error("connection_failed", "Нет КОМПАС.", false, details);
  EXPECT_EQ(error.text(), "[connection_failed] Нет КОМПАС. (HRESULT 0x800401E3)");
}

TEST(ErrorDetails, MapLeavesNullsOut) {
  EXPECT_EQ(only("x").to_dict().dump(), R"({"operation":"x"})");
  // The one stored hresult gives two keys in the map, the signed number and its unsigned hex form.
  ErrorDetails full{"op", -2147352567, "Kompas", "Плохо", 2, 5};
  EXPECT_EQ(
      full.to_dict().dump(-1, ' ', false),
      R"({"operation":"op","hresult_signed":-2147352567,"hresult_hex":"0x80020009","source":"Kompas","description":"Плохо","arg_error":2,"win32_error":5})");
}

TEST(CorvaneError, RecordKeysInOrderAndDiagnosticsOnlyWhenGiven) {
  CorvaneError plain("c", "m");
  EXPECT_EQ(plain.to_dict().dump(), R"({"code":"c","message":"m","retriable":false,"details":null})");
  // Here b stays before a: diagnostics keep their insertion order instead of being sorted.
  CorvaneError rich("c", "m", true, only("op"), ordered_json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(rich.to_dict().dump(),
            R"({"code":"c","message":"m","retriable":true,"details":{"operation":"op"},"diagnostics":{"b":1,"a":2}})");
  // plain had no diagnostics, so the first entry has to create the object.
  plain.add_diagnostic("journal_error", "x");
  EXPECT_EQ(plain.to_dict()["diagnostics"], (ordered_json{{"journal_error", "x"}}));
}

TEST(CorvaneError, FromComMapsComErrorInformation) {
  com::ComError com_error(com::DISP_E_EXCEPTION_, "Kompas.Application", "Нет документа", 1);
  auto error = CorvaneError::from_com("document_open", com_error);
  EXPECT_EQ(error.code(), "com_error");
  EXPECT_FALSE(error.retriable());
  EXPECT_EQ(error.message(), "КОМПАС не выполнил операцию «document_open»: Kompas.Application: Нет документа");
  ASSERT_TRUE(error.details());
  EXPECT_EQ(error.details()->operation, "document_open");
  EXPECT_EQ(error.details()->hresult, com::DISP_E_EXCEPTION_);
  EXPECT_EQ(error.details()->source, "Kompas.Application");
  EXPECT_EQ(error.details()->description, "Нет документа");
  EXPECT_EQ(error.details()->arg_error, 1);
  EXPECT_EQ(error.details()->win32_error, std::nullopt);
  // The text form names the HRESULT once.
  const auto text = error.text();
  ASSERT_NE(text.find("(HRESULT 0x80020009)"), std::string::npos);
  EXPECT_EQ(text.find("HRESULT"), text.rfind("HRESULT")) << text;

  // Empty strings and the argument index -1 count as absent and become nullopt; with no source or
  // description to quote, the message falls back to a general COM error text.
  auto bare = CorvaneError::from_com("x", com::ComError(com::E_FAIL_, "", "", -1));
  EXPECT_EQ(bare.details()->source, std::nullopt);
  EXPECT_EQ(bare.details()->description, std::nullopt);
  EXPECT_EQ(bare.details()->arg_error, std::nullopt);
  EXPECT_EQ(bare.text(), "[com_error] КОМПАС не выполнил операцию «x»: COM error (HRESULT 0x80004005)");
}

TEST(CorvaneError, FromComMapsSystemErrorNumberAndNothingForOthers) {
  std::filesystem::filesystem_error fs_error("open", std::make_error_code(std::errc::permission_denied));
  auto mapped = CorvaneError::from_com("открытие документа", fs_error);
  // The system error number is stored in hresult as it is, without being turned into an HRESULT.
  EXPECT_EQ(mapped.details()->hresult, static_cast<int>(std::errc::permission_denied));
  // Only the start is compared, because the wording of a filesystem_error differs between standard
  // libraries.
  EXPECT_EQ(mapped.message().rfind("КОМПАС не выполнил операцию «открытие документа»: ", 0), 0u);

  corvane::FileError file_error("нет файла", "/x", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(CorvaneError::from_com("x", file_error).details()->hresult, ENOENT);

  // A plain exception carries no number, so the details hold the operation alone.
  auto plain = CorvaneError::from_com("x", std::runtime_error("сбой"));
  EXPECT_EQ(plain.message(), "КОМПАС не выполнил операцию «x»: сбой");
  EXPECT_EQ(plain.details()->to_dict().dump(), R"({"operation":"x"})");
}

TEST(CorvaneError, EnsureKompasErrorKeepsBackEndErrors) {
  CorvaneError original("file_exists", "Файл уже существует", true, only("op"));
  // The operation given here is ignored: the details still say op, and retriable stays true.
  auto same = corvane::ensure_kompas_error("other", original);
  EXPECT_EQ(same.code(), "file_exists");
  EXPECT_TRUE(same.retriable());
  EXPECT_EQ(same.details()->operation, "op");
  EXPECT_EQ(corvane::ensure_kompas_error("other", std::logic_error("x")).code(), "com_error");
  // A thrown int has no what(), so its type name stands in for the text.
  EXPECT_EQ(corvane::ensure_kompas_error("o", std::make_exception_ptr(42)).message(),
            "КОМПАС не выполнил операцию «o»: UnknownError");
  EXPECT_EQ(corvane::ensure_kompas_error("o", std::make_exception_ptr(original)).code(), "file_exists");
}

TEST(ErrorTypeName, StableNames) {
  using corvane::error_type_name;
  EXPECT_EQ(error_type_name(CorvaneError("c", "m")), "CorvaneError");
  EXPECT_EQ(error_type_name(corvane::ArgumentError("m")), "ArgumentError");
  EXPECT_EQ(error_type_name(corvane::LookupError("m")), "LookupError");
  EXPECT_EQ(error_type_name(corvane::RuntimeError("m")), "RuntimeError");
  EXPECT_EQ(error_type_name(corvane::FileError("m")), "FileError");
  EXPECT_EQ(error_type_name(corvane::Cancelled()), "Cancelled");
  EXPECT_EQ(error_type_name(corvane::TimeoutError("m")), "TimeoutError");
  EXPECT_EQ(error_type_name(com::ComError(com::E_FAIL_, "", "")), "ComError");
  // filesystem_error is also a std::runtime_error, so the narrower type has to be recognised first
  // to give FileError.
  EXPECT_EQ(error_type_name(std::filesystem::filesystem_error("x", std::error_code())), "FileError");
  EXPECT_EQ(error_type_name(std::invalid_argument("x")), "ArgumentError");
  EXPECT_EQ(error_type_name(std::out_of_range("x")), "LookupError");
  EXPECT_EQ(error_type_name(std::runtime_error("x")), "RuntimeError");
  EXPECT_EQ(error_type_name(std::bad_alloc()), "MemoryError");
  EXPECT_EQ(error_type_name(std::make_exception_ptr(7)), "UnknownError");
}

TEST(ErrorTypes, FamiliesAreSensible) {
  // EXPECT_THROW accepts derived types, so these lines prove that a handler for the standard base
  // also catches the class.
  EXPECT_THROW(throw corvane::ArgumentError("x"), std::invalid_argument);
  EXPECT_THROW(throw corvane::LookupError("x"), std::out_of_range);
  EXPECT_THROW(throw corvane::TimeoutError("x"), std::runtime_error);
  EXPECT_THROW(throw CorvaneError("c", "m"), std::runtime_error);
  // Cancellation is not an ordinary failure.
  const corvane::Cancelled cancelled;
  const std::exception& as_exception = cancelled;
  // A null result means that catch (const std::runtime_error&) does not stop a cancellation, while
  // catch (const std::exception&) does.
  EXPECT_EQ(dynamic_cast<const std::runtime_error*>(&as_exception), nullptr);
}
