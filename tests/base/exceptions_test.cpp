/*
 * Pins down the coded exceptions and the result type that share the same codes. The first tests
 * fix the exact message layout, alone and nested, the table ties each exception type to its
 * number, and the last test covers success and comparison of codes. Handlers that match on the
 * text or the number depend on these values.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/exceptions.h"

namespace orvek::base {
namespace {

// The text begins with a newline, so the first of the four lines is empty, and it does not end
// with one.
TEST(CodedException, MessageIsFourLinesWithFullWidthBrackets) {
  FlashFileNotExistException error("/pkg not exist");
  EXPECT_EQ(std::string(error.what()),
            "\n【Code】 20001\n【Reason】The flashing path does not exist\n【Detail】/pkg not exist");
  EXPECT_EQ(error.message(), error.what());
  EXPECT_EQ(error.code().code, 20001);
}

// The inner message goes in whole as the outer detail, so its leading newline puts the second
// block on its own lines.
TEST(CodedException, NestedMessageHoldsTwoBlocks) {
  FastbootActionExecuteException inner("FAILunknown var");
  FastbootActionExecuteException outer(inner.message());
  EXPECT_EQ(outer.message(),
            "\n【Code】 20007\n【Reason】Fastboot execution failed\n【Detail】"
            "\n【Code】 20007\n【Reason】Fastboot execution failed\n【Detail】FAILunknown var");
}

TEST(CodedException, EachKindCarriesItsCode) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int code;
  };
  // The numbers are not unique: the not-found and load kinds of yaml failure both carry 20004, so
  // the code alone cannot tell them apart.
  const Case cases[] = {
      {"execute", [] { throw FastbootActionExecuteException("d"); }, 20007},
      {"file lost", [] { throw FastbootFileLostException("d"); }, 20008},
      {"device init", [] { throw FastbootDeviceInitException("d"); }, 20006},
      {"dir missing", [] { throw FlashFileNotExistException("d"); }, 20001},
      {"yaml not found", [] { throw FastbootYamlNotFoundException("d"); }, 20004},
      {"yaml load", [] { throw FastbootYamlLoadException("d"); }, 20004},
      {"yaml check", [] { throw FastbootYamlCheckException("d"); }, 20003},
      {"not supported", [] { throw FastbootActionNotSupportError("d"); }, 20009},
      {"var logic", [] { throw VarLogicExecuteError("d"); }, 20010},
      {"tcp", [] { throw TcpFeedBackConnectError("d"); }, 20011},
      {"partition file", [] { throw PartitionFileIllegalError("d"); }, 20012},
      {"config", [] { throw FlashFileConfigError("d"); }, 20013},
      {"not matched", [] { throw FlashNotMatchError("d"); }, 20014},
      {"compress", [] { throw CompressNotMatchError("d"); }, 20015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const BaseException& base) {
      // A cast to a reference throws std::bad_cast if the object is not a CodedException, which
      // fails the test.
      const auto& coded = dynamic_cast<const CodedException&>(base);
      EXPECT_EQ(coded.code().code, c.code);
      // The newline in the searched text stops a longer number with the same leading digits from
      // matching.
      EXPECT_NE(std::string(coded.what()).find("【Code】 " + std::to_string(c.code) + "\n"), std::string::npos);
    }
  }
}

TEST(FailMessage, ComparesByCodeNumberOnly) {
  EXPECT_TRUE(FailMessage::build_ok().ok());
  // The number 20000 alone makes this a success, whatever its text and description.
  EXPECT_TRUE(FailMessage(Code{20000, "other text"}, "x").ok());
  EXPECT_FALSE(FailMessage(FASTBOOT_EXECUTE_ERROR, "boom").ok());
  // These constants must differ in number, even though the two yaml exceptions above share one.
  EXPECT_TRUE(FLASH_YAML_NOT_EXIST_ERROR != FASTBOOT_YAML_LOAD_ERROR);
  EXPECT_EQ(FailMessage::build_ok().desc(), "");
}

}  // namespace
}  // namespace orvek::base
