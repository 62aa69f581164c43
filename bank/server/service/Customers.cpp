/*
 * Builds the customer list from built-in demo text or from a file of at most 1 MiB, parsing it
 * line by line into customers and refused key serials. Parse rejects the whole input at the first
 * bad line, naming the source and line number, and needs at least one customer. Find looks
 * customers up by identity-card number, ignoring case, and by exact bank-card number.
 */
#include "server/service/Customers.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/FileIo.h"

namespace varden::bankserver {
namespace {

constexpr std::size_t kMaxCustomerFile = 1024 * 1024;

// The demo bank's own test data; bank/README.md lists it.
constexpr std::string_view kDemoCustomers = R"(
customer 110101199003074518 6222020200112233445 246810 Demo Customer
customer 11010519850615002X 6222020200198765432 135790 Second Customer
refuse-key VRDB-REFUSED-0001
)";

bool AlphaNumeric(std::string_view text, std::size_t min, std::size_t max)
{
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

} // namespace

Customers Customers::Demo()
{
    return Parse(kDemoCustomers, "built-in customers");
}

Customers Customers::Load(const std::filesystem::path& file)
{
    bank::Bytes bytes;
    try {
        // Reading one byte past the limit is how an oversized file is told apart from one of
        // exactly 1 MiB.
        bytes = bank::ReadFilePrefix(file, kMaxCustomerFile + 1);
    } catch (const std::exception& error) {
        throw CustomerFileError(file.string() + ": cannot be read: " + error.what());
    }
    if (bytes.size() > kMaxCustomerFile)
        throw CustomerFileError(file.string() + ": larger than 1 MiB");
    return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), file.string());
}

Customers Customers::Parse(std::string_view text, const std::string& source)
{
    Customers result;
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Strips the carriage return of CRLF files so it does not end up in the last word or the
        // name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto fail = [&](const std::string& why) {
            throw CustomerFileError(source + ": line " + std::to_string(number) + ": " + why);
        };
        std::istringstream words(line);
        std::string keyword;
        // Blank lines and lines whose first word starts with '#' are skipped.
        if (!(words >> keyword) || keyword.starts_with('#'))
            continue;
        if (keyword == "customer") {
            Customer customer;
            words >> customer.identityId >> customer.cardId >> customer.password;
            // The name is the rest of the line after the three fields, with leading spaces
            // removed, so it may contain spaces, as in "Demo Customer".
            std::getline(words >> std::ws, customer.name);
            if (!AlphaNumeric(customer.identityId, 15, 18) ||
                (customer.identityId.size() != 15 && customer.identityId.size() != 18))
                fail("the identity-card number must be 15 or 18 letters and digits");
            if (!AlphaNumeric(customer.cardId, 1, 35))
                fail("the bank-card number must be 1 to 35 letters and digits");
            if (!AlphaNumeric(customer.password, 6, 14))
                fail("the trade password must be 6 to 14 letters and digits");
            if (customer.name.empty() || customer.name.size() > 64)
                fail("the customer's name is missing or longer than 64 bytes");
            // Duplicates are found through Find, so identity numbers that differ only in case,
            // such as a final X or x, count as the same customer when the card matches.
            if (result.Find(customer.identityId, customer.cardId))
                fail("the customer is listed twice");
            result.customers_.push_back(std::move(customer));
        } else if (keyword == "refuse-key") {
            std::string serial, rest;
            // Reading a second word checks that nothing follows the serial.
            if (!(words >> serial) || (words >> rest))
                fail("refuse-key takes one key serial");
            result.refusedKeys_.insert(serial);
        } else {
            fail("unknown keyword '" + keyword + "' (customer, refuse-key)");
        }
    }
    if (result.customers_.empty())
        throw CustomerFileError(source + ": no customer line");
    return result;
}

const Customer* Customers::Find(std::string_view identityId, std::string_view cardId) const
{
    for (const Customer& customer : customers_)
        if (SameIgnoringCase(customer.identityId, identityId) && customer.cardId == cardId)
            return &customer;
    return nullptr;
}

} // namespace varden::bankserver
