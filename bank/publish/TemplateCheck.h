// Whether the program would read a template: the publishing kit's copy of
// the rules of the program's template reader, so that a template the program
// would refuse is never signed.
//
// The rules: the text is UTF-8 and well-formed XML 1.0 (without a document
// type declaration, which the program refuses anywhere in the text); its
// first node is the XML declaration and its last node the root element
// "Configuration"; the root holds "Components", "Signature" and
// "ClientMinVersion"; every component, item, action, file entry and registry
// entry holds the children the program reads, found as the program finds
// them (the first child element whose name holds the wanted name, letter
// case ignored); and no value is wider than its field (engine/TemplateSchema.h,
// counted in UTF-16 units after the XML reader's normalisation: entities
// replaced, line ends made one LF, attribute white space made spaces, element
// text trimmed). The signed span must also be the one Components element the
// reader sees: exactly one start tag whose name holds "components".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varden::publish {

class TemplateRefused : public std::runtime_error {
public:
    // `element` names where the fault is ("Components/Component[2]/Item[1]/tag/en",
    // "line 3"); `reason` says what is wrong.
    TemplateRefused(std::string element, std::string reason)
        : std::runtime_error(element + ": " + reason), element_(std::move(element)), reason_(std::move(reason)) {}
    const std::string& element() const { return element_; }
    const std::string& reason() const { return reason_; }

private:
    std::string element_;
    std::string reason_;
};

// Throws TemplateRefused for the first fault the program's reader would find.
void CheckTemplateReadable(std::string_view text);

} // namespace varden::publish
