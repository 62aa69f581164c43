// Opening the password control's value with the bank's password key, the
// customer file and the Base64 reader they rely on.
#include <gtest/gtest.h>

#include "CustomerSide.h"
#include "common/Base64.h"
#include "server/service/Customers.h"
#include "server/service/PasswordValue.h"

namespace {

using namespace varden::testing;
using namespace varden::bankserver;
using std::chrono::milliseconds;
using std::chrono::minutes;

std::string Millis(std::chrono::system_clock::time_point when)
{
    return std::to_string(std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count());
}

TEST(PasswordValue, OpensTheTypedPasswordWithinTheTimeWindow)
{
    const auto key = NewRsaKey(2048);
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* what;
        std::string plain;
        std::string password;
    };
    const Case cases[] = {
        {"now", Millis(now) + "|246810", "246810"},
        {"four minutes old", Millis(now - minutes(4)) + "|abc123", "abc123"},
        {"clock of the service a little ahead", Millis(now + minutes(4)) + "|abc123", "abc123"},
        {"a bar in the password stays", Millis(now) + "|ab|c12", "ab|c12"},
        {"UTF-8 password", Millis(now) + "|\xE5\xAF\x86\xE7\xA0\x81", "\xE5\xAF\x86\xE7\xA0\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.password, OpenPasswordValue(key.get(), SealPassword(key.get(), c.plain), now));
    }
}

TEST(PasswordValue, RefusesValuesThatCannotBeTrusted)
{
    const auto key = NewRsaKey(2048);
    const auto otherKey = NewRsaKey(2048);
    const auto now = std::chrono::system_clock::now();
    std::string flipped = SealPassword(key.get(), Millis(now) + "|246810");
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string value;
        const char* reason;
    };
    const Case cases[] = {
        {"replayed after six minutes", SealPassword(key.get(), Millis(now - minutes(6)) + "|246810"), "stale"},
        {"stamped six minutes ahead", SealPassword(key.get(), Millis(now + minutes(6)) + "|246810"), "stale"},
        {"no time stamp", SealPassword(key.get(), "246810"), "no time stamp"},
        {"empty time stamp", SealPassword(key.get(), "|246810"), "no time stamp"},
        {"time stamp not a number", SealPassword(key.get(), "12x4|246810"), "not a number"},
        {"sealed for another key", SealPassword(otherKey.get(), Millis(now) + "|246810"), "does not decrypt"},
        {"damaged on the way", flipped, "does not decrypt"},
        {"not Base64", "%%%%", "not Base64"},
        {"empty", "", "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const std::string password = OpenPasswordValue(key.get(), c.value, now);
            ADD_FAILURE() << "opened: " << password;
        } catch (const PasswordValueError& error) {
            EXPECT_NE(std::string::npos, std::string(error.what()).find(c.reason)) << error.what();
        }
    }
}

TEST(PasswordValue, ComparesWholePasswords)
{
    EXPECT_TRUE(SamePassword("246810", "246810"));
    EXPECT_FALSE(SamePassword("246810", "24681"));
    EXPECT_FALSE(SamePassword("246810", "246811"));
    EXPECT_FALSE(SamePassword("", "246810"));
}

TEST(Base64Decode, ReadsWhatTheAssistantWritesAndNothingElse)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFu\r\nTWE=\r\n", "ManMa"},
        {"TQ==TQ==", std::nullopt},
        {"TQ=", std::nullopt},
        {"T===", std::nullopt},
        {"TW=u", std::nullopt},
        {"TWF", std::nullopt},
        {"TW-u", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto bytes = varden::bank::Base64Decode(text);
        ASSERT_EQ(expected.has_value(), bytes.has_value());
        if (expected)
            EXPECT_EQ(*expected, std::string(bytes->begin(), bytes->end()));
    }
}

TEST(Customers, TheDemoCustomerIsFoundByIdentityAndCard)
{
    const Customers customers = Customers::Demo();
    const Customer* customer = customers.Find(kDemoIdentityId, kDemoCardId);
    ASSERT_NE(nullptr, customer);
    EXPECT_EQ(kDemoPassword, customer->password);
    EXPECT_EQ(kDemoName, customer->name);
    EXPECT_NE(nullptr, customers.Find("11010519850615002x", "6222020200198765432")) << "check letter in any case";
    EXPECT_EQ(nullptr, customers.Find(kDemoIdentityId, "6222020200198765432")) << "another customer's card";
    EXPECT_TRUE(customers.KeyRefused("VRDB-REFUSED-0001"));
    EXPECT_FALSE(customers.KeyRefused("ANY-KEY"));
}

TEST(Customers, ReadsAFileAndNamesTheBadLine)
{
    const Customers customers = Customers::Parse("# test\r\ncustomer 123456789012345 42 abcdef Wang Fang\r\n"
                                                 "refuse-key K1\n",
                                                 "c.txt");
    ASSERT_EQ(1u, customers.all().size());
    EXPECT_EQ("Wang Fang", customers.all()[0].name);
    EXPECT_TRUE(customers.KeyRefused("K1"));

    const std::pair<std::string, const char*> bad[] = {
        {"customer 1234567890123456 42 abcdef A", "line 1: the identity-card number"},
        {"customer 110101199003074518 42 abc A", "line 1: the trade password"},
        {"customer 110101199003074518 4-2 abcdef A", "line 1: the bank-card number"},
        {"customer 110101199003074518 42 abcdef", "line 1: the customer's name"},
        {"# only\ncustomer 110101199003074518 42 abcdef A\ncustomer 110101199003074518 42 abcdef B",
         "line 3: the customer is listed twice"},
        {"refuse-key", "line 1: refuse-key takes one"},
        {"client x", "line 1: unknown keyword"},
        {"refuse-key K1", "no customer line"},
    };
    for (const auto& [text, reason] : bad) {
        SCOPED_TRACE(text);
        try {
            Customers::Parse(text, "c.txt");
            ADD_FAILURE() << "accepted";
        } catch (const CustomerFileError& error) {
            EXPECT_NE(std::string::npos, std::string(error.what()).find(std::string("c.txt: ") + reason))
                << error.what();
        }
    }
}

} // namespace
