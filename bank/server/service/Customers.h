// The demo bank's customers and the keys it refuses, as the certificate
// service checks them. Built-in data (documented in bank/README.md), or a
// customer file given with --customers:
//
//   # comment
//   customer IDENTITY-CARD BANK-CARD PASSWORD NAME...
//   refuse-key SERIAL
//
// IDENTITY-CARD is 15 or 18 letters and digits, BANK-CARD 1 to 35, PASSWORD
// 6 to 14 letters and digits; NAME is the rest of the line (the common name
// of the certificates issued to that customer). A `refuse-key` line makes
// 5001 and 5011 answer "not allowed" for that key serial; any other serial
// is accepted.
#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varden::bankserver {

struct Customer {
    std::string identityId;
    std::string cardId;
    std::string password;
    std::string name;
};

class CustomerFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Customers {
public:
    // The built-in demo customers.
    static Customers Demo();
    // Throws CustomerFileError("FILE: line N: ...") for a file that cannot
    // be read or holds a bad line, and for one without any customer.
    static Customers Load(const std::filesystem::path& file);
    static Customers Parse(std::string_view text, const std::string& source);

    // The customer with this identity-card number (letters compared without
    // case: the check letter X may be typed either way) and bank-card number.
    const Customer* Find(std::string_view identityId, std::string_view cardId) const;
    bool KeyRefused(std::string_view serial) const { return refusedKeys_.contains(std::string(serial)); }
    const std::vector<Customer>& all() const { return customers_; }

private:
    std::vector<Customer> customers_;
    std::set<std::string, std::less<>> refusedKeys_;
};

} // namespace varden::bankserver
