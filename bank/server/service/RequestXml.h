// The certificate service's request documents: a careful reader for the one
// shape they take, and the escaping its replies need.
//
// A request is UTF-8 XML: an optional declaration, then one root element
// whose children are elements holding text only, e.g.
//   <?xml version="1.0" encoding="UTF-8"?><request><type>1001</type></request>
// or, as a DOM writes it, with line breaks and white space between elements.
// Accepted besides: a UTF-8 byte-order mark, comments, CDATA sections, the
// five predefined entities and character references, empty elements written
// <name/>. Refused: a document type declaration or any other "<!" markup,
// processing instructions after the declaration, nested elements inside a
// field, text that is not white space between fields, repeated field names,
// invalid UTF-8, an encoding other than UTF-8, and anything over the limits.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varden::bankserver {

inline constexpr std::size_t kMaxRequestXml = 256 * 1024;
inline constexpr std::size_t kMaxRequestFields = 64;

class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct XmlRequest {
    std::string root;
    std::vector<std::pair<std::string, std::string>> fields; // in document order

    // The text of the field `name`, or nullptr when there is none.
    const std::string* Field(std::string_view name) const;
};

// Throws XmlError with the reason and the byte offset where reading stopped.
XmlRequest ParseRequestXml(std::string_view document);

// `text` with &, <, > and the quotes replaced by entities.
std::string EscapeXmlText(std::string_view text);

} // namespace varden::bankserver
